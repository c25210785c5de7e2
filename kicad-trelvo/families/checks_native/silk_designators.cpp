// Reference designators placed beside their parts, clear of copper: the silk
// planner's plan written into the closed board after KiCad's DRC (labels the
// DRC flags are taken out and the rest tried again, up to four rounds), or
// moved on the live board through the silk fields step, one Undo step each.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/silk_fields.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_checks_native_classes {

constexpr int kSilkRounds = 4;
constexpr const char* kSilkUnparsableHint = "A damaged file opens and saves in KiCad to repair it.";

// The project's smallest text height (Board Setup), 0.8 mm when unknown.
double board_min_text_height(const std::string& board_path) {
  fs::path project = board_path;
  project.replace_extension(".kicad_pro");
  std::string text;
  if (kplat::read_file(project, text)) return 0.8;
  const json parsed = json::parse(text, nullptr, false);
  const json::json_pointer at("/board/design_settings/rules/min_text_height");
  if (parsed.is_discarded() || !parsed.contains(at) || !parsed[at].is_number()) return 0.8;
  return parsed[at].get<double>();
}

std::optional<double> number_in(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

kcore::SilkDesignatorRequest silk_request(const json& args) {
  kcore::SilkDesignatorRequest req;
  if (auto v = number_in(args, "size")) req.size = *v;
  req.minSize = number_in(args, "minSize");
  if (auto v = number_in(args, "gap")) req.gap = *v;
  if (auto v = number_in(args, "padClearance")) req.padClearance = *v;
  if (auto v = number_in(args, "silkClearance")) req.silkClearance = *v;
  const json* refs = kcore::arg_ptr(args, "refs");
  if (refs && refs->is_array() && std::all_of(refs->begin(), refs->end(), [](const json& r) { return r.is_string(); }))
    req.refs = refs->get<std::vector<std::string>>();
  return req;
}

// The plan over a board text (KiCad's frame), and its snapshot.
kcore::Result<std::pair<json, json>> silk_plan_inputs(const json& args, std::string_view text,
                                                      const std::optional<std::string>& path) {
  kcore::Result<json> silk = kcore::read_silk_state(text, false);
  if (!silk) return silk.error();
  auto snapshot = kcore::read_board_snapshot(text, path, false);
  if (auto* why = std::get_if<std::string>(&snapshot)) return kcore::core_error("board_unparsable", *why);
  json snap = std::move(std::get<json>(snapshot));
  std::vector<kcore::geo::Pt> outline;
  for (const json& p : snap.value("outline", json::array())) {
    auto num = [&](std::size_t i) { return p.is_array() && p.size() > i && p[i].is_number() ? p[i].get<double>() : 0.0; };
    outline.push_back({num(0), num(1)});
  }
  kcore::Result<json> plan = kcore::place_silk_designators(*silk, snap.value("pads", json::array()), outline, silk_request(args));
  if (!plan) return plan.error();
  return std::make_pair(std::move(*plan), std::move(snap));
}

double row_size(const json& row) { return row.contains("size") && row["size"].is_number() ? row["size"].get<double>() : 1.0; }
double row_num(const json& row, const char* key) { return row.contains(key) && row[key].is_number() ? row[key].get<double>() : 0.0; }
bool row_back(const json& row) { return row.value("side", json()) == json("bottom"); }
std::string row_ref(const json& row) { return row.contains("ref") && row["ref"].is_string() ? row["ref"].get<std::string>() : ""; }

json silk_update_row(const json& row) {
  const double s = row_size(row);
  return {{"id", row.value("id", json())}, {"x", row_num(row, "x")}, {"y", row_num(row, "y")}, {"rotation", 0},
          {"layer", row_back(row) ? "B.SilkS" : "F.SilkS"}, {"height", s}, {"width", s},
          {"stroke", std::round(s * 0.15 * 1000) / 1000}, {"visible", true}};
}

// The planned rows in the caller's frame.
json rows_in_frame(json rows, bool standard) {
  if (standard)
    for (json& r : rows)
      if (r.is_object()) r["y"] = -(r.contains("y") && r["y"].is_number() ? r["y"].get<double>() : 0.0);
  return rows;
}

// (ref, why) of every label a DRC refusal names ("Reference field of R1").
std::vector<std::pair<std::string, std::string>> label_rejections(const json& violations) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!violations.is_array()) return out;
  for (const json& v : violations) {
    if (!v.is_object()) continue;
    const std::string why = v.contains("description") && v["description"].is_string() ? v["description"].get<std::string>() : "";
    for (const json& item : v.value("items", json::array())) {
      if (!item.is_object() || !item.contains("description") || !item["description"].is_string()) continue;
      const std::string d = item["description"].get<std::string>();
      if (!d.starts_with("Reference field of ")) continue;
      std::string ref = d.substr(19);
      const auto first = ref.find_first_not_of(" \t\r\n"), last = ref.find_last_not_of(" \t\r\n");
      out.emplace_back(first == std::string::npos ? "" : ref.substr(first, last - first + 1), why);
    }
  }
  return out;
}

