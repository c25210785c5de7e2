// kicad_route_net, kicad_remove_route and kicad_ripup_nets on a board open
// in KiCad's PCB editor.
#include "kicad-trelvo/families/routing/live_route.h"

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_live_route_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

bool validate_arg(const json& args) {
  const json* v = kcore::arg_ptr(args, "validate");
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::string_view removal_hint(ipc::RemovalEnd end) {
  switch (end) {
    case ipc::RemovalEnd::DryRun:
      return "Nothing was removed. drc is KiCad's DRC of the board without these items: unconnectedAfter is what "
             "removing them leaves to route. Submit with dryRun:false and the same revision to remove them as one "
             "Undo step.";
    case ipc::RemovalEnd::Removed:
      return "Copper removed live. Use KiCad Undo to restore it, or inspect routing_state and route again.";
    case ipc::RemovalEnd::NothingOnNets:
      return "No unlocked copper on those nets: nothing to rip up. Net names match case-insensitively, as "
             "kicad_list_nets spells them.";
  }
  return "";
}

kcore::Result<json> removal_reply(kcore::Result<ipc::RouteRemoval> done) {
  if (!done) return done.error();
  json reply = *done->record;
  // Committed, yet KiCad still lists some of the copper: not a success.
  const bool remains = reply.value("verified", true) == false;
  reply["success"] = !remains;
  reply["_hint"] = remains ? "KiCad still lists some of the copper after the commit; removedIds is what went. Read "
                             "kicad_routing_state, then remove what remains or use KiCad Undo."
                           : removal_hint(done->end);
  return reply;
}

}  // namespace verbs_live_route_file

namespace verbs_live_route_file {

// A path's points read as the planner takes them, the first point its strict
// reading refuses kept on the path for the planner to answer in its turn.
kcore::RoutePath route_path(const json& v) {
  kcore::RoutePath path;
  path.list = v.is_array();
  if (!path.list) return path;
  for (const json& p : v) {
    if (!path.fault)
      if (std::optional<kcore::CoreError> fault = strict_point_fault(p))
        path.fault = std::pair{path.points.size(), std::move(*fault)};
    path.points.push_back(route_point_arg(p));
  }
  return path;
}

}  // namespace verbs_live_route_file

void note_back_footprints_with_front_pads(nlohmann::json& reply, const std::vector<std::string>& refs) {
  if (refs.empty()) return;
  reply["backFootprintsWithFrontPads"] = refs;
    reply["_frontPadsHint"] =
        "These footprints sit on B.Cu but their SMD pads are on F.Cu. KiCad keeps such pads on the FRONT copper at "
        "their stored positions (checked with KiCad's own DRC on 10.0.2 and 10.0.5), so back-layer copper cannot "
        "reach them and a via is checked against them where they really are. A footprint flipped in KiCad has its "
        "pads on B.Cu; one written by another tool must flip it the same way: move every pad layer F.* to B.* and "
        "negate each pad's local x (and mirror its angle), or flip the part in KiCad (select, F).";
}

kcore::Result<kcore::RouteRequest> route_request_arg(const nlohmann::json& args) {
  using nlohmann::json;
  using verbs_live_route_file::route_path;
  auto refused = [](kcore::CoreError e) { return kcore::with_detail(std::move(e), "mutated", false); };
  kcore::RouteRequest r;
  if (const json* net = kcore::arg_ptr(args, "net"); net && net->is_string()) r.net = net->get<std::string>();
  if (r.net.empty()) return refused(kcore::core_error("missing_net", "net must be an exact, nonempty net name"));
  // Every later refusal waits on the request until the net is found on the board.
  auto invalid = [&](kcore::CoreError e) {
    r.invalid = refused(std::move(e));
    return r;
  };
  for (const auto& [key, into] : {std::pair{"width", &r.width}, {"viaSize", &r.viaSize}, {"viaDrill", &r.viaDrill}}) {
    const json* v = kcore::arg_ptr(args, key);
    if (!v) continue;
    kcore::Result<double> length = kcore::mm_number(*v, key, true);
    if (!length) return invalid(length.error());
    *into = *length;
  }
  // Sizes left out come from the net's via rule once the board is read.
  r.viaSizeGiven = kcore::arg_ptr(args, "viaSize") != nullptr;
  r.viaDrillGiven = kcore::arg_ptr(args, "viaDrill") != nullptr;
  if (r.viaSizeGiven && r.viaDrillGiven)
    if (std::optional<kcore::CoreError> drill = kcore::via_drill_fault(r.viaSize, r.viaDrill)) return invalid(*drill);
  if (const json* layer = kcore::arg_ptr(args, "layer"); layer && layer->is_string()) r.layer = layer->get<std::string>();
  if (const json* paths = kcore::arg_ptr(args, "paths")) {
    if (!paths->is_array() || paths->empty() || paths->size() > kcore::kMaxRoutePaths)
      return invalid(kcore::core_error("invalid_path", "Supply points or up to 128 paths for one net"));
    for (const json& path : *paths) r.paths.push_back(route_path(path));
    return r;
  }
  const json* points = kcore::arg_ptr(args, "points");
  r.paths.push_back(route_path(points ? *points : json()));
  return r;
}

nlohmann::json live_route_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  const kcore::Result<kcore::RouteRequest> request = route_request_arg(args);
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    ipc::LiveEditSwitches switches;
    switches.validate = validate_arg(args);
    switches.dryRun = kcore::safety_flag(args, "dryRun");
    switches.save = bool_arg(args, "save");
    switches.expectedRevision = expected;
    kcore::Result<json> routed = ipc::route_net_live(live_target_arg(args), dirs, switches, request);
    if (routed) word_live_copper(*routed);
    return routed;
  });
}

nlohmann::json live_remove_route(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  ipc::RemoveRouteRequest request;
  request.target = live_target_arg(args);
  const json* list = kcore::arg_ptr(args, "itemIds");
  if (list && list->is_array() && !list->empty() && list->size() <= ipc::kMaxRemoveIds &&
      std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_string(); }))
    request.itemIds = list->get<std::vector<std::string>>();
  request.dryRun = kcore::safety_flag(args, "dryRun");
  request.validate = validate_arg(args);
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    request.expectedRevision = expected;
    return removal_reply(ipc::remove_route_live(request, dirs));
  });
}

nlohmann::json live_ripup_nets(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  ipc::RipupRequest request;
  request.target = live_target_arg(args);
  const json* nets = kcore::arg_ptr(args, "nets");
  if (nets && nets->is_array()) {
    for (const json& n : *nets)
      if (n.is_string()) request.nets.push_back(n.get<std::string>());
  } else if (nets && nets->is_string()) {
    const std::string text = nets->get<std::string>();
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      std::string piece = kcore::trim_ws(std::string_view(text).substr(from, comma - from));
      if (!piece.empty()) request.nets.push_back(std::move(piece));
      from = comma + 1;
    }
  }
  // A repeated name is one entry.
  std::vector<std::string> unique;
  for (std::string& n : request.nets)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
  request.nets = std::move(unique);
  request.dryRun = kcore::safety_flag(args, "dryRun");
  request.validate = validate_arg(args);
  if (request.nets.empty())
    return core_error_reply(kcore::with_detail(kcore::core_error("missing_arg", "nets is required: [\"GND\", \"/SDA\"]"),
                                               "mutated", false),
                            "Name the nets as kicad_list_nets spells them.");
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    request.expectedRevision = expected;
    return removal_reply(ipc::ripup_nets_live(request, dirs));
  });
}

}  // namespace trelvo
