#pragma once
// The schematic tools of the engine: the review of a design's sheets against
// its compiled netlist (pins, nets, parts and, when given, the drawing), and
// the comparison of symbol pins with footprint pads.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

// What the schematic tools answer without the sheets' parts.
inline constexpr std::string_view kNoSheetParts =
    "pass the sheets' parts (read_sheet_file with pins, every sheet) as sheetParts";

// "schematic_review": sheetParts, netlist (nets and merged `names`) and the
// optional sheetDrawing in; errors, warnings, infos, decoupling rows out.
nlohmann::json schematic_review(const nlohmann::json& input);

// "pin_pad_check": every symbol's pin numbers against its footprint's pad
// numbers, and the parts that stand on one side only.
nlohmann::json pin_pad_check(const nlohmann::json& input);

// The findings of the drawing checks (dangling wire ends, labels off their
// wires, overlapping symbols) of a sheetDrawing payload as an array, all of
// them warnings; or a bad_args failure object naming a position that is not
// finite. `flagged_pins`, when given, receives the pins drawn under a
// no-connect flag ("U1.3" in ASCII upper case).
nlohmann::json drawing_checks(const nlohmann::json& payload, std::set<std::string>* flagged_pins = nullptr);

// Whether a sheet part takes part in the pin tables: its designator is
// annotated (not empty, no "?") and, when it lists pins, one has a number.
bool sheet_part_has_pins(const nlohmann::json& part);

// A capacitor's value text, trimmed, in farads; none when it does not read.
std::optional<double> review_capacitance(std::string_view value);
// 4.7e-6 gives 4.7u, 1e-7 gives 100n, 2.2e-11 gives 22p.
std::string capacitance_text(double farads);
// An `electrical` value as the review's pin type: "power" (supply input),
// "supply" (supply output), "io", "hiz", "not_connected", "unknown", ...
std::string review_pin_type(const nlohmann::json* electrical);

}  // namespace edachecks
