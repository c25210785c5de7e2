// Verbs of the placement family.
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/verbs_live.h"

#include <nlohmann/json.hpp>

namespace trelvo {

std::optional<nlohmann::json> dispatch_placement(std::string_view verb, const nlohmann::json& args) {
  return dispatch_live_placement(verb, args);  // moves are served on a board open in the editor
}

}  // namespace trelvo
