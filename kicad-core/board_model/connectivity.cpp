#include "kicad-core/board_model/connectivity.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <span>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/records.h"

namespace kcore {
namespace {

using geo::Pt;
constexpr double kTol = 0.0001;
using geo::kDeg;
// Polygons with more edges than this get a grid of their edges.
constexpr std::size_t kIndexFrom = 48;

struct Bbox {
  double x0, y0, x1, y1;
};

// The corner after corner i of a closed ring of n; no division in the edge loops.
constexpr std::size_t next_corner(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }

// The cell of `v` on a grid of `count` cells from `origin`, each 1 / inv_size
// wide. Truncation is the floor here: below the origin is cell 0 anyway.
std::size_t grid_cell(double v, double origin, double inv_size, std::size_t count) {
  const double c = (v - origin) * inv_size;
  return c <= 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(c), count - 1);
}

// Items bucketed by slot in one flat array: the items of slot k are
// items[start[k] .. start[k + 1]). Filled in two passes over the same
// visits, counting and then placing, instead of a growing list per slot.
struct Buckets {
  std::vector<std::uint32_t> start, items;

  // `visit(emit)` calls emit(slot, item) for every pair; it runs twice.
  template <class Visit>
  void fill(std::size_t slots, const Visit& visit) {
    start.assign(slots + 1, 0);
    visit([&](std::size_t slot, std::uint32_t) { ++start[slot + 1]; });
    for (std::size_t k = 0; k < slots; ++k) start[k + 1] += start[k];
    items.resize(start[slots]);
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    visit([&](std::size_t slot, std::uint32_t item) { items[next[slot]++] = item; });
  }
  std::span<const std::uint32_t> of(std::size_t slot) const {
    return {items.data() + start[slot], items.data() + start[slot + 1]};
  }
};

// Edges of a big polygon bucketed by cells (for "is an edge near this
// segment") and by horizontal bands (for the even-odd ray test), so a pour
// of many thousand edges answers both without walking every edge.
class EdgeIndex {
 public:
  EdgeIndex(const std::vector<Pt>& pts, const Bbox& box) : pts_(pts), box_(box) {
    const std::size_t n = pts.size();
    const auto side = static_cast<std::size_t>(std::clamp(std::sqrt(static_cast<double>(n) / 2.0), 1.0, 512.0));
    nx_ = ny_ = side;
    inv_cw_ = 1.0 / std::max((box.x1 - box.x0) / static_cast<double>(nx_), 1e-9);
    inv_ch_ = 1.0 / std::max((box.y1 - box.y0) / static_cast<double>(ny_), 1e-9);
    struct Span {
      std::uint16_t x0, x1, y0, y1;  // side is at most 512
    };
    std::vector<Span> spans(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Pt& a = pts[i];
      const Pt& b = pts[next_corner(i, n)];
      spans[i] = {static_cast<std::uint16_t>(col(std::min(a.x, b.x))), static_cast<std::uint16_t>(col(std::max(a.x, b.x))),
                  static_cast<std::uint16_t>(row(std::min(a.y, b.y))), static_cast<std::uint16_t>(row(std::max(a.y, b.y)))};
    }
    bands_.fill(ny_, [&](auto&& emit) {
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::size_t y = spans[i].y0; y <= spans[i].y1; ++y) emit(y, i);
    });
    cells_.fill(nx_ * ny_, [&](auto&& emit) {
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::size_t y = spans[i].y0; y <= spans[i].y1; ++y)
          for (std::size_t x = spans[i].x0; x <= spans[i].x1; ++x) emit(y * nx_ + x, i);
    });
    stamp_.assign(n, 0);
  }

  // Even-odd ray test over the edges of the band that holds py only; the
  // edges that can flip the answer all span py, so they are all there.
  bool contains(Pt p) const {
    if (p.y < box_.y0 || p.y > box_.y1) return false;
    bool inside = false;
    const std::size_t n = pts_.size();
    for (std::uint32_t i : bands_.of(row(p.y))) {
      const Pt& b = pts_[i];
      const Pt& a = pts_[next_corner(i, n)];
      if ((p.y < a.y) != (p.y < b.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) inside = !inside;
    }
    return inside;
  }

  // Some edge lies within `reach` of the segment s1-s2.
  bool edge_near(Pt s1, Pt s2, double reach) const {
    const double x0 = std::min(s1.x, s2.x) - reach, x1 = std::max(s1.x, s2.x) + reach;
    const double y0 = std::min(s1.y, s2.y) - reach, y1 = std::max(s1.y, s2.y) + reach;
    if (x1 < box_.x0 || x0 > box_.x1 || y1 < box_.y0 || y0 > box_.y1) return false;
    ++tick_;
    const std::size_t n = pts_.size();
    for (std::size_t y = row(y0), ye = row(y1); y <= ye; ++y) {
      for (std::size_t x = col(x0), xe = col(x1); x <= xe; ++x) {
        for (std::uint32_t i : cells_.of(y * nx_ + x)) {
          if (stamp_[i] == tick_) continue;
          stamp_[i] = tick_;
          if (geo::segment_distance(pts_[i], pts_[next_corner(i, n)], s1, s2) <= reach) return true;
        }
      }
    }
    return false;
  }

 private:
  std::size_t col(double x) const { return grid_cell(x, box_.x0, inv_cw_, nx_); }
  std::size_t row(double y) const { return grid_cell(y, box_.y0, inv_ch_, ny_); }

  const std::vector<Pt>& pts_;
  Bbox box_;
  std::size_t nx_ = 1, ny_ = 1;
  double inv_cw_ = 1, inv_ch_ = 1;
  Buckets cells_, bands_;
  mutable std::vector<std::uint32_t> stamp_;
  mutable std::uint32_t tick_ = 0;
};

