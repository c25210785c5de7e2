// Verbs of the rules family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/rules/handlers.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_rules(std::string_view verb, const nlohmann::json& args) {
  const nlohmann::json object = args.is_object() ? args : nlohmann::json::object();
  if (verb == "kicad_netclasses") return verbs_rules::netclasses(object);
  if (verb == "kicad_board_rules") return verbs_rules::board_rules(object);
  return std::nullopt;
}

}  // namespace trelvo
