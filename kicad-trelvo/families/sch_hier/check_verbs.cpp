// Connectivity questions about sheets read from their files: what a point
// touches, the sheet check (one sheet or the whole hierarchy) and snapping
// near-miss wire ends.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_check.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_findings.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace sch_hier_frame;

namespace {

constexpr std::string_view kUnreadableHint = "Not a schematic this bridge can read; run kicad_lint_schematic.";

json check_point(double x, double y) { return json::array({kcore::round4(x), kcore::round4(y)}); }

// A number a caller may give as a number; anything else is absent.
std::optional<double> number_arg(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::string box_text(const kcore::CheckBox& b) {
  return "[" + kcore::format_decimal4(b.min_x) + "," + kcore::format_decimal4(b.min_y) + "," +
         kcore::format_decimal4(b.max_x) + "," + kcore::format_decimal4(b.max_y) + "]";
}

// What to do about a finding, naming the verbs that do it.
std::string sheet_fix_text(const kcore::SheetFinding& f) {
  using kcore::SheetFix;
  switch (f.fix) {
    case SheetFix::SnapNearMiss:
      return "A near miss: kicad_sch_fix_connectivity {dryRun:false} snaps it onto that point (tolerance 0.5 mm by "
             "default; pass tolerance to widen).";
    case SheetFix::ExtendOrDeleteStub:
      return "Extend the wire onto the pin or label it should reach, or delete the stub with kicad_sch_delete " +
             f.fix_subject + ".";
    case SheetFix::MoveLabelOntoWire:
      return "A label connects only where its anchor sits on a wire or a pin end: move it there (delete with "
             "kicad_sch_delete and re-add with kicad_sch_label at the wire point), or delete it.";
    case SheetFix::WireOpenInput:
      return "An open input floats: wire it to its net (kicad_sch_wire to the pin point, at), tie it high or low, or "
             "put a no-connect flag on it if the datasheet allows (kicad_sch_no_connect " +
             f.fix_subject + ").";
    case SheetFix::WireOrFlagPin:
      return "Wire it (kicad_sch_wire) or flag it intentionally open (kicad_sch_no_connect {pin:\"Ref.Pin\"}).";
    case SheetFix::DeleteFlagOrWire:
      return "Delete the no-connect flag (kicad_sch_delete with its uuid from kicad_sch_trace_point at the pin) or the "
             "wire, whichever is wrong.";
    case SheetFix::WireOrFlagStub:
      return "Wire the other end, or if the pin is meant to be open replace the stub with a no-connect flag "
             "(kicad_sch_no_connect).";
    case SheetFix::BreakShortedRails:
      return "Two rails meet on one wire: find the wire joining them (kicad_sch_trace_point at the location) and "
             "break it, unless they really are one rail, then keep one name.";
    case SheetFix::KeepOneName:
      return "If they are meant to be one net keep one name (a hierarchical label beside a power symbol is common and "
             "harmless); otherwise separate the wires.";
    case SheetFix::MoveSymbolClear: {
      std::string spans;
      for (const kcore::CheckBox& b : f.bodies) spans += (spans.empty() ? "" : " and ") + box_text(b);
      return "Move one of them clear: kicad_sch_move {reference:\"" + f.fix_subject + "\", to:[x, y]}; bodies span " +
             spans + ".";
    }
    case SheetFix::MoveTextOffSymbol: return "Move the text clear of the symbol, or move the symbol (kicad_sch_move).";
    case SheetFix::MoveOneOfTwoTexts: return "Move one of the two texts so both read.";
  }
  return "";
}

json finding_json(const kcore::SheetFinding& f) {
  json out = {{"check", f.check}, {"severity", f.severity}, {"message", f.message}, {"fix", sheet_fix_text(f)}};
  if (f.at) out["at"] = check_point(f.at->first, f.at->second);
  if (f.uuid) out["uuid"] = *f.uuid;
  if (!f.refs.empty()) out["refs"] = f.refs;
  if (!f.nets.empty()) out["nets"] = f.nets;
  return out;
}

}  // namespace

json sch_trace_point(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  if (kcore::arg_ptr(args, "at") == nullptr || kcore::arg_ptr(args, "at")->is_null())
    return error_reply("missing_arg", "at is required", "Pass at as [x_mm, y_mm].");
  Or<std::optional<std::pair<double, double>>> at = point_arg(args, "at");
  if (json* refused = std::get_if<json>(&at)) return *refused;
  const auto [x, y] = **std::get_if<std::optional<std::pair<double, double>>>(&at);
  const double tolerance = std::clamp(number_arg(args, "tolerance").value_or(0.05), 0.0005, 10.0);
  Or<std::optional<fs::path>> root = project_root_arg(args);
  if (json* refused = std::get_if<json>(&root)) return *refused;

  kcore::Result<kcore::SheetConnectivityModel> model = kcore::load_sheet_connectivity(path, std::get<0>(root));
  if (!model) return error_reply("parse_failed", model.error().message, kUnreadableHint);
  json reply = {{"success", true}, {"path", kcore::to_forward_slashes(path)}};
  reply.update(kcore::check_connectivity(model->review, model->nets, x, y, tolerance));
  const std::string tol = kcore::format_decimal6(tolerance);
  if (reply["itemsHere"].empty()) {
    const std::optional<kcore::ConnectionTarget> near = kcore::nearest_connection_target(model->review, x, y, 5.08, "");
    reply["output"] = "Nothing connectable at that point";
    if (near) {
      reply["nearest"] = {{"at", check_point(near->x, near->y)},
                          {"what", near->description},
                          {"distance", kcore::round4(std::hypot(near->x - x, near->y - y))}};
      reply["_hint"] = "Nothing within " + tol + " mm. The nearest connectable point is " + near->description + " at (" +
                       kcore::format_decimal4(near->x) + ", " + kcore::format_decimal4(near->y) +
                       "); trace there, or widen tolerance.";
    } else {
      reply["nearest"] = nullptr;
      reply["_hint"] = "Nothing within " + tol + " mm and nothing connectable within 5.08 mm.";
    }
    return reply;
  }
  std::string names;
  for (const json& n : reply["nets"]) names += (names.empty() ? "" : ", ") + n["net"].get<std::string>();
  reply["output"] = std::to_string(reply["itemsHere"].size()) + " item(s) at the point, on net(s) " + names;
  reply["_hint"] = reply["crossingWithoutJunction"] == true
                       ? "Two wires cross here WITHOUT connecting (no junction dot). If they should connect, add a "
                         "junction or end one wire on the other."
                       : "Read from the file on this sheet only; a net with leavesSheet:true continues elsewhere "
                         "(kicad_netlist has the compiled net).";
  return reply;
}

json sch_check(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  json allowed = json::array();
  for (std::string_view name : kcore::kSheetCheckNames) allowed.push_back(name);
  std::optional<std::set<std::string>> only;
  if (const json* checks = kcore::arg_ptr(args, "checks"); checks && checks->is_array()) {
    only.emplace();
    for (const json& c : *checks) {
      if (!c.is_string()) continue;
      const std::string name = c.get<std::string>();
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        json refused = error_reply("bad_arg", "unknown check " + name, "Pick from `allowed`.");
        refused["allowed"] = allowed;
        return refused;
      }
      only->insert(name);
    }
  }
  const bool overlaps = bool_arg(args, "overlaps") || (only && only->count("overlap"));
  const bool hierarchy = bool_arg(args, "hierarchy");
  Or<std::optional<fs::path>> project_root = project_root_arg(args);
  if (json* refused = std::get_if<json>(&project_root)) return *refused;
  const std::optional<fs::path>& given_root = std::get<0>(project_root);

