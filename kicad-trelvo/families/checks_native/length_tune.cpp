// kicad_length_tune: one straight track of a net swapped for a serpentine
// that brings the net to a target length; planned on the board as read, then
// written to the closed file through the DRC gate or committed live as one
// Undo step.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/track_swap.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/routing/serpentine.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/checks_native/copper_handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo::verbs_checks_native_copper {

using json = nlohmann::json;

namespace {

constexpr const char* kTuneHint =
    "kicad_net_lengths shows the net's tracks; a larger maxAmplitudeMm, a smaller pitchMm or a longer straight run "
    "gives the serpentine room.";

double tune_r3(double v) {
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

// A bounded number argument: absent or null gives the fallback; anything
// else must be a finite number of at least `least` ("bad_args").
std::variant<std::optional<double>, json> bounded_arg(const json& args, const char* key, double least,
                                                      const char* unit_words) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() >= least)
    return std::optional<double>(v->get<double>());
  return error_reply("bad_args", std::string(key) + " must be a finite number of at least " + unit_words + " (got " +
                                     v->dump() + ")",
                     kTuneHint);
}

struct TuneRequest {
  std::string net;
  double clearance = 0.2, maxAmplitude = 3;
  std::optional<double> pitch;
};

// The serpentine's settings, read only once there is length to add: a net
// already long enough answers whatever they say.
std::variant<TuneRequest, json> tune_settings(TuneRequest out, const json& args) {
  auto pitch = bounded_arg(args, "pitchMm", kcore::kSerpentineMinPitchMm, "0.1 mm");
  if (auto* bad = std::get_if<json>(&pitch)) return std::move(*bad);
  out.pitch = std::get<std::optional<double>>(pitch);
  auto amplitude = bounded_arg(args, "maxAmplitudeMm", kcore::kSerpentineMinAmplitudeMm, "0.05 mm");
  if (auto* bad = std::get_if<json>(&amplitude)) return std::move(*bad);
  out.maxAmplitude = std::get<std::optional<double>>(amplitude).value_or(3);
  auto clearance = bounded_arg(args, "clearance", 0, "0 mm");
  if (auto* bad = std::get_if<json>(&clearance)) return std::move(*bad);
  out.clearance = std::get<std::optional<double>>(clearance).value_or(0.2);
  return out;
}

// The plan's points [x, -y] in the standard frame; `frame` names the frame.
void plan_points_in_frame(json& reply, bool standard) {
  reply["frame"] = standard ? "standard" : "kicad";
  if (!standard || !reply.contains("plan")) return;
  for (json& p : reply["plan"]["points"])
    if (p.is_array() && p.size() > 1) p[1] = p[1].is_number() ? -p[1].get<double>() + 0.0 : 0.0;
}

struct NewTrack {
  kcore::NetChoice net;
  kcore::PlannedCopper copper;  // the new segments and their texts
  std::string candidate;        // the board text with the swap made
};

// The road the text came from names a missing track its own way: the file
// road in one sentence for both misses, the live road per step.
enum class TuneRoad { File, Live };

json tune_track_missing(TuneRoad road, const std::string& id, bool in_text) {
  if (road == TuneRoad::File)
    return error_reply("track_not_found", "track " + id + " is not in the file", "Read the board again.");
  return error_reply("track_not_found", in_text ? "track " + id + " is not in the board text"
                                                : "no track " + id + " on the live board",
                     kTuneHint);
}

