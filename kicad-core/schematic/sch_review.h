#pragma once
// The netlist of a whole loaded hierarchy compiled from the sheet files alone
// (no kicad-cli): per-sheet nets joined by global names and by hierarchical
// labels and their sheet pins, named, with the components and their pins.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/sch_hier.h"

namespace kcore {

struct CompiledPin {
  std::string number, name, electrical_type, net;
};

// Built the same way from kicad-cli's netlist and from the sheets: a field
// added here must be given by both sources, or neither compiles.
struct CompiledComponent {
  CompiledComponent() = default;
  CompiledComponent(std::string reference, std::string value, std::string lib_id, std::string footprint,
                    std::string description, std::vector<CompiledPin> pins = {})
      : reference(std::move(reference)), value(std::move(value)), lib_id(std::move(lib_id)),
        footprint(std::move(footprint)), description(std::move(description)), pins(std::move(pins)) {}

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

// ---- design review: recognisers ----
// The review has no datasheets: it knows parts, rails, grounds, I2C lines and
// capacitor values by names, pin types and values. Every recogniser is pure.

enum class PartClass { Capacitor, Resistor, Led, Regulator, Ic, Connector, Other };

// A capacitor's value: `known` false when the value text does not read.
struct CapReading {
  std::size_t component = 0;
  bool known = false;
  double farads = 0;
};

PartClass classify_part(const CompiledComponent& component);
// "~{RESET}" and "#RESET" give RESET, "ON/OFF" gives ONOFF; underscores stay.
std::string pin_match_key(std::string_view name);
// After the last "/", ASCII upper case: /Power/+3V3 gives +3V3.
std::string net_base_name(std::string_view net);
bool is_ground_name(std::string_view net);
// The supply rails among the nets (byte order); grounds never count.
std::set<std::string> rail_nets(const CompiledNetlist& netlist);
// 100n, 100nF/50V, 0.1u, 4u7, 4.7uF 16V and 10µF read; 1, 10 uF and C do not.
CapReading parse_capacitance(std::string_view value);
// 4.7e-7 gives 470n, 2.2e-6 gives 2.2u.
std::string format_capacitance(double farads);
// (component index, pin index) of the net's pins; empty for an unknown net.
const std::vector<std::pair<std::size_t, std::size_t>>& net_pins(const CompiledNetlist& netlist,
                                                                 std::string_view net);
bool is_single_pin_net(const CompiledNetlist& netlist, std::string_view net);
// Two-pin parts of the class with one pin on the net: (component, other net).
std::vector<std::pair<std::size_t, std::string>> bridging_parts(const CompiledNetlist& netlist,
                                                                std::string_view net, PartClass cls);
// Capacitors from the net to a ground.
std::vector<CapReading> ground_capacitors(const CompiledNetlist& netlist, std::string_view net);
std::vector<std::string> regulator_input_nets(const CompiledComponent& component);
std::vector<std::string> regulator_output_nets(const CompiledComponent& component);

// ---- design review: rules ----

// A fix that the verb layer words, because it names the verbs that make it;
// `fix` stays empty for these.
enum class ReviewFix {
  AsWritten,        // `fix` says it all
  PlaceDecoupling,  // nets[0]: the rail; refs[0]: the part
  PlacePullup,      // nets[0]: the I2C line
  Renumber,         // refs[0]: the reference used twice
  Annotate,         // refs[0]: the unannotated reference
};

struct ReviewFinding {
  std::string check;     // "decoupling", "i2c_pullups", "reset_enable", "led_resistor",
                         // "regulator_caps", "bulk_capacitance", "annotation"
  std::string severity;  // "error", "warning" or "info"
  std::vector<std::string> refs, nets;
  std::string message, why, fix;
  ReviewFix fix_kind = ReviewFix::AsWritten;
};

// The findings of every rule, or of the rules named in `checks` (exact
// names; an empty list runs none), in rule order. Never fails.
std::vector<ReviewFinding> run_design_review(const CompiledNetlist& netlist,
                                             const std::optional<std::vector<std::string>>& checks = std::nullopt);
// [{check, severity, refs, nets, message, why, fix}, ...].
nlohmann::json review_findings_json(const std::vector<ReviewFinding>& findings);

}  // namespace kcore
