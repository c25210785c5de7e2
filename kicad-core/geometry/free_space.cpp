#include "kicad-core/geometry/free_space.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kicad-core/geometry/box_index.h"

namespace kcore::geo {

SpaceObstacle SpaceObstacle::of_segment(Pt a, Pt b, double reach) {
  const Box bounds{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  return {grown(bounds, std::max(reach, 0.0)), a, b, std::max(reach, 0.0)};
}

bool segment_enters_box(Pt a, Pt b, const Box& box) {
  double lo = 0, hi = 1;
  const double p[2] = {a.x, a.y}, d[2] = {b.x - a.x, b.y - a.y};
  const double mins[2] = {box.min_x, box.min_y}, maxs[2] = {box.max_x, box.max_y};
  for (int k = 0; k < 2; ++k) {
    if (d[k] == 0) {
      if (!(p[k] > mins[k] && p[k] < maxs[k])) return false;
      continue;
    }
    double t0 = (mins[k] - p[k]) / d[k], t1 = (maxs[k] - p[k]) / d[k];
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
  }
  return lo < hi;
}

std::vector<FreeSpot> grid_candidates(Pt centre, double step, double radius) {
  std::vector<FreeSpot> out;
  if (!(radius >= 0) || !(step > 0) || !std::isfinite(radius / step)) return out;
  const auto n = static_cast<std::int64_t>(std::ceil(radius / step));
  const double limit = (radius / step) * (radius / step);
  // Counted by the exact key i² + j², so equal distances tie exactly whatever
  // the centre's digits, and each key keeps the order the grid made them in.
  const auto key_max = static_cast<std::size_t>(std::floor(limit));
  std::vector<std::size_t> start(key_max + 2, 0);
  for (std::int64_t i = -n; i <= n; ++i)
    for (std::int64_t j = -n; j <= n; ++j)
      if (const auto k = static_cast<std::size_t>(i * i + j * j); static_cast<double>(k) <= limit) ++start[k + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  out.resize(start.back());
  for (std::int64_t i = -n; i <= n; ++i)
    for (std::int64_t j = -n; j <= n; ++j) {
      const auto k = static_cast<std::size_t>(i * i + j * j);
      if (static_cast<double>(k) > limit) continue;
      out[start[k]++] = {step * std::sqrt(static_cast<double>(k)),
                         {centre.x + step * static_cast<double>(i), centre.y + step * static_cast<double>(j)}};
    }
  return out;
}

namespace {

bool obstacle_blocks(const SpaceObstacle& o, const Box& box, double touching) {
  if (o.reach < 0) return boxes_overlap(box, o.box, touching);
  return segment_box_distance(o.a, o.b, box) <= o.reach;
}

}  // namespace

std::vector<FreeSpot> find_free_spots(Pt centre, const Box& shape, const std::vector<Pt>& outline,
                                      const std::vector<SpaceObstacle>& obstacles, const FreeSpaceRules& rules) {
  std::vector<FreeSpot> spots;
  if (rules.count == 0) return spots;
  const std::vector<FreeSpot> candidates = grid_candidates(centre, rules.step, rules.radius);
  std::vector<Box> obstacle_boxes;
  if (rules.scan == ObstacleScan::Indexed) {
    obstacle_boxes.reserve(obstacles.size());
    for (const SpaceObstacle& o : obstacles) obstacle_boxes.push_back(o.box);
  }
  const BoxGrid index(std::move(obstacle_boxes));
  const bool bounded = outline.size() >= 3;
  const std::vector<Segment> edges = bounded ? ring_edges(outline) : std::vector<Segment>{};
  std::vector<Box> edge_boxes;
  for (const auto& [a, b] : edges) edge_boxes.push_back({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
  const BoxGrid edge_index(std::move(edge_boxes));
  const double edge_reach = std::max(rules.edge_mm, 0.0);
  std::vector<Box> taken;

  for (const FreeSpot& c : candidates) {
    if (rules.spot_spacing > 0 && std::any_of(spots.begin(), spots.end(), [&](const FreeSpot& s) {
          return std::hypot(s.at.x - c.at.x, s.at.y - c.at.y) < rules.spot_spacing;
        }))
      continue;
    const Box box{c.at.x + shape.min_x, c.at.y + shape.min_y, c.at.x + shape.max_x, c.at.y + shape.max_y};
    bool blocked = false;
    if (rules.scan == ObstacleScan::Indexed)
      blocked = index.any(box, 0, [&](std::size_t k) { return obstacle_blocks(obstacles[k], box, rules.touching_mm); });
    else
      blocked = std::any_of(obstacles.begin(), obstacles.end(),
                            [&](const SpaceObstacle& o) { return obstacle_blocks(o, box, rules.touching_mm); });
    if (blocked) continue;
    if (std::any_of(taken.begin(), taken.end(), [&](const Box& t) { return boxes_overlap(box, t, rules.touching_mm); }))
      continue;
    if (bounded) {
      // No edge in or near the box: the box lies wholly on one side of the
      // outline, and its centre says which.
      const bool near_edge = edge_index.any(box, edge_reach, [&](std::size_t e) {
        const auto& [a, b] = edges[e];
        return segment_enters_box(a, b, box) || segment_box_distance(a, b, box) < rules.edge_mm;
      });
      if (near_edge || !point_in_polygon((box.min_x + box.max_x) / 2, (box.min_y + box.max_y) / 2, outline)) continue;
    }
    spots.push_back(c);
    if (rules.taken_clearance >= 0) taken.push_back(grown(box, rules.taken_clearance));
    if (spots.size() >= rules.count) break;
  }
  return spots;
}

}  // namespace kcore::geo