struct Shape {
  bool polygon = false;
  double radius = 0;
  Pt a, b;
  std::vector<Pt> own;                        // a pad's corners
  const std::vector<Pt>* borrowed = nullptr;  // a pour's outline or fill, read in place from the model
  std::uint64_t layers = 0;
  Bbox box{};
  enum class Tag { None, Pad, Zone } tag = Tag::None;
  std::string label;  // pad label, or the zone's layer name
  double area = 0;
  std::unique_ptr<EdgeIndex> index;  // built on first use for big polygons

  const std::vector<Pt>& pts() const { return borrowed ? *borrowed : own; }
  const EdgeIndex* edges() {
    if (!index && pts().size() > kIndexFrom) index = std::make_unique<EdgeIndex>(pts(), box);
    return index.get();
  }
};

Shape capsule(Pt a, Pt b, double r, std::uint64_t layers) {
  Shape s;
  s.a = a, s.b = b, s.radius = r, s.layers = layers;
  s.box = {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r, std::max(a.y, b.y) + r};
  return s;
}

// `borrowed` (when given) outlives the shape; else the shape keeps `pts`.
Shape polygon(std::vector<Pt> pts, const std::vector<Pt>* borrowed, std::uint64_t layers) {
  Shape s;
  s.polygon = true;
  s.layers = layers;
  s.own = std::move(pts);
  s.borrowed = borrowed;
  const geo::Box b = *geo::points_bbox(s.pts());
  s.box = {b.min_x, b.min_y, b.max_x, b.max_y};
  return s;
}

bool polygon_contains(Shape& poly, Pt p) {
  if (const EdgeIndex* idx = poly.edges()) return idx->contains(p);
  return geo::point_in_polygon(p.x, p.y, poly.pts());
}

bool polygon_edge_near(Shape& poly, Pt s1, Pt s2, double reach) {
  if (const EdgeIndex* idx = poly.edges()) return idx->edge_near(s1, s2, reach);
  const std::vector<Pt>& pts = poly.pts();
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i)
    if (geo::segment_distance(pts[i], pts[next_corner(i, n)], s1, s2) <= reach) return true;
  return false;
}