  json findings = json::array();
  std::size_t skipped = 0, checked = 0;
  auto take = [&](const kcore::SheetCheckResult& result, const std::optional<std::pair<std::string, std::string>>& where) {
    skipped += result.cross_sheet_skipped;
    for (const kcore::SheetFinding& f : result.findings) {
      if (only && !only->count(f.check)) continue;
      json one = finding_json(f);
      if (where) {
        one["sheet"] = where->first;
        one["file"] = where->second;
      }
      findings.push_back(std::move(one));
    }
  };
  if (!hierarchy) {
    kcore::Result<kcore::SheetConnectivityModel> model = kcore::load_sheet_connectivity(path, given_root);
    if (!model) return error_reply("parse_failed", model.error().message, kUnreadableHint);
    take(kcore::check_sheet(model->review, model->nets, overlaps), std::nullopt);
    checked = 1;
  } else {
    const fs::path root = given_root ? *given_root : kcore::find_root_schematic(path).value_or(path);
    kcore::Result<kcore::SheetTree> loaded = kcore::load_sheet_tree(root);
    if (!loaded)
      return error_reply("parse_failed", loaded.error().message,
                         "The root sheet could not be read; run kicad_lint_schematic on it.");
    const kcore::SheetTree* tree = &*loaded;
    std::vector<fs::path> seen;
    for (std::size_t e = 0; e < tree->entries.size(); ++e) {
      const kcore::SheetEntry entry = tree->entries[e];
      std::error_code ec;
      if (!fs::is_regular_file(entry.file, ec)) continue;
      ++checked;
      const bool again = std::any_of(seen.begin(), seen.end(), [&](const fs::path& p) {
        return kcore::same_sheet_path(p, entry.file);
      });
      seen.push_back(entry.file);
      const kcore::SexprNode* doc = kcore::sheet_document(*tree, e);
      if (doc == nullptr) {
        kcore::Result<kcore::SchematicSheet> read = kcore::read_schematic(entry.file);
        return error_reply("parse_failed", read ? entry.file.string() + " could not be read" : read.error().message,
                           kUnreadableHint);
      }
      if (again) continue;
      const kcore::SchReviewModel review = kcore::read_review_model(*doc, entry.path);
      take(kcore::check_sheet(review, kcore::build_net_model(review), overlaps),
           std::pair{entry.sheet_path, kcore::to_forward_slashes(entry.file)});
    }
  }

