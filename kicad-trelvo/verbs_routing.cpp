// Verbs of the routing family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/routing_file_road.h"
#include "kicad-trelvo/verbs_live.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_routing(std::string_view verb, const nlohmann::json& args) {
  if (verb == "kicad_routing_state" && routing_state_is_standard(args)) return routing_state_standard(args);
  if (verb == "kicad_board_pads") return routing_board_pads(args);
  if (verb == "kicad_add_track") return routing_add_track(args);
  if (verb == "kicad_add_via") return routing_add_via(args);
  if (verb == "kicad_route") return routing_route(args);
  if (auto live = dispatch_live_routing(verb, args)) return live;
  return std::nullopt;
}

}  // namespace trelvo
