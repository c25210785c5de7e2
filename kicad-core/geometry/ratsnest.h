#pragma once
// The ratsnest estimate of a net: the length of a minimum spanning tree over
// its pad centres.

#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// Prim's method from the first point: each step takes the nearest point not
// yet in the tree (the lowest index among equals); a point given again
// counts once; 0 below two points.
double mst_length(const std::vector<Pt>& pts);

}  // namespace kcore::geo
