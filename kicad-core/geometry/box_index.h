#pragma once
// Finding boxes near boxes without comparing every pair: a uniform grid for
// "what lies near this box", and a sweep along x for "which pairs come near
// each other". Both answer in the order a plain walk over every box (or every
// pair) would meet the answers, so a caller's results never depend on which
// one it used.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// Whether b comes within `reach` of `near` on both axes (edges included); a
// box with a NaN side comes near nothing.
inline bool within_reach(const Box& b, const Box& near, double reach) {
  return b.min_x <= near.max_x + reach && near.min_x <= b.max_x + reach && b.min_y <= near.max_y + reach &&
         near.min_y <= b.max_y + reach;
}

// A uniform grid over boxes, its cell about the size of a typical box. A box
// that is not finite, or that spans too many cells, is kept aside and tested
// by every query.
class BoxGrid {
 public:
  BoxGrid() = default;
  explicit BoxGrid(std::vector<Box> boxes);
  // Every box within `reach` of `near` on both axes, ascending, no repeats;
  // `out` is cleared first.
  template <class Index>
  void query(const Box& near, double reach, std::vector<Index>& out) const {
    out.clear();
    any(near, reach, [&out](std::size_t i) {
      out.push_back(static_cast<Index>(i));
      return false;
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  // Calls hit(i) for boxes within reach (some more than once, in no useful
  // order) until it answers true; whether one did. For "is anything there".
  template <class Hit>
  bool any(const Box& near, double reach, Hit&& hit) const {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    cells_near(near, reach, x0, x1, y0, y1);
    for (std::int64_t cy = y0; cy <= y1; ++cy)
      for (std::int64_t cx = x0; cx <= x1; ++cx) {
        const std::size_t c = static_cast<std::size_t>(cy * nx_ + cx);
        for (std::uint32_t k = start_[c]; k < start_[c + 1]; ++k)
          if (within_reach(boxes_[items_[k]], near, reach) && hit(static_cast<std::size_t>(items_[k]))) return true;
      }
    for (std::size_t i : loose_)
      if (within_reach(boxes_[i], near, reach) && hit(i)) return true;
    return false;
  }
  const Box& box(std::size_t i) const { return boxes_[i]; }
  std::size_t size() const { return boxes_.size(); }

 private:
  void cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                  std::int64_t& y1) const;

  std::vector<Box> boxes_;
  std::vector<std::size_t> loose_;  // not finite, or too wide: met by every query
  double x0_ = 0, y0_ = 0, cell_ = 1;
  std::int64_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> start_;  // cell -> first entry in items_
  std::vector<std::uint32_t> items_;
};

// A closed ring with its edges in a grid: the even-odd inside test and the
// distance to the nearest edge look only at edges that can matter, with the
// answers of a walk over every edge. The ring must outlive the index.
class RingIndex {
 public:
  explicit RingIndex(const std::vector<Pt>& ring);
  bool inside(Pt p) const;
  // Distance to the nearest edge, negative outside; exact when below `care`
  // (a larger distance inside may read as any value of at least `care`).
  double signed_distance(Pt p, double care) const;

 private:
  const std::vector<Pt>& ring_;
  BoxGrid edges_;
  double max_x_;
  mutable std::vector<std::size_t> near_;  // scratch of one query
};

// A sweep along x over the boxes without NaN sides, in order of their left
// edge (equal edges in index order): visit(i, j), i < j, for every pair whose
// left edges lie within the first box's right edge plus `reach`. A superset
// of the pairs that come within `reach` of each other, in no useful order.
template <class Visit>
void sweep_box_pairs(const std::vector<Box>& boxes, double reach, Visit&& visit) {
  std::vector<std::size_t> order;
  order.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    if (b.min_x == b.min_x && b.max_x == b.max_x && b.min_y == b.min_y && b.max_y == b.max_y) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a].min_x < boxes[b].min_x; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double end = boxes[order[k]].max_x + reach;
    for (std::size_t m = k + 1; m < order.size() && boxes[order[m]].min_x <= end; ++m)
      visit(std::min(order[k], order[m]), std::max(order[k], order[m]));
  }
}

// The pairs (i < j) whose boxes come within `reach` of each other on both
// axes, sorted: through the sweep, or by comparing every pair (`all_pairs`,
// the reference the sweep is measured against).
std::vector<std::pair<std::size_t, std::size_t>> close_box_pairs(const std::vector<Box>& boxes, double reach,
                                                                 bool all_pairs = false);

}  // namespace kcore::geo
