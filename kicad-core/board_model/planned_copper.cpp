#include "kicad-core/board_model/planned_copper.h"

#include <nlohmann/json.hpp>

namespace kcore {

nlohmann::json net_routing_json(const PlannedCopper& plan) {
  using nlohmann::json;
  json segments = json::array();
  for (const PlannedSegment& s : plan.segments)
    segments.push_back({{"start", {s.startX, s.startY}},
                        {"end", {s.endX, s.endY}},
                        {"layer", s.layer},
                        {"width", s.width}});
  json vias = json::array();
  for (const PlannedVia& v : plan.vias)
    vias.push_back({{"at", {v.x, v.y}},
                    {"layers", {v.layers[0], v.layers[1]}},
                    {"size", v.size},
                    {"drill", v.drill}});
  return {{"netName", plan.netName}, {"segments", std::move(segments)}, {"vias", std::move(vias)}};
}

}  // namespace kcore
