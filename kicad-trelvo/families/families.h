#pragma once
// The table of verb families: one catalogue slice per family, each in
// kicad-trelvo/families/<family>/catalog.cpp. The road reaches the families
// through these slices alone; a row's `run` names its handler.

#include <span>

#include "kicad-trelvo/catalog.h"

namespace trelvo {

// The 15 verbs the core serves itself (the first family's slice).
std::span<const VerbSpec> core_catalogue();
std::span<const VerbSpec> netlist_catalogue();
std::span<const VerbSpec> lint_catalogue();
std::span<const VerbSpec> libraries_catalogue();
std::span<const VerbSpec> maint_catalogue();
std::span<const VerbSpec> schematic_catalogue();
std::span<const VerbSpec> sch_edit_catalogue();
std::span<const VerbSpec> sch_hier_catalogue();
std::span<const VerbSpec> misc_catalogue();
std::span<const VerbSpec> install_catalogue();
std::span<const VerbSpec> routing_catalogue();
std::span<const VerbSpec> standard_catalogue();
std::span<const VerbSpec> board_catalogue();
std::span<const VerbSpec> placement_catalogue();
std::span<const VerbSpec> windows_catalogue();
std::span<const VerbSpec> show_catalogue();
std::span<const VerbSpec> fab_catalogue();
std::span<const VerbSpec> project_catalogue();
std::span<const VerbSpec> libedit_catalogue();
std::span<const VerbSpec> rules_catalogue();
std::span<const VerbSpec> route_edit_catalogue();
std::span<const VerbSpec> place_helpers_catalogue();
std::span<const VerbSpec> pcb_sync_catalogue();
std::span<const VerbSpec> demo_catalogue();
std::span<const VerbSpec> composite_catalogue();
std::span<const VerbSpec> checks_catalogue();
std::span<const VerbSpec> checks_native_catalogue();
std::span<const VerbSpec> report_catalogue();
std::span<const VerbSpec> order_catalogue();
std::span<const VerbSpec> land_pattern_catalogue();
std::span<const VerbSpec> library_views_catalogue();
std::span<const VerbSpec> sim_catalogue();
std::span<const VerbSpec> app_catalogue();
std::span<const VerbSpec> build_catalogue();
std::span<const VerbSpec> interop_catalogue();
std::span<const VerbSpec> std_more_catalogue();
std::span<const VerbSpec> unsupported_catalogue();

}  // namespace trelvo
