#pragma once
// The placement family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_placement_file {
nlohmann::json placement_state(const CallContext& call, const nlohmann::json& args);
nlohmann::json move_footprint(const CallContext& call, const nlohmann::json& args);
nlohmann::json placement_validate(const CallContext& call, const nlohmann::json& args);
}  // namespace trelvo::verbs_placement_file
