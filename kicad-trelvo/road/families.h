#pragma once
// The verb families in their fixed order, the walk that finds the family
// serving a verb, and the table of old and standard verb names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/catalog.h"

namespace trelvo {

// A reply, or nothing when the name is not the family's. Compares the name
// exactly and, for a foreign name, looks at nothing else.
using FamilyDispatcher = std::optional<nlohmann::json> (*)(std::string_view verb,
                                                           const nlohmann::json& args);
using SliceGetter = std::span<const VerbSpec> (*)();

struct VerbFamily {
  std::string_view name;
  SliceGetter catalogue;
  FamilyDispatcher dispatch;
};

struct VerbAlias {
  std::string_view alias;
  std::string_view verb;
  bool listed = true;  // makes a catalogue record of its own
};

// The 37 families in dispatch (and catalogue) order, the core's own verbs first.
std::span<const VerbFamily> family_table();

// The 27 aliases in table order (26 listed).
std::span<const VerbAlias> alias_table();

// The first family (in table order) that answers, or nothing.
std::optional<nlohmann::json> dispatch_verb(std::string_view verb, const nlohmann::json& args);

// The current verb an alias stands for (exact, case-sensitive), else nothing.
// Not looked up again: no alias leads to another alias.
std::optional<std::string_view> resolve_alias(std::string_view name);

// What is wrong with the verb tables, one sentence each; empty when every
// name is catalogued once: slice names unique across the catalogue; every
// alias unique, no verb's name, and leading to a catalogued verb; every row's
// timing class known; at most one standard shape a row, with renames only on
// a standard-shaped row and each renamed key once; no row both opening and
// closing documents. The server refuses to start on a fault.
std::vector<std::string> verb_table_faults(std::span<const VerbFamily> families,
                                           std::span<const VerbAlias> aliases);
std::vector<std::string> verb_table_faults();  // the server's own tables

// One dispatcher per family, each in kicad-trelvo/verbs_<family>.cpp.
std::optional<nlohmann::json> dispatch_netlist(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_lint(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_libraries(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_maint(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_schematic(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_sch_edit(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_sch_hier(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_misc(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_install(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_routing(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_standard(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_board(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_placement(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_windows(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_show(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_fab(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_project(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_libedit(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_rules(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_route_edit(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_place_helpers(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_pcb_sync(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_demo(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_composite(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_checks(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_checks_native(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_report(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_order(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_land_pattern(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_library_views(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_sim(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_app(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_build(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_interop(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_std_more(std::string_view verb, const nlohmann::json& args);
std::optional<nlohmann::json> dispatch_unsupported(std::string_view verb, const nlohmann::json& args);

}  // namespace trelvo
