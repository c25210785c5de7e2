// The sch_edit family's operations that tie placed symbols to the libraries:
// replacing a part's symbol, refreshing embedded definitions, resetting fields.
#include "kicad-trelvo/sch_edit_ops.h"

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/library_edits.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-trelvo/args.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;

namespace sch_library_ops {

// Flags count only as JSON true or false.
bool flag(const json& args, std::string_view key) { return flag_or(args, key, false); }

}  // namespace sch_library_ops

Result<SheetEditOutcome> sch_replace_symbol_op(const SheetEditContext& ctx) {
  using namespace sch_library_ops;
  const json& args = *ctx.args;
  const std::optional<std::string> raw_ref = first_string_arg(args, {"reference", "ref"});
  if (!raw_ref)
    return edit_failure("missing_arg", "reference is required",
                        "Pass the designator of the symbol to replace, e.g. R5 (kicad_sch_components lists them).");
  const std::string reference = kcore::trim_ws(*raw_ref);
  std::optional<std::string> lib_id = first_string_arg(args, {"libId", "lib_id", "symbol"});
  if (!lib_id) return edit_failure("missing_arg", "libId is required", "Pass the new libId, e.g. Device:R_Small.");
  *lib_id = kcore::trim_ws(*lib_id);
  if (lib_id->find(':') == std::string::npos)
    return edit_failure("bad_arg", "libId " + *lib_id + " is not Library:Symbol",
                        "Use the nickname and symbol name the Symbol Chooser shows, e.g. Device:C.");
  Result<std::optional<kcore::LibrarySymbol>> library = sch_family_ops::definition_for(ctx, *lib_id);
  if (!library) return library.error();
  kcore::SymbolReplaceRequest request;
  request.reference = reference;
  request.libId = *lib_id;
  request.libraryDefinition = *library ? &(*library)->definition : nullptr;
  request.force = flag(args, "force");
  request.joinMoved = flag(args, "joinMoved");
  Result<kcore::SymbolReplacement> done = kcore::replace_symbol(ctx.sheet->doc.root, request);
  if (!done) {
    const kcore::CoreError& e = done.error();
    if (e.code == "pins_lost")
      return with_hint(e, "Nothing was written. Pick a symbol with the same pin numbers, or pass force:true and rewire "
                          "the lost pins.");
    if (e.code == "not_found" || e.code == "unit_missing" || e.code == "edit_failed" || e.code == "symbol_not_found")
      return with_hint(e, "Nothing was written. kicad_sch_components lists the references and units.");
    return with_hint(e, "Nothing was written.");
  }
  json joined = json::array();
  for (const kcore::JoinedPin& j : done->pinsJoined)
    joined.push_back({{"pin", j.pin},
                      {"from", kcore::json_point(j.from.x, j.from.y)},
                      {"to", kcore::json_point(j.to.x, j.to.y)},
                      {"wire", j.wire}});
  const std::string summary = "Replaced " + reference + " (" + std::to_string(done->units.size()) + " unit(s)) " +
                              done->oldLibId + " -> " + *lib_id + " in " + sheet_file_name(ctx);
  const std::string first = done->units.front();
  return edit_outcome(summary, first,
                 {{"reference", reference},
                  {"oldLibId", done->oldLibId},
                  {"libId", *lib_id},
                  {"units", done->units},
                  {"libSymbolAdded", done->libSymbolAdded},
                  {"pinsAdded", done->pinsAdded},
                  {"pinsRemoved", done->pinsRemoved},
                  {"oldEntryPruned", done->oldEntryPruned},
                  {"libraryPath", *library ? json((*library)->libraryPath) : json(nullptr)},
                  {"pinsJoined", std::move(joined)}});
}

Result<SheetEditOutcome> sch_update_from_library_op(const SheetEditContext& ctx) {
  using namespace sch_library_ops;
  const json& args = *ctx.args;
  const std::vector<std::string> ids = string_or_list_arg(args, {"libIds", "libId", "lib_ids"});
  std::optional<std::filesystem::path> dir;
  if (ctx.path.has_parent_path()) dir = ctx.path.parent_path();
  const std::optional<std::string> library_file = trimmed_text_arg(args, {"libraryPath"});
  const kcore::LibraryLookup lookup = [&](std::string_view id) -> Result<kcore::SexprNode> {
    Result<kcore::LibrarySymbol> found = kcore::resolve_library_symbol(id, *ctx.kicadPaths, dir, library_file);
    if (!found) return found.error();
    return std::move(found->definition);
  };
  Result<kcore::LibraryUpdate> done = kcore::update_from_library(ctx.sheet->doc.root, ids, flag(args, "force"), lookup);
  if (!done)
    return with_hint(done.error(), "kicad_sch_components shows each symbol's libId; omit libIds to refresh them all.");
  json changed = json::array(), not_found = json::array(), refused = json::array();
  for (const kcore::LibraryUpdateChange& c : done->changed)
    changed.push_back({{"libId", c.libId}, {"pinsAdded", c.pinsAdded}, {"pinsRemoved", c.pinsRemoved}});
  for (const kcore::LibraryUpdateMiss& m : done->notFound) not_found.push_back({{"libId", m.libId}, {"error", m.error}});
  for (const kcore::LibraryUpdateMiss& m : done->refused) refused.push_back({{"libId", m.libId}, {"error", m.error}});
  const std::size_t total = done->changed.size() + done->unchanged.size() + done->notFound.size() + done->refused.size();
  const std::string summary = std::to_string(done->changed.size()) + " of " + std::to_string(total) +
                              " library symbol(s) updated (" + std::to_string(done->unchanged.size()) + " unchanged, " +
                              std::to_string(done->notFound.size()) + " not found, " +
                              std::to_string(done->refused.size()) + " refused) in " + sheet_file_name(ctx);
  return edit_outcome(summary, "",
                 {{"changed", std::move(changed)},
                  {"unchanged", done->unchanged},
                  {"notFound", std::move(not_found)},
                  {"refused", std::move(refused)}});
}

Result<SheetEditOutcome> sch_reset_fields_op(const SheetEditContext& ctx) {
  using namespace sch_library_ops;
  const json& args = *ctx.args;
  std::vector<std::string> refs = string_or_list_arg(args, {"references", "reference", "ref"});
  if (refs.empty() && flag(args, "all"))
    for (const kcore::PlacedSymbolRecord& s : kcore::collect_symbols(ctx.sheet->doc.root))
      if (std::find(refs.begin(), refs.end(), s.reference) == refs.end()) refs.push_back(s.reference);
  if (refs.empty()) return edit_failure("missing_arg", "reference is required", "Pass reference, references, or all:true.");
  std::vector<std::string> fields = string_or_list_arg(args, {"fields", "field"});
  if (fields.empty()) fields = {"Reference", "Value"};
  Result<std::vector<kcore::FieldsReset>> done = kcore::reset_fields(ctx.sheet->doc.root, refs, fields);
  if (!done) return with_hint(done.error(), "Nothing was written. kicad_sch_components lists the references.");
  json symbols = json::array();
  for (const kcore::FieldsReset& r : *done) symbols.push_back({{"reference", r.reference}, {"reset", r.reset}});
  std::string names;
  for (const std::string& f : fields) names += (names.empty() ? "" : ", ") + f;
  return edit_outcome("Reset " + names + " on " + std::to_string(done->size()) + " symbol(s) in " + sheet_file_name(ctx), "",
                 {{"symbols", std::move(symbols)}, {"fields", fields}});
}

}  // namespace trelvo
