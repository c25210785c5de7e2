#include "kicad-core/geometry/copper_edge.h"

#include <cmath>
#include <limits>

namespace kcore::geo {

namespace {

// A disc needs one projection, not the four of two segments.
ClosestApproach disc_approach(Pt p, const Segment& e) {
  const Pt q = closest_point_on_segment(p, e.first, e.second);
  return {std::hypot(p.x - q.x, p.y - q.y), {(p.x + q.x) / 2, (p.y + q.y) / 2}};
}

}  // namespace

EdgeApproach copper_edge_approach(const CopperReach& copper, const std::vector<Segment>& edges,
                                  std::span<const std::size_t> which, CopperOutside outside,
                                  const std::vector<Pt>* ring) {
  const bool disc = copper.start.x == copper.end.x && copper.start.y == copper.end.y;
  EdgeApproach best;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t k : which) {
    const Segment& e = edges[k];
    const ClosestApproach c =
        disc ? disc_approach(copper.start, e) : segment_closest_approach(copper.start, copper.end, e.first, e.second);
    if (c.distance < nearest) nearest = c.distance;
    const double gap = c.distance - copper.radius;
    if (best.found && !(gap < best.gap)) continue;
    best = {gap, c.point, true};
  }
  if (best.found && outside == CopperOutside::PastEdge && ring && !point_in_polygon(copper.start, *ring))
    best.gap = -nearest - copper.radius;
  return best;
}

}  // namespace kcore::geo
