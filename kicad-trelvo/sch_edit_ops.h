#pragma once
// The edit operations of the schematic and sch_edit families, the driver
// that runs one on a sheet on disk, and the argument readers they share. An
// operation reads its arguments, changes the sheet in memory through
// kicad-core and says what it did; the driver does the rest (file checks,
// dry run, ERC before and after, the write with its ".bak", the reply).
// One vocabulary for both families and the batch: the driver, the readers and
// the schematic family's operations are in families/schematic/, the others
// and the batch's op table in families/sch_edit/.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/wiring.h"

namespace kcore {
struct SchematicSheet;
struct KicadPaths;
struct LibrarySymbol;
}  // namespace kcore

namespace trelvo {

struct CallContext;

struct SheetEditContext {
  kcore::SchematicSheet* sheet = nullptr;
  std::filesystem::path path;  // as trimmed from the arguments
  const kcore::KicadPaths* kicadPaths = nullptr;
  const nlohmann::json* args = nullptr;
};

struct SheetEditOutcome {
  std::string summary, uuid;
  std::shared_ptr<nlohmann::json> data;  // an object of extra reply keys
};

// A failure is a CoreError whose detail holds the reply's `_hint`.
using SheetEditOp = kcore::Result<SheetEditOutcome> (*)(const SheetEditContext&);

nlohmann::json sheet_edit_driver(const nlohmann::json& args, SheetEditOp op);
// A sheet verb's run of its operation: arguments that are no object taken as {}.
nlohmann::json run_sheet_edit(SheetEditOp op, const nlohmann::json& args);
// The handler of a row that runs one operation: `.run = sheet_edit_verb<sch_wire_op>`.
template <SheetEditOp Op, class Json = nlohmann::json>
Json sheet_edit_verb(const CallContext& /*call*/, const Json& args) {
  return run_sheet_edit(Op, args);
}
// An operation's result: its summary, the uuid it names and its reply keys.
SheetEditOutcome edit_outcome(std::string summary, std::string uuid, nlohmann::json data);
// The sheet a sheet verb names (filePath, schematicPath or path), trimmed:
// a .kicad_sch that exists. Failures carry the hint of an edit or a read.
kcore::Result<std::filesystem::path> sheet_path_arg(const nlohmann::json& args, bool reading);
bool dry_run_requested(const nlohmann::json& args);

// ---- failures ----
kcore::CoreError edit_failure(std::string code, std::string message, std::string_view hint);
// A model error given the operation's hint.
kcore::CoreError with_hint(kcore::CoreError error, std::string_view hint);
nlohmann::json edit_failure_reply(const kcore::CoreError& error);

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

// ---- operations ----
kcore::Result<SheetEditOutcome> sch_place_symbol_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_wire_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_label_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_delete_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_set_property_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_move_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_no_connect_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_connect_pins_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_connect_to_net_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_connect_to_bus_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_annotate_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_replace_symbol_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_update_from_library_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_reset_fields_op(const SheetEditContext& ctx);

namespace sch_family_ops {
// The library definition a placement of `lib_id` needs: none when the sheet
// embeds it already; else from `libraryPath` or the sym-lib-tables.
kcore::Result<std::optional<kcore::LibrarySymbol>> definition_for(const SheetEditContext& ctx, const std::string& lib_id);
}  // namespace sch_family_ops

// The operation a batch's op name ("wire", "rotate", ...) runs, or none.
SheetEditOp sch_op_table(std::string_view name);

}  // namespace trelvo
