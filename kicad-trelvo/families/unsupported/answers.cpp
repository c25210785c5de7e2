#include "kicad-trelvo/families/unsupported/answers.h"

#include <string>

#include <nlohmann/json.hpp>

#include "kicad-trelvo/replies.h"

namespace trelvo {

nlohmann::json unsupported_reply(const UnsupportedAnswer& answer) {
  nlohmann::json reply = error_reply("not_supported", answer.why, "Instead: " + std::string(answer.instead) + ".");
  reply["instead"] = answer.instead;
  return reply;
}

}  // namespace trelvo
