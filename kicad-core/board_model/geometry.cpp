#include "kicad-core/board_model/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

namespace kcore::geo {
namespace {

double cross(Pt o, Pt a, Pt b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double dist(Pt a, Pt b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

double shoelace_area(const std::vector<Pt>& pts) {
  const std::size_t n = pts.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pt& a = pts[i];
    const Pt& b = pts[(i + 1) % n];
    sum += a.x * b.y - a.y * b.x;
  }
  return 0.5 * sum;
}

double polygon_area(const std::vector<Pt>& pts) { return pts.size() < 3 ? 0.0 : shoelace_area(pts); }

double polygon_area_abs(const std::vector<Pt>& pts) { return std::fabs(shoelace_area(pts)); }

bool point_in_polygon(double px, double py, const std::vector<Pt>& poly) {
  bool inside = false;
  const std::size_t n = poly.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Pt& a = poly[i];
    const Pt& b = poly[j];
    if ((py < a.y) != (py < b.y) && px < a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y))
      inside = !inside;
  }
  return inside;
}

bool point_in_edges(double px, double py, const std::vector<Segment>& edges) {
  bool inside = false;
  for (const auto& [b, a] : edges) {
    if ((py < a.y) != (py < b.y) && px < a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y))
      inside = !inside;
  }
  return inside;
}

std::vector<Segment> ring_edges(const std::vector<Pt>& ring) {
  std::vector<Segment> out;
  out.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) out.emplace_back(ring[i], ring[(i + 1) % ring.size()]);
  return out;
}

std::pair<double, double> point_segment_distance2(Pt p, Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  if (len2 > 0) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  const double qx = a.x + t * dx - p.x, qy = a.y + t * dy - p.y;
  const double d2 = qx * qx + qy * qy;
  return {std::sqrt(d2), d2};
}

double point_segment_distance(Pt p, Pt a, Pt b) { return point_segment_distance2(p, a, b).first; }

double pad_edge_distance(Pt p, Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  if (dx * dx + dy * dy < 1e-18) return dist(p, a);
  return point_segment_distance(p, a, b);
}

Pt closest_point_on_segment(Pt p, Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-18) return a;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  return {a.x + t * dx, a.y + t * dy};
}

bool segments_intersect(Pt a1, Pt a2, Pt b1, Pt b2) {
  const double d1 = cross(b1, b2, a1), d2 = cross(b1, b2, a2);
  const double d3 = cross(a1, a2, b1), d4 = cross(a1, a2, b2);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool segments_cross(Pt a1, Pt a2, Pt b1, Pt b2) {
  constexpr double eps = 1e-12;
  auto opposite = [](double u, double v) { return (u > eps && v < -eps) || (u < -eps && v > eps); };
  return opposite(cross(b1, b2, a1), cross(b1, b2, a2)) && opposite(cross(a1, a2, b1), cross(a1, a2, b2));
}

double segment_distance(Pt a1, Pt a2, Pt b1, Pt b2) {
  if (segments_intersect(a1, a2, b1, b2)) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  for (double d : {point_segment_distance(a1, b1, b2), point_segment_distance(a2, b1, b2),
                   point_segment_distance(b1, a1, a2), point_segment_distance(b2, a1, a2)}) {
    if (!std::isnan(d) && d < best) best = d;
  }
  return best;
}

double mst_length(const std::vector<Pt>& pts) {
  const std::size_t n = pts.size();
  if (n < 2) return 0.0;
  std::vector<double> key(n, std::numeric_limits<double>::infinity());
  std::vector<bool> done(n, false);
  key[0] = 0;
  double total = 0;
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i] && (best == n || key[i] < key[best])) best = i;
    done[best] = true;
    total += key[best];
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i]) key[i] = std::min(key[i], dist(pts[best], pts[i]));
  }
  return total;
}

std::optional<Box> points_bbox(const std::vector<Pt>& pts) {
  if (pts.empty()) return std::nullopt;
  Box b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const Pt& p = pts[i];
    if (!std::isnan(p.x)) b.min_x = std::min(b.min_x, p.x), b.max_x = std::max(b.max_x, p.x);
    if (!std::isnan(p.y)) b.min_y = std::min(b.min_y, p.y), b.max_y = std::max(b.max_y, p.y);
  }
  return b;
}

bool boxes_overlap(const Box& a, const Box& b) {
  constexpr double e = 1e-6;
  return a.min_x < b.max_x - e && b.min_x < a.max_x - e && a.min_y < b.max_y - e &&
         a.max_y - e > b.min_y;
}

bool box_contains(const Box& a, const Box& b) {
  constexpr double e = 1e-6;
  return b.min_x >= a.min_x - e && b.max_x <= a.max_x + e && b.min_y >= a.min_y - e &&
         b.max_y <= a.max_y + e;
}

