#pragma once
// The lint family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_lint {
nlohmann::json lint_board(const nlohmann::json& args);
nlohmann::json lint_schematic(const nlohmann::json& args);
nlohmann::json lint_library(const nlohmann::json& args);
nlohmann::json format_upgrade(const nlohmann::json& args);
}  // namespace trelvo::verbs_lint
