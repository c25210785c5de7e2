// The geometric half of the board model reader: copper and Edge.Cuts drawing
// items, copper pours and rule areas, and the outline loops.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/base/rounding.h"

namespace kcore {
namespace {

using geo::kDeg;
constexpr double kJoin = 0.01;

struct ArcPiece {
  double cx, cy, r, a1, a2;
};

double dist(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

// Arc points from angle1 to angle2 turned to run from the written start.
std::vector<Pt> flattened_from(const ArcFit& f, Pt written_start) {
  std::vector<Pt> pts = arc_points(f.cx, f.cy, f.radius, f.angle1, f.angle2);
  if (dist(pts.front().x, pts.front().y, written_start.x, written_start.y) >
      dist(pts.back().x, pts.back().y, written_start.x, written_start.y))
    std::reverse(pts.begin(), pts.end());
  return pts;
}

std::int64_t rounded_key(double v) { return round_i64(v * 10000.0); }

std::vector<Pt> edge_loop_polygon(const OutlineRing& ring) { return ring_polygon(ring); }

}  // namespace

std::vector<Pt> path_points(const PcbPath& path) {
  std::vector<Pt> out;
  out.reserve(path.points.size());
  if (path.arcs.empty()) {  // pour fills: corners only, read without a copy of the path
    for (const PcbPoint& p : path.points) out.push_back(standard_point(p));
    return out;
  }
  auto standard = [](Pt p) { return standard_point(PcbPoint{p.x, p.y}); };
  geo::walk_arc_path(
      arc_path(path), [&](Pt p) { out.push_back(standard(p)); },
      [&](Pt written_s, Pt written_m, Pt written_e) {
        const Pt s = standard(written_s), m = standard(written_m), e = standard(written_e);
        const std::optional<ArcFit> fit = arc_from_three_points(s, m, e);
        if (!fit) {
          out.push_back(s);
          out.push_back(e);
          return;
        }
        const std::vector<Pt> arc = flattened_from(*fit, s);
        out.insert(out.end(), arc.begin(), arc.end());
      });
  return out;
}

std::vector<Pt> outline_path_points(const PcbPath& path) {
  // Arc corners of the board outline flattened as KiCad draws them, in the file's frame.
  const std::vector<Pt> ring = geo::outline_ring(arc_path(path));
  std::vector<Pt> out;
  out.reserve(ring.size());
  for (const Pt& p : ring) out.push_back(standard_point(PcbPoint{p.x, p.y}));
  return out;
}

void project_drawing(const BoardHeader& h, const PcbDrawing& item, const Placement& place,
                     const std::optional<std::string>& ref, BoardModel& model,
                     std::vector<OutlineEdge>& edge_pool) {
  const std::string& layer = item.layer;
  const bool edge = layer == "Edge.Cuts";
  const bool copper = !edge && is_copper_layer_name(h, layer);
  if (!edge && !copper) return;
  const std::string_view head = item.head;
  const std::string_view kind = head.size() > 3 ? head.substr(3) : std::string_view();
  const double width = item.width;
  auto placed = [&](Pt p) { return geo::place_point(p, place.x, place.y, place.rotation); };
  auto placed_of = [&](const std::optional<PcbPoint>& p) -> std::optional<Pt> {
    if (!p) return std::nullopt;
    return placed(standard_point(*p));
  };

  std::vector<std::pair<Pt, Pt>> lines;
  std::vector<ArcPiece> arcs;
  std::optional<std::vector<Pt>> filled;

  if (kind == "line") {
    const auto s = placed_of(item.start), e = placed_of(item.end);
    if (s && e) lines.emplace_back(*s, *e);
  } else if (kind == "arc") {
    const auto s = placed_of(item.start), m = placed_of(item.mid), e = placed_of(item.end);
    const auto& angle = item.angle;
    if (s && m && e) {
      if (const auto f = arc_from_three_points(*s, *m, *e)) {
        arcs.push_back({f->cx, f->cy, f->radius, f->angle1, f->angle2});
      } else {
        lines.emplace_back(*s, *e);
      }
    } else if (s && e && angle) {
      // Legacy form: start is the centre, end a point on the circle.
      const double a = angle_deg_of(e->x, e->y, s->x, s->y);
      const double r = dist(s->x, s->y, e->x, e->y);
      if (*angle >= 0) {
        arcs.push_back({s->x, s->y, r, geo::wrap_360(a - *angle), geo::wrap_360(a)});
      } else {
        arcs.push_back({s->x, s->y, r, geo::wrap_360(a), geo::wrap_360(a - *angle)});
      }
    }
  } else if (kind == "circle") {
    const auto c = placed_of(item.center), e = placed_of(item.end);
    if (c && e) {
      const double r = dist(c->x, c->y, e->x, e->y);
      if (copper && item.filled) {
        std::vector<Pt> poly;
        for (int i = 0; i < 180; ++i)
          poly.push_back({c->x + r * std::cos(2.0 * i * kDeg), c->y + r * std::sin(2.0 * i * kDeg)});
        filled = std::move(poly);
      } else {
        arcs.push_back({c->x, c->y, r, 0.0, 360.0});
      }
    }
  } else if (kind == "rect") {
    const std::optional<Pt> s = item.start ? std::optional<Pt>(standard_point(*item.start)) : std::nullopt;
    const std::optional<Pt> e = item.end ? std::optional<Pt>(standard_point(*item.end)) : std::nullopt;
    if (s && e) {
      const std::vector<Pt> corners = {placed({s->x, s->y}), placed({e->x, s->y}),
                                       placed({e->x, e->y}), placed({s->x, e->y})};
      if (copper && item.filled) {
        filled = corners;
      } else {
        for (std::size_t i = 0; i < 4; ++i) lines.emplace_back(corners[i], corners[(i + 1) % 4]);
      }
    }
  } else if (kind == "poly") {
    std::vector<Pt> pts = edge ? outline_path_points(item.pts) : path_points(item.pts);
    for (Pt& p : pts) p = placed(p);
    if (copper && item.filled && pts.size() > 2) {
      filled = std::move(pts);
    } else {
      for (std::size_t i = 0; i + 1 < pts.size(); ++i) lines.emplace_back(pts[i], pts[i + 1]);
      if (pts.size() > 2) lines.emplace_back(pts.back(), pts.front());
    }
  } else if (kind == "curve") {
    std::vector<Pt> pts = path_points(item.pts);
    if (pts.size() == 4) {
      for (Pt& p : pts) p = placed(p);
      Pt prev = bezier_point(pts, 0);
      for (int i = 1; i <= 32; ++i) {
        const Pt next = bezier_point(pts, i);
        lines.emplace_back(prev, next);
        prev = next;
      }
    }
  }

  if (copper) {
    const std::string& net = item.net;
    for (const auto& [a, b] : lines) {
      BoardTrack t;
      t.layer = layer, t.net = net, t.ref = ref, t.width = width, t.graphic = true;
      t.sx = a.x, t.sy = a.y, t.ex = b.x, t.ey = b.y;
      model.tracks.push_back(std::move(t));
    }
    for (const ArcPiece& p : arcs) {
      BoardArc a;
      a.layer = layer, a.net = net, a.ref = ref, a.width = width, a.graphic = true;
      a.cx = p.cx, a.cy = p.cy, a.radius = p.r, a.angle1 = p.a1, a.angle2 = p.a2;
      model.arcs.push_back(std::move(a));
    }
    if (filled) {
      BoardZone z;
      z.net = net, z.layer = layer, z.points = *filled, z.fills = {*filled}, z.ref = ref;
      z.graphic = true;
      model.zones.push_back(std::move(z));
    }
    return;
  }
  for (const auto& [a, b] : lines) {
    OutlineEdge e;
    e.sx = a.x, e.sy = a.y, e.ex = b.x, e.ey = b.y;
    edge_pool.push_back(e);
  }
  for (const ArcPiece& p : arcs) {
    OutlineEdge e;
    e.kind = OutlineEdge::Kind::Arc;
    e.cx = p.cx, e.cy = p.cy, e.radius = p.r, e.angle1 = p.a1, e.angle2 = p.a2;
    e.sx = p.cx + p.r * std::cos(p.a1 * kDeg);
    e.sy = p.cy + p.r * std::sin(p.a1 * kDeg);
    const double sweep = geo::arc_sweep(p.a1, p.a2);
    if (sweep < 1e-9 || sweep >= 359.999999999) {
      e.ex = e.sx, e.ey = e.sy;
    } else {
      e.ex = p.cx + p.r * std::cos(p.a2 * kDeg);
      e.ey = p.cy + p.r * std::sin(p.a2 * kDeg);
    }
    edge_pool.push_back(e);
  }
}

void project_zone(const BoardHeader& h, const PcbZone& zone, const std::optional<std::string>& ref,
                  BoardModel& model) {
  const std::vector<std::string> layers =
      !zone.layers.empty() || !zone.layer ? zone.layers : std::vector<std::string>{*zone.layer};
  const std::vector<Pt> outline = path_points(zone.outline);
  if (zone.keepout) {
    BoardKeepout k;
    k.layers = layers;
    k.points = outline;
    k.ref = ref;
    k.rules = *zone.keepout;
    model.keepouts.push_back(std::move(k));
    return;
  }
  const std::vector<std::string> cu = copper_layers_of(h, layers);
  if (cu.empty()) return;
  BoardZone base;
  base.net = zone.net_name;
  base.name = zone.name;
  base.priority = zone.priority.value_or(0);
  base.hatched = zone.hatched;
  base.uuid = zone.uuid;
  base.ref = ref;
  base.points = outline;
  std::vector<std::vector<std::vector<Pt>>> fills(cu.size());
  for (const PcbZoneFill& f : zone.fills) {
    const std::string layer = f.layer ? *f.layer : cu.front();
    std::vector<Pt> pts = path_points(f.pts);
    if (pts.size() < 3) continue;
    const auto it = std::find(cu.begin(), cu.end(), layer);
    if (it != cu.end()) fills[static_cast<std::size_t>(it - cu.begin())].push_back(std::move(pts));
  }
  for (std::size_t i = 0; i < cu.size(); ++i) {
    BoardZone z = base;
    z.layer = cu[i];
    z.fills = std::move(fills[i]);
    model.zones.push_back(std::move(z));
  }
}

void assemble_outline(std::vector<OutlineEdge> pool, BoardModel& model) {
  std::vector<OutlineRing> loops;
  auto closed = [](const OutlineEdge& e) { return dist(e.sx, e.sy, e.ex, e.ey) < 1e-9; };
  while (!pool.empty()) {
    OutlineEdge first = pool.back();
    pool.pop_back();
    if (closed(first)) {
      loops.push_back({first});
      continue;
    }
    OutlineRing chain{first};
    bool is_loop = false;
    for (;;) {
      const double px = chain.back().ex, py = chain.back().ey;
      if (chain.size() > 1 && dist(px, py, chain.front().sx, chain.front().sy) < kJoin) {
        is_loop = true;
        break;
      }
      std::size_t best = pool.size();
      double best_d = 0;
      for (std::size_t i = 0; i < pool.size(); ++i) {
        const double d = std::min(dist(px, py, pool[i].sx, pool[i].sy), dist(px, py, pool[i].ex, pool[i].ey));
        if (d < kJoin && (best == pool.size() || d < best_d)) best = i, best_d = d;
      }
      if (best == pool.size()) break;
      OutlineEdge next = pool[best];
      pool[best] = pool.back();
      pool.pop_back();
      if (dist(px, py, next.sx, next.sy) > dist(px, py, next.ex, next.ey)) {
        std::swap(next.sx, next.ex);
        std::swap(next.sy, next.ey);
      }
      chain.push_back(next);
    }
    if (!is_loop && chain.size() > 1 &&
        dist(chain.back().ex, chain.back().ey, chain.front().sx, chain.front().sy) < kJoin)
      is_loop = true;
    if (is_loop) {
      loops.push_back(std::move(chain));
    } else {
      model.open_edges += chain.size();
    }
  }
  std::vector<std::pair<double, OutlineRing>> sized;
  for (OutlineRing& r : loops) sized.emplace_back(geo::polygon_area_abs(edge_loop_polygon(r)), std::move(r));
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [area, ring] : sized) {
    if (geo::shoelace_area(edge_loop_polygon(ring)) < 0) {
      std::reverse(ring.begin(), ring.end());
      for (OutlineEdge& e : ring) {
        std::swap(e.sx, e.ex);
        std::swap(e.sy, e.ey);
      }
    }
    std::size_t start = 0;
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const auto kx = rounded_key(ring[i].sx), ky = rounded_key(ring[i].sy);
      const auto bx = rounded_key(ring[start].sx), by = rounded_key(ring[start].sy);
      if (kx < bx || (kx == bx && ky < by)) start = i;
    }
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(start), ring.end());
    model.outline.push_back(std::move(ring));
  }
}

}  // namespace kcore
