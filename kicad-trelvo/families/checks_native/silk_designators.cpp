// Reference designators placed beside their parts, clear of copper: the checks
// engine's silk planner's plan written into the closed board after KiCad's DRC,
// or moved on the live board through the silk fields step, one Undo step each.
// Both roads share one retry loop: a label KiCad's DRC refuses is planned again
// off its refused spots and tried again, up to four attempts.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/silk_fields.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/verbs.h"
#include "zelk-eda-checks/engine.h"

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
  const json parsed = kplat::outside_json_or_discarded(text);
  const json::json_pointer at("/board/design_settings/rules/min_text_height");
  if (parsed.is_discarded() || !parsed.contains(at) || !parsed[at].is_number()) return 0.8;
  return parsed[at].get<double>();
}

// The plan of the checks engine's silk planner over a board text: its labels
// as Reference field rows in KiCad's frame, and the board's snapshot.
kcore::Result<std::pair<json, json>> silk_plan_inputs(const json& args, std::string_view text,
                                                      const std::optional<std::string>& path, const json* avoid) {
  kcore::Result<json> input = kcore::silk_planner_input(text, path);
  if (!input) return input.error();
  json planner_args = json::object();
  for (const char* key : {"size", "minSize", "gap", "padClearance", "silkClearance", "refs"})
    if (const json* v = kcore::arg_ptr(args, key)) planner_args[key] = *v;
  planner_args["anchor"] = "centre";  // the fields are written centred on their spots
  if (path) planner_args["minTextHeight"] = board_min_text_height(*path);
  if (avoid && avoid->is_array()) {
    // The planner's frame runs y up.
    json up = *avoid;
    for (json& a : up)
      if (a.is_object() && a.contains("y") && a["y"].is_number()) a["y"] = -a["y"].get<double>();
    planner_args["avoid"] = std::move(up);
  }
  (*input)["args"] = std::move(planner_args);
  json plan = edachecks::engine::run("silk_designators", *input);
  if (plan.value("success", json()) != json(true))
    return kcore::core_error(plan.value("errorCode", std::string("planner_failed")), plan.value("error", std::string()));
  json out = {{"planned", kcore::silk_field_rows(plan["planned"], (*input)["silk"])},
              {"unplaced", plan["unplaced"]},
              {"onPadsBefore", plan["onPadsBefore"]},
              {"size", plan["sizeMm"]},
              {"minSize", plan["minSizeMm"]},
              {"gap", plan["gapMm"]},
              {"padClearance", plan["padClearanceMm"]},
              {"silkClearance", plan["silkClearanceMm"]}};
  return std::make_pair(std::move(out), std::move((*input)["board"]));
}

double row_size(const json& row) { return row.contains("size") && row["size"].is_number() ? row["size"].get<double>() : 1.0; }
double row_num(const json& row, const char* key) { return row.contains(key) && row[key].is_number() ? row[key].get<double>() : 0.0; }
bool row_back(const json& row) { return row.value("side", json()) == json("bottom"); }
std::string row_ref(const json& row) { return row.contains("ref") && row["ref"].is_string() ? row["ref"].get<std::string>() : ""; }

json silk_update_row(const json& row) {
  const double s = row_size(row);
  return {{"id", row.value("id", json())}, {"x", row_num(row, "x")}, {"y", row_num(row, "y")}, {"rotation", row.contains("rotation") && row["rotation"].is_number() ? row["rotation"] : json(0)},
          {"layer", row_back(row) ? "B.SilkS" : "F.SilkS"}, {"height", s}, {"width", s},
          {"stroke", std::round(s * 0.15 * 1000) / 1000}, {"visible", true}};
}

// The planned rows in the caller's frame.
json planned_y(json rows, bool standard) {
  if (standard)
    for (json& r : rows)
      if (r.is_object()) r["y"] = -(r.contains("y") && r["y"].is_number() ? r["y"].get<double>() : 0.0);
  return rows;
}

// What KiCad's DRC said of one label: the violation's words and type, and
// the other items it names.
struct LabelRejection {
  std::string ref;
  std::string why;
  json finding;
};

