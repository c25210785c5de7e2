#pragma once
// The standard family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/families/standard/standard.h"

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_standard_file {

// Board reads and the PCB editor's view (board_queries.cpp).
nlohmann::json layer_stack(const CallContext& call, const nlohmann::json& args);
nlohmann::json pour_state_verb(const CallContext& call, const nlohmann::json& args);
nlohmann::json layers(const nlohmann::json& args);
nlohmann::json silk_state(const CallContext& call, const nlohmann::json& args);
nlohmann::json set_layer_visibility(const nlohmann::json& args);
nlohmann::json zoom_to(const nlohmann::json& args);
nlohmann::json board_summary(const CallContext& call, const nlohmann::json& args);
nlohmann::json list_nets(const CallContext& call, const nlohmann::json& args);
nlohmann::json net_connections(const CallContext& call, const nlohmann::json& args);
nlohmann::json list_designators(const CallContext& call, const nlohmann::json& args);
nlohmann::json copper_layers(const CallContext& call, const nlohmann::json& args);
nlohmann::json layers_in_use(const CallContext& call, const nlohmann::json& args);
nlohmann::json component_data(const CallContext& call, const nlohmann::json& args);
nlohmann::json component_pins(const CallContext& call, const nlohmann::json& args);

}  // namespace trelvo::verbs_standard_file
