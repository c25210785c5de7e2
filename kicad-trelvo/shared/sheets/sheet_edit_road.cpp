// The road every sheet edit of the schematic and sch_edit families runs on:
// what a call names before it touches the sheet, one call down into
// kicad-core with the typed requests, the reply worded from the road's run
// and the operation's record, and the argument readers they share.
#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

#include <span>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/verb_handler.h"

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

bool flag_or(const json& args, std::string_view key, bool fallback) { return bool_arg_or(args, key, fallback); }

std::string sheet_file_name(const SheetEditContext& ctx) { return kcore::file_name_or_path(ctx.path); }

std::string library_hint(bool library_given) {
  return library_given ? "Check the library file and the symbol name (case-sensitive); kicad_list_symbols lists what a "
                         "library holds."
                       : "libId is Library:Symbol as the Symbol Chooser shows it. The library must be in the project's "
                         "sym-lib-table or the global one (kicad_zelk_library_status shows the global table); pass "
                         "libraryPath to read a .kicad_sym directly.";
}

std::string power_library_hint(bool library_given) {
  if (library_given) return library_hint(true);
  return "A power symbol takes the definition the sheet already places for its net; without one it is the symbol "
         "named as the net in the library power of the project's sym-lib-table or the global one "
         "(kicad_zelk_library_status shows the global table). Pass libraryPath, a .kicad_sym holding that symbol, to "
         "read it from a file.";
}

SheetEditOutcome edit_outcome(std::string summary, std::string uuid, json data) {
  return {std::move(summary), std::move(uuid), std::make_shared<json>(std::move(data))};
}

json point_json(SchPoint p) { return kcore::json_point(p.x, p.y); }

json points_json(const std::vector<SchPoint>& points) {
  json out = json::array();
  for (const SchPoint& p : points) out.push_back(point_json(p));
  return out;
}

json junctions_json(const std::vector<kcore::AddedJunction>& added) {
  json out = json::array();
  for (const kcore::AddedJunction& j : added) out.push_back({{"uuid", j.uuid}, {"at", point_json(j.at)}});
  return out;
}

Result<std::string> reference_arg(const json& args, std::string_view word) {
  std::optional<std::string> r = first_string_arg(args, {"reference", "ref"});
  if (!r)
    return edit_failure("missing_arg", "reference is required",
                        "Pass the designator of the symbol to " + std::string(word) +
                            ", e.g. R5 (kicad_sch_components lists them).");
  return kcore::trim_ws(*r);
}

// The points and pins a junction or flag verb names, and what it removes.
Result<kcore::PointTargets> point_targets(const json& args, bool pins) {
  kcore::PointTargets t;
  if (pins) t.pins = string_or_list_arg(args, {"pins", "pin"});
  Result<std::vector<SchPoint>> points = points_arg(args, "points");
  if (!points) return points.error();
  t.points = std::move(*points);
  Result<std::optional<SchPoint>> at = opt_point_arg(args, "at");
  if (!at) return at.error();
  t.at = *at;
  // "true" read as false would add what the caller asked to remove.
  Result<bool> remove = flag_arg(args, "remove", false);
  if (!remove) return remove.error();
  t.remove = *remove;
  if (t.remove) t.uuids = string_or_list_arg(args, {"uuids", "uuid"});
  return t;
}

bool no_targets(const kcore::PointTargets& t) { return t.pins.empty() && t.points.empty() && !t.at; }

// The advice on a refused removal of junctions or flags.
std::string removal_hint(const kcore::CoreError& e, std::string_view missing_hint, std::string_view list_hint) {
  return std::string(e.code == "missing_arg" ? missing_hint : list_hint);
}

SheetEditOutcome removed_outcome(const SheetEditContext& ctx, const std::vector<std::string>& removed,
                                 std::string_view noun) {
  return edit_outcome("Removed " + std::to_string(removed.size()) + " " + std::string(noun) + " from " +
                     sheet_file_name(ctx),
                 removed.front(), {{"removed", removed}});
}

std::string debug_quoted(std::string_view text) { return json(std::string(text)).dump(); }

