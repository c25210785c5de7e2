#pragma once
// The land_pattern family's handler, named by the row of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::land_pattern_family {
nlohmann::json footprint_from_land_pattern(const nlohmann::json& args);
}  // namespace trelvo::land_pattern_family
