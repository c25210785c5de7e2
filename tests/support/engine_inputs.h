#pragma once
// The inputs the checks engine's schematic and BOM tools read, built from a
// real design the way the verbs build them: the board snapshot, the parts
// and nets of kicad-cli's netlist, the sheets' drawing, and the parts as
// the sheets themselves place them.

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/review_input.h"

namespace trelvo_test {

// The board snapshot (standard frame, y up) of a .kicad_pcb; a board that
// does not read fails the test and answers null.
nlohmann::json engine_board(const std::filesystem::path& pcb);

// {sheetParts, netlist: {nets, names}, sheetDrawing} of a design's root
// sheet: parts and nets from the netlist `cli` exports (the shared export),
// the drawing and the merged names from the sheets. A failure fails the test.
nlohmann::json review_input(const std::filesystem::path& cli, const std::filesystem::path& root_sch,
                            kcore::MergedNames names = kcore::MergedNames::SheetPins);

// A one-sheet design of KiCad's own symbols written as parts.kicad_sch in
// `dir`: an MCU with no capacitor on its supply, an LDO with only 100 nF on
// its output and its enable left open, an LED with no resistor, I2C lines
// with no pull-ups, and two resistors that both say R1. Empty (and the test
// failed) when it cannot be built.
std::filesystem::path write_review_parts_sheet(const std::filesystem::path& dir);

// {"components": [...]}: one row per placed unit of every sheet instance,
// power symbols left out: designator (the instance's reference), unit (as
// text), value, comment, footprint, description, libId, dnp, inBom, onBoard,
// params [{name, value}] (every field) and pins [{number, name, electrical}]
// (KiCad's pin type; a pin under a no-connect flag reads "no_connect").
nlohmann::json sheet_parts_from_sheets(const std::filesystem::path& root_sch);

// Checks an engine tool's answer against a case of a failure table: the whole
// answer when `expected` carries `success` (a failed companion handed back),
// else a failure with `expected`'s errorCode and error and the engine's stamp.
void expect_engine_answer(const nlohmann::json& answer, const nlohmann::json& expected);

}  // namespace trelvo_test