bool dry_run_requested(const json& args) {
  if (kcore::arg_ptr(args, "dryRun")) return kcore::safety_flag(args, "dryRun");
  return kcore::safety_flag(args, "dry_run");
}

// ---- the driver ----

namespace sch_driver_file {

json erc_counts_json(const kcore::ErcRun& run) {
  if (!run.ran) return nullptr;
  return {{"errors", run.errors}, {"warnings", run.warnings}};
}

std::string erc_sentence(const kcore::ErcRun& before, const kcore::ErcRun& after) {
  if (!before.ran || !after.ran) {
    const std::string why = erc_reason(after).value_or(erc_reason(before).value_or(""));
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
  if (const std::optional<std::string> why = erc_reason(after)) erc["reason"] = *why;
  else if (const std::optional<std::string> earlier = erc_reason(before)) erc["reason"] = *earlier;
  if (target.note) erc["note"] = *target.note;
  return erc;
}

}  // namespace sch_driver_file

json sheet_write_failure_reply(const kcore::CoreError& e, std::string_view hint) {
  if (e.code == "sheet_format_too_old")
    return core_error_reply(e, "Bring the project to the current format first: kicad_format_upgrade with kind sch on the "
                               "root sheet and on each sub-sheet file (KiCad 10's kicad-cli), then repeat the edit. "
                               "Value, footprint and reference edits work on KiCad 6 sheets as they are.");
  return core_error_reply(e, hint);
}

json sheet_road_failure_reply(const kcore::CoreError& e) {
  if (e.code == "sheet_format_too_old") return sheet_write_failure_reply(e, "");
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
  if (const json* it = present_arg(args, "expectedRevision")) {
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
             {"_hint", "Written to disk with a .bak beside it. " + erc_sentence(before, after)},
             {"_next", json::array({"kicad_run_erc"})}};
    // Reloading is advice for an editor that holds the sheet; with none, it
    // would send the caller to open and close what is not open.
    if (kcore::windows::editor_holds_sheet(path, edit.erc.root)) {
      reply["reloadHint"] = "The edit is on disk only. An open Schematic Editor keeps its in-memory copy and does not "
                            "see it: call kicad_close {\"filePath\": " + json(shown).dump() +
                            "} then kicad_open_schematic {\"filePath\": " + json(shown).dump() +
                            "} (or have the user pick File > Revert) before looking at or saving the sheet, or the "
                            "editor's next save overwrites this edit.";
      reply["_hint"] = reply["_hint"].get<std::string>() +
                       " Reload the open editor before it saves over this edit: kicad_close then "
                       "kicad_open_schematic on this file.";
      reply["_next"] = json::array({"kicad_close", "kicad_open_schematic", "kicad_run_erc"});
    }
    // A KiCad 6 sheet's instance rows live in the root's table, which took
    // the edit too.
    if (!edit.alsoWritten.empty()) reply["alsoWritten"] = edit.alsoWritten;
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

std::optional<kcore::SheetOpsOutcome> refusal_before(const SheetEditCall& call,
                                                     std::span<const kcore::SheetOpRequest> earlier) {
  kcore::SheetOpsOutcome done = kcore::run_sheet_ops(call.path, true, call.paths, earlier, call.expected);
  if (done.refused || (!done.done && done.done.error().code == "parse_failed")) return done;
  return std::nullopt;
}

json run_typed_sheet_edit(const TypedSheetOp& op, const json& given) {
  const json args = object_or_empty(given);
  Result<SheetEditCall> call = sheet_edit_call(args);
  if (!call) return edit_failure_reply(call.error());
  Result<kcore::SheetOpRequest> request = op.read(args);
  if (!request) {
    if (std::optional<kcore::SheetOpsOutcome> first = refusal_before(*call, {}))
      return sheet_road_failure_reply(first->done.error());
    return edit_failure_reply(request.error());
  }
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

const SheetEditOpRow* sheet_op_named(std::string_view name) {
  for (const VerbSpec* spec : verb_catalogue())
    if (spec->sheetOp != nullptr && spec->sheetOp->name == name) return spec->sheetOp;
  return nullptr;
}

}  // namespace trelvo
