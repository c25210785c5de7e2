// Verbs of the routing family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/verbs_live.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_routing(std::string_view verb, const nlohmann::json& args) {
  if (auto live = dispatch_live_routing(verb, args)) return live;
  return std::nullopt;
}

}  // namespace trelvo
