// The sch_edit family's operations that tie placed symbols to the libraries
// (replacing a part's symbol, refreshing embedded definitions, resetting
// fields): their arguments read into requests and their records worded.
#include "kicad-trelvo/families/sch_edit/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-trelvo/args.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;

namespace sch_library_ops {

// Flags count only as JSON true or false.
bool flag(const json& args, std::string_view key) { return flag_or(args, key, false); }

Result<kcore::ReplaceRequest> replace_request(const json& args) {
  const std::optional<std::string> raw_ref = first_string_arg(args, {"reference", "ref"});
  if (!raw_ref)
    return edit_failure("missing_arg", "reference is required",
                        "Pass the designator of the symbol to replace, e.g. R5 (kicad_sch_components lists them).");
  std::optional<std::string> lib_id = first_string_arg(args, {"libId", "lib_id", "symbol"});
  if (!lib_id) return edit_failure("missing_arg", "libId is required", "Pass the new libId, e.g. Device:R_Small.");
  *lib_id = kcore::trim_ws(*lib_id);
  if (lib_id->find(':') == std::string::npos)
    return edit_failure("bad_arg", "libId " + *lib_id + " is not Library:Symbol",
                        "Use the nickname and symbol name the Symbol Chooser shows, e.g. Device:C.");
  kcore::ReplaceRequest request;
  request.reference = kcore::trim_ws(*raw_ref);
  request.libId = *lib_id;
  request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
  request.force = flag(args, "force");
  request.joinMoved = flag(args, "joinMoved");
  return request;
}

std::string replace_hint(kcore::SheetOpFault fault, const kcore::CoreError& e, const kcore::ReplaceRequest& request) {
  if (fault == kcore::SheetOpFault::Library) return library_hint(request.libraryPath.has_value());
  if (e.code == "pins_lost")
    return "Nothing was written. Pick a symbol with the same pin numbers, or pass force:true and rewire the lost pins.";
  if (e.code == "not_found" || e.code == "unit_missing" || e.code == "edit_failed" || e.code == "symbol_not_found")
    return "Nothing was written. kicad_sch_components lists the references and units.";
  return "Nothing was written.";
}

SheetEditOutcome replace_outcome(const SheetEditContext& ctx, const kcore::ReplaceRequest& request,
                                 const kcore::ReplaceRecord& record) {
  const kcore::SymbolReplacement& done = record.done;
  json joined = json::array();
  for (const kcore::JoinedPin& j : done.pinsJoined)
    joined.push_back({{"pin", j.pin},
                      {"from", kcore::json_point(j.from.x, j.from.y)},
                      {"to", kcore::json_point(j.to.x, j.to.y)},
                      {"wire", j.wire}});
  const std::string summary = "Replaced " + request.reference + " (" + std::to_string(done.units.size()) + " unit(s)) " +
                              done.oldLibId + " -> " + request.libId + " in " + sheet_file_name(ctx);
  return edit_outcome(summary, done.units.front(),
                      {{"reference", request.reference},
                       {"oldLibId", done.oldLibId},
                       {"libId", request.libId},
                       {"units", done.units},
                       {"libSymbolAdded", done.libSymbolAdded},
                       {"pinsAdded", done.pinsAdded},
                       {"pinsRemoved", done.pinsRemoved},
                       {"oldEntryPruned", done.oldEntryPruned},
                       {"libraryPath", record.libraryPath ? json(*record.libraryPath) : json(nullptr)},
                       {"pinsJoined", std::move(joined)}});
}

Result<kcore::UpdateFromLibraryRequest> update_request(const json& args) {
  return kcore::UpdateFromLibraryRequest{string_or_list_arg(args, {"libIds", "libId", "lib_ids"}), flag(args, "force"),
                                         trimmed_text_arg(args, {"libraryPath"})};
}

std::string update_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::UpdateFromLibraryRequest&) {
  return "kicad_sch_components shows each symbol's libId; omit libIds to refresh them all.";
}