Box rotated_rect_bbox(double cx, double cy, double w, double h, double rotation_deg) {
  const double r = rotation_deg * kDeg;
  const double hx = std::fabs(w / 2 * std::cos(r)) + std::fabs(h / 2 * std::sin(r));
  const double hy = std::fabs(w / 2 * std::sin(r)) + std::fabs(h / 2 * std::cos(r));
  return {cx - hx, cy - hy, cx + hx, cy + hy};
}

std::optional<std::pair<double, double>> segments_extent(const std::vector<Segment>& segs) {
  if (segs.empty()) return std::nullopt;
  std::vector<Pt> ends;
  for (const auto& [a, b] : segs) ends.push_back(a), ends.push_back(b);
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Pt& p : ends) {
    if (!std::isnan(p.x)) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    if (!std::isnan(p.y)) y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  if (x0 > x1) x0 = x1 = 0;
  if (y0 > y1) y0 = y1 = 0;
  return std::make_pair(x1 - x0, y1 - y0);
}

double min_of(const std::vector<double>& values, double start) {
  double m = start;
  for (double v : values)
    if (!std::isnan(v) && v < m) m = v;
  return m;
}

Pt local_to_board(Pt local, double ox, double oy, double rotation_deg) {
  const double r = rotation_deg * kDeg;
  return transform_local_point(local, ox, oy, std::sin(r), std::cos(r));
}

Pt transform_local_point(Pt local, double ox, double oy, double sin_r, double cos_r) {
  return {ox + local.x * cos_r + local.y * sin_r, oy - local.x * sin_r + local.y * cos_r};
}

std::vector<Segment> transform_segments(const std::vector<Segment>& segs, double ox, double oy,
                                        double rotation_deg) {
  std::vector<Segment> out;
  out.reserve(segs.size());
  for (const auto& [a, b] : segs)
    out.emplace_back(local_to_board(a, ox, oy, rotation_deg), local_to_board(b, ox, oy, rotation_deg));
  return out;
}

std::optional<Circle> circle_through(Pt s, Pt m, Pt e) {
  const double d = 2 * (s.x * (m.y - e.y) + m.x * (e.y - s.y) + e.x * (s.y - m.y));
  if (std::fabs(d) < 1e-12) return std::nullopt;
  const double s2 = s.x * s.x + s.y * s.y, m2 = m.x * m.x + m.y * m.y, e2 = e.x * e.x + e.y * e.y;
  Circle c;
  c.cx = (s2 * (m.y - e.y) + m2 * (e.y - s.y) + e2 * (s.y - m.y)) / d;
  c.cy = (s2 * (e.x - m.x) + m2 * (s.x - e.x) + e2 * (m.x - s.x)) / d;
  c.r = std::hypot(s.x - c.cx, s.y - c.cy);
  return c;
}

std::vector<Pt> arc_points_3pt(Pt s, Pt m, Pt e) {
  const std::optional<Circle> c = circle_through(s, m, e);
  if (!c) return {s, e};
  constexpr double two_pi = 2 * std::numbers::pi;
  auto wrap = [&](double a) {
    a = std::fmod(a, two_pi);
    return a < 0 ? a + two_pi : a;
  };
  const double a0 = std::atan2(s.y - c->cy, s.x - c->cx);
  const double t = wrap(std::atan2(e.y - c->cy, e.x - c->cx) - a0);
  const double mm = wrap(std::atan2(m.y - c->cy, m.x - c->cx) - a0);
  const double sweep = mm < t ? t : -(two_pi - t);
  // Hostile numbers can make the sweep NaN; never cast that to a count.
  const double steps = std::ceil(std::fabs(sweep / kDeg) / 2.0);
  const long n = std::isfinite(steps) ? std::clamp<long>(static_cast<long>(std::min(steps, 360.0)), 1, 360) : 1;
  std::vector<Pt> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  for (long i = 0; i <= n; ++i) {
    const double a = a0 + sweep * static_cast<double>(i) / static_cast<double>(n);
    out.push_back({c->cx + c->r * std::cos(a), c->cy + c->r * std::sin(a)});
  }
  out.front() = s;
  out.back() = e;
  return out;
}

std::string flip_layer_name(std::string_view name, int copper_count) {
  if (name.starts_with("F.")) return "B." + std::string(name.substr(2));
  if (name.starts_with("B.")) return "F." + std::string(name.substr(2));
  if (name.starts_with("In") && name.ends_with(".Cu") && name.size() > 5) {
    const std::string_view digits = name.substr(2, name.size() - 5);
    int n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const int k = copper_count < 2 ? 0 : copper_count - 2;
    if (ec == std::errc() && ptr == digits.data() + digits.size() && n >= 1 && n <= k)
      return "In" + std::to_string(k + 1 - n) + ".Cu";
  }
  return std::string(name);
}

std::string inner_layer_line(int a) {
  return "\t\t(" + std::to_string(2 * a + 2) + " \"In" + std::to_string(a) + ".Cu\" signal)\n";
}

}  // namespace kcore::geo
