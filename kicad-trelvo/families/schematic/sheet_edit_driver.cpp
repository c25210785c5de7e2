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

json driver_failure(const kcore::CoreError& e) {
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

}  // namespace sch_driver_file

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

json run_sheet_edit(SheetEditOp op, const json& args) { return sheet_edit_driver(object_or_empty(args), op); }

json sheet_edit_driver(const json& args, SheetEditOp op) {
  using namespace sch_driver_file;
  const Result<fs::path> checked = sheet_path_arg(args, false);
  if (!checked) return edit_failure_reply(checked.error());
  const fs::path& path = *checked;
  const std::string shown = kcore::to_forward_slashes(path);
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> primary;
  if (!detection.installs.empty()) primary = detection.installs.front();
  const kcore::KicadPaths paths = kcore::kicad_path_context(primary);
  const bool dry = dry_run_requested(args);
  // The revision the caller read: a text or nothing, as on the board road.
  std::optional<std::string> expected;
  if (const auto it = args.find("expectedRevision"); it != args.end() && !it->is_null()) {
    if (!it->is_string())
      return error_reply("bad_args", "expectedRevision must be a text: the revision a read of this sheet returned",
                         "Pass the revision an earlier edit of this sheet answered (its revision, or currentRevision "
                         "of a stale_sheet reply), or leave expectedRevision out.");
    expected = kcore::trim_ws(it->get<std::string>());
  }

  SheetEditOutcome outcome;
  bool op_failed = false;
  Result<kcore::SheetEditRun> run =
      kcore::run_sheet_edit(path, dry, paths.kicadCli, [&](kcore::SchematicSheet& sheet) -> kcore::Status {
        SheetEditContext ctx{&sheet, path, &paths, &args};
        Result<SheetEditOutcome> done = op(ctx);
        if (!done) {
          op_failed = true;
          return done.error();
        }
        outcome = std::move(*done);
        return kcore::ok_status();
      },
      expected);
  if (!run) return op_failed ? edit_failure_reply(run.error()) : driver_failure(run.error());

  json reply;
  if (dry) {
    reply = {{"success", true},
             {"dryRun", true},
             {"output", "Dry run, nothing written: " + outcome.summary},
             {"path", shown},
             {"revision", run->revision},
             {"uuid", outcome.uuid},
             {"_hint", "Dry run: the plan above was computed on an in-memory copy and the file is unchanged. Repeat the "
                       "call without dryRun to write it."},
             {"_next", json::array()}};
  } else if (run->unchanged) {
    reply = {{"success", true},
             {"written", false},
             {"unchanged", true},
             {"output", outcome.summary + "; nothing changed, so the file was not written"},
             {"path", shown},
             {"revision", run->revision},
             {"uuid", outcome.uuid},
             {"erc", erc_json(run->before, run->after, run->erc)},
             {"_hint", "Nothing changed: the file, its time and its .bak were left as they were, and no ERC ran."},
             {"_next", json::array()}};
  } else {
    const kcore::ErcRun& before = run->before;
    const kcore::ErcRun& after = run->after;
    std::string clause = "; ERC not run (no kicad-cli)";
    if (before.ran && after.ran) {
      clause = std::string(run->erc.project ? "; project ERC " : "; ERC of this sheet alone ") +
               std::to_string(before.errors) + " -> " + std::to_string(after.errors) + " error(s), " +
               std::to_string(before.warnings) + " -> " + std::to_string(after.warnings) + " warning(s)";
      if (run->erc.project && !kcore::same_sheet_path(run->erc.sheet, path))
        clause += " (from the root sheet " + kcore::file_name_or_path(run->erc.sheet) + ")";
      else if (run->erc.note)
        clause += " (" + *run->erc.note + ")";
    }
    reply = {{"success", true},
             {"output", outcome.summary + clause},
             {"path", shown},
             {"revision", run->revision},
             {"backup", kcore::to_forward_slashes(run->backup)},
             {"uuid", outcome.uuid},
             {"written", true},
             {"erc", erc_json(before, after, run->erc)},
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
    reply["mutated"] = !run->unchanged;
  }
  return reply;
}

// ---- the family's own operations ----

namespace sch_family_ops {

constexpr std::string_view kNothingWritten = "Nothing was written. Fix the argument the error names and retry.";

SheetEditOutcome outcome(std::string summary, std::string uuid, json data) {
  return {std::move(summary), std::move(uuid), std::make_shared<json>(std::move(data))};
}

// The library definition a placement needs: none when the sheet has it.
Result<std::optional<kcore::LibrarySymbol>> definition_for(const SheetEditContext& ctx, const std::string& lib_id) {
  if (kcore::has_lib_symbol(ctx.sheet->doc.root, lib_id)) return std::optional<kcore::LibrarySymbol>();
  std::optional<fs::path> dir;
  if (ctx.path.has_parent_path()) dir = ctx.path.parent_path();
  Result<kcore::LibrarySymbol> found =
      kcore::resolve_library_symbol(lib_id, *ctx.kicadPaths, dir, trimmed_text_arg(*ctx.args, {"libraryPath"}));
  if (!found) {
    const bool direct = first_string_arg(*ctx.args, {"libraryPath"}).has_value();
    return with_hint(found.error(),
                     direct ? "Check the library file and the symbol name (case-sensitive); kicad_list_symbols lists "
                              "what a library holds."
                            : "libId is Library:Symbol as the Symbol Chooser shows it. The library must be in the "
                              "project's sym-lib-table or the global one (kicad_zelk_library_status shows the global "
                              "table); pass libraryPath to read a .kicad_sym directly.");
  }
  return std::optional<kcore::LibrarySymbol>(std::move(*found));
}

struct Placed {
  kcore::PlacedSymbolInfo info;
  json libraryPath;
};

Result<Placed> place(const SheetEditContext& ctx, kcore::PlaceRequest request) {
  Result<std::optional<kcore::LibrarySymbol>> def = definition_for(ctx, request.libId);
  if (!def) return def.error();
  Result<kcore::PlacedSymbolInfo> placed =
      kcore::place_symbol(*ctx.sheet, request, *def ? &(*def)->definition : nullptr);
  if (!placed) return edit_failure("edit_failed", placed.error().message, kNothingWritten);
  return Placed{std::move(*placed), *def ? json((*def)->libraryPath) : json(nullptr)};
}

}  // namespace sch_family_ops

Result<SheetEditOutcome> sch_place_symbol_op(const SheetEditContext& ctx) {
  using namespace sch_family_ops;
  const json& args = *ctx.args;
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
  kcore::PlaceRequest request;
  request.libId = *lib_id;
  request.reference = kcore::trim_ws(*reference);
  request.x = at->x;
  request.y = at->y;
  request.rotation = rotation_arg(args);
  if (const json* u = kcore::arg_ptr(args, "unit"); u && u->is_number_unsigned() && u->get<std::uint64_t>() <= 0xffffffffu)
    request.unit = static_cast<std::uint32_t>(u->get<std::uint64_t>());
  request.value = string_arg(args, "value");
  request.footprint = string_arg(args, "footprint");
  Result<Placed> placed = place(ctx, request);
  if (!placed) return placed.error();
  return outcome("Placed " + request.libId + " as " + request.reference + " at " + kcore::point_text(at->x, at->y) +
                     " in " + sheet_file_name(ctx),
                 placed->info.uuid,
                 {{"reference", request.reference},
                  {"libId", request.libId},
                  {"at", args["at"]},
                  {"unit", request.unit},
                  {"pins", placed->info.pinNumbers},
                  {"libSymbolAdded", placed->info.libSymbolAdded},
                  {"libraryPath", placed->libraryPath}});
}

Result<SheetEditOutcome> sch_wire_op(const SheetEditContext& ctx) {
  using namespace sch_family_ops;
  const json& args = *ctx.args;
  const json* raw = kcore::arg_ptr(args, "points");
  if (raw == nullptr || !raw->is_array())
    return edit_failure("missing_arg", "points is required",
                        "Pass points as [[x_mm, y_mm], [x_mm, y_mm], ...] with at least two entries.");
  Result<std::vector<SchPoint>> points = points_arg(args, "points");
  if (!points) return points.error();
  constexpr std::string_view kHint = "Nothing was written. Pass at least two distinct points.";
  kcore::SexprNode& root = ctx.sheet->doc.root;
  kcore::AddedWires drawn;
  if (const json* j = kcore::arg_ptr(args, "junctions"); j && j->is_boolean() && !j->get<bool>()) {
    if (points->size() < 2) return edit_failure("edit_failed", "a wire needs at least two points", kHint);
    // Only pairs that are exactly equal are skipped here.
    for (std::size_t i = 0; i + 1 < points->size(); ++i) {
      const SchPoint a = (*points)[i], b = (*points)[i + 1];
      if (a.x == b.x && a.y == b.y) continue;
      Result<std::vector<std::string>> one = kcore::add_segments(root, "wire", {a, b});
      if (!one) return edit_failure("edit_failed", one.error().message, kHint);
      for (std::string& u : *one) drawn.uuids.push_back(std::move(u));
    }
    if (drawn.uuids.empty()) return edit_failure("edit_failed", "all points are the same; nothing to draw", kHint);
  } else {
    Result<kcore::AddedWires> added = kcore::add_wires(root, *points);
    if (!added) return with_hint(added.error(), kHint);
    drawn = std::move(*added);
  }
  json junctions = json::array();
  for (const kcore::AddedJunction& j : drawn.junctions)
    junctions.push_back({{"uuid", j.uuid}, {"at", kcore::json_point(j.at.x, j.at.y)}});
  std::string summary = "Drew " + std::to_string(drawn.uuids.size()) + " wire segment(s) through " +
                        std::to_string(points->size()) + " point(s)";
  if (!drawn.junctions.empty()) summary += " and " + std::to_string(drawn.junctions.size()) + " junction(s)";
  summary += " in " + sheet_file_name(ctx);
  const std::string first = drawn.uuids.front();
  return outcome(std::move(summary), first,
                 {{"uuids", drawn.uuids},
                  {"segments", drawn.uuids.size()},
                  {"points", *raw},
                  {"junctionsAdded", std::move(junctions)}});
}

Result<SheetEditOutcome> sch_label_op(const SheetEditContext& ctx) {
  using namespace sch_family_ops;
  const json& args = *ctx.args;
  std::optional<std::string> text = first_string_arg(args, {"text", "name", "net"});
  if (!text) return edit_failure("missing_arg", "text is required", "Pass the net name, e.g. VIN or GND.");
  *text = kcore::trim_ws(*text);
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  const double rotation = rotation_arg(args);
  if (kind == "power" || kind == "power_symbol") {
    kcore::PlaceRequest request;
    request.libId = "power:" + *text;
    request.reference = trimmed_text_arg(args, {"reference"}).value_or(kcore::next_power_reference(ctx.sheet->doc.root));
    request.x = at->x;
    request.y = at->y;
    request.rotation = rotation;
    request.value = *text;
    Result<Placed> placed = place(ctx, request);
    if (!placed) return placed.error();
    return outcome("Placed power symbol " + request.libId + " as " + request.reference + " at " +
                       kcore::point_text(at->x, at->y) + " in " + sheet_file_name(ctx),
                   placed->info.uuid,
                   {{"kind", "power"},
                    {"text", *text},
                    {"reference", request.reference},
                    {"libId", request.libId},
                    {"at", args["at"]},
                    {"pins", placed->info.pinNumbers}});
  }
  const std::optional<kcore::LabelKind> label_kind = kcore::parse_label_kind(kind);
  if (!label_kind)
    return edit_failure("bad_arg", "kind " + kind + " is not local, global, hierarchical or power",
                        "Use local for a net name on this sheet, global to span sheets, hierarchical for a sheet pin, "
                        "power for GND/+3V3 style symbols.");
  Result<std::string> uuid =
      kcore::add_label(ctx.sheet->doc.root, *text, *label_kind, at->x, at->y, rotation, string_arg(args, "shape"));
  if (!uuid) return edit_failure("edit_failed", uuid.error().message, kNothingWritten);
  return outcome("Added " + kind + " label " + *text + " at " + kcore::point_text(at->x, at->y) + " in " +
                     sheet_file_name(ctx),
                 *uuid, {{"kind", kind}, {"text", *text}, {"at", args["at"]}, {"rotation", rotation}});
}

Result<SheetEditOutcome> sch_delete_op(const SheetEditContext& ctx) {
  using namespace sch_family_ops;
  const json& args = *ctx.args;
  kcore::SexprNode& root = ctx.sheet->doc.root;
  const std::string file = sheet_file_name(ctx);
  if (std::optional<std::string> uuid = string_arg(args, "uuid")) {
    *uuid = kcore::trim_ws(*uuid);
    Result<kcore::DeletedItem> gone = kcore::delete_item_by_uuid(root, *uuid);
    if (!gone)
      return with_hint(gone.error(),
                       "uuids are per item; check it against the create verb's response or kicad_extract_netlist.");
    return outcome("Deleted " + gone->kind + " " + *uuid + " from " + file, *uuid, {{"kind", gone->kind}});
  }
  if (std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"})) {
    *reference = kcore::trim_ws(*reference);
    Result<std::vector<std::string>> gone = kcore::delete_symbol_units(root, *reference);
    if (!gone) return with_hint(gone.error(), "kicad_sch_components lists the references on the sheet.");
    return outcome("Deleted " + *reference + " (" + std::to_string(gone->size()) + " unit(s)) from " + file,
                   gone->front(), {{"kind", "symbol"}, {"reference", *reference}, {"uuids", *gone}});
  }
  if (std::optional<std::string> label = first_string_arg(args, {"label", "text"})) {
    std::optional<SchPoint> at;
    if (kcore::arg_ptr(args, "at") != nullptr) {
      Result<SchPoint> p = mm_point_arg(args, "at");
      if (!p) return p.error();
      at = *p;
    }
    Result<std::vector<std::string>> gone = kcore::delete_labels(root, *label, at);
    if (!gone)
      return with_hint(gone.error(), "kicad_sch_items {kinds:[\"labels\"]} lists every label with its point and uuid.");
    return outcome("Deleted " + std::to_string(gone->size()) + " label(s) " + *label + " from " + file, gone->front(),
                   {{"kind", "label"}, {"text", *label}, {"uuids", *gone}});
  }
  return edit_failure("missing_arg", "uuid (or reference, or label) is required",
                      "Pass the uuid of the item (the create verbs return it, kicad_sch_items lists them), reference to "
                      "delete every unit of a symbol, or label (+ at) to delete labels by name.");
}

Result<SheetEditOutcome> sch_set_property_op(const SheetEditContext& ctx) {
  using namespace sch_family_ops;
  const json& args = *ctx.args;
  std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"});
  if (!reference) return edit_failure("missing_arg", "reference is required", "Pass the designator of the symbol, e.g. R5.");
  *reference = kcore::trim_ws(*reference);
  std::optional<std::string> name = first_string_arg(args, {"name", "property", "field"});
  if (!name)
    return edit_failure("missing_arg", "name is required",
                        "Pass the field name: Value, Footprint, Datasheet, Reference or a custom field.");
  *name = kcore::trim_ws(*name);
  const json* value = kcore::arg_ptr(args, "value");
  if (value == nullptr || !value->is_string())
    return edit_failure("missing_arg", "value is required", "Pass the new field text as a string (empty string clears it).");
  const std::string& v = value->get_ref<const std::string&>();
  // A sheet names its parts by the instance records of its uses in the
  // hierarchy, so on a sheet used twice a reference names one use.
  const std::optional<kcore::InstanceScope> uses = kcore::sheet_instance_paths(ctx.path, ctx.sheet->doc.root);
  Result<kcore::PropertyChange> changed = kcore::set_symbol_property(ctx.sheet->doc.root, *reference, *name, v, uses);
  if (!changed)
    return with_hint(changed.error(),
                     "Nothing was written. kicad_sch_components lists the parts of the sheet; on a sheet used more "
                     "than once each use has its own references (kicad_extract_netlist of the root sheet lists them).");
  const std::string file = sheet_file_name(ctx);
  std::string summary = changed->added
                            ? "Added " + *name + "=" + debug_quoted(v) + " to " + changed->reference + " in " + file
                            : "Changed " + *name + " of " + changed->reference + " from " +
                                  debug_quoted(changed->previous.value_or("")) + " to " + debug_quoted(v) + " in " + file;
  json data = {{"reference", changed->reference},
                  {"name", *name},
                  {"value", v},
                  {"previous", changed->previous ? json(*changed->previous) : json(nullptr)},
                  {"added", changed->added}};
  if (*name == "Reference") {
    data["instancePaths"] = changed->instancePaths;
    json others = json::array();
    for (const auto& [path, ref] : changed->otherInstances) others.push_back({{"path", path}, {"reference", ref}});
    data["otherInstances"] = std::move(others);
    if (!changed->otherInstances.empty())
      summary += " (only the sheet instance " + changed->instancePaths.front() + "; " +
                 std::to_string(changed->otherInstances.size()) + " other use(s) of this sheet keep their reference)";
  }
  return outcome(std::move(summary), changed->uuid, std::move(data));
}

}  // namespace trelvo
