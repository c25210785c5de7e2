#include "kicad-core/geometry/copper_edge.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kcore::geo {

namespace copper_edge_file {

// A disc needs one projection an edge and no square root until the nearest
// edge is known; a nearer edge is one of smaller squared distance.
EdgeApproach disc_edge_approach(const CopperReach& copper, const std::vector<Segment>& edges,
                                std::span<const std::size_t> which) {
  const Pt p = copper.start;
  EdgeApproach best;
  double best_d2 = 0;
  Pt best_q;
  for (std::size_t k : which) {
    const Pt a = edges[k].first, b = edges[k].second;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    if (len2 > 0) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
    const Pt q{a.x + t * dx, a.y + t * dy};
    const double qx = q.x - p.x, qy = q.y - p.y;
    const double d2 = qx * qx + qy * qy;
    if (best.found && !(d2 < best_d2)) continue;
    best_d2 = d2;
    best_q = q;
    best.found = true;
  }
  if (!best.found) return best;
  best.gap = std::sqrt(best_d2);  // the distance until the caller takes the radius off
  best.at = {(p.x + best_q.x) / 2, (p.y + best_q.y) / 2};
  return best;
}

}  // namespace copper_edge_file

EdgeApproach copper_edge_approach(const CopperReach& copper, const std::vector<Segment>& edges,
                                  std::span<const std::size_t> which, CopperOutside outside,
                                  const std::vector<Pt>* ring) {
  EdgeApproach best;
  double nearest = std::numeric_limits<double>::infinity();
  if (copper.start.x == copper.end.x && copper.start.y == copper.end.y) {
    best = copper_edge_file::disc_edge_approach(copper, edges, which);
    if (best.found) {
      nearest = best.gap;
      best.gap -= copper.radius;
    }
  } else {
    for (std::size_t k : which) {
      const Segment& e = edges[k];
      const ClosestApproach c = segment_closest_approach(copper.start, copper.end, e.first, e.second);
      if (c.distance < nearest) nearest = c.distance;
      const double gap = c.distance - copper.radius;
      if (best.found && !(gap < best.gap)) continue;
      best = {gap, c.point, true};
    }
  }
  if (best.found && outside == CopperOutside::PastEdge && ring && !point_in_polygon(copper.start, *ring))
    best.gap = -nearest - copper.radius;
  return best;
}

}  // namespace kcore::geo
