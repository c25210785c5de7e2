// Verbs of the schematic family, the sheet-edit driver they all run through
// and the argument readers of every sheet edit.
#include "kicad-trelvo/families/schematic/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/sch_edit_ops.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;
using kcore::SchPoint;
namespace fs = std::filesystem;

// ---- failures and argument readers ----

kcore::CoreError edit_failure(std::string code, std::string message, std::string_view hint) {
  return kcore::with_detail(kcore::core_error(std::move(code), std::move(message)), "_hint", std::string(hint));
}

kcore::CoreError with_hint(kcore::CoreError error, std::string_view hint) {
  return kcore::with_detail(std::move(error), "_hint", std::string(hint));
}

json edit_failure_reply(const kcore::CoreError& error) { return core_error_reply(error, ""); }

Result<SchPoint> mm_point_arg(const json& args, std::string_view key) {
  const std::string k(key);
  const json* v = kcore::arg_ptr(args, key);
  if (v == nullptr) return edit_failure("missing_arg", k + " is required", "Pass " + k + " as [x_mm, y_mm].");
  if (!v->is_array() || v->size() != 2)
    return edit_failure("bad_arg", k + " must be [x_mm, y_mm]",
                        "Two numbers in millimetres, sheet coordinates (origin top-left, y down).");
  for (std::size_t i = 0; i < 2; ++i)
    if (!(*v)[i].is_number())
      return edit_failure("bad_arg", k + "[" + std::to_string(i) + "] is not a number",
                          "Millimetres as numbers, not strings.");
  return SchPoint{(*v)[0].get<double>(), (*v)[1].get<double>()};
}

Result<std::optional<SchPoint>> opt_point_arg(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (v == nullptr || v->is_null()) return std::optional<SchPoint>();
  Result<SchPoint> p = mm_point_arg(args, key);
  if (!p) return p.error();
  return std::optional<SchPoint>(*p);
}

Result<std::vector<SchPoint>> points_arg(const json& args, std::string_view key) {
  const std::string k(key);
  std::vector<SchPoint> out;
  const json* v = kcore::arg_ptr(args, key);
  if (v == nullptr) return out;
  if (!v->is_array())
    return edit_failure("bad_arg", k + " must be [[x_mm, y_mm], ...]", "A list of points, each two numbers in millimetres.");
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_number())
      return edit_failure("bad_arg", k + "[" + std::to_string(i) + "] is not [x_mm, y_mm]",
                          "Every point is two numbers in millimetres.");
    out.push_back({e[0].get<double>(), e[1].get<double>()});
  }
  return out;
}

double rotation_arg(const json& args) {
  const json* v = kcore::arg_ptr(args, "rotation");
  return v && v->is_number() ? v->get<double>() : 0.0;
}

Result<SchPoint> delta_arg(const json& args) {
  if (kcore::arg_ptr(args, "by") != nullptr) return mm_point_arg(args, "by");
  const json* dx = kcore::arg_ptr(args, "dx");
  const json* dy = kcore::arg_ptr(args, "dy");
  const bool nx = dx && dx->is_number(), ny = dy && dy->is_number();
  if (!nx && !ny) return edit_failure("missing_arg", "by is required", "Pass by as [dx_mm, dy_mm] (or dx and dy).");
  return SchPoint{nx ? dx->get<double>() : 0.0, ny ? dy->get<double>() : 0.0};
}

std::vector<std::string> string_or_list_arg(const json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json* v = kcore::arg_ptr(args, key);
    if (v == nullptr) continue;
    if (v->is_string()) {
      std::string t = kcore::trim_ws(v->get_ref<const std::string&>());
      if (t.empty()) continue;
      return {t};
    }
    if (!v->is_array()) continue;
    std::vector<std::string> out;
    for (const json& e : *v)
      if (e.is_string())
        if (std::string t = kcore::trim_ws(e.get_ref<const std::string&>()); !t.empty()) out.push_back(std::move(t));
    return out;
  }
  return {};
}

