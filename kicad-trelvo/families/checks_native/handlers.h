#pragma once
// The checks_native family's handlers, named by the rows of catalog.cpp.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_native_classes {
nlohmann::json component_classes(const CallContext& call, const nlohmann::json& args);
nlohmann::json auto_classes(const nlohmann::json& args);
nlohmann::json silk_designators(const CallContext& call, const nlohmann::json& args);
nlohmann::json silkscreen_prep(const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_classes

namespace trelvo::verbs_checks_native_board {
// The names of the snapshot's nets (each entry's text or its name).
std::vector<std::string> snapshot_net_names(const nlohmann::json& snapshot);
nlohmann::json net_lengths(const CallContext& call, const nlohmann::json& args);
nlohmann::json check_orientation(const CallContext& call, const nlohmann::json& args);
nlohmann::json find_space(const CallContext& call, const nlohmann::json& args);
nlohmann::json height_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json placement_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json plan_route(const CallContext& call, const nlohmann::json& args);
nlohmann::json review_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json pin_pad_check(const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_board
