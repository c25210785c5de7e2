#pragma once
// The place_helpers family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_place_helpers_file {
nlohmann::json check_clearance_verb(const CallContext& call, const nlohmann::json& args);
nlohmann::json score_placement_verb(const CallContext& call, const nlohmann::json& args);
nlohmann::json place_decoupling_verb(const CallContext& call, const nlohmann::json& args);
nlohmann::json plan_fanout_verb(const CallContext& call, const nlohmann::json& args);
}  // namespace trelvo::verbs_place_helpers_file