// Moves the planned rows the DRC named into unplaced; false when none matched.
bool take_out_rejected(json& planned, json& unplaced, const std::vector<std::pair<std::string, std::string>>& pairs) {
  json kept = json::array();
  bool any = false;
  for (json& row : planned) {
    const std::string ref = row_ref(row);
    auto hit = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == ref; });
    if (hit == pairs.end()) {
      kept.push_back(std::move(row));
      continue;
    }
    any = true;
    unplaced.push_back({{"ref", row.value("ref", json())}, {"why", "KiCad's DRC: " + hit->second}});
  }
  planned = std::move(kept);
  return any;
}

kcore::FieldRow field_row(const json& row) {
  kcore::FieldRow f;
  f.id = row["id"].get<std::string>();
  f.visible = true;
  const double s = row_size(row);
  f.geometry.layer = row_back(row) ? "B.SilkS" : "F.SilkS";
  f.geometry.x = row_num(row, "x");
  f.geometry.y = row_num(row, "y");
  f.geometry.height = f.geometry.width = s;
  f.geometry.stroke = std::round(s * 0.15 * 1000) / 1000;
  f.geometry.mirrored = row_back(row);  // back silkscreen reads mirrored from the front, as KiCad writes it
  return f;
}

// The candidate with every planned label; rows the field planner refuses
// (no field uuid, a locked part) are moved to skipped with its reason.
kcore::Result<std::string> labels_candidate(std::string_view base, json& planned, json& skipped) {
  json usable = json::array();
  for (json& row : planned) {
    if (row.contains("id") && row["id"].is_string()) usable.push_back(std::move(row));
    else skipped.push_back({{"ref", row.value("ref", json())}, {"why", "its Reference field has no uuid"}});
  }
  planned = std::move(usable);
  auto rows_of = [](const json& rows) {
    std::vector<kcore::FieldRow> out;
    for (const json& r : rows) out.push_back(field_row(r));
    return out;
  };
  kcore::Result<kcore::FieldPlanning> all = kcore::plan_field_updates(base, rows_of(planned));
  if (all) return std::move(all->candidate);
  json kept = json::array();
  for (json& row : planned) {
    kcore::Result<kcore::FieldPlanning> one = kcore::plan_field_updates(base, rows_of(json::array({row})));
    if (one) kept.push_back(std::move(row));
    else skipped.push_back({{"ref", row.value("ref", json())}, {"why", one.error().message}});
  }
  planned = std::move(kept);
  all = kcore::plan_field_updates(base, rows_of(planned));
  if (!all) return all.error();
  return std::move(all->candidate);
}

// KiCad's DRC on the board as read and on the candidate: the passed summary,
// or the refusal (drc_rejected names the new violations).
struct SilkGate {
  std::optional<json> baseline;
};
json silk_drc_gate(SilkGate& gate, const BoardSource& source, const std::string& candidate) {
  const kcore::ipc::LiveKicadDirs dirs = kcore::ipc::current_live_kicad_dirs();
  if (!gate.baseline) {
    kcore::Result<json> base = kcore::ipc::drc_on_snapshot(dirs.kicad_cli, source.path, source.text);
    if (!base) return ipc_error_reply(base.error());
    gate.baseline = std::move(*base);
  }
  kcore::Result<json> checked = kcore::ipc::drc_on_snapshot(dirs.kicad_cli, source.path, candidate);
  if (!checked) return ipc_error_reply(checked.error());
  kcore::Result<json> added = kcore::ipc::drc_delta(*gate.baseline, *checked);
  if (!added) return ipc_error_reply(added.error());
  if (!added->empty()) {
    json refused = error_reply("drc_rejected",
                               "the labels add " + std::to_string(added->size()) + " DRC error(s); nothing was written",
                               "Read violations: a smaller size or more clearance may fit. validate:false writes without the check.");
    refused["violations"] = *added;
    refused["mutated"] = false;
    return refused;
  }
  const json summary = checked->value("summary", json::object());
  auto pick = [&](const char* key) { return summary.is_object() && summary.contains(key) ? summary[key] : json(nullptr); };
  return {{"newErrors", 0}, {"errors", pick("errors")}, {"warnings", pick("warnings")}, {"unconnected", pick("unconnected")}};
}