bool touches(Shape& p, Shape& q) {
  if (!p.polygon && !q.polygon)
    return geo::segment_distance(p.a, p.b, q.a, q.b) <= p.radius + q.radius + kTol;
  if (p.polygon && q.polygon) {
    if (polygon_contains(q, p.pts().front()) || polygon_contains(p, q.pts().front())) return true;
    Shape& small = p.pts().size() <= q.pts().size() ? p : q;
    Shape& big = &small == &p ? q : p;
    const std::vector<Pt>& edge = small.pts();
    const std::size_t n = edge.size();
    for (std::size_t i = 0; i < n; ++i)
      if (polygon_edge_near(big, edge[i], edge[next_corner(i, n)], kTol)) return true;
    return false;
  }
  Shape& poly = p.polygon ? p : q;
  Shape& cap = p.polygon ? q : p;
  return polygon_contains(poly, cap.a) || polygon_edge_near(poly, cap.a, cap.b, cap.radius + kTol);
}

// Widened by the touch tolerance: two ends closer than it connect even
// when their boxes are that little apart.
bool boxes_touch(const Bbox& a, const Bbox& b) {
  return a.x1 + kTol >= b.x0 && b.x1 + kTol >= a.x0 && a.y1 + kTol >= b.y0 && b.y1 + kTol >= a.y0;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  std::size_t r = i;
  while (parent[r] != r) r = parent[r];
  while (parent[i] != r) {
    const std::size_t next = parent[i];
    parent[i] = r;
    i = next;
  }
  return r;
}

