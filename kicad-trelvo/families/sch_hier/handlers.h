#pragma once
// The sch_hier family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_sch_hier_create {
nlohmann::json sch_create(const nlohmann::json& args);
}  // namespace trelvo::verbs_sch_hier_create
