#pragma once
// The edit operations of the schematic and sch_edit families and the road
// they run on. An operation reads its arguments once into a typed request;
// kicad-core runs the requests on the sheet in memory and answers a record
// of each (or the error of the step that refused), then does the rest (file
// checks, dry run, ERC before and after, the write with its ".bak"); the
// operation words its record, and the road words the reply. The road and the
// argument readers are in sheet_edit_road.cpp beside this header; the
// schematic family's operations in families/schematic/, the others and the
// batch in families/sch_edit/; the batch finds an operation through the
// catalogue row that runs it.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/sheet_ops.h"

namespace trelvo {

struct CallContext;

// What an operation's wording sees: the sheet's file and its own arguments.
struct SheetEditContext {
  std::filesystem::path path;  // as trimmed from the arguments
  const nlohmann::json* args = nullptr;
};

struct SheetEditOutcome {
  std::string summary, uuid;
  std::shared_ptr<nlohmann::json> data;  // an object of extra reply keys
};

// An operation: its arguments read once, the advice on a refusal by the
// step that refused, and its record worded.
struct TypedSheetOp {
  kcore::Result<kcore::SheetOpRequest> (*read)(const nlohmann::json& args);
  std::string (*hint)(kcore::SheetOpFault fault, const kcore::CoreError& error, const kcore::SheetOpRequest& request);
  SheetEditOutcome (*word)(const SheetEditContext& ctx, const kcore::SheetOpRequest& request,
                           const kcore::SheetOpRecord& record);
};

// The TypedSheetOp of an operation's own functions on its own types.
template <class Request, class Record, kcore::Result<Request> (*Read)(const nlohmann::json&),
          std::string (*Hint)(kcore::SheetOpFault, const kcore::CoreError&, const Request&),
          SheetEditOutcome (*Word)(const SheetEditContext&, const Request&, const Record&)>
constexpr TypedSheetOp typed_sheet_op() {
  return {[](const nlohmann::json& args) -> kcore::Result<kcore::SheetOpRequest> {
            kcore::Result<Request> request = Read(args);
            if (!request) return request.error();
            return kcore::SheetOpRequest(std::move(*request));
          },
          [](kcore::SheetOpFault fault, const kcore::CoreError& error, const kcore::SheetOpRequest& request) {
            return Hint(fault, error, std::get<Request>(request));
          },
          [](const SheetEditContext& ctx, const kcore::SheetOpRequest& request, const kcore::SheetOpRecord& record) {
            return Word(ctx, std::get<Request>(request), std::get<Record>(record));
          }};
}

// ---- the road ----

// What every sheet edit reads before it touches the sheet.
struct SheetEditCall {
  std::filesystem::path path;
  kcore::KicadPaths paths;
  bool dry = false;
  std::optional<std::string> expected;  // the revision the caller read
};
// The sheet, KiCad's folders, dryRun and expectedRevision; failures carry
// their hint.
kcore::Result<SheetEditCall> sheet_edit_call(const nlohmann::json& args);
// The reply to an edit that went through.
nlohmann::json sheet_edit_reply(const SheetEditCall& call, const kcore::SheetEditRun& run,
                                const SheetEditOutcome& outcome);
// The reply to an edit the road refused (the sheet unreadable, stale, not written).
nlohmann::json sheet_road_failure_reply(const kcore::CoreError& error);
// The failure reply of a sheet write: a KiCad 6 sheet that cannot hold the
// edit names the upgrade verb; any other error takes `hint`.
nlohmann::json sheet_write_failure_reply(const kcore::CoreError& error, std::string_view hint);

// What an edit whose arguments were refused at `late` meets first: the
// sheet is read before an operation looks at its arguments, and a batch's
// steps before `late` run first. The refusal of one of those steps, or
// the sheet's own failure to read, when there is one.
std::optional<kcore::SheetOpsOutcome> refusal_before(const SheetEditCall& call,
                                                     std::span<const kcore::SheetOpRequest> earlier);

// A sheet verb's run of one operation: arguments that are no object taken
// as {}, read once, one call down that edits the sheet, then the reply.
nlohmann::json run_typed_sheet_edit(const TypedSheetOp& op, const nlohmann::json& args);

// An operation a batch of sheet edits can run too, under `name` ("wire"):
// its row says `.run = sheet_op_verb<kWireOp>, .sheetOp = &kWireOp`.
struct SheetEditOpRow {
  std::string_view name;
  const TypedSheetOp* op = nullptr;
};
template <const SheetEditOpRow& Row, class Json = nlohmann::json>
Json sheet_op_verb(const CallContext& /*call*/, const Json& args) {
  return run_typed_sheet_edit(*Row.op, args);
}
// The catalogue's operation of a batch's op name ("wire", "rotate", ...), or none.
const SheetEditOpRow* sheet_op_named(std::string_view name);

// An operation's result: its summary, the uuid it names and its reply keys.
SheetEditOutcome edit_outcome(std::string summary, std::string uuid, nlohmann::json data);
// The sheet a sheet verb names (filePath, schematicPath or path), trimmed:
// a .kicad_sch that exists. Failures carry the hint of an edit or a read.
kcore::Result<std::filesystem::path> sheet_path_arg(const nlohmann::json& args, bool reading);
bool dry_run_requested(const nlohmann::json& args);

// ---- failures ----
kcore::CoreError edit_failure(std::string code, std::string message, std::string_view hint);
// An error given the operation's hint.
kcore::CoreError with_hint(kcore::CoreError error, std::string_view hint);
nlohmann::json edit_failure_reply(const kcore::CoreError& error);
// The advice on a library definition that could not be read: named by
// libraryPath or looked up through the tables.
std::string library_hint(bool library_given);
// The same for the definition of a power symbol, which the caller names by
// its net rather than by a lib id.
std::string power_library_hint(bool library_given);

// ---- argument readers ----
kcore::Result<kcore::SchPoint> mm_point_arg(const nlohmann::json& args, std::string_view key);
// Absent or null: none; otherwise as mm_point_arg.
kcore::Result<std::optional<kcore::SchPoint>> opt_point_arg(const nlohmann::json& args, std::string_view key);
kcore::Result<std::vector<kcore::SchPoint>> points_arg(const nlohmann::json& args, std::string_view key);
double rotation_arg(const nlohmann::json& args);
// `by`, else `dx`/`dy`.
kcore::Result<kcore::SchPoint> delta_arg(const nlohmann::json& args);
// A text or a list of texts under the first key that gives one.
std::vector<std::string> string_or_list_arg(const nlohmann::json& args, std::initializer_list<std::string_view> keys);
// The first non-blank text among the keys, trimmed.
std::optional<std::string> trimmed_text_arg(const nlohmann::json& args, std::initializer_list<std::string_view> keys);
// JSON true or false, else the fallback.
bool flag_or(const nlohmann::json& args, std::string_view key, bool fallback);
// The sheet's file name for summaries.
std::string sheet_file_name(const SheetEditContext& ctx);
std::string debug_quoted(std::string_view text);

// ---- words both sheet families use ----
nlohmann::json point_json(kcore::SchPoint p);
nlohmann::json points_json(const std::vector<kcore::SchPoint>& points);
nlohmann::json junctions_json(const std::vector<kcore::AddedJunction>& added);
// The designator a symbol operation names (reference or ref), trimmed.
kcore::Result<std::string> reference_arg(const nlohmann::json& args, std::string_view word);
// The points and pins a junction or flag operation names, and what it removes.
kcore::Result<kcore::PointTargets> point_targets(const nlohmann::json& args, bool pins);
bool no_targets(const kcore::PointTargets& t);
// The advice on a refused removal of junctions or flags.
std::string removal_hint(const kcore::CoreError& e, std::string_view missing_hint, std::string_view list_hint);
SheetEditOutcome removed_outcome(const SheetEditContext& ctx, const std::vector<std::string>& removed,
                                 std::string_view noun);

}  // namespace trelvo