// The shapes after shape i whose boxes touch its box and that share a layer
// with it, asked for i = 0, 1, ... in turn. A net of many shapes (a ground
// net holds thousands) is bucketed on a grid of about one cell per shape:
// two shapes meet only in cells both cover, boxes widened by the touch
// tolerance. Shapes that cover many cells (pours) are tried against every
// shape instead; so are all shapes of a small net.
class NearShapes {
 public:
  explicit NearShapes(const std::vector<Shape>& shapes) : n_(shapes.size()), keys_(n_), stamp_(n_, 0) {
    constexpr std::size_t kGridFrom = 64, kBigCells = 64;
    for (std::size_t i = 0; i < n_; ++i) keys_[i] = {shapes[i].box, shapes[i].layers};
    if (n_ < kGridFrom) return;
    Bbox all = keys_.front().box;
    for (const Key& k : keys_)
      all = {std::min(all.x0, k.box.x0), std::min(all.y0, k.box.y0), std::max(all.x1, k.box.x1),
             std::max(all.y1, k.box.y1)};
    side_ = static_cast<std::size_t>(std::clamp(std::sqrt(static_cast<double>(n_)), 1.0, 1024.0));
    ox_ = all.x0 - kTol, oy_ = all.y0 - kTol;
    inv_cw_ = 1.0 / std::max((all.x1 - all.x0 + 2 * kTol) / static_cast<double>(side_), 1e-9);
    inv_ch_ = 1.0 / std::max((all.y1 - all.y0 + 2 * kTol) / static_cast<double>(side_), 1e-9);
    spans_.resize(n_);
    big_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      const Bbox& b = keys_[i].box;
      spans_[i] = {grid_cell(b.x0 - kTol, ox_, inv_cw_, side_), grid_cell(b.x1 + kTol, ox_, inv_cw_, side_),
                   grid_cell(b.y0 - kTol, oy_, inv_ch_, side_), grid_cell(b.y1 + kTol, oy_, inv_ch_, side_)};
      big_[i] = (spans_[i].x1 - spans_[i].x0 + 1) * (spans_[i].y1 - spans_[i].y0 + 1) > kBigCells;
      if (big_[i]) bigs_.push_back(static_cast<std::uint32_t>(i));
    }
    cells_.fill(side_ * side_, [&](auto&& emit) {
      for (std::size_t i = 0; i < n_; ++i) {
        if (big_[i]) continue;
        for (std::size_t y = spans_[i].y0; y <= spans_[i].y1; ++y)
          for (std::size_t x = spans_[i].x0; x <= spans_[i].x1; ++x) emit(y * side_ + x, static_cast<std::uint32_t>(i));
      }
    });
  }

  // Those of shape i, sorted, into `near`, leaving out the shapes `joined`
  // already counts as i's (no test can join them further).
  template <class Joined>
  void after(std::uint32_t i, const Joined& joined, std::vector<std::uint32_t>& near) {
    near.clear();
    const Key a = keys_[i];
    auto take = [&](std::uint32_t j) {
      if (j <= i || stamp_[j] == i + 1) return;  // a shape covers several cells
      stamp_[j] = i + 1;
      if ((a.layers & keys_[j].layers) != 0 && boxes_touch(a.box, keys_[j].box) && !joined(j)) near.push_back(j);
    };
    if (spans_.empty() || big_[i]) {
      for (std::uint32_t j = i + 1; j < n_; ++j) take(j);
      return;  // already in order
    }
    const Span& s = spans_[i];
    for (std::size_t y = s.y0; y <= s.y1; ++y)
      for (std::size_t x = s.x0; x <= s.x1; ++x)
        for (const std::uint32_t j : cells_.of(y * side_ + x)) take(j);
    for (const std::uint32_t b : bigs_) take(b);
    std::sort(near.begin(), near.end());
  }

 private:
  // What the pair tests read, packed: a shape itself spans several cache lines.
  struct Key {
    Bbox box;
    std::uint64_t layers;
  };
  struct Span {
    std::size_t x0, x1, y0, y1;
  };
  std::size_t n_;
  std::vector<Key> keys_;
  std::vector<std::uint32_t> stamp_;  // i + 1 once shape j was looked at for i
  std::size_t side_ = 0;
  double ox_ = 0, oy_ = 0, inv_cw_ = 1, inv_ch_ = 1;
  std::vector<Span> spans_;  // empty for a small net
  std::vector<bool> big_;
  std::vector<std::uint32_t> bigs_;
  Buckets cells_;
};

std::uint64_t layer_bit(std::size_t index) { return index < 64 ? (std::uint64_t{1} << index) : 0; }

}  // namespace

