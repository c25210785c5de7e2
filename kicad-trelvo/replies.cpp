#include "kicad-trelvo/replies.h"

#include <nlohmann/json.hpp>

namespace trelvo {

nlohmann::json bare_error_reply(const kcore::CoreError& error) {
  nlohmann::json reply = {{"success", false}, {"errorCode", error.code}, {"error", error.message}};
  for (const auto& [key, value] : error.detail_or_empty().items()) reply[key] = value;
  return reply;
}

}  // namespace trelvo
