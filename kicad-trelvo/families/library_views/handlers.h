#pragma once
// The library_views family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::library_views_family {
nlohmann::json library_views(const nlohmann::json& args);
nlohmann::json symbol_mode(const nlohmann::json& args);
nlohmann::json generate_body(const nlohmann::json& args);
}  // namespace trelvo::library_views_family
