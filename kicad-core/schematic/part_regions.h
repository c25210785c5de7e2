#pragma once
// Where named parts sit on one sheet: each designator's place (its first
// placed unit) and the region its units' pins span, for framing the parts in
// a picture of the sheet.

#include <array>
#include <string>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct PartRegion {
  std::string designator;
  double x = 0, y = 0;           // the first placed unit's position, mm
  std::array<double, 4> box{};   // min x, min y, max x, max y in mm
};

struct PartRegions {
  std::vector<PartRegion> found;        // in the order asked
  std::vector<std::string> not_on_sheet;
};

// A designator matches a placed symbol by its Reference field or by the
// reference one of its instances gives it. The region starts as the 5.08 mm
// square centred on the first unit and grows to hold every pin end of every
// unit carrying the designator (pin ends rounded to 0.0001 mm); when a unit
// has no library symbol in the sheet or no position, it stays the square.
PartRegions locate_parts(const SexprNode& root, const std::vector<std::string>& designators);

}  // namespace kcore
