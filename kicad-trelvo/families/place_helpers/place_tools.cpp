// Verbs of the place_helpers family: clearance pairs, the placement score,
// the decoupling plan (applied live on request) and the IC fanout plan. Each
// reads the board the PCB editor serves first and the closed file after a
// live failure that allows it; only an applied decoupling plan edits, and
// only live.
#include <cmath>
#include <cstdio>
#include <variant>

#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/reason_words.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/place_helpers/handlers.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/road.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo {
namespace verbs_place_helpers_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

struct PlaceBoard {
  kcore::Pcb pcb;
  std::string text, boardPath, revision, source;
  std::optional<json> live;  // {errorCode, error} of the live failure before a file read
};

std::variant<PlaceBoard, json> resolve_place_board(const json& args) {
  std::optional<json> live;
  if (string_arg(args, "source") != "file") {
    kcore::Result<ipc::ResolvedLiveBoard> board =
        ipc::resolve_live_board(read_live_target(args), ipc::current_live_kicad_dirs());
    if (board) {
      kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(board->text, board->board_path);
      if (!pcb)
        return error_reply("board_unparsable", "could not parse the live board: " + pcb.error().message,
                           "Report this with the board attached.");
      PlaceBoard out{std::move(*pcb), std::move(board->text), board->board_path, "", "live-editor", std::nullopt};
      out.revision = kcore::sha256_hex(out.text);
      return out;
    }
    if (!kcore::is_live_fallback_code(board.error().code)) return ipc_error_reply(board.error());
    live = json{{"errorCode", board.error().code}, {"error", board.error().message}};
  }
  kcore::Result<kcore::LoadedBoard> file = kcore::load_board_for_edit(board_file_arg(args), true);
  if (!file) {
    json reply = core_error_reply(file.error(), "Pass the board's absolute .kicad_pcb path as filePath.");
    if (live) reply["live"] = *live;
    return reply;
  }
  PlaceBoard out{std::move(file->pcb), std::move(file->text).into_string(), kcore::to_forward_slashes(file->path),
                 "", "file", live};
  out.revision = kcore::sha256_hex(out.text);
  return out;
}

void place_provenance(json& reply, const PlaceBoard& board) {
  reply["boardPath"] = board.boardPath;
  reply["source"] = board.source;
  reply["revision"] = board.revision;
  if (board.live) reply["live"] = *board.live;
}

template <typename Body>
json run_place_tool(const json& args, Body body) {
  std::variant<PlaceBoard, json> board = resolve_place_board(args);
  if (json* failure = std::get_if<json>(&board)) return std::move(*failure);
  const PlaceBoard& b = std::get<PlaceBoard>(board);
  kcore::Result<json> answer = body(b.pcb);
  if (!answer) {
    json reply = placement_error_reply(answer.error());
    place_provenance(reply, b);
    return reply;
  }
  json reply = std::move(*answer);
  reply["success"] = true;
  reply["mutated"] = false;
  place_provenance(reply, b);
  if (!reply.contains("_hint"))
    reply["_hint"] = b.source == "live-editor"
                         ? "Read live from the PCB editor."
                         : "Read from the file (no PCB editor serves this board on the IPC API); unsaved edits in an "
                           "open editor are not in it.";
  return reply;
}

// ---- arguments ----

std::optional<std::vector<std::string>> upper_refs_arg(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v)
    if (e.is_string()) {
      out.push_back(kcore::ascii_upper(kcore::trim_ws(e.get<std::string>())));
    }
  return out;
}

