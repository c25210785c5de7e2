#pragma once
// How near copper comes to the board's edge: one rule for the fabrication
// checks and the board measurements. The caller says what the copper is
// (a disc at a point, or a track's whole length) and which edges to try.

#include <cstddef>
#include <span>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// Every point within `radius` of the segment start-end (start == end: a disc).
struct CopperReach {
  Pt start;
  Pt end;
  double radius = 0;
};

// How copper that lies outside the outline counts.
enum class CopperOutside {
  ByDistance,  // by its distance to the nearest edge, as copper inside does
  PastEdge,    // negative when its start lies outside the closed ring: past the edge by that distance
};

struct EdgeApproach {
  double gap = 0;  // distance to the nearest edge less the radius; negative: over the edge
  Pt at;           // the middle of the shortest line from the copper's axis to that edge
  bool found = false;
};

// The copper's nearest approach to the edges `which` picks out of `edges`
// (the first of equal distances wins). With PastEdge, `ring` is the closed
// outline whose inside the copper's start is tested against.
EdgeApproach copper_edge_approach(const CopperReach& copper, const std::vector<Segment>& edges,
                                  std::span<const std::size_t> which, CopperOutside outside = CopperOutside::ByDistance,
                                  const std::vector<Pt>* ring = nullptr);

}  // namespace kcore::geo
