// Verbs of the app family: caller scripts and snippets in KiCad's own
// Python, and the licence report.
#include "kicad-trelvo/road/families.h"

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_python.h"

namespace trelvo {

std::optional<nlohmann::json> dispatch_app(std::string_view verb, const nlohmann::json& args) {
  if (verb == "kicad_license_status") return kcore::license_status_reply();
  if (verb == "kicad_run_script") return kcore::run_script_reply(args);
  if (verb == "kicad_eval") return kcore::eval_reply(args);
  return std::nullopt;  // not ours: the walker asks the next family
}

}  // namespace trelvo