std::optional<double> number_arg(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

kcore::Result<kcore::ClearanceRequest> clearance_request(const json& args) {
  kcore::ClearanceRequest r;
  if (const json* mode = kcore::arg_ptr(args, "mode"); mode && mode->is_string()) r.mode = mode->get<std::string>();
  if (const json* t = kcore::arg_ptr(args, "threshold")) {
    kcore::Result<double> threshold = kcore::mm_number(*t, "threshold", false);
    if (!threshold) return threshold.error();
    r.threshold = *threshold;
  }
  if (const json* m = kcore::arg_ptr(args, "maxPairs"); m && m->is_number()) {
    const double v = m->get<double>();
    if (v >= 0 && std::isfinite(v) && std::floor(v) == v) r.maxPairs = static_cast<std::size_t>(std::min(v, 1e15));
  }
  r.refs = upper_refs_arg(args, "refs");
  r.includeSameNet = bool_arg(args, "includeSameNet");
  return r;
}

kcore::ScoreRequest score_request(const json& args) {
  kcore::ScoreRequest r;
  r.connectorEdgeMm = number_arg(args, "connectorEdgeMm").value_or(r.connectorEdgeMm);
  r.decouplingMm = number_arg(args, "decouplingMm").value_or(r.decouplingMm);
  return r;
}

kcore::DecouplingRequest decoupling_request(const json& args) {
  kcore::DecouplingRequest r;
  const json* ic = kcore::arg_ptr(args, "ic");
  if (!ic || ic->is_null()) ic = kcore::arg_ptr(args, "ref");
  if (ic && ic->is_string()) r.ic = kcore::trim_ws(ic->get<std::string>());
  if (const json* caps = kcore::arg_ptr(args, "caps"); caps && caps->is_array()) {
    r.caps.emplace();
    for (const json& c : *caps)
      if (c.is_string()) r.caps->push_back(c.get<std::string>());
  }
  if (std::optional<double> gap = number_arg(args, "gap")) r.gap = std::max(*gap, 0.0);
  const json* leave = kcore::arg_ptr(args, "leaveFanout");
  r.leaveFanout = !(leave && *leave == false);
  return r;
}

// ---- kicad_place_decoupling ----

json apply_refused(std::string_view code, std::string_view message, std::string_view hint, const json& plan) {
  json reply = error_reply(code, message, hint);
  reply["plan"] = plan;
  reply["mutated"] = false;
  return reply;
}

std::string mm_one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v + 0.0);
  return buf;
}

json left_out_record(const kcore::DecouplingLeftOut& l, const std::string& ic) {
  using enum kcore::DecouplingLeftOutReason;
  if (l.reason == SignalNet)
    return {{"ref", l.ref},
            {"reason", "signal_net"},
            {"net", l.net},
            {"detail", l.net + " is not named like a supply and has only this cap to ground: a signal (a crystal's "
                               "load, a filter), not decoupling. Pass caps:[\"" +
                           l.ref + "\"] to place it anyway."}};
  return {{"ref", l.ref},
          {"reason", "nearer_another_ic"},
          {"net", l.net},
          {"ic", l.other_ic},
          {"detail", l.ref + " is " + mm_one_decimal(l.other_mm) + " mm from " + l.other_ic + "'s " + l.net +
                         " pin and " + mm_one_decimal(l.own_mm) + " mm from " + ic + "'s: it decouples " + l.other_ic +
                         ". Pass caps:[...] to move it anyway."}};
}

json skip_record(const kcore::DecouplingSkip& s, const std::string& ic_side) {
  using enum kcore::DecouplingSkipReason;
  switch (s.reason) {
    case UnknownFootprint:
      return {{"ref", s.ref}, {"reason", "unknown_footprint"}};
    case OtherSide:
      return {{"ref", s.ref},
              {"reason", "other_side"},
              {"detail", s.ref + " is on " + s.cap_side + ", the IC on " + ic_side +
                             "; flip it first (side changes are not moved by kicad_move_footprint)"}};
    case NoSharedPowerNet:
      return {{"ref", s.ref}, {"reason", "no_shared_power_net"}};
    case NoFreeSpot:
      break;
  }
  return {{"ref", s.ref}, {"reason", "no_free_spot"}, {"pin", s.pin}, {"side", s.side}};
}

// The move check of the batch; a refusal keeps its detail and gets the hint a
// refused move gets.
json decoupling_validation(const kcore::DecouplingPlan& plan) {
  if (!plan.checked) return {{"ok", true}, {"reason", "nothing to place"}};
  if (!plan.refusal) return {{"ok", true}, {"checks", plan.checks ? *plan.checks : json(nullptr)}};
  const kcore::CoreError& e = *plan.refusal;
  json v = {{"ok", false}, {"errorCode", e.code}, {"error", e.message}};
  if (e.detail && e.detail->is_object())
    for (const auto& [k, value] : e.detail->items()) v[k] = value;
  if (std::optional<std::string> hint = error_hint(e)) v["_hint"] = std::move(*hint);
  return v;
}

