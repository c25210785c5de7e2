#pragma once
// The verb families in their fixed order, the name -> row map the road serves
// calls from, and the table of old and standard verb names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/catalog.h"

namespace trelvo {

using SliceGetter = std::span<const VerbSpec> (*)();

struct VerbFamily {
  std::string_view name;
  SliceGetter catalogue;
};

struct VerbAlias {
  std::string_view alias;
  std::string_view verb;
  bool listed = true;  // makes a catalogue record of its own
};

// The 37 families in catalogue order, the core's own verbs first.
std::span<const VerbFamily> family_table();

// The 27 aliases in table order (26 listed).
std::span<const VerbAlias> alias_table();

// Runs the handler of the verb's row straight away, outside the road: no
// drive lock, timing or shared reply keys, and the arguments as given (no
// frame conversion). Nothing for a name without a row or a row without a
// handler. For tests and tools; a verb that runs another as its step goes
// through run_composite_step.
std::optional<nlohmann::json> run_row(std::string_view verb, const nlohmann::json& args);

// The current verb an alias stands for (exact, case-sensitive), else nothing.
// Not looked up again: no alias leads to another alias.
std::optional<std::string_view> resolve_alias(std::string_view name);

// What is wrong with the verb tables, one sentence each; empty when every
// name is catalogued once: slice names unique across the catalogue; every
// alias unique, no verb's name, and leading to a catalogued verb; every row's
// timing class known; at most one standard shape a row, with renames and
// standard-shape facts only on a standard-shaped row and each renamed key
// once; no row both opening and closing documents; no handler on two rows
// unless both rows say they share it (and a row saying so shares it); no
// handler on a row that no call reaches (an earlier row answers to its
// name). The server refuses to start on a fault.
std::vector<std::string> verb_table_faults(std::span<const VerbFamily> families,
                                           std::span<const VerbAlias> aliases);
std::vector<std::string> verb_table_faults();  // the server's own tables

}  // namespace trelvo
