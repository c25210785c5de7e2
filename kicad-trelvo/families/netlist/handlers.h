#pragma once
// The netlist family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_netlist_compiled {
nlohmann::json netlist(const nlohmann::json& args);
}  // namespace trelvo::verbs_netlist_compiled
