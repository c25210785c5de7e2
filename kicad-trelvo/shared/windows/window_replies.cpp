#include "kicad-trelvo/shared/windows/window_replies.h"

#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

nlohmann::json not_supported_reply(std::string_view feature) {
  const std::string os(kplat::desktop::platform_name());
  nlohmann::json reply = error_reply(
      "not_supported_on_platform",
      std::string(feature) + " is not implemented in the " + os + " build of the KiCad trelvo yet",
      "The " + os +
          " port is owned by the kicad-trelvo maintainer thread. Headless verbs (kicad-cli, file edits) work "
          "everywhere; window verbs are per OS.");
  reply["platform"] = os;
  return reply;
}

bool is_not_implemented_error(std::string_view error) {
  return error.find(": not implemented on ") != std::string_view::npos;
}

std::string join_items(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace trelvo
