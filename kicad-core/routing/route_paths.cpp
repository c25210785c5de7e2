#include "kicad-core/routing/route_paths.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"

namespace kcore {
namespace route_paths_file {

CoreError refused(const std::string& code, const std::string& message) {
  return with_detail(core_error(code, message), "mutated", false);
}

// Whether a pad's layer list reaches copper layer `layer`.
bool pad_on_layer(const PlacedPad& pad, const std::string& layer) {
  for (const std::string& l : pad.layers) {
    if (l == layer || l == "*.Cu") return true;
    if (l == "F&B.Cu" && (layer == "F.Cu" || layer == "B.Cu")) return true;
  }
  return false;
}

struct Point {
  double x = 0, y = 0;
  std::string layer;
};

}  // namespace route_paths_file

Result<PlannedCopper> route_net_paths(const Pcb& pcb, const RouteRequest& request) {
  using route_paths_file::refused;
  if (!request.net || request.net->empty())
    return refused("missing_net", "net is required: the name of the net to route, as kicad_routing_state lists it");
  const nlohmann::json requested_net = *request.net;
  Result<NetChoice> net = resolve_net_name(pcb, &requested_net);
  if (!net) return refused("unknown_net", "The board has no net named '" + *request.net + "'");

  const double width = request.width.value_or(0.25);
  const double via_size = request.viaSize.value_or(0.6);
  const double via_drill = request.viaDrill.value_or(0.3);
  if (!std::isfinite(width) || width <= 0 || width > 100)
    return refused("invalid_geometry", "width must be a positive number of millimetres");
  if (!std::isfinite(via_size) || !std::isfinite(via_drill) || via_drill <= 0 || via_size <= 0 || via_size > 100 ||
      via_drill >= via_size)
    return refused("invalid_geometry", "viaDrill must be positive and smaller than viaSize");

  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  auto known_layer = [&](const std::string& name) {
    return std::find(copper.begin(), copper.end(), name) != copper.end();
  };
  const std::string default_layer = request.layer.value_or("F.Cu");
  if (!known_layer(default_layer))
    return refused("unknown_layer", "The board has no copper layer named " + default_layer);
  if (request.pathsError) return refused("invalid_path", *request.pathsError);
  if (request.paths.empty()) return refused("invalid_path", "Pass points:[{x,y,layer?}, ...] or paths:[[...], ...]");

  std::map<std::string, const PlacedPad*> pads_by_name;
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  for (const PlacedPad& p : pads) pads_by_name.emplace(p.name, &p);

  PlannedCopper plan;
  plan.netName = net->name;
  std::size_t items = 0;
  for (std::size_t pi = 0; pi < request.paths.size(); ++pi) {
    const std::vector<RouteWaypoint>& path = request.paths[pi];
    const std::string where = "paths[" + std::to_string(pi) + "]";
    if (path.size() < 2) return refused("invalid_path", where + " needs at least two points");
    std::optional<route_paths_file::Point> last;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const RouteWaypoint& w = path[i];
      const std::string at = where + "[" + std::to_string(i) + "]";
      if (w.bad) return refused("bad_point", at + ": " + *w.bad);
      route_paths_file::Point p;
      p.layer = w.layer.value_or(last ? last->layer : default_layer);
      if (!known_layer(p.layer)) return refused("unknown_layer", at + ": the board has no copper layer named " + p.layer);
      if (w.pad) {
        auto it = pads_by_name.find(*w.pad);
        if (it == pads_by_name.end()) return refused("bad_point", at + ": the board has no pad " + *w.pad);
        if (!route_paths_file::pad_on_layer(*it->second, p.layer))
          return refused("pad_layer_mismatch", at + ": pad " + *w.pad + " is not on " + p.layer);
        p.x = it->second->x;
        p.y = it->second->y;
      } else {
        if (!w.x || !w.y || !std::isfinite(*w.x) || !std::isfinite(*w.y))
          return refused("bad_point", at + " needs finite x and y in millimetres, or a pad");
        if (std::fabs(*w.x) > 2000 || std::fabs(*w.y) > 2000)
          return refused("invalid_geometry", at + " is outside the supported board range");
        p.x = *w.x;
        p.y = *w.y;
      }
      if (last) {
        const bool moved = p.x != last->x || p.y != last->y;
        if (moved) {
          plan.segments.push_back({last->layer, last->x, last->y, p.x, p.y, width});
          plan.itemTexts.push_back(segment_sexpr(last->x, last->y, p.x, p.y, width, last->layer, *net));
          ++items;
        }
        if (p.layer != last->layer) {
          PlannedVia via;
          via.x = p.x;
          via.y = p.y;
          via.size = via_size;
          via.drill = via_drill;
          plan.vias.push_back(via);
          plan.itemTexts.push_back(via_sexpr(p.x, p.y, via_size, via_drill, {"F.Cu", "B.Cu"}, *net));
          ++items;
        }
        if (items > kMaxRouteItems) return refused("route_too_large", "Limit each call to 1024 copper items");
      }
      last = p;
    }
  }
  if (items == 0) return refused("zero_length", "No nonzero segments or layer transitions");
  return plan;
}

}  // namespace kcore