// Every label a DRC refusal names ("Reference field of R1", or the field's
// uuid), in the order of the refusal's violations.
std::vector<LabelRejection> label_rejections(const json& violations, const json& planned) {
  std::vector<LabelRejection> out;
  if (!violations.is_array()) return out;
  std::map<std::string, std::string> ref_of_id;
  for (const json& row : planned)
    if (row.contains("id") && row["id"].is_string()) ref_of_id.emplace(row["id"].get<std::string>(), row_ref(row));
  for (const json& v : violations) {
    if (!v.is_object()) continue;
    const std::string why = v.contains("description") && v["description"].is_string() ? v["description"].get<std::string>() : "";
    const json items = v.value("items", json::array());
    if (!items.is_array()) continue;
    std::vector<std::string> refs;
    json others = json::array();
    for (const json& item : items) {
      if (!item.is_object()) continue;
      const std::string d = item.contains("description") && item["description"].is_string() ? item["description"].get<std::string>() : "";
      const std::string id = item.contains("uuid") && item["uuid"].is_string() ? item["uuid"].get<std::string>() : "";
      if (d.starts_with("Reference field of ")) {
        std::string ref = d.substr(19);
        const auto first = ref.find_first_not_of(" \t\r\n"), last = ref.find_last_not_of(" \t\r\n");
        refs.push_back(first == std::string::npos ? "" : ref.substr(first, last - first + 1));
      } else if (auto hit = ref_of_id.find(id); hit != ref_of_id.end()) {
        refs.push_back(hit->second);
      } else if (!d.empty()) {
        others.push_back(d);
      }
    }
    for (const std::string& ref : refs)
      out.push_back({ref, why, {{"type", v.value("type", json())}, {"description", why}, {"with", others}}});
  }
  return out;
}

// The candidate with every planned label written into its footprint's
// Reference field in place; a row whose footprint is not on the board, or is
// locked, is moved to skipped. An edit that fails ends the attempts
// ("edit_failed", "{ref}: {why}").
kcore::Result<std::string> labels_candidate(std::string_view base, json& planned, json& skipped) {
  std::string candidate(base);
  json kept = json::array();
  for (json& row : planned) {
    const std::string ref = row_ref(row);
    const std::optional<kcore::ByteSpan> span = kcore::find_footprint_span(candidate, ref);
    if (!span) {
      skipped.push_back({{"ref", row.value("ref", json())}, {"why", "no footprint on the board has this reference"}});
      continue;
    }
    const std::string_view block_text = std::string_view(candidate).substr(span->first, span->second - span->first);
    // A locked part keeps its label where it stands, as KiCad keeps it.
    if (kcore::Result<kcore::SpanDoc> block = kcore::parse_span_tree(block_text);
        block && kcore::footprint_locked(block->children())) {
      skipped.push_back({{"ref", row.value("ref", json())}, {"why", "footprint is locked"}});
      continue;
    }
    // The planner's turn is written too: it kept the label clear as turned.
    const kcore::DesignatorLabel label{row_num(row, "x"), row_num(row, "y"), row_size(row), row_back(row),
                                       row_num(row, "rotation")};
    kcore::Result<std::string> block = kcore::place_designator_label(block_text, label);
    if (!block) return kcore::core_error("edit_failed", ref + ": " + block.error().message);
    candidate.replace(span->first, span->second - span->first, *block);
    kept.push_back(std::move(row));
  }
  planned = std::move(kept);
  return candidate;
}

json on_pads_after(const json& args, const std::string& text, const std::string& path) {
  auto again = silk_plan_inputs(args, text, path);
  return again ? again->first.value("onPadsBefore", json()) : json(nullptr);
}

// One attempt's verdict on the candidate: accepted (with KiCad's DRC summary
// or the live step's reply), or the reply that refused it.
struct SilkVerdict {
  bool accepted = false;
  json reply;
};
using SilkAttempt = std::function<SilkVerdict(const json& planned, const std::string& candidate)>;

// Where the attempts ended: `landed` with the accepted candidate and verdict,
// or the failure reply to answer.
struct SilkRun {
  json planned, unplaced, skipped, attempts = json::array();
  std::string candidate;
  json verdict;
  std::optional<json> failure;
  std::size_t sent = 0;
};

json rejected_spot(const json& row, const std::vector<LabelRejection>& pairs, bool standard) {
  json drc = json::array();
  for (const LabelRejection& p : pairs)
    if (p.ref == row_ref(row)) drc.push_back(p.finding);
  json spot = {{"ref", row.value("ref", json())}, {"at", row.value("at", json())}, {"x", row_num(row, "x")},
               {"y", standard ? -row_num(row, "y") : row_num(row, "y")}, {"size", row_size(row)},
               {"rotation", row_num(row, "rotation")}, {"drc", std::move(drc)}};
  return spot;
}

