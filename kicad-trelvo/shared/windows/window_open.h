#pragma once
// Launching KiCad and opening its editors, for the window verbs and the show
// and tour verbs that open a surface first.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// The arms of kicad_launch, kicad_open_board, kicad_open_schematic,
// kicad_open_symbol_editor and kicad_open_footprint_editor, without their frame.
nlohmann::json launch_verb(const nlohmann::json& args);
nlohmann::json open_board_verb(const nlohmann::json& args);
nlohmann::json open_schematic_verb(const nlohmann::json& args);
nlohmann::json resolve_symbol_in_library(const nlohmann::json& args);
nlohmann::json open_footprint_editor_verb(const nlohmann::json& args);

}  // namespace trelvo
