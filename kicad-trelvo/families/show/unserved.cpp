// Verbs of the show family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

namespace trelvo {

std::optional<nlohmann::json> dispatch_show(std::string_view /*verb*/, const nlohmann::json& /*args*/) {
  return std::nullopt;  // no verb of this family is served yet
}

}  // namespace trelvo