// The one retry loop of both roads: each attempt builds the candidate from the
// board as read, and a label KiCad's DRC refuses is planned again clear of
// every spot refused so far (the planner's next spot, sizes down to minSize),
// the other labels standing at their planned spots; a label with no spot left
// moves to unplaced with DRC's words.
SilkRun run_silk_attempts(const json& planning_args, const BoardSource& source, const json& plan, bool standard,
                          const SilkAttempt& attempt) {
  SilkRun run;
  run.planned = plan.value("planned", json::array());
  run.unplaced = plan.value("unplaced", json::array());
  run.skipped = json::array();
  json avoid = json::array();
  auto fail = [&](json reply) {
    reply["planned"] = planned_y(run.planned, standard);
    reply["unplaced"] = run.unplaced;
    reply["skipped"] = run.skipped;
    reply["attempts"] = run.attempts;
    run.failure = std::move(reply);
    return std::move(run);
  };
  for (int round = 1;; ++round) {
    kcore::Result<std::string> built = labels_candidate(source.text, run.planned, run.skipped);
    if (!built) return fail(error_reply("edit_failed", built.error().message, "kicad_fp_info shows the footprint's fields."));
    if (run.planned.empty())
      return fail(error_reply("nothing_placed", "no planned label could be written", "Read skipped and unplaced."));
    json labels = json::array();
    for (const json& row : run.planned) labels.push_back(row.value("ref", json()));
    run.sent = run.planned.size();
    SilkVerdict verdict = attempt(run.planned, *built);
    json record = {{"attempt", round}, {"labels", labels}};
    if (verdict.accepted) {
      record["outcome"] = "accepted";
      run.attempts.push_back(std::move(record));
      run.candidate = std::move(*built);
      run.verdict = std::move(verdict.reply);
      return run;
    }
    const json code = verdict.reply.value("errorCode", json());
    record["outcome"] = code;
    const std::vector<LabelRejection> pairs =
        code == json("drc_rejected") ? label_rejections(verdict.reply.value("violations", json()), run.planned)
                                     : std::vector<LabelRejection>{};
    std::vector<std::string> refused;
    for (const json& row : run.planned)
      if (std::any_of(pairs.begin(), pairs.end(), [&](const LabelRejection& p) { return p.ref == row_ref(row); }))
        refused.push_back(row_ref(row));
    if (refused.empty()) {
      run.attempts.push_back(std::move(record));
      return fail(std::move(verdict.reply));
    }
    record["rejected"] = json::array();
    for (const json& row : run.planned)
      if (std::find(refused.begin(), refused.end(), row_ref(row)) != refused.end()) {
        record["rejected"].push_back(rejected_spot(row, pairs, standard));
        avoid.push_back({{"ref", row.value("ref", json())}, {"x", row_num(row, "x")}, {"y", row_num(row, "y")},
                         {"size", row_size(row)}, {"rotation", row_num(row, "rotation")}});
      }
    run.attempts.push_back(std::move(record));
    auto first_why = [&](const std::string& ref) {
      for (const LabelRejection& p : pairs)
        if (p.ref == ref) return p.why;
      return std::string();
    };
    // The refused labels planned again on the candidate, where every other
    // label already stands at its planned spot.
    json again_rows = json::array();
    if (round < kSilkRounds) {
      json args = planning_args;
      args["refs"] = refused;
      if (auto again = silk_plan_inputs(args, *built, source.path, &avoid)) again_rows = again->first["planned"];
    }
    json kept = json::array();
    for (json& row : run.planned) {
      const std::string ref = row_ref(row);
      if (std::find(refused.begin(), refused.end(), ref) == refused.end()) {
        kept.push_back(std::move(row));
        continue;
      }
      auto next = std::find_if(again_rows.begin(), again_rows.end(), [&](const json& r) { return row_ref(r) == ref; });
      if (next != again_rows.end()) kept.push_back(std::move(*next));
      else run.unplaced.push_back({{"ref", row.value("ref", json())}, {"why", "KiCad's DRC: " + first_why(ref)}});
    }
    run.planned = std::move(kept);
    if (round == kSilkRounds) {
      json out = error_reply("drc_rejected", "KiCad's DRC kept flagging labels after four rounds",
                             "Run with dryRun and read the plan; try a smaller minSize or a refs list.");
      out["violations"] = verdict.reply.value("violations", json());
      return fail(std::move(out));
    }
    if (run.planned.empty()) {
      json out = error_reply("nothing_placed", "KiCad's DRC flagged every planned label",
                             "Read unplaced: a smaller minSize, more silkClearance, or moving parts may help.");
      out["violations"] = verdict.reply.value("violations", json());
      return fail(std::move(out));
    }
  }
}

