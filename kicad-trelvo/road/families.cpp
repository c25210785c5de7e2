#include "kicad-trelvo/road/families.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/json_splice.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-trelvo/families/families.h"
#include "kicad-trelvo/road/arg_match.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace {

// The catalogue lists the slices in this order.
constexpr VerbFamily kFamilies[] = {
    {"core", core_catalogue},
    {"netlist", netlist_catalogue},
    {"lint", lint_catalogue},
    {"libraries", libraries_catalogue},
    {"maint", maint_catalogue},
    {"schematic", schematic_catalogue},
    {"sch_edit", sch_edit_catalogue},
    {"sch_hier", sch_hier_catalogue},
    {"misc", misc_catalogue},
    {"install", install_catalogue},
    {"routing", routing_catalogue},
    {"standard", standard_catalogue},
    {"board", board_catalogue},
    {"placement", placement_catalogue},
    {"windows", windows_catalogue},
    {"show", show_catalogue},
    {"fab", fab_catalogue},
    {"project", project_catalogue},
    {"libedit", libedit_catalogue},
    {"rules", rules_catalogue},
    {"route_edit", route_edit_catalogue},
    {"place_helpers", place_helpers_catalogue},
    {"pcb_sync", pcb_sync_catalogue},
    {"demo", demo_catalogue},
    {"composite", composite_catalogue},
    {"checks", checks_catalogue},
    {"checks_native", checks_native_catalogue},
    {"report", report_catalogue},
    {"order", order_catalogue},
    {"land_pattern", land_pattern_catalogue},
    {"library_views", library_views_catalogue},
    {"sim", sim_catalogue},
    {"app", app_catalogue},
    {"build", build_catalogue},
    {"interop", interop_catalogue},
    {"std_more", std_more_catalogue},
    {"unsupported", unsupported_catalogue},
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

std::optional<nlohmann::json> run_row(std::string_view verb, const nlohmann::json& args) {
  const VerbSpec* spec = find_verb(verb);
  if (!spec || !spec->run) return std::nullopt;
  CallContext context = make_call_context({}, std::string(verb), args);
  read_frame_arg(context, args);
  // The caller reads the reply as values: a large reply's spliced text is
  // parsed back into them.
  nlohmann::json reply = spec->run(context, args);
  kcore::unsplice_json(reply);
  return reply;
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
      if (spec.shape && shapes == 0) faults.push_back(row + " has standard-shape facts but takes no standard shape");
      std::set<std::string_view> renamed;
      for (const ArgRename& rename : spec.renames)
        if (!renamed.insert(rename.from).second)
          faults.push_back(row + " renames " + std::string(rename.from) + " twice");
      if (has_trait(spec, kOpensDocument) && has_trait(spec, kClosesDocument))
        faults.push_back(row + " both opens and closes documents");
      if (spec.args.data() == nullptr) faults.push_back(row + " declares no arguments (kNoArgs when it takes none)");
      std::set<std::string_view> names;
      for (const ArgDecl& decl : spec.args)
        for (std::string_view name : arg_names(decl)) {
          if (name.empty() || !names.insert(name).second)
            faults.push_back(row + " declares the argument " + std::string(name) + " twice");
          if (road_owned_arg(name)) faults.push_back(row + " declares the road's own argument " + std::string(name));
        }
      // The road turns such a row's points into KiCad's frame when the call names the standard's.
      if (has_trait(spec, kTakesFrame) && !names.contains("frame"))
        faults.push_back(row + " takes frame but does not declare it");
    }
  }
  // Handlers: one a row unless the rows say they share it; and every handler
  // on the row its name reaches. In row order, so the faults read the same
  // in every build.
  std::map<VerbHandler, std::pair<std::string, bool>> first_with;  // row, says it shares
  std::map<VerbHandler, std::size_t> rows_with;
  std::vector<std::pair<const VerbSpec*, std::string>> shared_rows;
  std::set<std::string_view> reached;
  for (const VerbFamily& family : families) {
    for (const VerbSpec& spec : family.catalogue()) {
      const bool first = reached.insert(spec.name).second;
      if (!spec.run) continue;
      const std::string row = std::string(spec.name) + " (" + std::string(family.name) + ")";
      if (!first) faults.push_back(row + " has a handler no call reaches: an earlier row answers to its name");
      ++rows_with[spec.run];
      if (has_trait(spec, kSharedHandler)) shared_rows.emplace_back(&spec, row);
      const bool shares = has_trait(spec, kSharedHandler);
      const auto [earlier, inserted] = first_with.emplace(spec.run, std::pair{row, shares});
      if (!inserted && !(shares && earlier->second.second))
        faults.push_back(row + " has the handler of " + earlier->second.first + "; rows that share one say so");
    }
  }
  for (const auto& [spec, row] : shared_rows)
    if (rows_with[spec->run] == 1) faults.push_back(row + " says it shares its handler, but no other row has it");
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

std::vector<std::string> verb_table_faults() {
  (void)find_verb("");  // makes the name -> row map now, at start-up
  return verb_table_faults(kFamilies, kAliases);
}

std::optional<std::string_view> resolve_alias(std::string_view name) {
  for (const VerbAlias& entry : kAliases)
    if (entry.alias == name) return entry.verb;
  return std::nullopt;
}

}  // namespace trelvo
