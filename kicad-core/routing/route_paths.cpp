#include "kicad-core/routing/route_paths.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {
namespace route_paths_file {

CoreError refused(CoreError error) { return with_detail(std::move(error), "mutated", false); }
CoreError refused(const std::string& code, const std::string& message) {
  return refused(core_error(code, message));
}

// A waypoint after its pad, if any, was found on the board.
struct Waypoint {
  double x = 0, y = 0;
  const PlacedPad* pad = nullptr;
  std::optional<std::string> layer;
};

// What every path of the call shares while it is planned.
struct Planning {
  const std::vector<std::string>& copper;
  const std::vector<PlacedPad>& pads;
  const std::vector<PadShape>& shapes;
  const NetChoice& net;
  double width, viaSize, viaDrill;
  const std::optional<std::string>& layer;
  PlannedCopper plan;
  std::size_t items = 0;  // counted on past the limit, so every path is still checked

  bool copper_layer(const std::string& name) const {
    return std::find(copper.begin(), copper.end(), name) != copper.end();
  }
};

Result<Waypoint> resolve_waypoint(const Planning& p, const RoutePoint& point) {
  Result<ResolvedPoint> at = resolve_route_point(point, p.pads);
  if (!at) return refused(at.error());
  // Pads are range-checked and rounded as a caller's numbers are.
  Result<double> x = mm_number(nlohmann::json(at->x), "coordinate", false);
  if (!x) return refused(x.error());
  Result<double> y = mm_number(nlohmann::json(at->y), "coordinate", false);
  if (!y) return refused(y.error());
  if (at->pad && (at->pad->net_name.empty() || at->pad->net_name != p.net.name))
    return refused("net_mismatch", "Pad " + at->pad->name + " is not on " + p.net.name);
  if (point.layer && !p.copper_layer(*point.layer))
    return refused("unknown_layer", "Unknown copper layer: " + *point.layer);
  return Waypoint{*x, *y, at->pad, point.layer};
}

// KiCad hands new copper that touches another net's pad that pad's net (an
// end or a via inside the pad, or the pad's centre under the track), so
// such copper is refused before it is drawn.
std::optional<CoreError> touches_other_net(const Planning& p, geo::Pt a, geo::Pt b, double half_width,
                                           const std::string* layer) {
  const geo::Box span{std::min(a.x, b.x) - half_width, std::min(a.y, b.y) - half_width,
                      std::max(a.x, b.x) + half_width, std::max(a.y, b.y) + half_width};
  for (const PadShape& s : p.shapes) {
    if (!geo::boxes_overlap(s.box, span) || !s.net || *s.net == p.net.name) continue;
    // A via is copper on every layer.
    const bool reaches = layer ? layers_have_copper_on(s.layers, *layer)
                               : std::any_of(s.layers.begin(), s.layers.end(),
                                             [](const std::string& l) { return l.ends_with(".Cu"); });
    if (!reaches) continue;
    auto inside = [&](geo::Pt q) {
      return s.circular ? std::hypot(q.x - s.centre.x, q.y - s.centre.y) <= s.radius
                        : geo::point_in_edges(q.x, q.y, s.edges);
    };
    if (inside(a) || inside(b) || geo::point_segment_distance(s.centre, a, b) <= half_width)
      return refused("net_mismatch", "Pad " + s.ref + "." + s.pad + " is not on " + p.net.name +
                                         ": copper at (" + fmt_mm(a.x) + ", " + fmt_mm(a.y) + ") would touch it");
  }
  return std::nullopt;
}

Status plan_path(Planning& p, const RoutePath& path) {
  if (!path.list || path.points.size() < 2 || path.points.size() > kMaxPathWaypoints)
    return refused("invalid_path", "Each path needs 2..512 waypoints");
  std::vector<Waypoint> waypoints;
  waypoints.reserve(path.points.size());
  for (std::size_t k = 0; k < path.points.size(); ++k) {
    if (path.fault && path.fault->first == k) return refused(path.fault->second);
    const RoutePoint& point = path.points[k];
    Result<Waypoint> w = resolve_waypoint(p, point);
    if (!w) return w.error();
    waypoints.push_back(*w);
  }
  std::string current = "F.Cu";
  if (p.layer) current = *p.layer;
  else if (waypoints.front().layer) current = *waypoints.front().layer;
  else if (waypoints.front().pad && !waypoints.front().pad->footprint_layer.empty())
    current = waypoints.front().pad->footprint_layer;
  if (!p.copper_layer(current)) return refused("unknown_layer", "Unknown copper layer: " + current);

  for (std::size_t k = 0; k < waypoints.size(); ++k) {
    const Waypoint& w = waypoints[k];
    const std::string& layer = w.layer ? *w.layer : current;
    if (k > 0 && !same_point(waypoints[k - 1].x, waypoints[k - 1].y, w.x, w.y)) {
      // Past the limit nothing more is drawn: the call fails once every path is read.
      if (++p.items <= kMaxRouteItems) {
        const Waypoint& from = waypoints[k - 1];
        if (auto touch = touches_other_net(p, {from.x, from.y}, {w.x, w.y}, p.width / 2, &current)) return *touch;
        p.plan.segments.push_back({current, from.x, from.y, w.x, w.y, p.width});
        p.plan.itemTexts.push_back(segment_sexpr(from.x, from.y, w.x, w.y, p.width, current, p.net));
      }
    }
    if (layer != current) {
      if (++p.items <= kMaxRouteItems) {
        if (auto touch = touches_other_net(p, {w.x, w.y}, {w.x, w.y}, p.viaSize / 2, nullptr)) return *touch;
        PlannedVia via;
        via.x = w.x;
        via.y = w.y;
        via.size = p.viaSize;
        via.drill = p.viaDrill;
        p.plan.vias.push_back(via);
        p.plan.itemTexts.push_back(via_sexpr(w.x, w.y, p.viaSize, p.viaDrill, {"F.Cu", "B.Cu"}, p.net));
      }
      current = layer;
    }
    if (w.pad && !pad_has_copper_on(*w.pad, current))
      return refused("pad_layer_mismatch", "Pad " + w.pad->name + " has no copper on " + current);
  }
  return ok_status();
}

}  // namespace route_paths_file

