#pragma once
// Replies of the window verbs for what this build's platform cannot do.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// {success false, errorCode "not_supported_on_platform", error "{feature} is
// not implemented in the {os} build of the KiCad trelvo yet", platform, _hint}.
nlohmann::json not_supported_reply(std::string_view feature);

// True for a window-layer error that names an operation this platform lacks
// (its text holds ": not implemented on ").
bool is_not_implemented_error(std::string_view error);

}  // namespace trelvo