std::optional<std::string> trimmed_text_arg(const json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (std::optional<std::string> v = string_arg(args, key)) return kcore::trim_ws(*v);
  return std::nullopt;
}

bool flag_or(const json& args, std::string_view key, bool fallback) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string sheet_file_name(const SheetEditContext& ctx) { return kcore::file_name_or_path(ctx.path); }

std::string library_hint(bool library_given) {
  return library_given ? "Check the library file and the symbol name (case-sensitive); kicad_list_symbols lists what a "
                         "library holds."
                       : "libId is Library:Symbol as the Symbol Chooser shows it. The library must be in the project's "
                         "sym-lib-table or the global one (kicad_zelk_library_status shows the global table); pass "
                         "libraryPath to read a .kicad_sym directly.";
}

SheetEditOutcome edit_outcome(std::string summary, std::string uuid, json data) {
  return {std::move(summary), std::move(uuid), std::make_shared<json>(std::move(data))};
}

std::string debug_quoted(std::string_view text) { return json(std::string(text)).dump(); }

bool dry_run_requested(const json& args) {
  if (const json* v = kcore::arg_ptr(args, "dryRun")) return v->is_boolean() && v->get<bool>();
  const json* v = kcore::arg_ptr(args, "dry_run");
  return v && v->is_boolean() && v->get<bool>();
}

// ---- the driver ----

namespace sch_driver_file {

json erc_counts_json(const kcore::ErcRun& run) {
  if (!run.ran) return nullptr;
  return {{"errors", run.errors}, {"warnings", run.warnings}};
}

std::string erc_sentence(const kcore::ErcRun& before, const kcore::ErcRun& after) {
  if (!before.ran || !after.ran) {
    const std::string why = after.reason.value_or(before.reason.value_or(""));
    return "ERC did not run (" + why + "); the file was not validated.";
  }
  if (after.errors > before.errors)
    return "ERC errors went UP by " + std::to_string(after.errors - before.errors) +
           " (kicad_run_erc shows which; a placed symbol's pins count as unconnected until wired).";
  if (after.errors < before.errors) return "ERC errors went down by " + std::to_string(before.errors - after.errors) + ".";
  if (after.warnings == before.warnings) return "ERC unchanged by this edit.";
  return "ERC errors unchanged; warnings " + std::to_string(before.warnings) + " -> " + std::to_string(after.warnings) + ".";
}

json erc_json(const kcore::ErcRun& before, const kcore::ErcRun& after, const kcore::ErcTarget& target) {
  const bool ran = before.ran && after.ran;
  json erc = {{"ran", ran},
              {"checked", target.sheet.empty() ? json(nullptr) : json(kcore::to_forward_slashes(target.sheet))},
              {"scope", target.project ? "project" : "sheet"},
              {"before", erc_counts_json(before)},
              {"after", erc_counts_json(after)},
              {"delta", nullptr},
              {"elapsedMs", before.elapsedMs + after.elapsedMs}};
  if (ran) {
    erc["delta"] = {{"errors", static_cast<std::int64_t>(after.errors) - static_cast<std::int64_t>(before.errors)},
                    {"warnings", static_cast<std::int64_t>(after.warnings) - static_cast<std::int64_t>(before.warnings)}};
    // Which violations the edit brought and which it cleared, so the caller
    // need not run ERC again to see them.
    const kcore::ErcChange change = kcore::erc_change(before, after);
    if (change.added) erc["added"] = *change.added;
    if (change.resolved) erc["resolved"] = *change.resolved;
  }
  if (after.reason) erc["reason"] = *after.reason;
  else if (before.reason) erc["reason"] = *before.reason;
  if (target.note) erc["note"] = *target.note;
  return erc;
}

}  // namespace sch_driver_file

