#pragma once
// The geometry the board readers, the snapshot, the stack-up and the zone
// code use: the shared plane geometry, turns, arcs and spanning trees, and
// the board's layer names seen from either side.

#include <string>
#include <string_view>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/geometry/ratsnest.h"
#include "kicad-core/geometry/turns.h"

namespace kcore::geo {

// ---- layer names ----
// The layer seen from the other side of a board of `copper_count` layers.
std::string flip_layer_name(std::string_view name, int copper_count);
// One inner copper layer line of the blank board template.
std::string inner_layer_line(int a);

}  // namespace kcore::geo