std::optional<CoreError> via_drill_fault(double via_size, double via_drill) {
  if (via_drill < via_size) return std::nullopt;
  return core_error("invalid_geometry", "viaDrill must be smaller than viaSize");
}

Result<PlannedCopper> route_net_paths(const Pcb& pcb, const RouteRequest& request) {
  using route_paths_file::refused;
  Result<NetChoice> net = resolve_route_net(pcb, request.net);
  if (!net) return refused(net.error());
  if (request.invalid) return refused(*request.invalid);
  // Also for a request built by hand (each half of a pair): a hole wider
  // than its pad would leave no copper ring.
  if (std::optional<CoreError> drill = via_drill_fault(request.viaSize, request.viaDrill)) return refused(*drill);
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  const std::vector<PadShape> shapes = pad_shapes(pcb);

  route_paths_file::Planning planning{copper, pads, shapes, *net, request.width, request.viaSize, request.viaDrill,
                                      request.layer, {}, 0};
  planning.plan.netName = net->name;
  const RoutePath no_points{false, {}};
  if (request.paths.empty()) {
    if (Status planned = route_paths_file::plan_path(planning, no_points); !planned) return planned.error();
  }
  for (const RoutePath& path : request.paths)
    if (Status planned = route_paths_file::plan_path(planning, path); !planned) return planned.error();
  if (planning.items == 0) return refused("zero_length", "No nonzero segments or layer transitions");
  if (planning.items > kMaxRouteItems) return refused("route_too_large", "Limit each call to 1024 copper items");
  return std::move(planning.plan);
}

RouteRequest take_via_rule(RouteRequest request, const std::filesystem::path& board, const Pcb& pcb) {
  if (request.invalid) return request;
  if (!request.viaSizeGiven || !request.viaDrillGiven) {
    // Without a project of its own the board keeps KiCad's default class (0.6 / 0.3 mm).
    const RouteRules rules = load_route_rules(board, pcb);
    const NetRouteRule rule = rules_for_net(rules, request.net);
    if (rules.source != "kicad-defaults") {
      if (!request.viaSizeGiven) request.viaSize = rule.viaDiameter;
      if (!request.viaDrillGiven) request.viaDrill = rule.viaDrill;
    }
  }
  return request;
}

Result<PlannedCopper> plan_requested_route(const Pcb& pcb, const std::filesystem::path& board,
                                           const Result<RouteRequest>& request) {
  if (!request) return request.error();
  return route_net_paths(pcb, take_via_rule(*request, board, pcb));
}

}  // namespace kcore