json sheet_road_failure_reply(const kcore::CoreError& e) {
  if (e.code == "parse_failed")
    return error_reply("parse_failed", e.message,
                       "The file is not a schematic this bridge can read; open it in KiCad and save it again, or run "
                       "kicad_lint_schematic.");
  if (e.code == "file_changed")
    return core_error_reply(e, "Another program changed the sheet while this edit ran; nothing was written. Repeat the "
                               "call to edit the sheet as it is now.");
  if (e.code == "write_failed")
    return core_error_reply(e, "Check the file is writable and not locked by another process; nothing was changed.");
  if (e.code == "stale_sheet")
    return core_error_reply(e, "The sheet changed since that revision; nothing was written. Read the sheet again and "
                               "repeat the edit with expectedRevision set to currentRevision.");
  return core_error_reply(e, "Nothing was written. Report this with the reply.");
}

Result<fs::path> sheet_path_arg(const json& args, bool reading) {
  const std::optional<std::string> given = first_string_arg(args, {"filePath", "schematicPath", "path"});
  if (!given)
    return edit_failure("missing_arg", "filePath is required",
                        reading ? "Pass the absolute path of the .kicad_sch to read."
                                : "Pass the absolute path of the .kicad_sch to edit.");
  const fs::path path = kcore::trim_ws(*given);
  const std::string shown = kcore::to_forward_slashes(path);
  const std::string lower = kcore::ascii_lower(shown);
  if (lower.size() < 10 || lower.compare(lower.size() - 10, 10, ".kicad_sch") != 0)
    return edit_failure("wrong_file_type", shown + " is not a .kicad_sch",
                        reading ? "These verbs read schematic sheets only."
                                : "These verbs edit schematic sheets only; boards are edited through the IPC verbs.");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return edit_failure("file_not_found", shown + " does not exist",
                        reading ? "Check the path; the sheet must already exist."
                                : "Check the path; the sheet must already exist (the bridge does not create schematics).");
  return path;
}

Result<SheetEditCall> sheet_edit_call(const json& args) {
  Result<fs::path> checked = sheet_path_arg(args, false);
  if (!checked) return checked.error();
  SheetEditCall call;
  call.path = std::move(*checked);
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> primary;
  if (!detection.installs.empty()) primary = detection.installs.front();
  call.paths = kcore::kicad_path_context(primary);
  call.dry = dry_run_requested(args);
  // The revision the caller read: a text or nothing, as on the board road.
  if (const auto it = args.find("expectedRevision"); it != args.end() && !it->is_null()) {
    if (!it->is_string())
      return edit_failure("bad_args", "expectedRevision must be a text: the revision a read of this sheet returned",
                          "Pass the revision an earlier edit of this sheet answered (its revision, or currentRevision "
                          "of a stale_sheet reply), or leave expectedRevision out.");
    call.expected = kcore::trim_ws(it->get<std::string>());
  }
  return call;
}