std::variant<NewTrack, json> swap_in_text(const std::string& text, const kcore::Pcb& pcb,
                                          const kcore::SerpentinePlan& plan, TuneRoad road) {
  const kcore::PcbSegment* old = nullptr;
  for (const kcore::PcbSegment& s : pcb.segments)
    if (s.uuid && *s.uuid == plan.segmentId) old = &s;
  if (!old) return tune_track_missing(road, plan.segmentId, false);
  kcore::Result<kcore::NetChoice> net =
      kcore::resolve_net_name(pcb, kcore::net_named(old->net_name.empty() ? old->net.name.value_or("") : old->net_name));
  if (!net) return board_edit_error_reply(net.error());
  NewTrack out{*net, {}, {}};
  out.copper.netName = net->name;
  const double width = old->width.value_or(0.2);
  const std::string layer = old->layer.value_or("F.Cu");
  for (std::size_t i = 0; i + 1 < plan.points.size(); ++i) {
    const auto [x1, y1] = plan.points[i];
    const auto [x2, y2] = plan.points[i + 1];
    out.copper.segments.push_back({layer, x1, y1, x2, y2, width});
    out.copper.itemTexts.push_back(kcore::segment_sexpr(x1, y1, x2, y2, width, layer, *net));
  }
  std::optional<std::string> cut = kcore::find_track_span(text, plan.segmentId);
  if (!cut) return tune_track_missing(road, plan.segmentId, true);
  out.candidate = kcore::append_board_items(*cut, out.copper.itemTexts);
  return out;
}

json tune_file(const json& args, const BoardSource& source, const kcore::Pcb& pcb, const json& reply,
               const kcore::SerpentinePlan& plan) {
  if (const json* expected = kcore::arg_ptr(args, "expectedRevision");
      expected && expected->is_string() && *expected != reply["revision"])
    return error_reply("stale_board", "expectedRevision does not match the board file",
                       "Read it again and pass its revision.");
  auto swapped = swap_in_text(source.text.str(), pcb, plan, TuneRoad::File);
  if (auto* refused = std::get_if<json>(&swapped)) return std::move(*refused);
  const NewTrack& track = std::get<NewTrack>(swapped);
  auto written = write_through_drc_gate(args, source, track.candidate);
  if (auto* refused = std::get_if<json>(&written)) return std::move(*refused);
  GatedWrite& w = std::get<GatedWrite>(written);
  return {{"success", true},
          {"mutated", true},
          {"removedIds", json::array({plan.segmentId})},
          {"drc", std::move(w.drc)},
          {"backupPath", std::move(w.backupPath)},
          {"revision", w.revision}};
}

json tune_live(const json& args, const json& reply, const kcore::SerpentinePlan& plan) {
  auto opened = open_gated_live_board(args, reply["revision"].get<std::string>());
  if (auto* refused = std::get_if<json>(&opened)) return std::move(*refused);
  GatedLiveBoard& live = std::get<GatedLiveBoard>(opened);
  auto swapped = swap_in_text(live.board.text, live.board.pcb, plan, TuneRoad::Live);
  if (auto* refused = std::get_if<json>(&swapped)) {
    (*refused)["mutated"] = false;
    return std::move(*refused);
  }
  const NewTrack& track = std::get<NewTrack>(swapped);
  kcore::ipc::LiveEditSwitches switches;
  switches.validate = !(kcore::arg_ptr(args, "validate") && args["validate"] == false);
  switches.save = bool_arg(args, "save");
  switches.expectedRevision = live.translated.expected;
  kcore::Result<json> done = kcore::ipc::swap_live_track(live.dirs, live.session, switches, live.board, plan.segmentId,
                                                         track.copper, track.candidate, "Zelk length tune",
                                                         "The serpentine");
  if (!done) return ipc_error_reply(done.error());
  json out = std::move(*done);
  out["success"] = true;
  if (live.translated.replaced)
    if (std::optional<kcore::ipc::LiveRevisions> now = kcore::ipc::read_live_revisions(live.target, live.dirs))
      out["revision"] = now->standardRevision;
  return out;
}

}  // namespace

