#pragma once
// What the checks engine's schematic review reads beside the netlist, drawn
// from a loaded hierarchy: each sheet's drawing (wires, junctions, no-connect
// flags, labels, pins, symbol boxes) and the names that meet on one net.

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct SheetTree;

// Which names of a net count as names that KiCad merged into it.
enum class MergedNames {
  SheetPins,  // the names of the hierarchical sheet pins on the net
  AllLabels,  // every label text on it: power, global, local, hierarchical, sheet pins
};

// {"sheetDrawing": [one drawing per sheet of the tree, root first], "names":
// {net: [two or more names, sorted]}}. A drawing holds `sheet` (the file's
// name), `units` "mm", `frame`, `wires`, `buses` and `busEntries` ({a, b}), `junctions`
// and `noConnects` (points), `labels` ({text, kind, at}: the sheet's labels,
// then the named pins of power symbols as "power", then the pins of sheet
// symbols as "hierarchical"), `pins` ({ref, number, at}) and `symbols`
// ({ref, box}); points are [x, y] in the sheet's millimetres, y down.
// A later sheet's entry in `names` replaces an earlier one of the same name.
nlohmann::json review_drawing_json(const SheetTree& tree, MergedNames names = MergedNames::SheetPins);

}  // namespace kcore