// The reply to an edit that went through, worded from the road's run and
// the operation's outcome.
json sheet_edit_reply(const SheetEditCall& call, const kcore::SheetEditRun& edit, const SheetEditOutcome& outcome) {
  using namespace sch_driver_file;
  const fs::path& path = call.path;
  const std::string shown = kcore::to_forward_slashes(path);
  const bool dry = call.dry;
  json reply;
  if (dry) {
    reply = {{"success", true},
             {"dryRun", true},
             {"output", "Dry run, nothing written: " + outcome.summary},
             {"path", shown},
             {"revision", edit.revision},
             {"uuid", outcome.uuid},
             {"_hint", "Dry run: the plan above was computed on an in-memory copy and the file is unchanged. Repeat the "
                       "call without dryRun to write it."},
             {"_next", json::array()}};
  } else if (edit.unchanged) {
    reply = {{"success", true},
             {"written", false},
             {"unchanged", true},
             {"output", outcome.summary + "; nothing changed, so the file was not written"},
             {"path", shown},
             {"revision", edit.revision},
             {"uuid", outcome.uuid},
             {"erc", erc_json(edit.before, edit.after, edit.erc)},
             {"_hint", "Nothing changed: the file, its time and its .bak were left as they were, and no ERC ran."},
             {"_next", json::array()}};
  } else {
    const kcore::ErcRun& before = edit.before;
    const kcore::ErcRun& after = edit.after;
    std::string clause = "; ERC not run (no kicad-cli)";
    if (before.ran && after.ran) {
      clause = std::string(edit.erc.project ? "; project ERC " : "; ERC of this sheet alone ") +
               std::to_string(before.errors) + " -> " + std::to_string(after.errors) + " error(s), " +
               std::to_string(before.warnings) + " -> " + std::to_string(after.warnings) + " warning(s)";
      if (edit.erc.project && !kcore::same_sheet_path(edit.erc.sheet, path))
        clause += " (from the root sheet " + kcore::file_name_or_path(edit.erc.sheet) + ")";
      else if (edit.erc.note)
        clause += " (" + *edit.erc.note + ")";
    }
    reply = {{"success", true},
             {"output", outcome.summary + clause},
             {"path", shown},
             {"revision", edit.revision},
             {"backup", kcore::to_forward_slashes(edit.backup)},
             {"uuid", outcome.uuid},
             {"written", true},
             {"erc", erc_json(before, after, edit.erc)},
             {"reloadHint", "The edit is on disk only. An open Schematic Editor keeps its in-memory copy and does not see "
                            "it: call kicad_close {\"filePath\": " + json(shown).dump() +
                                "} then kicad_open_schematic {\"filePath\": " + json(shown).dump() +
                                "} (or have the user pick File > Revert) before looking at or saving the sheet, or the "
                                "editor's next save overwrites this edit."},
             {"_hint", "Written to disk with a .bak beside it. " + erc_sentence(before, after) +
                           " Reload the open editor before it saves over this edit: kicad_close then "
                           "kicad_open_schematic on this file."},
             {"_next", json::array({"kicad_close", "kicad_open_schematic", "kicad_run_erc"})}};
  }
  if (outcome.data && outcome.data->is_object())
    for (const auto& [k, v] : outcome.data->items()) reply[k] = v;
  if (!dry && reply.contains("ops") && reply.contains("results")) {
    reply["ercBefore"] = reply["erc"]["before"];
    reply["ercAfter"] = reply["erc"]["after"];
    reply["mutated"] = !edit.unchanged;
  }
  return reply;
}

json run_typed_sheet_edit(const TypedSheetOp& op, const json& given) {
  const json args = object_or_empty(given);
  Result<SheetEditCall> call = sheet_edit_call(args);
  if (!call) return edit_failure_reply(call.error());
  Result<kcore::SheetOpRequest> request = op.read(args);
  if (!request) return edit_failure_reply(request.error());
  const kcore::SheetOpsOutcome done =
      kcore::run_sheet_ops(call->path, call->dry, call->paths, std::span(&*request, 1), call->expected);
  if (done.refused) {
    const kcore::CoreError& e = done.done.error();
    return edit_failure_reply(with_hint(e, op.hint(done.refused->fault, e, *request)));
  }
  if (!done.done) return sheet_road_failure_reply(done.done.error());
  const SheetEditContext ctx{call->path, &args};
  return sheet_edit_reply(*call, done.done->run, op.word(ctx, *request, done.done->records.front()));
}

// ---- the family's own operations ----

