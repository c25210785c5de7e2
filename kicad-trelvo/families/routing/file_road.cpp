// The routing family on the board file: pads, the standard snapshot, and
// new tracks, vias and routes written with their backup; and the live reads
// that change nothing in the editor.
#include "kicad-trelvo/families/routing/handlers.h"

#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/zones.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/live_checks.h"
#include "kicad-core/routing/board_pads.h"
#include "kicad-core/routing/file_copper.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/routing/live_route.h"

namespace trelvo {
namespace routing_file_road_file {

using nlohmann::json;

constexpr const char* kPointHint =
    "A point is [x,y] in mm, {\"x\":..,\"y\":..}, or a pad name like \"R1.2\". +y is DOWN in KiCad board "
    "coordinates.";
constexpr const char* kPadHint =
    "Pads are addressed 'REF.PAD' (e.g. 'U1.7'). kicad_board_pads lists every pad with its board coordinates.";
constexpr const char* kRangeHint =
    "Board coordinates are finite millimetres within 2000 mm of the origin, in KiCad's frame (+y down).";

// Only the JSON value false turns the backup off.
bool backup_wanted(const json& args) {
  const json* v = kcore::arg_ptr(args, "backup");
  return !(v && v->is_boolean() && !v->get<bool>());
}

void mark_file_road_reply(json& reply) {
  reply["source"] = "file";
  reply["reloaded"] = false;
  const json* hint = kcore::arg_ptr(reply, "_hint");
  const std::string before = hint && hint->is_string() ? hint->get<std::string>() : "";
  reply["_hint"] = before + " Open the saved board to inspect it. For live editing use kicad_route_net.";
}

// `key`, else `alternative` when `key` is absent; a present null is missing.
const json* key_or(const json& args, const char* key, const char* alternative) {
  if (const json* v = kcore::arg_ptr(args, key)) return v->is_null() ? nullptr : v;
  const json* v = kcore::arg_ptr(args, alternative);
  return v && !v->is_null() ? v : nullptr;
}

// The `net` argument of the single-item writes and the pad listing, when it
// is given (present, not null, not the empty text).
std::optional<kcore::NetAsk> given_net(const json& args) {
  const json* net = kcore::arg_ptr(args, "net");
  if (!net || net->is_null() || (net->is_string() && net->get_ref<const std::string&>().empty())) return std::nullopt;
  return net_ask(net);
}

// The advice a refusal of the single-item writes carries, by its code.
json write_refusal(const kcore::CoreError& e, std::string_view missing_net_hint, std::string_view layer_hint) {
  if (e.code == "bad_point") return core_error_reply(e, kPointHint);
  if (e.code == "unknown_pad") return core_error_reply(e, kPadHint);
  if (e.code == "missing_net") return core_error_reply(e, missing_net_hint);
  if (e.code == "unknown_layer") return core_error_reply(e, layer_hint);
  if (e.code == "invalid_geometry") return core_error_reply(e, kRangeHint);
  if (e.code == "net_mismatch")
    return core_error_reply(e, "Routing a track to a pad on a different net is a short. Check the pad's net with "
                               "kicad_board_pads, or drop the net arg and let the endpoints decide it.");
  if (e.code == "zero_length")
    return core_error_reply(e, "A zero-length track is a DRC error in KiCad. Give the segment a real span, or use "
                               "kicad_add_via for a layer change at one point.");
  if (e.code == "bad_via_geometry")
    return core_error_reply(e, "A via's drill must be smaller than its pad, or there is no annular ring.");
  return core_error_reply(e, "");  // the net lookup's own advice
}

json backup_json(const std::optional<std::string>& path) { return path ? json(*path) : json(); }

json net_code_json(const kcore::NetChoice& net) { return net.code ? json(*net.code) : json(); }

std::string net_label(const kcore::NetChoice& net) { return net.name.empty() ? "no net" : net.name; }

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

constexpr const char* kModelNote =
    "The Morvane Standard board model: mm, y UP (KiCad's y negated; frame:\"kicad\" keeps KiCad's y down), KiCad "
    "layer names, custom pads as their bounding rectangle (anchor gives KiCad's anchor), unconnected counted from "
    "the copper (splitNets names each piece's pads; isolatedCopper lists dead pour islands, not counted). Pass "
    "revision as expectedRevision to kicad_route_net, kicad_move_footprint and the other edit verbs: it moves only "
    "with copper, parts or the outline. The edit verbs take KiCad's own coordinates (y down). Companions: "
    "kicad_layer_stack, kicad_pour_state.";

}  // namespace routing_file_road_file

using nlohmann::json;
using namespace routing_file_road_file;

json routing_board_pads(const json& args) {
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_edit(board_file_arg(args), true);
  if (!board) return core_error_reply(board.error(), "");
  const kcore::Pcb& pcb = board->pcb;
  kcore::BoardPadFilter filter;
  if (const std::optional<kcore::NetAsk> net = given_net(args)) {
    kcore::Result<kcore::NetChoice> chosen = kcore::resolve_net_name(pcb, *net);
    if (!chosen) return core_error_reply(chosen.error(), "");
    filter.net = *chosen;
  }
  if (const json* ref = kcore::arg_ptr(args, "reference");
      ref && ref->is_string() && !kcore::trim_ws(ref->get<std::string>()).empty())
    filter.reference = ref->get<std::string>();
  const kcore::BoardPadListing listing = kcore::list_board_pads(pcb, filter);

  json nets = json::array();
  for (const kcore::NetPadCount& n : listing.nets)
    nets.push_back({{"number", n.number ? json(*n.number) : json()},
                    {"name", n.name},
                    {"pads", n.pads},
                    {"hasCopper", n.hasCopper}});
  const std::string output = std::to_string(listing.pads.size()) + " pads, " + std::to_string(listing.nets.size()) +
                             " nets, " + std::to_string(listing.existingTracks) + " tracks on " +
                             std::to_string(listing.copperLayers.size()) + " copper layers";
  json reply = {{"success", true},
                {"boardPath", board->path},
                {"pads", kcore::ipc::pads_json(listing.pads)},
                {"padCount", listing.pads.size()},
                {"nets", std::move(nets)},
                {"copperLayers", listing.copperLayers},
                {"netFormat", listing.netsByName ? "name" : "number"},
                {"defaultWidth", listing.defaultWidth},
                {"existingTracks", listing.existingTracks},
                {"existingVias", listing.existingVias},
                {"boardDimensions", kcore::bounds_json(listing.boardDimensions)},
                {"netsWithoutTracks", listing.netsWithoutTracks},
                {"source", "file"},
                {"connectivityChecked", false},
                {"output", output},
                {"_hint", "Pad x/y are BOARD millimetres (+y is DOWN) with footprint rotation applied: feed them "
                          "straight to kicad_route or kicad_add_track. Route a net by name and pick your own "
                          "waypoints. hasCopper means a track exists, not that the net is connected. Use "
                          "kicad_routing_state for live connectivity. kicad_run_drc is the authority on clearance."}};
  note_back_footprints_with_front_pads(reply, listing.backFootprintsWithFrontPads);
  return reply;
}

json routing_add_track(const json& args) {
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_copper(board_file_arg(args));
  if (!board) return core_error_reply(board.error(), "");
  const json* start = key_or(args, "start", "from");
  const json* end = key_or(args, "end", "to");
  if (!start || !end)
    return error_reply("missing_arg", "add_track needs both start and end",
                       "kicad_add_track {\"filePath\":\"...\",\"start\":\"R1.2\",\"end\":[120.5,90],\"net\":\"GND\","
                       "\"layer\":\"F.Cu\"}. Points are pad names or [x,y] in mm.");
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(board->pcb);
  kcore::FileTrackRequest request;
  request.start = route_point_arg(*start);
  request.end = route_point_arg(*end);
  request.net = given_net(args);
  if (const json* layer = kcore::arg_ptr(args, "layer");
      layer && layer->is_string() && !kcore::trim_ws(layer->get<std::string>()).empty())
    request.layer = layer->get<std::string>();
  if (const json* width = kcore::arg_ptr(args, "width"); width && width->is_number()) request.width = width->get<double>();

  kcore::Result<kcore::FileTrack> track = kcore::plan_file_track(board->pcb, pads, request);
  if (!track)
    return write_refusal(track.error(),
                         "Pass \"net\":\"GND\" (a name from kicad_board_pads), or \"net\":0 for deliberately "
                         "unconnected copper. Copper on the wrong net is a DRC error.",
                         "Tracks only live on copper. This board's copper layers are listed above; a 2-layer board "
                         "has only F.Cu and B.Cu.");
  kcore::Result<std::optional<std::string>> written = kcore::write_board_items(*board, {track->text}, backup_wanted(args));
  if (!written) return core_error_reply(written.error(), "");

  const kcore::PlannedSegment& s = track->segment;
  json reply = {{"success", true},
                {"boardPath", board->path},
                {"backupPath", backup_json(*written)},
                {"warnings", track->warnings},
                {"start", {s.startX, s.startY}},
                {"end", {s.endX, s.endY}},
                {"layer", s.layer},
                {"width", s.width},
                {"net", net_code_json(track->net)},
                {"netName", track->net.name},
                {"lengthMm", round4(track->length)},
                {"tracksOnBoard", board->pcb.segments.size() + 1},
                {"output", "Track on " + net_label(track->net) + ": (" + kcore::fmt_mm(s.startX) + ", " +
                               kcore::fmt_mm(s.startY) + ") -> (" + kcore::fmt_mm(s.endX) + ", " +
                               kcore::fmt_mm(s.endY) + ") on " + s.layer + ", " + kcore::fmt_mm(s.width) +
                               " mm wide"},
                {"_hint", "One segment written. Call again for the next one: that is the trace-by-trace loop. For a "
                          "whole path in a single write use kicad_route. Nothing here checks clearance: run "
                          "kicad_run_drc when the net is done."}};
  mark_file_road_reply(reply);
  return reply;
}

json routing_add_via(const json& args) {
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_copper(board_file_arg(args));
  if (!board) return core_error_reply(board.error(), "");
  const json* at = key_or(args, "at", "position");
  if (!at)
    return error_reply("missing_arg", "add_via needs `at`",
                       "kicad_add_via {\"filePath\":\"...\",\"at\":[120,90],\"net\":\"GND\"}. Place it where the "
                       "track changes layer.");
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(board->pcb);
  kcore::FileViaRequest request;
  request.at = route_point_arg(*at);
  request.net = given_net(args);
  if (const json* layers = kcore::arg_ptr(args, "layers"); layers && layers->is_array() && !layers->empty()) {
    std::vector<std::string> names;
    for (const json& l : *layers) names.push_back(l.is_string() ? l.get<std::string>() : l.dump());
    request.layers = std::move(names);
  }
  if (const json* size = kcore::arg_ptr(args, "size"); size && size->is_number()) request.size = size->get<double>();
  if (const json* drill = kcore::arg_ptr(args, "drill"); drill && drill->is_number()) request.drill = drill->get<double>();

  kcore::Result<kcore::FileVia> via = kcore::plan_file_via(board->pcb, pads, request);
  if (!via)
    return write_refusal(via.error(), "Pass \"net\":\"GND\". A via must carry the net of the track it joins.",
                         "A via spans two copper layers, e.g. \"layers\":[\"F.Cu\",\"B.Cu\"].");
  kcore::Result<std::optional<std::string>> written = kcore::write_board_items(*board, {via->text}, backup_wanted(args));
  if (!written) return core_error_reply(written.error(), "");

  const kcore::PlannedVia& v = via->via;
  json reply = {{"success", true},
                {"boardPath", board->path},
                {"backupPath", backup_json(*written)},
                {"at", {v.x, v.y}},
                {"size", v.size},
                {"drill", v.drill},
                {"layers", {v.layers[0], v.layers[1]}},
                {"net", net_code_json(via->net)},
                {"netName", via->net.name},
                {"viasOnBoard", board->pcb.vias.size() + 1},
                {"output", "Via at (" + kcore::fmt_mm(v.x) + ", " + kcore::fmt_mm(v.y) + ") joining " + v.layers[0] +
                               "->" + v.layers[1] + " on " + net_label(via->net)},
                {"_hint", "The via is copper on its own: the tracks either side of it still have to be drawn "
                          "(kicad_add_track), or let kicad_route place vias for you by giving a waypoint a different "
                          "layer. Check the size against the fab's rules: kicad_list_design_rules."}};
  mark_file_road_reply(reply);
  return reply;
}

json routing_route(const json& args) {
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_copper(board_file_arg(args));
  if (!board) return core_error_reply(board.error(), "");
  const json* given = kcore::arg_ptr(args, "points");
  if (!given) given = kcore::arg_ptr(args, "path");
  if (given && !given->is_array())
    return error_reply("invalid_path", "points must be an array",
                       "Use points:[REF.PAD,[x,y],...] in board millimetres.");
  json points = given ? *given : json::array();
  if (const json* from = kcore::arg_ptr(args, "from"); from && !from->is_null()) points.insert(points.begin(), *from);
  if (const json* to = kcore::arg_ptr(args, "to"); to && !to->is_null()) points.push_back(*to);

  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(board->pcb);
  json net;
  if (const json* n = kcore::arg_ptr(args, "net"); n && !n->is_null()) {
    net = *n;
  } else {
    std::vector<kcore::RoutePoint> read;
    for (const json& p : points) read.push_back(route_point_arg(p));
    if (std::optional<std::string> first = kcore::first_pad_net(read, pads)) net = *first;
  }
  kcore::Result<kcore::NetChoice> choice = kcore::resolve_net_name(board->pcb, net_ask(&net));
  if (!choice) return core_error_reply(choice.error(), "");

  json planner_args = args;
  planner_args["net"] = choice->name;
  planner_args["points"] = std::move(points);
  kcore::Result<kcore::PlannedCopper> plan =
      kcore::plan_requested_route(board->pcb, board->path, route_request_arg(planner_args));
  if (!plan) return core_error_reply(plan.error(), "Inspect kicad_board_pads and correct the route before retrying.");
  kcore::Result<std::optional<std::string>> written =
      kcore::write_board_items(*board, plan->itemTexts, backup_wanted(args));
  if (!written) return core_error_reply(written.error(), "");

  json reply = {{"success", true},
                {"boardPath", board->path},
                {"backupPath", backup_json(*written)},
                {"netName", choice->name},
                {"segments", kcore::tracks_json(plan->segments)},
                {"vias", kcore::vias_json(plan->vias)},
                {"segmentCount", plan->segments.size()},
                {"viaCount", plan->vias.size()},
                {"_hint", "Copper written to the closed board. Run kicad_run_drc for clearance and connectivity."}};
  mark_file_road_reply(reply);
  return reply;
}

namespace routing_file_road_file {

// The whole board as the standard model, from the editor or the file.
json routing_standard_snapshot(const CallContext& call, const json& args) {
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (auto* failure = std::get_if<json>(&frame)) return std::move(*failure);
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  constexpr const char* kDamaged = "A damaged file opens and saves in KiCad to repair it.";
  // A text cut short never closes its board; the reader would take it as it
  // stands and answer a board with parts missing.
  if (kcore::scan_root_close(board.text).never_closes)
    return error_reply("board_unparsable", "the board text ends before its last item closes (truncated file?)",
                       kDamaged);
  std::variant<json, std::string> snapshot = kcore::read_board_snapshot(board.text, board.path, std::get<bool>(frame));
  if (auto* message = std::get_if<std::string>(&snapshot)) return error_reply("board_unparsable", *message, kDamaged);
  json reply = std::move(std::get<json>(snapshot));
  reply_provenance(reply, board);
  if (board.isLive) reply["kicadRevision"] = kcore::sha256_hex(board.text);
  reply["_hint"] = source_note(board) + kModelNote;
  return reply;
}

}  // namespace routing_file_road_file

json routing_state_either(const CallContext& call, const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  const json* model = kcore::arg_ptr(args, "model");
  if (model && model->is_string() && model->get_ref<const std::string&>() == "standard")
    return routing_standard_snapshot(call, args);
  return verbs_live_file::routing_state(args, dirs);
}

json routing_validate_live_verb(const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  kcore::Result<kcore::ipc::LiveRoutingCheck> check = kcore::ipc::routing_validate_live(live_target_arg(args), dirs);
  if (!check) return ipc_error_reply(check.error());
  // revision in the standard's 16 digits, kicadRevision in KiCad's 64, for
  // the board checked and for the board after the check.
  auto either = [](const std::optional<std::string>& standard, const std::string& kicad) {
    return standard ? json(*standard) : json(kicad);
  };
  json reply = {{"success", true},
                {"revision", either(check->standardRevision, check->revision)},
                {"kicadRevision", check->revision},
                {"currentRevision", either(check->currentStandardRevision, check->currentRevision)},
                {"currentKicadRevision", check->currentRevision},
                {"stale", check->revision != check->currentRevision},
                {"_hint", "This is KiCad DRC on the live editor snapshot with sibling project rules. A stale result "
                          "is superseded by newer edits. clean requires no violations or unconnected items."}};
  if (check->summary) kcore::merge_json_object(reply, *check->summary);
  return reply;
}

json zone_state_live_verb(const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  const json* refill = kcore::arg_ptr(args, "refill");
  const bool wants_refill = refill && refill->is_boolean() && refill->get<bool>();
  kcore::Result<kcore::ipc::LiveZoneState> state =
      kcore::ipc::zone_state_live(live_target_arg(args), dirs, wants_refill);
  if (!state) return ipc_error_reply(state.error());
  if (state->refillRequested)
    return json{{"success", true},
                {"boardPath", state->boardPath},
                {"source", "live-editor"},
                {"refillRequested", true},
                {"refilled", false},
                {"revisionUsable", false},
                {"_hint", "Refill was requested, not confirmed complete. KiCad fills asynchronously. Wait and call "
                          "kicad_zone_state with refill:false; retry read-only calls while busy. Use the later "
                          "snapshot's revision, never replay refill after a timeout. No revision or copper "
                          "measurements are returned in this acknowledgement."}};
  json reply = {{"success", true},
                {"boardPath", state->boardPath},
                {"revision", state->standardRevision ? json(*state->standardRevision) : json(state->revision)},
                {"kicadRevision", state->revision},
                {"source", "live-editor"},
                {"kicadVersion", state->kicadVersion},
                {"socket", state->socket},
                {"refilled", false},
                {"_hint", "filledAreaByLayerMm2 is the copper KiCad's zones keep on each layer: for a "
                          "copper-ablation process, what does not have to be milled away. Add pours with "
                          "kicad_add_zone; kicad_routing_validate is the DRC."}};
  kcore::merge_json_object(reply, kcore::read_zone_state(state->zones, state->box));
  reply["definitions"] = state->definitions;
  return reply;
}

json select_clear_live_verb(const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  kcore::Status cleared = kcore::ipc::select_clear_live(live_target_arg(args), dirs);
  if (!cleared) return ipc_error_reply(cleared.error());
  return json{{"success", true}, {"mutated", false}, {"source", "live-editor"}, {"_hint", "Selection cleared."}};
}

}  // namespace trelvo
