#pragma once
// Spacing and outline scans over a fabrication board: the closest approach
// of two segments, a uniform-grid search for pairs of boxes that come near,
// the copper gaps under a limit, and whether the Edge.Cuts outline closes.
// Hostile coordinates (not finite, or beyond kFabCoordLimitMm) and grids
// past kMaxGridCellEntries are refused, never enumerated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/fab/fab_board.h"
#include "kicad-core/geometry/plane.h"

namespace kcore {

// 100 m: no board comes near it; a file past it is damaged or hostile.
inline constexpr double kFabCoordLimitMm = 1e5;
// Box-in-cell entries one grid search may make (each box in every cell it
// covers; 4 bytes each).
inline constexpr std::uint64_t kMaxGridCellEntries = 1u << 24;
// Boxes one grid search may look at in the cells it walks (the time it takes).
inline constexpr std::uint64_t kMaxGridVisits = 1ull << 31;
// Candidate pairs one grid search may produce (16 bytes each).
inline constexpr std::uint64_t kMaxGridPairs = 1u << 24;

using geo::ClosestApproach;
using geo::segment_closest_approach;

// Tracks, then vias, then pads.
std::vector<const FabSegment*> fab_copper_items(const FabBoard& board);
// The axis' box grown by the radius.
geo::Box segment_bounds(const FabSegment& item);
// Empty filter: every name passes.
bool in_filter_or_all(const std::vector<std::string>& filter, const std::string& name);
// The point lies on the item (within 1e-6) and the item is on the layer.
bool within_clearance(const std::string& layer, geo::Pt point, const FabSegment& item);
// "track on F.Cu (GND)", "via (GND)", "pad R1.2 (GND)".
std::string dfm_item_label(const FabSegment& item);

// "board_unparsable" naming the first coordinate or radius that is not
// finite or lies beyond kFabCoordLimitMm.
Status check_fab_board_bounds(const FabBoard& board);

// Pairs (i into first, k into second) whose boxes, the first grown by
// `margin`, meet; each pair once, in the order a cell walk finds them. With
// `same`, the lists are one and only i < k comes out. Fails
// "scan_too_large" past the entry, visit or pair cap.
// The same pairs handed to `visit` as they are found, none held; fails
// "scan_too_large" past the entry or visit cap.
Status grid_pair_walk(const std::vector<geo::Box>& first, const std::vector<geo::Box>& second, double margin,
                      bool same, const std::function<void(std::size_t, std::size_t)>& visit);
Result<std::vector<std::pair<std::size_t, std::size_t>>> grid_pair_scan(const std::vector<geo::Box>& first,
                                                                        const std::vector<geo::Box>& second,
                                                                        double margin, bool same);

struct FabGap {
  std::string a, b;  // dfm_item_label of each
  double gap = 0;    // surface to surface; negative when they overlap
  double x = 0, y = 0;
};
// Copper gaps strictly under `limit` between items of two different, named
// nets on a shared layer (pads of one footprint never pair), smallest first.
Result<std::vector<FabGap>> min_space_scan(const FabBoard& board, double limit);
// The first record min_space_scan would give, without holding the others (a
// dense board has millions of gaps under 1 mm); none when there is no gap.
Result<std::optional<FabGap>> smallest_copper_gap(const FabBoard& board, double limit);

struct OutlineClosure {
  bool closed = false;
  std::vector<geo::Pt> loose_ends;  // by x, then y
};
// Line and arc ends on Edge.Cuts paired at 0.01 mm; closed shapes add none.
OutlineClosure count_rounded_points(const FabBoard& board);

}  // namespace kcore
