#pragma once
// The std_more family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::std_more_family {

nlohmann::json list_library(const nlohmann::json& args);
nlohmann::json open_document_verb(const nlohmann::json& args);
nlohmann::json open_project_verb(const nlohmann::json& args);
nlohmann::json activate_document_verb(const nlohmann::json& args);
nlohmann::json render_board_layers(const nlohmann::json& args);
nlohmann::json export_bom(const nlohmann::json& args);
nlohmann::json routing_drc(const nlohmann::json& args);
nlohmann::json set_track_width(const nlohmann::json& args);
// kicad_footprint_primitives: one placed part's lines, arcs, pads and texts in board mils.
nlohmann::json footprint_primitives_reply(const nlohmann::json& args);
nlohmann::json rules_by_kind_verb(const nlohmann::json& args);
nlohmann::json document_info(const nlohmann::json& args);
nlohmann::json read_board(const nlohmann::json& args);
nlohmann::json read_schematic_verb(const nlohmann::json& args);
nlohmann::json schematic_data_verb(const nlohmann::json& args);
nlohmann::json pcb_report(const nlohmann::json& args);
nlohmann::json instances();
nlohmann::json place_parts(const CallContext& call, const nlohmann::json& args);
nlohmann::json edit_tracks(const nlohmann::json& args);
nlohmann::json extensions(const nlohmann::json& args);
nlohmann::json preferences(const nlohmann::json& args);
nlohmann::json ensure_licensed();
nlohmann::json signin_status();
nlohmann::json setup_trial();
nlohmann::json set_models(const nlohmann::json& args);
nlohmann::json add_models(const nlohmann::json& args);

}  // namespace trelvo::std_more_family