namespace sch_family_ops {

constexpr std::string_view kNothingWritten = "Nothing was written. Fix the argument the error names and retry.";

SheetEditOutcome outcome(std::string summary, std::string uuid, json data) {
  return {std::move(summary), std::move(uuid), std::make_shared<json>(std::move(data))};
}

// The advice on a part that could not be placed.
std::string placing_hint(kcore::SheetOpFault fault, const std::optional<std::string>& library_path) {
  return fault == kcore::SheetOpFault::Library ? library_hint(library_path.has_value()) : std::string(kNothingWritten);
}

Result<kcore::PlacePartRequest> place_symbol_request(const json& args) {
  std::optional<std::string> lib_id = first_string_arg(args, {"libId", "lib_id", "symbol"});
  if (!lib_id) return edit_failure("missing_arg", "libId is required", "Pass libId like \"Device:R\".");
  *lib_id = kcore::trim_ws(*lib_id);
  if (lib_id->find(':') == std::string::npos)
    return edit_failure("bad_arg", "libId " + *lib_id + " is not Library:Symbol",
                        "Use the nickname and symbol name the Symbol Chooser shows, e.g. Device:C.");
  std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"});
  if (!reference)
    return edit_failure("missing_arg", "reference is required",
                        "Pass the designator to place, e.g. R5; it must be unused on the sheet.");
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  kcore::PlacePartRequest request;
  kcore::PlaceRequest& place = request.place;
  place.libId = *lib_id;
  place.reference = kcore::trim_ws(*reference);
  place.x = at->x;
  place.y = at->y;
  place.rotation = rotation_arg(args);
  if (const json* u = kcore::arg_ptr(args, "unit"); u && u->is_number_unsigned() && u->get<std::uint64_t>() <= 0xffffffffu)
    place.unit = static_cast<std::uint32_t>(u->get<std::uint64_t>());
  place.value = string_arg(args, "value");
  place.footprint = string_arg(args, "footprint");
  request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
  return request;
}

std::string place_symbol_hint(kcore::SheetOpFault fault, const kcore::CoreError&, const kcore::PlacePartRequest& request) {
  return placing_hint(fault, request.libraryPath);
}

json opt_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

SheetEditOutcome place_symbol_outcome(const SheetEditContext& ctx, const kcore::PlacePartRequest& request,
                                      const kcore::PlacedPart& placed) {
  const kcore::PlaceRequest& place = request.place;
  return outcome("Placed " + place.libId + " as " + place.reference + " at " + kcore::point_text(place.x, place.y) +
                     " in " + sheet_file_name(ctx),
                 placed.info.uuid,
                 {{"reference", place.reference},
                  {"libId", place.libId},
                  {"at", (*ctx.args)["at"]},
                  {"unit", place.unit},
                  {"pins", placed.info.pinNumbers},
                  {"libSymbolAdded", placed.info.libSymbolAdded},
                  {"libraryPath", opt_json(placed.libraryPath)}});
}

constexpr std::string_view kWireHint = "Nothing was written. Pass at least two distinct points.";

Result<kcore::WireRequest> wire_request(const json& args) {
  const json* raw = kcore::arg_ptr(args, "points");
  if (raw == nullptr || !raw->is_array())
    return edit_failure("missing_arg", "points is required",
                        "Pass points as [[x_mm, y_mm], [x_mm, y_mm], ...] with at least two entries.");
  Result<std::vector<SchPoint>> points = points_arg(args, "points");
  if (!points) return points.error();
  const json* j = kcore::arg_ptr(args, "junctions");
  return kcore::WireRequest{std::move(*points), !(j && j->is_boolean() && !j->get<bool>())};
}

std::string wire_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::WireRequest&) {
  return std::string(kWireHint);
}

SheetEditOutcome wire_outcome(const SheetEditContext& ctx, const kcore::WireRequest& request,
                              const kcore::AddedWires& drawn) {
  json junctions = json::array();
  for (const kcore::AddedJunction& j : drawn.junctions)
    junctions.push_back({{"uuid", j.uuid}, {"at", kcore::json_point(j.at.x, j.at.y)}});
  std::string summary = "Drew " + std::to_string(drawn.uuids.size()) + " wire segment(s) through " +
                        std::to_string(request.points.size()) + " point(s)";
  if (!drawn.junctions.empty()) summary += " and " + std::to_string(drawn.junctions.size()) + " junction(s)";
  summary += " in " + sheet_file_name(ctx);
  return outcome(std::move(summary), drawn.uuids.front(),
                 {{"uuids", drawn.uuids},
                  {"segments", drawn.uuids.size()},
                  {"points", *kcore::arg_ptr(*ctx.args, "points")},
                  {"junctionsAdded", std::move(junctions)}});
}