json silk_file_road(const json& args, const json& planning_args, const BoardSource& source, json plan, json reply,
                    bool standard) {
  const bool validate = flag_arg_default_true(args, "validate");
  SilkRun run = run_silk_attempts(planning_args, source, plan, standard, [&](const json&, const std::string& candidate) {
    if (!validate) return SilkVerdict{true, nullptr};
    const kcore::ipc::DrcGateRequest gate{kcore::ipc::current_live_kicad_dirs().kicad_cli, source.path, source.text.str(),
                                          candidate};
    kcore::Result<json> passed = kcore::ipc::drc_gate(gate);
    if (passed) return SilkVerdict{true, std::move(*passed)};
    return SilkVerdict{false, ipc_error_reply(passed.error())};
  });
  if (run.failure) return std::move(*run.failure);
  kcore::Result<std::optional<std::string>> written =
      kcore::write_planned_copper(source.path, run.candidate, flag_arg_default_true(args, "backup"), source.text);
  if (!written) return core_error_reply(written.error(), "");
  kcore::Result<std::string> revision = kcore::standard_revision_of_text(run.candidate);
  for (auto& [k, v] : plan.items()) reply[k] = v;
  reply["mutated"] = true;
  reply["boardPath"] = source.path;
  reply["backupPath"] = written->has_value() ? json(**written) : json(nullptr);
  reply["drc"] = run.verdict;
  reply["revision"] = revision ? *revision : std::string();
  reply["reloaded"] = false;
  std::string on_disk;
  reply["onPadsAfter"] = kplat::read_file(source.path, on_disk) ? json(nullptr) : on_pads_after(args, on_disk, source.path);
  reply["planned"] = planned_y(run.planned, standard);
  reply["unplaced"] = run.unplaced;
  reply["skipped"] = run.skipped;
  reply["attempts"] = run.attempts;
  reply["placed"] = run.planned.size();
  reply_provenance(reply, source);
  reply["source"] = "file";
  reply["_hint"] = validate ? "Written into the closed board after KiCad's DRC found no new error (a .zelk-bak beside it). "
                              "Open it in KiCad to look; onPadsAfter must be empty."
                            : "Written into the closed board without KiCad's DRC (validate:false; a .zelk-bak beside it). "
                              "Run kicad_run_drc; onPadsAfter must be empty.";
  return reply;
}

