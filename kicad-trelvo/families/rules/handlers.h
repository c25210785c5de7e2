#pragma once
// The rules family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_rules {
nlohmann::json netclasses(const nlohmann::json& args);
nlohmann::json board_rules(const nlohmann::json& args);
nlohmann::json custom_rules(const nlohmann::json& args);
}  // namespace trelvo::verbs_rules
