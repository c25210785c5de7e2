#pragma once
// The sch_hier family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_sch_hier_create {
nlohmann::json sch_create(const nlohmann::json& args);
}  // namespace trelvo::verbs_sch_hier_create

namespace trelvo::verbs_sch_hier {
nlohmann::json sch_page(const nlohmann::json& args);
nlohmann::json sch_sheet(const nlohmann::json& args);
nlohmann::json sch_hierarchy(const nlohmann::json& args);
nlohmann::json sch_sheet_pins(const nlohmann::json& args);
nlohmann::json doc_params(const nlohmann::json& args);
nlohmann::json sheet_params(const nlohmann::json& args);
nlohmann::json part_parameters(const nlohmann::json& args);
nlohmann::json sch_trace_point(const nlohmann::json& args);
nlohmann::json sch_check(const nlohmann::json& args);
nlohmann::json sch_fix_connectivity(const nlohmann::json& args);
nlohmann::json render_schematic(const nlohmann::json& args);
nlohmann::json variants(const nlohmann::json& args);
nlohmann::json place_on_sch(const nlohmann::json& args);
nlohmann::json sch_zoom(const nlohmann::json& args);
}  // namespace trelvo::verbs_sch_hier

namespace trelvo::verbs_sch_hier_review {
nlohmann::json design_review(const nlohmann::json& args);
}  // namespace trelvo::verbs_sch_hier_review
