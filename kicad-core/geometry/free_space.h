#pragma once
// Free spots for a box near a point: grid points nearest first, each taken
// when the box placed there lies inside the outline and clear of every
// obstacle and of the spots already taken. Both free-space searches run this
// one walk; where they read a step differently the rule is a field of
// FreeSpaceRules.

#include <cstddef>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// A box that blocks when the placed box overlaps it, or a segment (a point
// when both ends meet) that blocks when it comes within `reach` of it.
struct SpaceObstacle {
  Box box;            // a box obstacle; for a segment, the box it can reach
  Pt a, b;
  double reach = -1;  // below 0: a box obstacle
  static SpaceObstacle of_box(const Box& box) { return {box, {}, {}, -1}; }
  static SpaceObstacle of_segment(Pt a, Pt b, double reach);
};

// Whether each candidate meets every obstacle (a plain scan) or only those a
// grid index puts near it; the spots are the same. Every tool indexes; the
// plain scan is the reference tests measure the index against.
enum class ObstacleScan { Indexed, Linear };

struct FreeSpaceRules {
  double step = 0.25;    // grid pitch, mm
  double radius = 10;    // candidates at most this far from the centre
  double edge_mm = 0.3;  // least distance from the placed box to every outline edge
  // Boxes that overlap by no more than this only touch, and do not block.
  double touching_mm = 0;
  // Least distance between the points of two spots (0: any); kicad_find_space
  // spreads its spots this way.
  double spot_spacing = 0;
  // At or above 0: each spot taken blocks the next as its box grown by this;
  // the engine's find_space tool keeps its spots apart this way.
  double taken_clearance = -1;
  std::size_t count = 5;
  ObstacleScan scan = ObstacleScan::Indexed;
};

struct FreeSpot {
  double distance = 0;  // from the centre
  Pt at;                // the candidate point
};

// The grid points (centre + i·step, centre + j·step) within the radius,
// nearest first; equal distances tie exactly and keep the order i, then j,
// ascending.
std::vector<FreeSpot> grid_candidates(Pt centre, double step, double radius);

// The placed box at a candidate is `shape` moved by the candidate point. An
// outline of fewer than three points does not limit the spots. A box is on
// the board when no outline edge enters it or comes nearer than edge_mm and
// its centre is inside (even-odd), so a notch between its corners is seen.
std::vector<FreeSpot> find_free_spots(Pt centre, const Box& shape, const std::vector<Pt>& outline,
                                      const std::vector<SpaceObstacle>& obstacles, const FreeSpaceRules& rules);

// Whether some part of segment a-b lies strictly inside the box.
bool segment_enters_box(Pt a, Pt b, const Box& box);

}  // namespace kcore::geo