Result<kcore::LabelRequest> label_request(const json& args) {
  std::optional<std::string> text = first_string_arg(args, {"text", "name", "net"});
  if (!text) return edit_failure("missing_arg", "text is required", "Pass the net name, e.g. VIN or GND.");
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  kcore::LabelRequest request;
  request.text = kcore::trim_ws(*text);
  request.at = *at;
  request.rotation = rotation_arg(args);
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  if (kind == "power" || kind == "power_symbol") {
    request.power = true;
    request.reference = trimmed_text_arg(args, {"reference"});
    request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
    return request;
  }
  const std::optional<kcore::LabelKind> label_kind = kcore::parse_label_kind(kind);
  if (!label_kind)
    return edit_failure("bad_arg", "kind " + kind + " is not local, global, hierarchical or power",
                        "Use local for a net name on this sheet, global to span sheets, hierarchical for a sheet pin, "
                        "power for GND/+3V3 style symbols.");
  request.kind = *label_kind;
  request.shape = string_arg(args, "shape");
  return request;
}

std::string label_hint(kcore::SheetOpFault fault, const kcore::CoreError&, const kcore::LabelRequest& request) {
  return placing_hint(fault, request.libraryPath);
}

SheetEditOutcome label_outcome(const SheetEditContext& ctx, const kcore::LabelRequest& request,
                               const kcore::LabelPlaced& done) {
  const std::string at = kcore::point_text(request.at.x, request.at.y);
  if (done.power) {
    const std::string lib_id = "power:" + request.text;
    return outcome("Placed power symbol " + lib_id + " as " + done.reference + " at " + at + " in " +
                       sheet_file_name(ctx),
                   done.uuid,
                   {{"kind", "power"},
                    {"text", request.text},
                    {"reference", done.reference},
                    {"libId", lib_id},
                    {"at", (*ctx.args)["at"]},
                    {"pins", done.power->info.pinNumbers}});
  }
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(*ctx.args, "kind").value_or("local")));
  return outcome("Added " + kind + " label " + request.text + " at " + at + " in " + sheet_file_name(ctx), done.uuid,
                 {{"kind", kind}, {"text", request.text}, {"at", (*ctx.args)["at"]}, {"rotation", request.rotation}});
}

Result<kcore::DeleteRequest> delete_request(const json& args) {
  if (std::optional<std::string> uuid = string_arg(args, "uuid"))
    return kcore::DeleteRequest{kcore::DeleteBy::Uuid, kcore::trim_ws(*uuid), std::nullopt};
  if (std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"}))
    return kcore::DeleteRequest{kcore::DeleteBy::Reference, kcore::trim_ws(*reference), std::nullopt};
  if (std::optional<std::string> label = first_string_arg(args, {"label", "text"})) {
    kcore::DeleteRequest request{kcore::DeleteBy::Label, *label, std::nullopt};
    if (kcore::arg_ptr(args, "at") != nullptr) {
      Result<SchPoint> p = mm_point_arg(args, "at");
      if (!p) return p.error();
      request.at = *p;
    }
    return request;
  }
  return edit_failure("missing_arg", "uuid (or reference, or label) is required",
                      "Pass the uuid of the item (the create verbs return it, kicad_sch_items lists them), reference to "
                      "delete every unit of a symbol, or label (+ at) to delete labels by name.");
}

std::string delete_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::DeleteRequest& request) {
  switch (request.by) {
    case kcore::DeleteBy::Uuid:
      return "uuids are per item; check it against the create verb's response or kicad_extract_netlist.";
    case kcore::DeleteBy::Reference: return "kicad_sch_components lists the references on the sheet.";
    default: return "kicad_sch_items {kinds:[\"labels\"]} lists every label with its point and uuid.";
  }
}

SheetEditOutcome delete_outcome(const SheetEditContext& ctx, const kcore::DeleteRequest& request,
                                const kcore::DeleteRecord& gone) {
  const std::string file = sheet_file_name(ctx);
  switch (request.by) {
    case kcore::DeleteBy::Uuid:
      return outcome("Deleted " + gone.kind + " " + request.key + " from " + file, request.key, {{"kind", gone.kind}});
    case kcore::DeleteBy::Reference:
      return outcome("Deleted " + request.key + " (" + std::to_string(gone.uuids.size()) + " unit(s)) from " + file,
                     gone.uuids.front(), {{"kind", "symbol"}, {"reference", request.key}, {"uuids", gone.uuids}});
    default:
      return outcome("Deleted " + std::to_string(gone.uuids.size()) + " label(s) " + request.key + " from " + file,
                     gone.uuids.front(), {{"kind", "label"}, {"text", request.key}, {"uuids", gone.uuids}});
  }
}