json silk_live_road(const json& args, const json& planning_args, const BoardSource& source, json plan, json reply,
                    bool standard, const std::string& revision) {
  const json& planned = plan["planned"];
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
    refused["planned"] = planned_y(planned, standard);
    refused["unplaced"] = plan.value("unplaced", json::array());
    refused["partsWithUnits"] = with_units;
    return refused;
  }
  // Each attempt is one step that KiCad commits as one Undo step or refuses whole,
  // so every attempt starts from the board as read.
  SilkRun run = run_silk_attempts(planning_args, source, plan, standard, [&](const json& rows, const std::string&) {
    json update = json::array();
    for (const json& row : rows) update.push_back(silk_update_row(row));
    // One judgement on both roads: new errors refuse a label, new warnings
    // are named (the closed file's gate judges so too).
    json step_args = {{"filePath", source.path},
                      {"expectedRevision", revision},
                      {"update", std::move(update)},
                      {"allowNewWarnings", true}};
    // The caller's editor and revision: a board that moved on since the caller read it is refused.
    for (const char* key : {"socketPath", "ipcTimeoutMs", "expectedRevision", "save"})
      if (const json* v = kcore::arg_ptr(args, key)) step_args[key] = *v;
    json step = run_composite_step("kicad_silk_fields_batch", step_args);
    const bool ok = step.value("success", json()) == json(true);
    return SilkVerdict{ok, std::move(step)};
  });
  if (run.failure) return std::move(*run.failure);
  const json& step = run.verdict;
  json after = nullptr;
  json reread = {{"filePath", source.path}, {"source", "live"}};
  if (const json* socket = kcore::arg_ptr(args, "socketPath")) reread["socketPath"] = *socket;
  auto again = resolve_board_source(reread);
  if (auto* live = std::get_if<BoardSource>(&again)) after = on_pads_after(args, live->text.str(), source.path);
  for (auto& [k, v] : plan.items()) reply[k] = v;
  reply["planned"] = planned_y(run.planned, standard);
  reply["unplaced"] = run.unplaced;
  reply["skipped"] = run.skipped;
  reply["attempts"] = run.attempts;
  reply["placed"] = run.sent;
  reply["onPadsAfter"] = after;
  reply["revision"] = step.value("revision", json());
  reply["undoSteps"] = step.value("undoSteps", json());
  reply["drc"] = step.value("drc", json());
  // The step saved the board when asked to: what it said of the save is the verb's answer.
  for (const char* key : {"saved", "postCommitSaveError", "formatUpgraded", "_formatNote"})
    if (const json* said = kcore::arg_ptr(step, key)) reply[key] = *said;
  reply_provenance(reply, source);
  reply["_hint"] = after.is_array() && after.empty()
                       ? "Every placed label is clear of the copper (onPadsAfter is empty). One Undo step in KiCad restores them."
                       : "onPadsAfter lists labels still on copper: read it (a part's label may need a smaller size or the part moved).";
  return reply;
}

// The arguments the planner gets: sizes below the board's smallest text
// height raised to it.
json designator_planning_args(const json& args, double min_height) {
  json planning_args = args;
  for (const char* key : {"size", "minSize"})
    if (planning_args.contains(key) && planning_args[key].is_number() && planning_args[key].get<double>() < min_height)
      planning_args[key] = min_height;
  return planning_args;
}

std::optional<std::string> first_designator_candidate(const json& args, const std::string& text,
                                                      const std::string& path) {
  auto inputs = silk_plan_inputs(designator_planning_args(args, board_min_text_height(path)), text, path);
  if (!inputs) return std::nullopt;
  json planned = inputs->first.value("planned", json::array());
  json skipped = json::array();
  if (planned.empty()) return std::nullopt;
  kcore::Result<std::string> built = labels_candidate(text, planned, skipped);
  if (!built || planned.empty()) return std::nullopt;
  return std::move(*built);
}

json silk_designators(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return *refused;
  const bool standard = std::get<bool>(frame);
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);

  const double min_height = board_min_text_height(source.path);
  const json planning_args = designator_planning_args(args, min_height);
  auto inputs = silk_plan_inputs(planning_args, source.text, source.path);
  if (!inputs) {
    if (inputs.error().code == "bad_args") return core_error_reply(inputs.error(), "size and minSize are mm heights, size >= minSize.");
    if (inputs.error().code == "board_unparsable")
      return error_reply("board_unparsable", inputs.error().message, kSilkUnparsableHint);
    return core_error_reply(inputs.error(), "Draw the board's outline on Edge.Cuts: labels are kept inside it.");
  }
  json plan = std::move(inputs->first);
  const json& snapshot = inputs->second;
  const std::string revision = snapshot.value("revision", "");
  json reply = {{"success", true}, {"frame", standard ? "standard" : "kicad"}, {"revision", revision},
                {"placed", 0}, {"onPadsAfter", nullptr}, {"boardMinTextHeight", min_height}};

  const bool dry = kcore::safety_flag(args, "dryRun");
  if (dry || plan["planned"].empty()) {
    const bool any = !plan["planned"].empty();
    for (auto& [k, v] : plan.items()) reply[k] = v;
    reply["planned"] = planned_y(plan["planned"], standard);
    reply_provenance(reply, source);
    reply["dryRun"] = dry;
    reply["_hint"] = any ? "A plan only: run again without dryRun to move the labels." : "Nothing to place: see unplaced.";
    return reply;
  }
  if (source.isLive) return silk_live_road(args, planning_args, source, std::move(plan), std::move(reply), standard, revision);
  return silk_file_road(args, planning_args, source, std::move(plan), std::move(reply), standard);
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
