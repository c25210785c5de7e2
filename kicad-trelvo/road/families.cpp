#include "kicad-trelvo/road/families.h"

#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/server_state/progress.h"
#include "kicad-trelvo/verbs_core.h"

namespace trelvo {
namespace {

// Dispatch order: the first family that answers serves the verb, and the
// catalogue lists the slices in this order too.
constexpr VerbFamily kFamilies[] = {
    {"core", core_catalogue, dispatch_core},
    {"netlist", netlist_catalogue, dispatch_netlist},
    {"lint", lint_catalogue, dispatch_lint},
    {"libraries", libraries_catalogue, dispatch_libraries},
    {"maint", maint_catalogue, dispatch_maint},
    {"schematic", schematic_catalogue, dispatch_schematic},
    {"sch_edit", sch_edit_catalogue, dispatch_sch_edit},
    {"sch_hier", sch_hier_catalogue, dispatch_sch_hier},
    {"misc", misc_catalogue, dispatch_misc},
    {"install", install_catalogue, dispatch_install},
    {"routing", routing_catalogue, dispatch_routing},
    {"standard", standard_catalogue, dispatch_standard},
    {"board", board_catalogue, dispatch_board},
    {"placement", placement_catalogue, dispatch_placement},
    {"windows", windows_catalogue, dispatch_windows},
    {"show", show_catalogue, dispatch_show},
    {"fab", fab_catalogue, dispatch_fab},
    {"project", project_catalogue, dispatch_project},
    {"libedit", libedit_catalogue, dispatch_libedit},
    {"rules", rules_catalogue, dispatch_rules},
    {"route_edit", route_edit_catalogue, dispatch_route_edit},
    {"place_helpers", place_helpers_catalogue, dispatch_place_helpers},
    {"pcb_sync", pcb_sync_catalogue, dispatch_pcb_sync},
    {"demo", demo_catalogue, dispatch_demo},
    {"composite", composite_catalogue, dispatch_composite},
    {"checks", checks_catalogue, dispatch_checks},
    {"checks_native", checks_native_catalogue, dispatch_checks_native},
    {"report", report_catalogue, dispatch_report},
    {"order", order_catalogue, dispatch_order},
    {"land_pattern", land_pattern_catalogue, dispatch_land_pattern},
    {"library_views", library_views_catalogue, dispatch_library_views},
    {"sim", sim_catalogue, dispatch_sim},
    {"app", app_catalogue, dispatch_app},
    {"build", build_catalogue, dispatch_build},
    {"interop", interop_catalogue, dispatch_interop},
    {"std_more", std_more_catalogue, dispatch_std_more},
    {"unsupported", unsupported_catalogue, dispatch_unsupported},
};

// Old and standard names of current verbs. No alias is a current name and
// none leads to another alias.
constexpr VerbAlias kAliases[] = {
    {"kicad_net_classes", "kicad_netclasses"},
    {"kicad_repour", "kicad_refill_zones"},
    {"kicad_update_pcb", "kicad_update_pcb_from_schematic"},
    {"kicad_annotate", "kicad_sch_annotate"},
    {"kicad_create_symbol", "kicad_sym_create"},
    {"kicad_create_footprint", "kicad_fp_create"},
    {"kicad_read_symbol", "kicad_sym_info"},
    {"kicad_remove_symbol", "kicad_sym_delete"},
    {"kicad_sch_sheet_symbol", "kicad_sch_sheet"},
    {"kicad_selection", "kicad_get_selection"},
    {"kicad_route_pair", "kicad_route_diff_pair"},
    {"kicad_find_symbol", "kicad_search_library"},
    {"kicad_export_manufacturing", "kicad_export_fab_package"},
    {"kicad_add_rule", "kicad_custom_rules"},
    {"kicad_render_board_3d", "kicad_render_board"},
    {"kicad_remove_parts", "kicad_delete_footprint"},
    {"kicad_edit_parts", "kicad_edit_footprint"},
    {"kicad_align_parts", "kicad_align_footprints"},
    {"kicad_remove_graphics", "kicad_delete_graphics"},
    {"kicad_read_footprint", "kicad_fp_info"},
    {"kicad_export_library_part", "kicad_export_part"},
    {"kicad_create_part_project", "kicad_make_part_project"},
    {"kicad_sch_place_part", "kicad_sch_place_symbol"},
    {"kicad_sch_swap_part", "kicad_sch_replace_symbol"},
    {"kicad_sch_connect", "kicad_sch_connect_to_net"},
    {"kicad_sch_edit", "kicad_sch_set_property"},
    // A plural agents often write; answered, never listed.
    {"kicad_export_gerbers", "kicad_export_gerber", false},
};

}  // namespace

std::span<const VerbFamily> family_table() { return kFamilies; }
std::span<const VerbAlias> alias_table() { return kAliases; }

std::optional<nlohmann::json> dispatch_verb(std::string_view verb, const nlohmann::json& args) {
  for (const VerbFamily& family : kFamilies) {
    std::optional<nlohmann::json> reply = family.dispatch(verb, args);
    if (reply) return reply;
  }
  return std::nullopt;
}

std::vector<std::string> verb_table_faults(std::span<const VerbFamily> families,
                                           std::span<const VerbAlias> aliases) {
  std::vector<std::string> faults;
  std::set<std::string_view> verbs;
  for (const VerbFamily& family : families) {
    for (const VerbSpec& spec : family.catalogue()) {
      const std::string row = std::string(spec.name) + " (" + std::string(family.name) + ")";
      if (!verbs.insert(spec.name).second) faults.push_back(row + " is catalogued twice");
      if (!spec.timingClass.empty() && !kcore::timing_class_default_seconds(spec.timingClass))
        faults.push_back(row + " names the unknown timing class " + std::string(spec.timingClass));
      const int shapes = (has_trait(spec, kStandardSheet) ? 1 : 0) + (has_trait(spec, kStandardBoard) ? 1 : 0) +
                         (has_trait(spec, kStandardNamed) ? 1 : 0);
      if (shapes > 1) faults.push_back(row + " has more than one standard shape");
      if (!spec.renames.empty() && shapes == 0)
        faults.push_back(row + " renames arguments but takes no standard shape");
      std::set<std::string_view> renamed;
      for (const ArgRename& rename : spec.renames)
        if (!renamed.insert(rename.from).second)
          faults.push_back(row + " renames " + std::string(rename.from) + " twice");
      if (has_trait(spec, kOpensDocument) && has_trait(spec, kClosesDocument))
        faults.push_back(row + " both opens and closes documents");
    }
  }
  std::set<std::string_view> alias_names;
  for (const VerbAlias& alias : aliases) {
    const std::string name(alias.alias);
    if (!alias_names.insert(alias.alias).second) faults.push_back("alias " + name + " is listed twice");
    if (verbs.contains(alias.alias)) faults.push_back("alias " + name + " is a verb's own name");
    if (!verbs.contains(alias.verb))
      faults.push_back("alias " + name + " leads to " + std::string(alias.verb) + ", which is not catalogued");
  }
  return faults;
}

std::vector<std::string> verb_table_faults() { return verb_table_faults(kFamilies, kAliases); }

std::optional<std::string_view> resolve_alias(std::string_view name) {
  for (const VerbAlias& entry : kAliases)
    if (entry.alias == name) return entry.verb;
  return std::nullopt;
}

}  // namespace trelvo