json on_pads_after(const json& args, const std::string& text, const std::string& path) {
  auto again = silk_plan_inputs(args, text, path);
  return again ? again->first.value("onPadsBefore", json()) : json(nullptr);
}

json silk_file_road(const json& args, const BoardSource& source, json plan, json reply, bool standard) {
  json planned = plan["planned"];
  json unplaced = plan.value("unplaced", json::array());
  json skipped = json::array();
  const bool validate = flag_arg_default_true(args, "validate");
  SilkGate gate;
  std::string candidate;
  json drc = nullptr;
  for (int round = 1;; ++round) {
    kcore::Result<std::string> built = labels_candidate(source.text, planned, skipped);
    if (!built) return error_reply("edit_failed", built.error().message, "kicad_fp_info shows the footprint's fields.");
    if (planned.empty()) {
      json none = error_reply("nothing_placed", "no planned label could be written", "Read skipped and unplaced.");
      none["unplaced"] = unplaced;
      none["skipped"] = skipped;
      return none;
    }
    candidate = std::move(*built);
    if (!validate) break;
    json verdict = silk_drc_gate(gate, source, candidate);
    if (verdict.value("success", json(true)) != json(false)) {
      drc = std::move(verdict);
      break;
    }
    if (verdict.value("errorCode", "") != "drc_rejected") return verdict;
    const auto pairs = label_rejections(verdict.value("violations", json()));
    if (pairs.empty() || !take_out_rejected(planned, unplaced, pairs)) return verdict;
    if (planned.empty()) {
      json none = error_reply("nothing_placed", "KiCad's DRC flagged every planned label",
                              "Read unplaced: a smaller minSize, more silkClearance, or moving parts may help.");
      none["unplaced"] = unplaced;
      return none;
    }
    if (round == kSilkRounds)
      return error_reply("drc_rejected", "KiCad's DRC kept flagging labels after four rounds",
                         "Run with dryRun and read the plan; try a smaller minSize or a refs list.");
  }
  kcore::Result<std::optional<std::string>> written =
      kcore::write_planned_copper(source.path, candidate, flag_arg_default_true(args, "backup"), source.text);
  if (!written) return core_error_reply(written.error(), "");
  kcore::Result<std::string> revision = kcore::standard_revision_of_text(candidate);
  for (auto& [k, v] : plan.items()) reply[k] = v;
  reply["mutated"] = true;
  reply["boardPath"] = source.path;
  reply["backupPath"] = written->has_value() ? json(**written) : json(nullptr);
  reply["drc"] = drc;
  reply["revision"] = revision ? *revision : std::string();
  reply["reloaded"] = false;
  std::string on_disk;
  reply["onPadsAfter"] = kplat::read_file(source.path, on_disk) ? json(nullptr) : on_pads_after(args, on_disk, source.path);
  reply["planned"] = rows_in_frame(planned, standard);
  reply["unplaced"] = unplaced;
  reply["skipped"] = skipped;
  reply["placed"] = planned.size();
  reply_provenance(reply, source);
  reply["source"] = "file";
  reply["_hint"] =
      "Written into the closed board after KiCad's DRC found no new error (a .zelk-bak beside it). Open it in KiCad "
      "to look; onPadsAfter must be empty.";
  return reply;
}