SheetEditOutcome update_outcome(const SheetEditContext& ctx, const kcore::UpdateFromLibraryRequest&,
                                const kcore::LibraryUpdate& done) {
  json changed = json::array(), not_found = json::array(), refused = json::array();
  for (const kcore::LibraryUpdateChange& c : done.changed)
    changed.push_back({{"libId", c.libId}, {"pinsAdded", c.pinsAdded}, {"pinsRemoved", c.pinsRemoved}});
  for (const kcore::LibraryUpdateMiss& m : done.notFound) not_found.push_back({{"libId", m.libId}, {"error", m.error}});
  for (const kcore::LibraryUpdateMiss& m : done.refused) refused.push_back({{"libId", m.libId}, {"error", m.error}});
  const std::size_t total = done.changed.size() + done.unchanged.size() + done.notFound.size() + done.refused.size();
  const std::string summary = std::to_string(done.changed.size()) + " of " + std::to_string(total) +
                              " library symbol(s) updated (" + std::to_string(done.unchanged.size()) + " unchanged, " +
                              std::to_string(done.notFound.size()) + " not found, " +
                              std::to_string(done.refused.size()) + " refused) in " + sheet_file_name(ctx);
  return edit_outcome(summary, "",
                      {{"changed", std::move(changed)},
                       {"unchanged", done.unchanged},
                       {"notFound", std::move(not_found)},
                       {"refused", std::move(refused)}});
}

constexpr std::string_view kNameParts = "Pass reference, references, or all:true.";

Result<kcore::ResetFieldsRequest> reset_request(const json& args) {
  kcore::ResetFieldsRequest request;
  request.references = string_or_list_arg(args, {"references", "reference", "ref"});
  request.all = flag(args, "all");
  if (request.references.empty() && !request.all)
    return edit_failure("missing_arg", "reference is required", kNameParts);
  request.fields = string_or_list_arg(args, {"fields", "field"});
  if (request.fields.empty()) request.fields = {"Reference", "Value"};
  return request;
}

std::string reset_hint(kcore::SheetOpFault, const kcore::CoreError& e, const kcore::ResetFieldsRequest&) {
  if (e.code == "missing_arg") return std::string(kNameParts);
  return "Nothing was written. kicad_sch_components lists the references.";
}

SheetEditOutcome reset_outcome(const SheetEditContext& ctx, const kcore::ResetFieldsRequest& request,
                               const kcore::FieldsResetRecord& done) {
  json symbols = json::array();
  for (const kcore::FieldsReset& r : done.symbols) symbols.push_back({{"reference", r.reference}, {"reset", r.reset}});
  std::string names;
  for (const std::string& f : request.fields) names += (names.empty() ? "" : ", ") + f;
  return edit_outcome("Reset " + names + " on " + std::to_string(done.symbols.size()) + " symbol(s) in " +
                          sheet_file_name(ctx),
                      "", {{"symbols", std::move(symbols)}, {"fields", request.fields}});
}

}  // namespace sch_library_ops

const TypedSheetOp sch_replace_symbol =
    typed_sheet_op<kcore::ReplaceRequest, kcore::ReplaceRecord, sch_library_ops::replace_request,
                   sch_library_ops::replace_hint, sch_library_ops::replace_outcome>();
const TypedSheetOp sch_update_from_library =
    typed_sheet_op<kcore::UpdateFromLibraryRequest, kcore::LibraryUpdate, sch_library_ops::update_request,
                   sch_library_ops::update_hint, sch_library_ops::update_outcome>();
const TypedSheetOp sch_reset_fields =
    typed_sheet_op<kcore::ResetFieldsRequest, kcore::FieldsResetRecord, sch_library_ops::reset_request,
                   sch_library_ops::reset_hint, sch_library_ops::reset_outcome>();

}  // namespace trelvo
