#pragma once
// The core family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/shared/kicad_cli/cli_exports.h"
#include "kicad-trelvo/families/core/exports.h"

namespace trelvo::core_views {
// The catalogue and the server's state (state_views.cpp).
nlohmann::json describe();
nlohmann::json status();
nlohmann::json readiness();
nlohmann::json list_versions();
nlohmann::json diagnostics();
nlohmann::json uninstall(const nlohmann::json& args);
}  // namespace trelvo::core_views

namespace trelvo::core_cli {
// kicad-cli's checks and exports (cli_runs.cpp); render_board is in
// kicad-trelvo/families/core/exports.h, export_pos in kicad-trelvo/shared/kicad_cli/cli_exports.h.
nlohmann::json run_drc(const nlohmann::json& args);
nlohmann::json run_erc(const nlohmann::json& args);
nlohmann::json export_gerber(const nlohmann::json& args);
nlohmann::json export_pdf(const nlohmann::json& args);
nlohmann::json export_svg(const nlohmann::json& args);
nlohmann::json export_step(const nlohmann::json& args);
nlohmann::json export_bom_csv(const nlohmann::json& args);
}  // namespace trelvo::core_cli
