#include "kicad-core/board_model/connectivity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kicad-core/base/beside.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/geometry/box_index.h"

namespace kcore {
namespace {

using geo::Pt;
constexpr double kTol = 0.0001;
// Polygons with more edges than this get a grid of their edges once they
// have been asked about more than kScansBeforeIndex times: the grid costs
// several scans of the edges, and most large fills are asked only once or twice.
constexpr std::size_t kIndexFrom = 48;
constexpr std::uint32_t kScansBeforeIndex = 2;

struct Shape {
  bool polygon = false;
  double radius = 0;
  Pt a, b;
  std::vector<Pt> own;                        // a pad's corners, or an arc's points
  const std::vector<Pt>* borrowed = nullptr;  // a pour's outline or fill, read in place from the model
  std::uint64_t layers = 0;
  geo::Box box{};
  enum class Tag { None, Pad, Zone } tag = Tag::None;
  std::string label;  // pad label, or the zone's layer name
  double area = 0;
  std::unique_ptr<geo::RingIndex> index;  // built for big polygons asked about often
  std::uint32_t asks = 0;
  std::vector<geo::Box> runs;  // a path's capsules' boxes, kPathRun at a time

  // An arc kept whole: its capsules along `own`, joined end to end.
  bool path() const { return !runs.empty(); }
  const std::vector<Pt>& pts() const { return borrowed ? *borrowed : own; }
  // The grid of the edges, or none: the caller then scans them.
  const geo::RingIndex* edges() {
    if (!index && pts().size() > kIndexFrom && ++asks > kScansBeforeIndex)
      index = std::make_unique<geo::RingIndex>(pts());
    return index.get();
  }
};

geo::Box capsule_box(Pt a, Pt b, double r) {
  return {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r, std::max(a.y, b.y) + r};
}

Shape capsule(Pt a, Pt b, double r, std::uint64_t layers) {
  Shape s;
  s.a = a, s.b = b, s.radius = r, s.layers = layers;
  s.box = capsule_box(a, b, r);
  return s;
}

// An arc as its capsules, one between each two points.
void append_capsules(std::vector<Shape>& out, const std::vector<Pt>& pts, double r, std::uint64_t layers) {
  for (std::size_t k = 0; k + 1 < pts.size(); ++k) out.push_back(capsule(pts[k], pts[k + 1], r, layers));
}

// An arc's capsules as one shape. Each capsule touches the next at their
// shared point, so the arc is one piece however its capsules are joined;
// only an arc whose capsules surely do so is kept whole. And only a tight
// one (a meander's bends, a rounded corner): the box of a wide arc holds
// far more than its capsules, and the wide arcs of a coil lie in each
// other's boxes, every pair of them a pair to try.
bool arc_keeps_whole(const std::vector<Pt>& pts, double arc_radius, double r, std::uint64_t layers) {
  // Far inside any board (KiCad's own limit is about two metres), where a
  // capsule's distance to the point it shares with the next is exactly 0.
  constexpr double kFar = 1e9;
  constexpr double kTightRadiusInWidths = 4;
  if (pts.size() < 3 || layers == 0 || !(r >= 0) || !(arc_radius <= kTightRadiusInWidths * 2 * r)) return false;
  return std::all_of(pts.begin(), pts.end(), [](Pt p) { return std::fabs(p.x) < kFar && std::fabs(p.y) < kFar; });
}

// A path's capsules are looked at in runs of this many, each run with the
// box of its capsules: the arcs of a coil lie inside each other's boxes,
// and a pair of them would otherwise try every capsule against every other.
constexpr std::size_t kPathRun = 8;

Shape arc_path(std::vector<Pt> pts, double r, std::uint64_t layers) {
  Shape s;
  s.radius = r, s.layers = layers;
  s.a = pts.front(), s.b = pts.back();
  s.runs = geo::run_boxes(pts.size() - 1, kPathRun, [&](std::size_t k) { return capsule_box(pts[k], pts[k + 1], r); });
  // The whole arc's box: its runs' boxes as one run.
  s.box = geo::run_boxes(s.runs.size(), s.runs.size(), [&](std::size_t k) { return s.runs[k]; }).front();
  s.own = std::move(pts);
  return s;
}

// `borrowed` (when given) outlives the shape; else the shape keeps `pts`.
Shape polygon(std::vector<Pt> pts, const std::vector<Pt>* borrowed, std::uint64_t layers) {
  Shape s;
  s.polygon = true;
  s.layers = layers;
  s.own = std::move(pts);
  s.borrowed = borrowed;
  s.box = *geo::points_bbox(s.pts());
  return s;
}

bool polygon_contains(Shape& poly, Pt p) {
  if (const geo::RingIndex* idx = poly.edges()) return idx->inside(p);
  return geo::point_in_polygon(p.x, p.y, poly.pts());
}

bool polygon_edge_near(Shape& poly, Pt s1, Pt s2, double reach) {
  if (const geo::RingIndex* idx = poly.edges()) return idx->edge_near(s1, s2, reach);
  const std::vector<Pt>& pts = poly.pts();
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i)
    if (geo::segment_distance(pts[i], pts[geo::next_corner(i, n)], s1, s2) <= reach) return true;
  return false;
}

// Whether a capsule touches q, a shape that is not a path.
bool capsule_touches(Pt a, Pt b, double r, Shape& q) {
  if (!q.polygon) return geo::segment_distance(a, b, q.a, q.b) <= r + q.radius + kTol;
  return polygon_contains(q, a) || polygon_edge_near(q, a, b, r + kTol);
}

// Calls hit(a, b, box) for each capsule of a path whose box comes within
// the touch tolerance of `near`, until it answers true; whether one did.
template <class Hit>
bool path_capsules_near(const Shape& path, const geo::Box& near, Hit&& hit) {
  const std::vector<Pt>& pts = path.own;
  const std::size_t capsules = pts.size() - 1;
  for (std::size_t run = 0; run < path.runs.size(); ++run) {
    if (!geo::within_reach(path.runs[run], near, kTol)) continue;
    for (std::size_t k = run * kPathRun, end = std::min(capsules, k + kPathRun); k < end; ++k) {
      const geo::Box box = capsule_box(pts[k], pts[k + 1], path.radius);
      if (geo::within_reach(box, near, kTol) && hit(pts[k], pts[k + 1], box)) return true;
    }
  }
  return false;
}

// A path touches q when one of its capsules would, as a shape of its own:
// near enough by box, then by the test of the two shapes.
bool path_touches(Shape& path, Shape& q) {
  const double r = path.radius;
  return path_capsules_near(path, q.box, [&](Pt a, Pt b, const geo::Box& box) {
    if (!q.path()) return capsule_touches(a, b, r, q);
    return path_capsules_near(q, box, [&](Pt qa, Pt qb, const geo::Box&) {
      return geo::segment_distance(qa, qb, a, b) <= q.radius + r + kTol;
    });
  });
}

bool touches(Shape& p, Shape& q) {
  if (p.path()) return path_touches(p, q);
  if (q.path()) return path_touches(q, p);
  if (!p.polygon) return capsule_touches(p.a, p.b, p.radius, q);
  if (!q.polygon) return capsule_touches(q.a, q.b, q.radius, p);
  if (polygon_contains(q, p.pts().front()) || polygon_contains(p, q.pts().front())) return true;
  Shape& small = p.pts().size() <= q.pts().size() ? p : q;
  Shape& big = &small == &p ? q : p;
  const std::vector<Pt>& edge = small.pts();
  const std::size_t n = edge.size();
  for (std::size_t i = 0; i < n; ++i)
    if (polygon_edge_near(big, edge[i], edge[geo::next_corner(i, n)], kTol)) return true;
  return false;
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

// The shapes after shape i whose boxes come within the touch tolerance of
// its box and that share a layer with it, asked for i = 0, 1, ... in turn.
// A net of many shapes (a ground net holds thousands) finds them through a
// grid of at most one cell per shape; a small net tries every later shape.
class NearShapes {
 public:
  explicit NearShapes(const std::vector<Shape>& shapes) : keys_(shapes.size()) {
    constexpr std::size_t kGridFrom = 64;
    const std::size_t n = shapes.size();
    for (std::size_t i = 0; i < n; ++i) keys_[i] = {shapes[i].box, shapes[i].layers};
    if (n < kGridFrom) return;
    std::vector<geo::Box> boxes(n);
    for (std::size_t i = 0; i < n; ++i) boxes[i] = keys_[i].box;
    grid_ = geo::BoxGrid(std::move(boxes), n);
  }

  // Those of shape i, sorted, into `near`, leaving out the shapes `joined`
  // already counts as i's (no test can join them further).
  template <class Joined>
  void after(std::uint32_t i, const Joined& joined, std::vector<std::uint32_t>& near) {
    near.clear();
    const Key a = keys_[i];
    auto take = [&](std::size_t j) {
      if ((a.layers & keys_[j].layers) != 0 && !joined(j)) near.push_back(static_cast<std::uint32_t>(j));
      return false;
    };
    if (grid_.size() == 0) {
      for (std::size_t j = i + 1; j < keys_.size(); ++j)
        if (geo::within_reach(keys_[j].box, a.box, kTol)) take(j);
      return;  // already in order
    }
    grid_.any_from(i + 1, a.box, kTol, take);
    std::sort(near.begin(), near.end());
  }

 private:
  // What the pair tests read, packed: a shape itself spans several cache lines.
  struct Key {
    geo::Box box;
    std::uint64_t layers;
  };
  std::vector<Key> keys_;
  geo::BoxGrid grid_;  // empty for a small net
};

// For each shape, the first shape of the net with the very same geometry
// (itself when none): a board pasted onto itself, or a track drawn twice.
// A shape's geometry as bit patterns: what the hash mixes and what twins
// must share (its box follows from them; its points are compared apart).
std::array<std::uint64_t, 8> geometry_bits(const Shape& s) {
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  return {static_cast<std::uint64_t>(s.polygon), s.layers, bits(s.radius), bits(s.a.x), bits(s.a.y),
          bits(s.b.x), bits(s.b.y), s.pts().size()};
}

std::vector<std::uint32_t> first_twins(const std::vector<Shape>& shapes) {
  const std::size_t n = shapes.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  auto mix = [](std::uint64_t& h, std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t h = 0;
    for (std::uint64_t v : geometry_bits(shapes[i])) mix(h, v);
    // Every pad of one size and layers has the same bits above: its first
    // corner and the one halfway round tell them apart.
    if (const std::vector<Pt>& pts = shapes[i].pts(); !pts.empty())
      for (const Pt& p : {pts.front(), pts[pts.size() / 2]})
        mix(h, std::bit_cast<std::uint64_t>(p.x)), mix(h, std::bit_cast<std::uint64_t>(p.y));
    keyed[i] = {h, static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  auto same = [](const Shape& p, const Shape& q) {
    if (geometry_bits(p) != geometry_bits(q)) return false;
    const std::vector<Pt>& pp = p.pts();
    return pp.empty() || std::memcmp(pp.data(), q.pts().data(), pp.size() * sizeof(Pt)) == 0;
  };
  std::vector<std::uint32_t> twin(n);
  for (std::size_t k = 0; k < n;) {
    std::size_t end = k + 1;
    while (end < n && keyed[end].first == keyed[k].first) ++end;
    // A run holds the shapes of one hash in index order; each takes the
    // earliest identical one before it.
    for (std::size_t a = k; a < end; ++a) {
      const std::uint32_t i = keyed[a].second;
      twin[i] = i;
      for (std::size_t b = k; b < a; ++b) {
        const std::uint32_t e = keyed[b].second;
        if (twin[e] == e && same(shapes[e], shapes[i])) {
          twin[i] = e;
          break;
        }
      }
    }
    k = end;
  }
  return twin;
}

std::uint64_t layer_bit(std::size_t index) { return index < 64 ? (std::uint64_t{1} << index) : 0; }

// One net's shapes joined where they touch: its pieces beyond the first,
// and its pours that reach no pad.
struct NetJoins {
  std::uint64_t unconnected = 0;
  std::optional<SplitNet> split;
  std::vector<IsolatedCopper> isolated;
};

// On boards with fewer shapes a thread costs more than it saves.
constexpr std::size_t kShapesForHelpers = 20000;
constexpr unsigned kConnectivityHelpers = 3;

// The union-find roots of a net's shapes, joined where they touch.
std::vector<std::size_t> join_shapes(std::vector<Shape>& shapes, bool every_shape) {
  const std::size_t n = shapes.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  // The pairs are tried in order of i, then j, so that the roots, and with
  // them the order of the pieces below, do not depend on how they are found.
  //
  // A shape with the geometry of an earlier one it is already joined to
  // is passed over: each later shape it touches touched the earlier one
  // too, and was joined to it on the earlier one's turn. Within a turn, a
  // shape answers as its identical twin answered. Both leave the joins,
  // and so the roots, as trying every pair would; copies stacked in place
  // then cost their own shapes, not the square of them.
  NearShapes finder(shapes);
  std::vector<std::uint32_t> twin = first_twins(shapes);
  if (every_shape)
    for (std::size_t i = 0; i < n; ++i) twin[i] = static_cast<std::uint32_t>(i);
  std::vector<signed char> answer(n, -1);  // this turn's tests, by shape
  std::vector<std::uint32_t> near;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = find_root(parent, i);
    if (twin[i] != i && find_root(parent, twin[i]) == root) {
      shapes[i].index.reset();
      continue;
    }
    finder.after(static_cast<std::uint32_t>(i), [&](std::uint32_t j) { return find_root(parent, j) == root; },
                 near);
    for (std::uint32_t j : near) {
      const std::size_t ri = find_root(parent, i), rj = find_root(parent, j);
      if (ri == rj) continue;
      const bool hit = answer[twin[j]] >= 0 ? answer[twin[j]] != 0 : touches(shapes[i], shapes[j]);
      answer[j] = hit;
      if (hit) parent[ri] = rj;
    }
    for (std::uint32_t j : near) answer[j] = -1;
    shapes[i].index.reset();  // pours are big; keep only what later pairs need
  }
  for (std::size_t i = 0; i < n; ++i) find_root(parent, i);
  return parent;
}

// Each arc whole again as its capsules, in place: the shapes the order of
// the pieces is told by.
std::vector<Shape> arcs_in_capsules(std::vector<Shape>& shapes) {
  std::vector<Shape> out;
  for (Shape& s : shapes) {
    if (!s.path()) {
      out.push_back(std::move(s));
      continue;
    }
    append_capsules(out, s.own, s.radius, s.layers);
  }
  return out;
}

NetJoins join_net(std::string_view net, std::vector<Shape>& shapes, bool every_shape) {
  NetJoins out;
  std::vector<std::size_t> parent = join_shapes(shapes, every_shape);
  // A net that holds together is one piece whichever shape is its root. An
  // arc kept whole joins what its capsules would, so only a net in several
  // groups, whose order is that of the roots among the capsules, is joined
  // again with its arcs in capsules.
  const bool whole = std::all_of(parent.begin(), parent.end(), [&](std::size_t r) { return r == parent[0]; });
  if (!whole && std::any_of(shapes.begin(), shapes.end(), [](const Shape& s) { return s.path(); })) {
    shapes = arcs_in_capsules(shapes);
    parent = join_shapes(shapes, every_shape);
  }
  const std::size_t n = shapes.size();
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < n; ++i) groups[parent[i]].push_back(i);
  std::vector<SplitNetPiece> pieces;
  for (const auto& [root, members] : groups) {
    const bool zones_only = std::all_of(members.begin(), members.end(), [&shapes = shapes](std::size_t k) {
      return shapes[k].tag == Shape::Tag::Zone;
    });
    if (zones_only) {
      const Shape& first = shapes[members.front()];
      double area = 0;
      for (std::size_t k : members) area += shapes[k].area;
      out.isolated.push_back({std::string(net), first.label, first.pts().front(), area});
      continue;
    }
    SplitNetPiece piece;
    for (std::size_t k : members)
      if (shapes[k].tag == Shape::Tag::Pad) piece.pad_labels.push_back(shapes[k].label);
    pieces.push_back(std::move(piece));
  }
  if (pieces.size() > 1) {
    out.unconnected = pieces.size() - 1;
    out.split = SplitNet{std::string(net), std::move(pieces)};
  }
  return out;
}

}  // namespace

Connectivity analyse_connectivity(const BoardModel& m, bool every_shape, unsigned threads) {
  const auto& cu = m.copper_layers;
  // Names are looked up once per item of a board of tens of thousands: by
  // hash, and the net of the item before (tracks come in runs) first.
  std::unordered_map<std::string_view, std::size_t> copper_at;
  for (std::size_t k = 0; k < cu.size(); ++k) copper_at.emplace(cu[k], k);
  auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    const auto it = copper_at.find(name);
    if (it == copper_at.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::pair<std::string_view, std::vector<Shape>>> buckets;
  std::unordered_map<std::string_view, std::size_t> bucket_of;
  std::size_t last = 0;
  auto net_shapes = [&](const std::string& net) -> std::vector<Shape>& {
    if (last < buckets.size() && buckets[last].first == net) return buckets[last].second;
    const auto [it, added] = bucket_of.emplace(net, buckets.size());
    if (added) buckets.emplace_back(net, std::vector<Shape>{});
    last = it->second;
    return buckets[last].second;
  };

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
    net_shapes(p.net).push_back(std::move(s));
  }
  for (const BoardTrack& t : m.tracks) {
    if (t.net.empty()) continue;
    const auto i = index_of(t.layer);
    if (!i) continue;
    net_shapes(t.net).push_back(capsule({t.sx, t.sy}, {t.ex, t.ey}, t.width / 2, layer_bit(*i)));
  }
  for (const BoardArc& a : m.arcs) {
    if (a.net.empty()) continue;
    const auto i = index_of(a.layer);
    if (!i) continue;
    std::vector<Pt> pts = arc_points(a.cx, a.cy, a.radius, a.angle1, a.angle2);
    auto& list = net_shapes(a.net);
    const double r = a.width / 2;
    if (!every_shape && arc_keeps_whole(pts, a.radius, r, layer_bit(*i))) {
      list.push_back(arc_path(std::move(pts), r, layer_bit(*i)));
      continue;
    }
    append_capsules(list, pts, r, layer_bit(*i));
  }
  for (const BoardVia& v : m.vias) {
    if (v.net.empty()) continue;
    std::uint64_t layers = 0;
    if (!cu.empty()) {
      const std::size_t from = index_of(v.layer_from).value_or(0);
      const std::size_t to = index_of(v.layer_to).value_or(cu.size() - 1);
      for (std::size_t k = std::min(from, to); k <= std::max(from, to); ++k) layers |= layer_bit(k);
    }
    net_shapes(v.net).push_back(capsule({v.x, v.y}, {v.x, v.y}, v.size / 2, layers));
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
      net_shapes(z.net).push_back(std::move(s));
    };
    if (z.fills.empty()) {
      add(z.points);
    } else {
      for (const auto& f : z.fills) add(f);
    }
  }