json word_decoupling_plan(const kcore::DecouplingPlan& plan) {
  json placements = json::array(), moves = json::array(), skipped = json::array(), left_out = json::array();
  for (const kcore::DecouplingPlacement& p : plan.placements) {
    placements.push_back({{"ref", p.ref},
                          {"net", p.net},
                          {"pin", p.pin},
                          {"side", p.side},
                          {"x", p.x},
                          {"y", p.y},
                          {"rotation", p.rotation},
                          {"powerPad", p.power_pad},
                          {"padToPinMm", p.pad_to_pin_mm},
                          {"slidMm", p.slid_mm},
                          {"from", {{"x", p.from_x}, {"y", p.from_y}, {"rotation", p.from_rotation}}}});
    moves.push_back({{"ref", p.ref}, {"x", p.x}, {"y", p.y}, {"rotation", p.rotation}});
  }
  for (const kcore::DecouplingSkip& s : plan.skipped) skipped.push_back(skip_record(s, plan.ic_side));
  for (const kcore::DecouplingLeftOut& l : plan.left_out) left_out.push_back(left_out_record(l, plan.ic));
  return {{"ic", plan.ic},
          {"icPowerNets", plan.power_nets},
          {"placements", std::move(placements)},
          {"skipped", std::move(skipped)},
          {"leftOut", std::move(left_out)},
          {"leaveFanout", plan.leave_fanout},
          {"fanoutPieces", plan.fanout_pieces},
          {"moveArgs", {{"refs", std::move(moves)}}},
          {"validation", decoupling_validation(plan)},
          {"gapMm", plan.gap}};
}

kcore::CoreError no_decoupling_caps_error(const kcore::DecouplingPlan& plan) {
  json left_out = json::array();
  for (const kcore::DecouplingLeftOut& l : plan.left_out)
    left_out.push_back(left_out_record(l, plan.ic));
  kcore::CoreError e =
      kcore::core_error("no_caps", "no capacitor across ground and a power net of " + plan.ic + "; pass caps:[...]");
  e = kcore::with_detail(std::move(e), "icPowerNets", plan.power_nets);
  return kcore::with_detail(std::move(e), "leftOut", std::move(left_out));
}

json place_decoupling(const json& args) {
  std::variant<PlaceBoard, json> board = resolve_place_board(args);
  if (json* failure = std::get_if<json>(&board)) return std::move(*failure);
  const PlaceBoard& b = std::get<PlaceBoard>(board);
  kcore::Result<kcore::DecouplingPlan> planned = kcore::plan_decoupling(b.pcb, decoupling_request(args));
  if (!planned || planned->caps.empty()) {
    json reply = placement_error_reply(planned ? no_decoupling_caps_error(*planned) : planned.error());
    place_provenance(reply, b);
    return reply;
  }
  json plan = word_decoupling_plan(*planned);
  place_provenance(plan, b);
  plan["success"] = true;
  if (kcore::safety_flag(args, "dryRun", true)) {
    plan["dryRun"] = true;
    plan["mutated"] = false;
    plan["_hint"] =
        "Plan only (dryRun is the default). Apply with dryRun:false and expectedRevision from kicad_placement_state, "
        "or send moveArgs to kicad_move_footprint yourself (it checks courtyards and the outline again).";
    return plan;
  }
  if (!(plan["validation"].contains("ok") && plan["validation"]["ok"] == true))
    return apply_refused("plan_invalid", "the planned positions fail kicad_move_footprint's checks; nothing was moved",
                         "Read validation and skipped, pass caps or a larger gap, or move the blocking parts first.",
                         plan);
  if (b.source != "live-editor")
    return apply_refused("live_required", "moving footprints is live only: no PCB editor serves this board on the IPC API",
                         "Open the board in the PCB editor with the IPC API on (kicad_ipc_api {\"enable\":true}, "
                         "relaunch), then call again with dryRun:false and the live revision. The plan below still "
                         "stands.",
                         plan);
  const json* expected = kcore::arg_ptr(args, "expectedRevision");
  if (!expected || !expected->is_string())
    return apply_refused("revision_required", "dryRun:false needs expectedRevision",
                         "Pass expectedRevision from kicad_placement_state (or this plan's revision) so a board edited "
                         "meanwhile is not moved blindly.",
                         plan);
  json move = {{"filePath", b.boardPath}, {"expectedRevision", *expected}, {"refs", plan["moveArgs"]["refs"]}};
  for (const char* key : {"socketPath", "save", "ipcTimeoutMs", "allowLocked"})
    if (const json* v = kcore::arg_ptr(args, key)) move[key] = *v;
  // The live move itself: the same revision gate, checks and one Undo step
  // as kicad_move_footprint.
  std::optional<json> moved = run_row("kicad_move_footprint", move);
  if (!moved) return error_reply("internal_error", "the live footprint move is not served", "Report this to the maker.");
  if (moved->value("success", false) == true) (*moved)["plan"] = std::move(plan);
  return std::move(*moved);
}

