#include "kicad-core/board_model/planned_copper.h"

#include <nlohmann/json.hpp>

namespace kcore {

nlohmann::json tracks_json(const std::vector<PlannedSegment>& tracks) {
  nlohmann::json out = nlohmann::json::array();
  for (const PlannedSegment& s : tracks)
    out.push_back({{"start", {s.startX, s.startY}}, {"end", {s.endX, s.endY}}, {"layer", s.layer}, {"width", s.width}});
  return out;
}

nlohmann::json vias_json(const std::vector<PlannedVia>& vias) {
  nlohmann::json out = nlohmann::json::array();
  for (const PlannedVia& v : vias)
    out.push_back({{"at", {v.x, v.y}}, {"layers", {v.layers[0], v.layers[1]}}, {"size", v.size}, {"drill", v.drill}});
  return out;
}

nlohmann::json net_routing_json(const PlannedCopper& plan) {
  return {{"netName", plan.netName}, {"segments", tracks_json(plan.segments)}, {"vias", vias_json(plan.vias)}};
}

}  // namespace kcore