  // Each net is joined on its own, so the nets are shared out among a few
  // threads on a large board, the largest first so that none is left with
  // the ground pour at the end; the answers are put together in net order.
  std::vector<std::pair<std::string_view, std::vector<Shape>*>> nets;
  nets.reserve(buckets.size());
  std::size_t all_shapes = 0;
  for (auto& [net, shapes] : buckets) {
    nets.emplace_back(net, &shapes);
    all_shapes += shapes.size();
  }
  std::sort(nets.begin(), nets.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<NetJoins> joins(nets.size());
  std::vector<std::size_t> order(nets.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&nets](std::size_t x, std::size_t y) { return nets[x].second->size() > nets[y].second->size(); });
  std::atomic<std::size_t> next{0};
  auto drain = [&](const std::atomic<bool>* stop) {
    for (std::size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
      if (stop && stop->load(std::memory_order_relaxed)) return true;
      const std::size_t at = order[k];
      joins[at] = join_net(nets[at].first, *nets[at].second, every_shape);
    }
    return true;
  };
  std::vector<std::unique_ptr<Beside<bool>>> helpers;
  unsigned helper_count = threads == 0 ? kConnectivityHelpers : std::min(threads - 1, kConnectivityHelpers);
  if (all_shapes < kShapesForHelpers) helper_count = 0;
  for (unsigned h = 0; h < helper_count; ++h)
    helpers.push_back(std::make_unique<Beside<bool>>(drain, "kicad-joins"));
  drain(nullptr);
  for (auto& helper : helpers) helper->get();

  Connectivity out;
  for (NetJoins& j : joins) {
    out.unconnected += j.unconnected;
    if (j.split) out.split_nets.push_back(std::move(*j.split));
    for (IsolatedCopper& c : j.isolated) out.isolated.push_back(std::move(c));
  }
  return out;
}

}  // namespace kcore