Connectivity analyse_connectivity(const BoardModel& m) {
  const auto& cu = m.copper_layers;
  auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    const auto it = std::find(cu.begin(), cu.end(), name);
    if (it == cu.end()) return std::nullopt;
    return static_cast<std::size_t>(it - cu.begin());
  };
  std::map<std::string, std::vector<Shape>> by_net;

  for (const BoardPad& p : m.pads) {
    if (p.net.empty()) continue;
    std::uint64_t layers = 0;
    for (const std::string& l : p.layers)
      if (auto i = index_of(l)) layers |= layer_bit(*i);
    const double hp = p.size_x / 2, hq = p.size_y / 2;
    const Pt c{p.x, p.y};
    Shape s;
    if (p.shape == "round" || p.shape == "circle") {
      const Pt d = geo::rotate_deg(hp >= hq ? hp - hq : 0.0, hp >= hq ? 0.0 : hq - hp, p.rotation);
      s = capsule({c.x - d.x, c.y - d.y}, {c.x + d.x, c.y + d.y}, std::min(hp, hq), layers);
    } else {
      std::vector<Pt> corners;
      for (const Pt& k : std::vector<Pt>{{-hp, -hq}, {hp, -hq}, {hp, hq}, {-hp, hq}})
        corners.push_back(geo::place_point(k, c.x, c.y, p.rotation));
      s = polygon(std::move(corners), nullptr, layers);
    }
    s.tag = Shape::Tag::Pad;
    s.label = p.ref + "." + p.name;
    by_net[p.net].push_back(std::move(s));
  }
  for (const BoardTrack& t : m.tracks) {
    if (t.net.empty()) continue;
    const auto i = index_of(t.layer);
    if (!i) continue;
    by_net[t.net].push_back(capsule({t.sx, t.sy}, {t.ex, t.ey}, t.width / 2, layer_bit(*i)));
  }
  for (const BoardArc& a : m.arcs) {
    if (a.net.empty()) continue;
    const auto i = index_of(a.layer);
    if (!i) continue;
    const std::vector<Pt> pts = arc_points(a.cx, a.cy, a.radius, a.angle1, a.angle2);
    auto& list = by_net[a.net];
    for (std::size_t k = 0; k + 1 < pts.size(); ++k)
      list.push_back(capsule(pts[k], pts[k + 1], a.width / 2, layer_bit(*i)));
  }
  for (const BoardVia& v : m.vias) {
    if (v.net.empty()) continue;
    std::uint64_t layers = 0;
    if (!cu.empty()) {
      const std::size_t from = index_of(v.layer_from).value_or(0);
      const std::size_t to = index_of(v.layer_to).value_or(cu.size() - 1);
      for (std::size_t k = std::min(from, to); k <= std::max(from, to); ++k) layers |= layer_bit(k);
    }
    by_net[v.net].push_back(capsule({v.x, v.y}, {v.x, v.y}, v.size / 2, layers));
  }
  for (const BoardZone& z : m.zones) {
    if (z.net.empty()) continue;
    const auto i = index_of(z.layer);
    if (!i) continue;
    auto add = [&](const std::vector<Pt>& pts) {
      if (pts.size() <= 2) return;
      Shape s = polygon({}, &pts, layer_bit(*i));
      s.tag = Shape::Tag::Zone;
      s.label = z.layer;
      s.area = geo::polygon_area_abs(pts);
      by_net[z.net].push_back(std::move(s));
    };
    if (z.fills.empty()) {
      add(z.points);
    } else {
      for (const auto& f : z.fills) add(f);
    }
  }

  Connectivity out;
  for (auto& [net, shapes] : by_net) {
    const std::size_t n = shapes.size();
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    // The pairs are tried in order of i, then j, so that the roots, and with
    // them the order of the pieces below, do not depend on how they are found.
    NearShapes finder(shapes);
    std::vector<std::uint32_t> near;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t root = find_root(parent, i);
      finder.after(static_cast<std::uint32_t>(i), [&](std::uint32_t j) { return find_root(parent, j) == root; },
                   near);
      for (std::uint32_t j : near) {
        const std::size_t ri = find_root(parent, i), rj = find_root(parent, j);
        if (ri == rj) continue;
        if (touches(shapes[i], shapes[j])) parent[ri] = rj;
      }
      shapes[i].index.reset();  // pours are big; keep only what later pairs need
    }
    std::map<std::size_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) groups[find_root(parent, i)].push_back(i);
    std::vector<SplitNetPiece> pieces;
    for (const auto& [root, members] : groups) {
      const bool zones_only = std::all_of(members.begin(), members.end(), [&shapes = shapes](std::size_t k) {
        return shapes[k].tag == Shape::Tag::Zone;
      });
      if (zones_only) {
        const Shape& first = shapes[members.front()];
        double area = 0;
        for (std::size_t k : members) area += shapes[k].area;
        out.isolated.push_back({net, first.label, first.pts().front(), area});
        continue;
      }
      SplitNetPiece piece;
      for (std::size_t k : members)
        if (shapes[k].tag == Shape::Tag::Pad) piece.pad_labels.push_back(shapes[k].label);
      pieces.push_back(std::move(piece));
    }
    if (pieces.size() > 1) {
      out.unconnected += pieces.size() - 1;
      out.split_nets.push_back({net, std::move(pieces)});
    }
  }
  return out;
}

}  // namespace kcore