json silk_live_road(const json& args, const BoardSource& source, json plan, json reply, bool standard,
                    const std::string& revision) {
  json planned = plan["planned"];
  json unplaced = plan.value("unplaced", json::array());
  int with_units = 0;
  for (const json& row : planned) {
    const auto span = kcore::find_footprint_span(source.text, row_ref(row));
    if (span && std::string_view(source.text).substr(span->first, span->second - span->first).find("(units") != std::string::npos) ++with_units;
  }
  if (with_units > 0) {
    json refused = error_reply(
        "live_move_drops_units",
        std::to_string(with_units) +
            " of the parts carry KiCad 10's units block (pin groups), which KiCad drops when a field is moved over its API",
        "Nothing changed. Save the board and close it in KiCad, then run this again: the labels are written into the file "
        "(after the same DRC check, with a backup) and the units stay. planned is what would move.");
    refused["mutated"] = false;
    refused["planned"] = rows_in_frame(planned, standard);
    refused["unplaced"] = unplaced;
    refused["partsWithUnits"] = with_units;
    return refused;
  }
  json step;
  std::size_t sent = 0;
  for (int round = 1; round <= kSilkRounds; ++round) {
    json rows = json::array();
    for (const json& row : planned) rows.push_back(silk_update_row(row));
    sent = rows.size();
    json step_args = {{"filePath", source.path}, {"expectedRevision", revision}, {"update", rows}};
    // The caller's editor and revision: a board that moved on since the caller read it is refused.
    for (const char* key : {"socketPath", "ipcTimeoutMs", "expectedRevision", "save"})
      if (const json* v = kcore::arg_ptr(args, key)) step_args[key] = *v;
    step = run_composite_step("kicad_silk_fields_batch", step_args);
    if (step.value("success", json()) == json(true)) break;
    if (step.value("errorCode", json()) != json("drc_rejected")) break;
    const auto pairs = label_rejections(step.value("violations", json()));
    if (pairs.empty() || !take_out_rejected(planned, unplaced, pairs) || planned.empty()) break;
  }
  if (step.value("success", json()) != json(true)) {
    step["planned"] = rows_in_frame(planned, standard);
    step["unplaced"] = unplaced;
    return step;
  }
  json after = nullptr;
  json reread = {{"filePath", source.path}, {"source", "live"}};
  if (const json* socket = kcore::arg_ptr(args, "socketPath")) reread["socketPath"] = *socket;
  auto again = resolve_board_source(reread);
  if (auto* live = std::get_if<BoardSource>(&again)) after = on_pads_after(args, live->text, source.path);
  for (auto& [k, v] : plan.items()) reply[k] = v;
  reply["planned"] = rows_in_frame(planned, standard);
  reply["unplaced"] = unplaced;
  reply["placed"] = sent;
  reply["onPadsAfter"] = after;
  reply["revision"] = step.value("revision", json());
  reply["undoSteps"] = step.value("undoSteps", json());
  reply_provenance(reply, source);
  reply["_hint"] = after.is_array() && after.empty()
                       ? "Every placed label is clear of the copper (onPadsAfter is empty). One Undo step in KiCad restores them."
                       : "onPadsAfter lists labels still on copper: read it (a part's label may need a smaller size or the part moved).";
  return reply;
}

json silk_designators(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return *refused;
  const bool standard = std::get<bool>(frame);
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);

  const double min_height = board_min_text_height(source.path);
  json planning_args = args;
  for (const char* key : {"size", "minSize"})
    if (planning_args.contains(key) && planning_args[key].is_number() && planning_args[key].get<double>() < min_height)
      planning_args[key] = min_height;
  auto inputs = silk_plan_inputs(planning_args, source.text, source.path);
  if (!inputs) {
    if (inputs.error().code == "bad_args") return core_error_reply(inputs.error(), "size and minSize are mm heights, size >= minSize.");
    return error_reply("board_unparsable", inputs.error().message, kSilkUnparsableHint);
  }
  json plan = std::move(inputs->first);
  const json& snapshot = inputs->second;
  const std::string revision = snapshot.value("revision", "");
  json reply = {{"success", true}, {"frame", standard ? "standard" : "kicad"}, {"revision", revision},
                {"placed", 0}, {"onPadsAfter", nullptr}, {"boardMinTextHeight", min_height}};

  const bool dry = bool_arg(args, "dryRun");
  if (dry || plan["planned"].empty()) {
    const bool any = !plan["planned"].empty();
    for (auto& [k, v] : plan.items()) reply[k] = v;
    reply["planned"] = rows_in_frame(plan["planned"], standard);
    reply_provenance(reply, source);
    reply["dryRun"] = dry;
    reply["_hint"] = any ? "A plan only: run again without dryRun to move the labels." : "Nothing to place: see unplaced.";
    return reply;
  }
  if (source.isLive) return silk_live_road(args, source, std::move(plan), std::move(reply), standard, revision);
  return silk_file_road(args, source, std::move(plan), std::move(reply), standard);
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
