#pragma once
// Replies of the window verbs for what this build's platform cannot do.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// The feature a platform without a native menu walk lacks.
inline constexpr std::string_view kMenuWalkFeature = "native menu walk (menu_tree)";

// {success false, errorCode "not_supported_on_platform", error "{feature} is
// not implemented in the {os} build of the KiCad trelvo yet", platform, _hint}.
nlohmann::json not_supported_reply(std::string_view feature);

// True for a window-layer error that names an operation this platform lacks
// (its text holds ": not implemented on ").
bool is_not_implemented_error(std::string_view error);

// `items` in order with `sep` between them.
std::string join_items(const std::vector<std::string>& items, std::string_view sep);

}  // namespace trelvo
