#pragma once
// The sim family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_sim {
nlohmann::json export_spice(const nlohmann::json& args);
nlohmann::json simulate(const nlohmann::json& args);
}  // namespace trelvo::verbs_sim
