// Verbs of the demo family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

namespace trelvo {

std::optional<nlohmann::json> dispatch_demo(std::string_view /*verb*/, const nlohmann::json& /*args*/) {
  return std::nullopt;  // no verb of this family is served yet
}

}  // namespace trelvo
