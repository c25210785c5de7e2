#pragma once
// The netlist of a whole loaded hierarchy compiled from the sheet files alone
// (no kicad-cli): per-sheet nets joined by global names and by hierarchical
// labels and their sheet pins, named, with the components and their pins.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/sch_hier.h"

namespace kcore {

struct CompiledPin {
  std::string number, name, electrical_type, net;
};

struct CompiledComponent {
  std::string reference, value, lib_id, footprint, description;
  std::vector<CompiledPin> pins;
};

struct SymbolUnit {
  std::string reference;
  std::uint32_t unit = 1;
  std::string key;  // sheet path + " " + symbol uuid
};

struct CompiledNetlist {
  std::vector<CompiledComponent> components;
  std::vector<SymbolUnit> symbol_units;
  std::vector<std::string> notes;
  std::string source = "file";
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> nets;
  std::set<std::string> power_nets;
  std::size_t sheets_reviewed = 0;
};

inline constexpr const char* kCompiledNetlistNote =
    "Compiled by the bridge from the files (no kicad-cli): global labels and power symbols join by name, "
    "hierarchical labels join their sheet pins, hidden power pins join the net of their name. Buses are not "
    "expanded.";

CompiledNetlist compile_netlist_from_files(const SheetTree& tree);
// {"nets": {name: ["R1.1", ...]}, "components": [...], ...} for replies.
nlohmann::json compiled_netlist_json(const CompiledNetlist& netlist);

}  // namespace kcore
