#include "kicad-core/geometry/box_index.h"

#include <cmath>
#include <limits>

namespace kcore::geo {

namespace box_index_file {

// A box that spans more cells than this is kept aside and met by every query.
constexpr std::int64_t kMaxCellsPerBox = 1024;
constexpr std::int64_t kMaxCells = std::int64_t{1} << 20;

bool finite_box(const Box& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y);
}

// The cell of a coordinate, clamped to the grid (NaN and -inf go to 0).
std::int64_t cell_of(double v, double origin, double cell, std::int64_t n) {
  const double c = std::floor((v - origin) / cell);
  if (!(c > 0)) return 0;
  if (c >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::int64_t>(c);
}

}  // namespace box_index_file

BoxGrid::BoxGrid(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
  using namespace box_index_file;
  std::vector<double> sizes;
  double x1 = 0, y1 = 0;
  bool any = false;
  for (const Box& b : boxes_) {
    if (!finite_box(b)) continue;
    if (!any) {
      x0_ = b.min_x, y0_ = b.min_y, x1 = b.max_x, y1 = b.max_y;
      any = true;
    }
    x0_ = std::min(x0_, b.min_x), y0_ = std::min(y0_, b.min_y);
    x1 = std::max(x1, b.max_x), y1 = std::max(y1, b.max_y);
    sizes.push_back(std::max(b.max_x - b.min_x, b.max_y - b.min_y));
  }
  if (!any) {
    for (std::size_t i = 0; i < boxes_.size(); ++i) loose_.push_back(i);
    return;
  }
  // A cell about the size of a typical box keeps both the cells a box covers
  // and the boxes a cell holds few.
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double extent = std::max({x1 - x0_, y1 - y0_, 1e-3});
  cell_ = std::max({sizes[sizes.size() / 2], extent / 2048, 1e-3});
  auto count_of = [&](double span) { return static_cast<std::int64_t>(std::floor(span / cell_)) + 1; };
  while (count_of(x1 - x0_) * count_of(y1 - y0_) > kMaxCells) cell_ *= 2;
  nx_ = count_of(x1 - x0_);
  ny_ = count_of(y1 - y0_);

  struct Span {
    std::int64_t cx0, cy0, cx1, cy1;
  };
  std::vector<Span> spans(boxes_.size(), Span{0, 0, -1, -1});
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    if (!finite_box(b)) {
      loose_.push_back(i);
      continue;
    }
    Span s{cell_of(b.min_x, x0_, cell_, nx_), cell_of(b.min_y, y0_, cell_, ny_), cell_of(b.max_x, x0_, cell_, nx_),
           cell_of(b.max_y, y0_, cell_, ny_)};
    if ((s.cx1 - s.cx0 + 1) * (s.cy1 - s.cy0 + 1) > kMaxCellsPerBox) {
      loose_.push_back(i);
      continue;
    }
    spans[i] = s;
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx) ++counts[static_cast<std::size_t>(cy * nx_ + cx)];
  }
  start_.assign(counts.size(), 0);
  std::uint32_t total = 0;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    start_[c] = total;
    total += counts[c];
  }
  items_.assign(total, 0);
  std::vector<std::uint32_t> fill(start_.begin(), start_.end());
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Span& s = spans[i];
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx)
        items_[fill[static_cast<std::size_t>(cy * nx_ + cx)]++] = static_cast<std::uint32_t>(i);
  }
}

void BoxGrid::cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                         std::int64_t& y1) const {
  using box_index_file::cell_of;
  if (nx_ == 0) return;  // no grid: every box is loose
  x0 = cell_of(near.min_x - reach, x0_, cell_, nx_);
  x1 = cell_of(near.max_x + reach, x0_, cell_, nx_);
  y0 = cell_of(near.min_y - reach, y0_, cell_, ny_);
  y1 = cell_of(near.max_y + reach, y0_, cell_, ny_);
}

namespace box_index_file {

std::vector<Box> edge_boxes(const std::vector<Pt>& ring) {
  std::vector<Box> out;
  out.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Pt a = ring[i], b = ring[(i + 1) % ring.size()];
    out.push_back({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
  }
  return out;
}

double max_x_of(const std::vector<Pt>& ring) {
  double m = -std::numeric_limits<double>::infinity();
  for (const Pt& p : ring) m = std::max(m, p.x);
  return m;
}

}  // namespace box_index_file

RingIndex::RingIndex(const std::vector<Pt>& ring)
    : ring_(ring), edges_(box_index_file::edge_boxes(ring)), max_x_(box_index_file::max_x_of(ring)) {}

bool RingIndex::inside(Pt p) const {
  // Only edges that reach the point's height on its right can count, each
  // once (an edge that spans several cells is met in each of them).
  bool in = false;
  edges_.query({p.x, p.y, std::max(max_x_, p.x), p.y}, 0, near_);
  for (std::size_t i : near_)
    if (edge_crossed(p.x, p.y, ring_[i], ring_[(i + 1) % ring_.size()])) in = !in;
  return in;
}

double RingIndex::signed_distance(Pt p, double care) const {
  const bool in = inside(p);
  double best = std::numeric_limits<double>::infinity();
  const double reach = std::max(care, 0.0);
  auto edge = [&](std::size_t i) { return point_segment_distance(p, ring_[i], ring_[(i + 1) % ring_.size()]); };
  edges_.any({p.x, p.y, p.x, p.y}, reach, [&](std::size_t i) {
    best = std::min(best, edge(i));
    return false;
  });
  if (!in && !(best <= reach))
    for (std::size_t i = 0; i < ring_.size(); ++i) best = std::min(best, edge(i));
  return in ? best : -best;
}

std::vector<std::pair<std::size_t, std::size_t>> close_box_pairs(const std::vector<Box>& boxes, double reach,
                                                                 bool all_pairs) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (all_pairs) {
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        if (within_reach(boxes[i], boxes[j], reach)) out.emplace_back(i, j);
    return out;
  }
  sweep_box_pairs(boxes, reach, [&](std::size_t i, std::size_t j) {
    if (within_reach(boxes[i], boxes[j], reach)) out.emplace_back(i, j);
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kcore::geo