  std::size_t errors = 0, warnings = 0, info = 0;
  std::map<std::string, std::size_t> by_check;
  for (const json& f : findings) {
    const std::string severity = f["severity"];
    (severity == "error" ? errors : severity == "warning" ? warnings : info) += 1;
    ++by_check[f["check"].get<std::string>()];
  }
  const bool ok = errors == 0 && warnings == 0;
  return {{"success", true},
          {"path", kcore::to_forward_slashes(path)},
          {"ok", ok},
          {"errors", errors},
          {"warnings", warnings},
          {"info", info},
          {"byCheck", by_check},
          {"crossSheetSkipped", skipped},
          {"sheetsChecked", checked},
          {"findings", std::move(findings)},
          {"output", std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s), " +
                         std::to_string(info) + " note(s)"},
          {"_hint", ok ? "Clean by the file-level rules. kicad_run_erc is the authoritative check; kicad_design_review "
                         "looks at the circuit itself."
                       : "Each finding has at (sheet mm) and fix. Near-miss wire ends: kicad_sch_fix_connectivity. "
                         "Look at a point: kicad_sch_trace_point."},
          {"_next", json::array({"kicad_sch_fix_connectivity", "kicad_sch_trace_point", "kicad_run_erc"})}};
}

json sch_fix_connectivity(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  const std::string shown = kcore::to_forward_slashes(path);
  const double tolerance = number_arg(args, "tolerance").value_or(0.5);
  const std::string tol = kcore::format_decimal6(tolerance);
  if (!(tolerance >= 0.001 && tolerance <= 5.08))
    return error_reply("bad_arg", "tolerance " + tol + " mm is out of range",
                       "Use 0.001 to 5.08 mm; keep it under 1.27 mm to avoid snapping onto the wrong pin.");
  const bool dry = kcore::safety_flag(args, "dryRun", true);

  kcore::SheetFileLock lock = kcore::lock_sheet_file(path);
  kcore::Result<kcore::SchematicSheet> read = kcore::read_schematic(path);
  if (!read) return error_reply("parse_failed", read.error().message, kUnreadableHint);
  const kcore::SchReviewModel review = kcore::read_review_model(read->doc.root);
  const std::vector<kcore::WireEndSnap> plan = kcore::plan_wire_end_snaps(review, tolerance);
  json moves = json::array(), unresolved = json::array();
  for (const kcore::WireEndSnap& s : plan) {
    if (s.to_x)
      moves.push_back({{"wireUuid", s.wire_uuid},
                       {"from", check_point(s.from_x, s.from_y)},
                       {"to", check_point(*s.to_x, *s.to_y)},
                       {"distance", kcore::round4(s.distance)},
                       {"target", s.target},
                       {"diagonal", s.diagonal}});
    else
      unresolved.push_back({{"wireUuid", s.wire_uuid},
                            {"at", check_point(s.from_x, s.from_y)},
                            {"why", "nothing connectable within " + tol + " mm"}});
  }
  json reply = {{"success", true}, {"path", shown},      {"tolerance", tolerance},
                {"dryRun", dry},   {"moves", moves},     {"unresolved", unresolved}};
  if (moves.empty()) {
    reply["output"] = "No dangling wire end is within " + tol + " mm of anything connectable; nothing to do";
    reply["_hint"] = unresolved.empty() ? "No dangling wire ends at all."
                                        : "unresolved ends have nothing close: extend or delete those wires "
                                          "(kicad_sch_check gives each a fix).";
    return reply;
  }
  if (dry) {
    reply["output"] = "Would snap " + std::to_string(moves.size()) + " wire end(s); dryRun:false applies";
    reply["_hint"] = "Read each move (target, distance, diagonal) and re-run with dryRun:false to write them.";
    reply["_next"] = json::array({"kicad_sch_fix_connectivity"});
    return reply;
  }
  const std::size_t applied = kcore::apply_wire_end_snaps(read->doc, plan);
  kcore::Result<std::string> backup = kcore::write_schematic_sheet(*read, path);
  if (!backup) {
    if (backup.error().code == "file_changed") return core_error_reply(backup.error(), "Read the sheet again and retry.");
    return error_reply("write_failed", backup.error().message,
                       "Check the file is writable and not locked; nothing was changed.");
  }
  kcore::Result<kcore::SchematicSheet> back = kcore::read_schematic(path);
  if (!back)
    return written_sheet_unreadable(shown, back.error().message);
  const std::size_t dangling_after = kcore::find_dangling_wire_ends(kcore::read_review_model(back->doc.root)).size();
  reply["backup"] = kcore::to_forward_slashes(*backup);
  reply["applied"] = applied;
  reply["danglingAfter"] = dangling_after;
  reply["output"] = "Snapped " + std::to_string(applied) + " wire end(s)";
  reply["reloadHint"] = kReloadHint;
  reply["_hint"] = "Run kicad_sch_check to confirm; moves with diagonal:true may want straightening.";
  reply["_next"] = json::array({"kicad_sch_check", "kicad_run_erc"});
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
