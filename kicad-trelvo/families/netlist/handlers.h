#pragma once
// The netlist family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_netlist_compiled {
nlohmann::json netlist(const nlohmann::json& args);
}  // namespace trelvo::verbs_netlist_compiled

namespace trelvo::verbs_netlist_queries {
nlohmann::json extract_netlist(const nlohmann::json& args);
nlohmann::json trace_net(const nlohmann::json& args);
nlohmann::json find_connections(const nlohmann::json& args);
nlohmann::json analyze_connections(const nlohmann::json& args);
}  // namespace trelvo::verbs_netlist_queries

namespace trelvo::verbs_netlist_reviews {
nlohmann::json schematic_review(const nlohmann::json& args);
nlohmann::json cross_check(const nlohmann::json& args);
}  // namespace trelvo::verbs_netlist_reviews