Result<kcore::SetPropertyRequest> set_property_request(const json& args) {
  std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"});
  if (!reference) return edit_failure("missing_arg", "reference is required", "Pass the designator of the symbol, e.g. R5.");
  std::optional<std::string> name = first_string_arg(args, {"name", "property", "field"});
  if (!name)
    return edit_failure("missing_arg", "name is required",
                        "Pass the field name: Value, Footprint, Datasheet, Reference or a custom field.");
  const json* value = kcore::arg_ptr(args, "value");
  if (value == nullptr || !value->is_string())
    return edit_failure("missing_arg", "value is required", "Pass the new field text as a string (empty string clears it).");
  return kcore::SetPropertyRequest{kcore::trim_ws(*reference), kcore::trim_ws(*name), value->get<std::string>()};
}

std::string set_property_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::SetPropertyRequest&) {
  return "Nothing was written. kicad_sch_components lists the parts of the sheet; on a sheet used more than once each "
         "use has its own references (kicad_extract_netlist of the root sheet lists them).";
}

SheetEditOutcome set_property_outcome(const SheetEditContext& ctx, const kcore::SetPropertyRequest& request,
                                      const kcore::PropertyChange& changed) {
  const std::string file = sheet_file_name(ctx);
  const std::string& name = request.name;
  const std::string& v = request.value;
  std::string summary = changed.added
                            ? "Added " + name + "=" + debug_quoted(v) + " to " + changed.reference + " in " + file
                            : "Changed " + name + " of " + changed.reference + " from " +
                                  debug_quoted(changed.previous.value_or("")) + " to " + debug_quoted(v) + " in " + file;
  json data = {{"reference", changed.reference},
               {"name", name},
               {"value", v},
               {"previous", opt_json(changed.previous)},
               {"added", changed.added}};
  if (name == "Reference") {
    data["instancePaths"] = changed.instancePaths;
    json others = json::array();
    for (const auto& [path, ref] : changed.otherInstances) others.push_back({{"path", path}, {"reference", ref}});
    data["otherInstances"] = std::move(others);
    if (!changed.otherInstances.empty())
      summary += " (only the sheet instance " + changed.instancePaths.front() + "; " +
                 std::to_string(changed.otherInstances.size()) + " other use(s) of this sheet keep their reference)";
  }
  return outcome(std::move(summary), changed.uuid, std::move(data));
}

}  // namespace sch_family_ops

const TypedSheetOp sch_place_symbol =
    typed_sheet_op<kcore::PlacePartRequest, kcore::PlacedPart, sch_family_ops::place_symbol_request,
                   sch_family_ops::place_symbol_hint, sch_family_ops::place_symbol_outcome>();
const TypedSheetOp sch_wire =
    typed_sheet_op<kcore::WireRequest, kcore::AddedWires, sch_family_ops::wire_request, sch_family_ops::wire_hint,
                   sch_family_ops::wire_outcome>();
const TypedSheetOp sch_label =
    typed_sheet_op<kcore::LabelRequest, kcore::LabelPlaced, sch_family_ops::label_request, sch_family_ops::label_hint,
                   sch_family_ops::label_outcome>();
const TypedSheetOp sch_delete =
    typed_sheet_op<kcore::DeleteRequest, kcore::DeleteRecord, sch_family_ops::delete_request,
                   sch_family_ops::delete_hint, sch_family_ops::delete_outcome>();
const TypedSheetOp sch_set_property =
    typed_sheet_op<kcore::SetPropertyRequest, kcore::PropertyChange, sch_family_ops::set_property_request,
                   sch_family_ops::set_property_hint, sch_family_ops::set_property_outcome>();

}  // namespace trelvo
