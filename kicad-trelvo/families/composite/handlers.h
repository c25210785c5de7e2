#pragma once
// The composite family's handlers, named by the rows of catalog.cpp: each
// runs other verbs as steps through the road.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::composite_verbs {
nlohmann::json read_sheet_file(const nlohmann::json& args);
nlohmann::json compile(const nlohmann::json& args);
nlohmann::json list_installed_libraries(const nlohmann::json& args);
nlohmann::json replicate_layout(const nlohmann::json& args);
nlohmann::json diff_pairs(const nlohmann::json& args);
}  // namespace trelvo::composite_verbs