// ---- kicad_plan_fanout ----

constexpr std::pair<const char*, const char*> kFanoutRenames[] = {
    {"viaSize", "viaMm"}, {"viaDrill", "viaDrillMm"}, {"width", "widthMm"}, {"clearance", "clearanceMm"},
    {"pitch", "pitchMm"}};

json plan_fanout(const CallContext& call, const json& args) {
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (json* failure = std::get_if<json>(&frame)) return std::move(*failure);
  const bool yup = std::get<bool>(frame);
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (json* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::variant<json, std::string> read = kcore::read_board_and_stack(board.text, board.path, yup);
  if (const std::string* message = std::get_if<std::string>(&read))
    return error_reply("board_unparsable", *message, "A damaged file opens and saves in KiCad to repair it.");
  json input = std::move(std::get<json>(read));  // {"board", "stack"}
  const json project = kcore::project_beside_board(board.path);
  json rules = kcore::project_clearances(project);
  if (std::optional<json> dflt = kcore::default_netclass(project);
      dflt && dflt->contains("track_width") && (*dflt)["track_width"].is_number())
    rules.push_back({{"kind", "width"}, {"name", "Default net class track width"}, {"preferredMm", (*dflt)["track_width"]}});
  input["rules"] = std::move(rules);
  json engine_args = strip_common_args(args);
  for (const auto& [old_name, new_name] : kFanoutRenames)
    if (engine_args.is_object() && engine_args.contains(old_name)) {
      engine_args[new_name] = engine_args[old_name];
      engine_args.erase(old_name);
    }
  input["args"] = std::move(engine_args);
  const std::string revision = input["board"].value("revision", "");

  json result = edachecks::engine::run("plan_fanout", input);
  if (!(result.is_object() && result.contains("success") && result["success"] == true)) {
    if (!result.is_object()) result = error_reply("internal_error", "the fanout planner gave no answer", "");
    if (!result.contains("_hint") || result["_hint"].is_null())
      result["_hint"] = "ref is a BGA or a QFN/QFP/SOIC on this board: kicad_list_designators lists them.";
    return result;
  }
  const std::string frame_text = yup ? "standard" : "kicad";
  if (result.contains("calls") && result["calls"].is_array())
    for (json& call : result["calls"]) {
      call["filePath"] = board.path;
      call["frame"] = frame_text;
      call["expectedRevision"] = revision;
    }
  result["revision"] = revision;
  result["frame"] = frame_text;
  reply_provenance(result, board);
  const std::string own = result.contains("_hint") && result["_hint"].is_string() ? result["_hint"].get<std::string>() : "";
  result["_hint"] = source_note(board) + own +
                    " In KiCad: each call goes to kicad_route_net as it is (filePath, frame and expectedRevision are "
                    "in it); repour with kicad_zone_state {refill:true}.";
  return result;
}

json guarded(std::string_view verb, const std::function<json()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                       "Report this to the maker with the verb and its arguments; nothing was changed.");
  }
}

json check_clearance(const json& args) {
  const kcore::Result<kcore::ClearanceRequest> request = clearance_request(args);
  // A refused argument answers where the measure would have, after the board is read.
  return run_place_tool(args, [&](const kcore::Pcb& pcb) -> kcore::Result<json> {
    if (!request) return request.error();
    return kcore::clearance_pairs(pcb, *request);
  });
}

json score_placement(const json& args) {
  const kcore::ScoreRequest request = score_request(args);
  return run_place_tool(args, [&](const kcore::Pcb& pcb) { return kcore::Result<json>(kcore::placement_score(pcb, request)); });
}

// The rows' handlers: each tool, a fault answered as a failure that changed nothing.
json check_clearance_verb(const CallContext& call, const json& args) {
  return guarded(call.verb, [&] { return check_clearance(args); });
}
json score_placement_verb(const CallContext& call, const json& args) {
  return guarded(call.verb, [&] { return score_placement(args); });
}
json place_decoupling_verb(const CallContext& call, const json& args) {
  return guarded(call.verb, [&] { return place_decoupling(args); });
}
json plan_fanout_verb(const CallContext& call, const json& args) {
  return guarded(call.verb, [&] { return plan_fanout(call, args); });
}

}  // namespace verbs_place_helpers_file

}  // namespace trelvo
