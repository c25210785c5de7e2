#pragma once
// Finding boxes near boxes without comparing every pair: a uniform grid for
// "what lies near this box", and a sweep along x for "which pairs come near
// each other". Both answer in the order a plain walk over every box (or every
// pair) would meet the answers, so a caller's results never depend on which
// one it used.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// A uniform grid over boxes, its cell about the size of a typical box (grown
// until the grid has at most `max_cells` cells). A box that is not finite, or
// that spans too many cells, is kept aside and tested by every query.
class BoxGrid {
 public:
  static constexpr std::size_t kMaxCells = std::size_t{1} << 20;

  BoxGrid() = default;
  explicit BoxGrid(std::vector<Box> boxes, std::size_t max_cells = kMaxCells);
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
  }
  // Calls hit(i) once for each box within reach, in no useful order, until
  // it answers true; whether one did. For "is anything there".
  template <class Hit>
  bool any(const Box& near, double reach, Hit&& hit) const {
    return any_from(0, near, reach, hit);
  }
  // As any(), over the boxes from index `first` on: a cell keeps its boxes in
  // index order, so those before `first` are passed over unread.
  template <class Hit>
  bool any_from(std::size_t first, const Box& near, double reach, Hit&& hit) const {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    cells_near(near, reach, x0, x1, y0, y1);
    for (std::int64_t cy = y0; cy <= y1; ++cy)
      for (std::int64_t cx = x0; cx <= x1; ++cx) {
        const std::size_t c = static_cast<std::size_t>(cy * nx_ + cx);
        const std::uint32_t* k = items_.data() + start_[c];
        const std::uint32_t* end = items_.data() + start_[c + 1];
        if (first != 0) k = std::lower_bound(k, end, first);
        for (; k != end; ++k) {
          const Box& b = boxes_[*k];
          if (!within_reach(b, near, reach)) continue;
          // A box in several cells answers in the first of them this walk meets.
          if ((cx != x0 && cell_of(b.min_x, x0_, inv_cell_, nx_) != cx) ||
              (cy != y0 && cell_of(b.min_y, y0_, inv_cell_, ny_) != cy))
            continue;
          if (hit(static_cast<std::size_t>(*k))) return true;
        }
      }
    for (auto i = std::lower_bound(loose_.begin(), loose_.end(), first); i != loose_.end(); ++i)
      if (within_reach(boxes_[*i], near, reach) && hit(*i)) return true;
    return false;
  }
  const Box& box(std::size_t i) const { return boxes_[i]; }
  std::size_t size() const { return boxes_.size(); }

 private:
  // The cell of a coordinate, clamped to the grid (NaN and -inf go to 0). A
  // multiply, not a divide: building and querying share it, so the rounding
  // agrees; truncation is the floor here, as below 0 is cell 0 anyway.
  static std::int64_t cell_of(double v, double origin, double inv_cell, std::int64_t n) {
    const double c = (v - origin) * inv_cell;
    if (!(c > 0)) return 0;
    if (c >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int64_t>(c);
  }
  void cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                  std::int64_t& y1) const;

  std::vector<Box> boxes_;
  std::vector<std::size_t> loose_;  // not finite, or too wide: met by every query
  double x0_ = 0, y0_ = 0, cell_ = 1, inv_cell_ = 1;
  std::int64_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> start_;  // cell -> first entry in items_
  std::vector<std::uint32_t> items_;
};

// The box of each run of `run` consecutive items (the last run may be
// shorter): the union of box_of(i) over its items, a NaN side left out (such
// a box comes near nothing), so that no item near a query lies outside its
// run's box.
template <class BoxOf>
std::vector<Box> run_boxes(std::size_t count, std::size_t run, BoxOf&& box_of) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<Box> out((count + run - 1) / run, Box{inf, inf, -inf, -inf});
  for (std::size_t i = 0; i < count; ++i) {
    const Box b = box_of(i);
    Box& u = out[i / run];
    u = {std::min(u.min_x, b.min_x), std::min(u.min_y, b.min_y), std::max(u.max_x, b.max_x),
         std::max(u.max_y, b.max_y)};
  }
  return out;
}

// A closed ring with its edges in a grid, by runs of consecutive edges: the
// even-odd inside test and the distance to the nearest edge look only at
// edges whose boxes come near, with the answers of a walk over every edge.
// The ring must outlive the index.
class RingIndex {
 public:
  explicit RingIndex(const std::vector<Pt>& ring);
  bool inside(Pt p) const;
  // Whether some edge comes within `reach` of the segment s1-s2.
  bool edge_near(Pt s1, Pt s2, double reach) const;
  // Distance to the nearest edge, negative outside; exact when below `care`
  // (a larger distance inside may read as any value of at least `care`).
  double signed_distance(Pt p, double care) const;

 private:
  // Edges come in runs of this many: a run's box costs one pass over its
  // points, where a grid of every edge's own box cost more than the queries
  // of a large pour, which most boards ask a few thousand times.
  static constexpr std::size_t kRun = 16;
  Pt edge_end(std::size_t i) const { return ring_[next_corner(i, ring_.size())]; }  // edge i runs from ring_[i]
  Box edge_box(std::size_t i) const {
    const Pt a = ring_[i], b = edge_end(i);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  }
  // Calls hit(i) for each edge whose box is within reach of `near`, until it
  // answers true; whether one did.
  template <class Hit>
  bool edges_near(const Box& near, double reach, Hit&& hit) const {
    return runs_.any(near, reach, [&](std::size_t run) {
      for (std::size_t i = run * kRun, end = std::min(ring_.size(), i + kRun); i < end; ++i)
        if (within_reach(edge_box(i), near, reach) && hit(i)) return true;
      return false;
    });
  }
  const std::vector<Pt>& ring_;
  BoxGrid runs_;
  double min_x_ = std::numeric_limits<double>::infinity(), max_x_ = -std::numeric_limits<double>::infinity();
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
