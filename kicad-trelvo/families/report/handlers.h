#pragma once
// The report family's handler: one shareable HTML page per board.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

namespace verbs_report {

nlohmann::json board_report(const nlohmann::json& args);

}  // namespace verbs_report

}  // namespace trelvo
