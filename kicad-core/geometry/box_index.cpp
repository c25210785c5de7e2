#include "kicad-core/geometry/box_index.h"

#include <cmath>
#include <limits>
#include <memory>

namespace kcore::geo {

namespace box_index_file {

// A box that spans more cells than this is kept aside and met by every query.
constexpr std::int64_t kMaxCellsPerBox = 1024;

bool finite_box(const Box& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y);
}

}  // namespace box_index_file

BoxGrid::BoxGrid(std::vector<Box> boxes, std::size_t max_cells) : boxes_(std::move(boxes)) {
  using namespace box_index_file;
  // The typical size is taken from an even sample of at most about 512
  // boxes: a pour's ring has tens of thousands of edges.
  const std::size_t every = boxes_.size() / 512 + 1;
  std::vector<double> sizes;
  sizes.reserve(boxes_.size() / every + 1);
  double x1 = 0, y1 = 0;
  bool any = false;
  std::size_t skip = 0;
  for (const Box& b : boxes_) {
    if (!finite_box(b)) continue;
    if (!any) {
      x0_ = b.min_x, y0_ = b.min_y, x1 = b.max_x, y1 = b.max_y;
      any = true;
    }
    x0_ = std::min(x0_, b.min_x), y0_ = std::min(y0_, b.min_y);
    x1 = std::max(x1, b.max_x), y1 = std::max(y1, b.max_y);
    if (skip-- == 0) {
      sizes.push_back(std::max(b.max_x - b.min_x, b.max_y - b.min_y));
      skip = every - 1;
    }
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
  const auto cap = static_cast<std::int64_t>(std::clamp<std::size_t>(max_cells, 1, kMaxCells));
  while (count_of(x1 - x0_) * count_of(y1 - y0_) > cap) cell_ *= 2;
  nx_ = count_of(x1 - x0_);
  ny_ = count_of(y1 - y0_);
  inv_cell_ = 1 / cell_;

  // Each box's cells, kept from counting to placing (a loose box keeps an
  // empty span), in an array that skips the zero fill a vector would write.
  struct Span {
    std::int32_t cx0, cy0, cx1, cy1;
  };
  const std::unique_ptr<Span[]> spans(new Span[boxes_.size()]);
  const auto cells = static_cast<std::size_t>(nx_ * ny_);
  start_.assign(cells + 1, 0);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    Span& s = spans[i];
    s = {0, 0, -1, -1};
    if (!finite_box(b)) {
      loose_.push_back(i);
      continue;
    }
    const Span at{static_cast<std::int32_t>(cell_of(b.min_x, x0_, inv_cell_, nx_)),
                  static_cast<std::int32_t>(cell_of(b.min_y, y0_, inv_cell_, ny_)),
                  static_cast<std::int32_t>(cell_of(b.max_x, x0_, inv_cell_, nx_)),
                  static_cast<std::int32_t>(cell_of(b.max_y, y0_, inv_cell_, ny_))};
    if (std::int64_t{at.cx1 - at.cx0 + 1} * (at.cy1 - at.cy0 + 1) > kMaxCellsPerBox) {
      loose_.push_back(i);
      continue;
    }
    s = at;
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx) ++start_[static_cast<std::size_t>(cy * nx_ + cx) + 1];
  }
  for (std::size_t c = 1; c <= cells; ++c) start_[c] += start_[c - 1];
  items_.resize(start_[cells]);
  std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Span& s = spans[i];
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx)
        items_[fill[static_cast<std::size_t>(cy * nx_ + cx)]++] = static_cast<std::uint32_t>(i);
  }
}

void BoxGrid::cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                         std::int64_t& y1) const {
  if (nx_ == 0) return;  // no grid: every box is loose
  x0 = cell_of(near.min_x - reach, x0_, inv_cell_, nx_);
  x1 = cell_of(near.max_x + reach, x0_, inv_cell_, nx_);
  y0 = cell_of(near.min_y - reach, y0_, inv_cell_, ny_);
  y1 = cell_of(near.max_y + reach, y0_, inv_cell_, ny_);
}

// About one cell per two edges: a ring's edges lie along its outline, so a
// grid of typical-run cells over its whole box would be mostly empty.
RingIndex::RingIndex(const std::vector<Pt>& ring)
    : ring_(ring),
      runs_(run_boxes(ring.size(), kRun, [this](std::size_t i) { return edge_box(i); }),
            std::max<std::size_t>(ring.size() / 2, 64)) {
  for (const Pt& p : ring) min_x_ = std::min(min_x_, p.x), max_x_ = std::max(max_x_, p.x);
}

bool RingIndex::inside(Pt p) const {
  // Even-odd over the edges crossed on the point's right. A closed ring
  // passes any height an even number of times, so the edges that pass the
  // point's height and are not crossed on its right give the same answer:
  // the walk goes along whichever side is shorter, each edge met once.
  // The ray starts a little behind the point: a crossing computed for an
  // edge that ends just past it can round to its other side.
  const double behind = 1e-9 * (1 + std::fabs(p.x));
  const bool right = max_x_ - p.x <= p.x - min_x_;
  const Box ray = right ? Box{p.x - behind, p.y, std::max(max_x_, p.x), p.y}
                        : Box{std::min(min_x_, p.x), p.y, p.x + behind, p.y};
  bool in = false;
  edges_near(ray, 0, [&](std::size_t i) {
    const Pt a = ring_[i], b = edge_end(i);
    if (right ? edge_crossed(p.x, p.y, a, b) : (p.y < a.y) != (p.y < b.y) && !edge_crossed(p.x, p.y, a, b))
      in = !in;
    return false;
  });
  return in;
}

bool RingIndex::edge_near(Pt s1, Pt s2, double reach) const {
  const Box span{std::min(s1.x, s2.x), std::min(s1.y, s2.y), std::max(s1.x, s2.x), std::max(s1.y, s2.y)};
  return edges_near(span, reach, [&](std::size_t i) {
    return segment_distance(ring_[i], edge_end(i), s1, s2) <= reach;
  });
}

double RingIndex::signed_distance(Pt p, double care) const {
  const bool in = inside(p);
  double best = std::numeric_limits<double>::infinity();
  const double reach = std::max(care, 0.0);
  auto edge = [&](std::size_t i) { return point_segment_distance(p, ring_[i], edge_end(i)); };
  edges_near({p.x, p.y, p.x, p.y}, reach, [&](std::size_t i) {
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
