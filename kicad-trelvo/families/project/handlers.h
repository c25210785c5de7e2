#pragma once
// The project family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_project_file {
nlohmann::json project_create(const nlohmann::json& args);
nlohmann::json project_info(const nlohmann::json& args);
nlohmann::json project_rename(const nlohmann::json& args);
nlohmann::json project_snapshot(const nlohmann::json& args);
}  // namespace trelvo::verbs_project_file
