#pragma once
// The core family's own kicad-cli checks and render and the clean-up's reply;
// the exports every family shares are in kicad-trelvo/shared/kicad_cli/cli_exports.h.

#include <nlohmann/json_fwd.hpp>


namespace trelvo {

nlohmann::json run_drc_erc(const nlohmann::json& args, bool drc);
nlohmann::json render_board(const nlohmann::json& args);

// Maintenance's clean-up of the system's own residue; the verb's whole reply.
nlohmann::json uninstall_residue(const nlohmann::json& installs, const nlohmann::json& args);

}  // namespace trelvo
