#include "kicad-core/geometry/plane.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kcore::geo {

namespace plane_file {

double cross(Pt o, Pt a, Pt b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double dist(Pt a, Pt b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace plane_file

bool edge_crossed(double px, double py, Pt a, Pt b) {
  return (py < a.y) != (py < b.y) && px < a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y);
}

double shoelace_area(const std::vector<Pt>& pts) {
  const std::size_t n = pts.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pt& a = pts[i];
    const Pt& b = pts[next_corner(i, n)];
    sum += a.x * b.y - a.y * b.x;
  }
  return 0.5 * sum;
}

double polygon_area(const std::vector<Pt>& pts) { return pts.size() < 3 ? 0.0 : shoelace_area(pts); }

double polygon_area_abs(const std::vector<Pt>& pts) { return std::fabs(shoelace_area(pts)); }

bool point_in_polygon(double px, double py, const std::vector<Pt>& poly) {
  bool inside = false;
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i)
    if (edge_crossed(px, py, poly[i], poly[next_corner(i, n)])) inside = !inside;
  return inside;
}

bool point_in_edges(double px, double py, const std::vector<Segment>& edges) {
  bool inside = false;
  for (const auto& [a, b] : edges)
    if (edge_crossed(px, py, a, b)) inside = !inside;
  return inside;
}

std::vector<Segment> ring_edges(const std::vector<Pt>& ring) {
  std::vector<Segment> out;
  out.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) out.emplace_back(ring[i], ring[next_corner(i, ring.size())]);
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
  if (dx * dx + dy * dy < 1e-18) return plane_file::dist(p, a);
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
  using plane_file::cross;
  const double d1 = cross(b1, b2, a1), d2 = cross(b1, b2, a2);
  const double d3 = cross(a1, a2, b1), d4 = cross(a1, a2, b2);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool segments_cross(Pt a1, Pt a2, Pt b1, Pt b2, double eps) {
  using plane_file::cross;
  auto opposite = [eps](double u, double v) { return (u > eps && v < -eps) || (u < -eps && v > eps); };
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

ClosestApproach segment_closest_approach(Pt p1, Pt p2, Pt q1, Pt q2) {
  using plane_file::cross;
  if (segments_intersect(p1, p2, q1, q2)) {
    const double d1 = cross(q1, q2, p1), d2 = cross(q1, q2, p2);
    const double t = d1 / (d1 - d2);
    return {0, {p1.x + (p2.x - p1.x) * t, p1.y + (p2.y - p1.y) * t}};
  }
  ClosestApproach best{std::numeric_limits<double>::max(), p1};
  auto take = [&](Pt a, Pt b) {
    const double d = plane_file::dist(a, b);
    if (d < best.distance) best = {d, {(a.x + b.x) / 2, (a.y + b.y) / 2}};
  };
  take(p1, closest_point_on_segment(p1, q1, q2));
  take(p2, closest_point_on_segment(p2, q1, q2));
  take(closest_point_on_segment(q1, p1, p2), q1);
  take(closest_point_on_segment(q2, p1, p2), q2);
  return best;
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

bool boxes_overlap(const Box& a, const Box& b, double margin) {
  return a.min_x < b.max_x - margin && b.min_x < a.max_x - margin && a.min_y < b.max_y - margin &&
         a.max_y - margin > b.min_y;
}

bool box_contains(const Box& a, const Box& b, double margin) {
  return b.min_x >= a.min_x - margin && b.max_x <= a.max_x + margin && b.min_y >= a.min_y - margin &&
         b.max_y <= a.max_y + margin;
}

bool point_in_box(Pt p, const Box& b) { return b.min_x <= p.x && p.x <= b.max_x && b.min_y <= p.y && p.y <= b.max_y; }

Box text_box_estimate(Pt centre, std::string_view text, double size) {
  // Continuation bytes do not start a character.
  const auto chars = std::count_if(text.begin(), text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  const double n = std::max<double>(static_cast<double>(chars), 1);
  const double hw = (n * size * 0.9 + 0.15 * size) / 2, hh = (size + 0.15 * size) / 2;
  return {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh};
}

Box grown(const Box& b, double by) { return {b.min_x - by, b.min_y - by, b.max_x + by, b.max_y + by}; }

Box box_union(const Box& a, const Box& b) {
  return {std::fmin(a.min_x, b.min_x), std::fmin(a.min_y, b.min_y), std::fmax(a.max_x, b.max_x),
          std::fmax(a.max_y, b.max_y)};
}

double box_gap(const Box& a, const Box& b) {
  const double dx = std::max(std::max(a.min_x - b.max_x, b.min_x - a.max_x), 0.0);
  const double dy = std::max(std::max(a.min_y - b.max_y, b.min_y - a.max_y), 0.0);
  return std::sqrt(dx * dx + dy * dy);
}

double segment_box_distance(Pt a, Pt b, const Box& box) {
  if (point_in_box(a, box) || point_in_box(b, box)) return 0;
  const Pt c[4] = {{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y}, {box.min_x, box.max_y}};
  for (int i = 0; i < 4; ++i)
    if (segments_intersect(a, b, c[i], c[(i + 1) % 4])) return 0;
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 4; ++i) {
    best = std::min(best, point_segment_distance(c[i], a, b));
    best = std::min(best, point_segment_distance(a, c[i], c[(i + 1) % 4]));
    best = std::min(best, point_segment_distance(b, c[i], c[(i + 1) % 4]));
  }
  return best;
}

Box rotated_rect_bbox(double cx, double cy, double w, double h, double rotation_deg) {
  const double r = rotation_deg * kDeg;
  const double c = std::fabs(std::cos(r)), s = std::fabs(std::sin(r));
  const double hx = (w * c + h * s) / 2, hy = (w * s + h * c) / 2;
  return {cx - hx, cy - hy, cx + hx, cy + hy};
}

std::optional<std::pair<double, double>> segments_extent(const std::vector<Segment>& segs) {
  if (segs.empty()) return std::nullopt;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& [a, b] : segs)
    for (const Pt& p : {a, b}) {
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

BoxSide nearest_box_side(const Box& box, Pt p, YAxis axis) {
  const bool down = axis == YAxis::Down;
  const BoxSide sides[] = {{-1, 0, "left"}, {1, 0, "right"}, {0, -1, down ? "top" : "bottom"}, {0, 1, down ? "bottom" : "top"}};
  const double d[] = {p.x - box.min_x, box.max_x - p.x, p.y - box.min_y, box.max_y - p.y};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (d[i] < d[best]) best = i;
  return sides[best];
}

}  // namespace kcore::geo
