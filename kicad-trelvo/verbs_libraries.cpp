// Verbs of the libraries family.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/libraries/handlers.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_libraries(std::string_view verb, const nlohmann::json& args) {
  const nlohmann::json& object = args.is_object() ? args : nlohmann::json::object();
  if (verb == "kicad_list_symbols") return libraries_family::list_symbols(object);
  if (verb == "kicad_list_footprints") return libraries_family::list_footprints(object);
  if (verb == "kicad_zelk_library_status") return libraries_family::zelk_library_status();
  return std::nullopt;
}

}  // namespace trelvo