json length_tune(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  const bool standard = std::get<bool>(frame);
  auto read = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(read);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(source.text, source.path);
  if (!pcb) return error_reply("board_unparsable", pcb.error().message, "A damaged file opens and saves in KiCad to repair it.");
  auto snapshot_read = kcore::read_board_snapshot(source.text, source.path, false);
  if (auto* why = std::get_if<std::string>(&snapshot_read))
    return error_reply("board_unparsable", *why, "A damaged file opens and saves in KiCad to repair it.");
  const json& snapshot = std::get<json>(snapshot_read);
  const json* net = kcore::arg_ptr(args, "net");
  if (!net || !net->is_string()) return error_reply("missing_arg", "net names the net to lengthen", kTuneHint);
  TuneRequest tune;
  tune.net = net->get<std::string>();
  const std::optional<double> before = kcore::routed_net_length(snapshot, tune.net);
  if (!before) return error_reply("no_such_net", tune.net + " is not a net on this board", kTuneHint);
  double target = 0;
  if (const json* t = kcore::arg_ptr(args, "targetMm"); t && t->is_number()) {
    target = t->get<double>();
  } else if (const json* m = kcore::arg_ptr(args, "matchTo"); m && m->is_string()) {
    const std::optional<double> other = kcore::routed_net_length(snapshot, m->get<std::string>());
    if (!other) return error_reply("no_such_net", m->get<std::string>() + " is not a net on this board", kTuneHint);
    target = *other;
  } else {
    return error_reply("missing_arg", "targetMm (the length it should have) or matchTo (a net whose length to match)",
                       kTuneHint);
  }
  json reply = {{"net", tune.net}, {"lengthBeforeMm", tune_r3(*before)}, {"targetMm", tune_r3(target)}};
  const double missing = target - *before;
  std::optional<kcore::SerpentinePlan> plan;
  if (missing <= 0.01) {
    reply["changed"] = false;
    reply["lengthMm"] = tune_r3(*before);
    reply["errorMm"] = tune_r3(missing);
    reply["note"] = missing < -0.01 ? "already longer than the target: shorten it by rerouting (this verb only adds length)"
                                    : "already at the target";
  } else {
    auto settings = tune_settings(tune, args);
    if (auto* refused = std::get_if<json>(&settings)) return std::move(*refused);
    tune = std::get<TuneRequest>(settings);
    kcore::Result<kcore::SerpentinePlan> planned = kcore::plan_serpentine(
        *pcb, snapshot, {tune.net, missing, tune.clearance, tune.maxAmplitude, tune.pitch});
    if (!planned) return core_error_reply(planned.error(), kTuneHint);
    plan = std::move(*planned);
    reply["changed"] = true;
    reply["lengthMm"] = tune_r3(*before + plan->addedMm);
    reply["errorMm"] = tune_r3(missing - plan->addedMm);
    reply["plan"] = kcore::serpentine_plan_json(*plan);
  }
  reply["success"] = true;
  kcore::Result<std::string> revision = kcore::standard_revision_of_text(source.text);
  reply["revision"] = revision ? *revision : std::string();
  if (!plan || kcore::safety_flag(args, "dryRun")) {
    if (plan) reply["dryRun"] = true;
    plan_points_in_frame(reply, standard);
    reply_provenance(reply, source);
    reply["_hint"] = plan ? "A plan only: run again without dryRun to draw the serpentine." : "Nothing to add.";
    return reply;
  }
  json outcome = source.isLive ? tune_live(args, reply, *plan) : tune_file(args, source, *pcb, reply, *plan);
  const json* ok = kcore::arg_ptr(outcome, "success");
  if (!ok || *ok != true) return outcome;
  for (const char* key : {"mutated", "removedIds", "itemIds", "undoSteps", "drc", "saved", "backupPath",
                          "postCommitError", "revision"})
    if (const json* v = kcore::arg_ptr(outcome, key); v && !v->is_null()) reply[key] = *v;
  if (!reply.contains("drc")) reply["drc"] = nullptr;
  plan_points_in_frame(reply, standard);
  reply_provenance(reply, source);
  const json plan_json = kcore::serpentine_plan_json(*plan);
  reply["_hint"] = plan_json["bumps"].dump() + " bump(s) of " + plan_json["amplitudeMm"].dump() + " mm added " +
                   plan_json["addedMm"].dump() + " mm to " + tune.net + ". kicad_net_lengths reads it back.";
  return reply;
}

}  // namespace trelvo::verbs_checks_native_copper
