#pragma once
// The checks_native family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_native_classes {
nlohmann::json component_classes(const CallContext& call, const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_classes

namespace trelvo::verbs_checks_native_board {
nlohmann::json net_lengths(const CallContext& call, const nlohmann::json& args);
nlohmann::json check_orientation(const CallContext& call, const nlohmann::json& args);
nlohmann::json find_space(const CallContext& call, const nlohmann::json& args);
nlohmann::json height_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json placement_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json plan_route(const CallContext& call, const nlohmann::json& args);
nlohmann::json review_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json pin_pad_check(const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_board
