#pragma once
// A part set beside one side of a box, as a decoupling capacitor beside its
// IC: turned so one of its pads faces the box, set just outside the side by a
// gap with that pad across from a pin, then slid along the side to the first
// spot the caller finds free. Frame-free: sides go by their outward normals.

#include <functional>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// The quarter turn (0, 90, 180, 270, tried in that order) whose turned pad
// offset points furthest against the side's outward normal (the least dot
// product); a later turn wins a tie. With `dot_scale` above 0 the products are
// compared rounded to 1 / dot_scale, so that cos 90 counts as exactly 0.
int facing_quarter_turn(const std::function<Pt(int degrees)>& turned_pad, const BoxSide& side, double dot_scale);

struct BesideSpot {
  Pt first;              // the part's origin at the first spot
  bool along_x = false;  // a top or bottom side: the slide runs along x
  double step = 0;       // the part's length along the side plus the gap
};
// The spot just outside `side` of `box` by `gap` for a part whose turned box
// about its origin is `part` and whose facing pad sits at `pad` from its
// origin, that pad across from `pin`.
BesideSpot spot_beside(const Box& box, double gap, const BoxSide& side, const Box& part, Pt pad, Pt pin);

// The spots a slide tries, and the steps of try k: 0, +1, -1, +2, -2, ... -6.
inline constexpr int kBesideTries = 13;
constexpr int beside_steps(int k) { return k % 2 == 1 ? (k + 1) / 2 : -(k / 2); }

}  // namespace kcore::geo
