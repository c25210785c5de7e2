// Verbs of the std_more family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/board_reads.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_std_more(std::string_view verb, const nlohmann::json& args_in) {
  const nlohmann::json args = args_in.is_object() ? args_in : nlohmann::json::object();
  if (verb == "kicad_footprint_primitives") return footprint_primitives_reply(args);
  return std::nullopt;  // not ours, or not served yet
}

}  // namespace trelvo
