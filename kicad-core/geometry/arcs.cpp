#include "kicad-core/geometry/arcs.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kcore::geo {

namespace arcs_file {

// KiCad's own rounding of a coordinate to its integer nanometres.
double ki_round(double v) { return v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5); }

// KiCad's segment count of an arc of `radius` nm within `max_error` nm: at
// least two, and no fewer than eight to a whole circle.
int arc_segment_count(int radius, int max_error, double sweep_deg) {
  radius = std::max(1, radius);
  max_error = std::max(1, max_error);
  const double rel_error = static_cast<double>(max_error) / radius;
  double increment = 180 / std::numbers::pi * std::acos(1.0 - rel_error) * 2;
  increment = std::min(360.0 / 8, increment);
  const int count = static_cast<int>(ki_round(std::fabs(sweep_deg) / increment));
  return std::max(count, 2);
}

// How far the corners of `segments` equal chords of a whole circle stand
// outside the circle that touches their middles.
int end_segment_delta_radius(int radius, int segments) {
  if (segments <= 2) segments = 3;
  const double alpha = std::numbers::pi / segments;
  return static_cast<int>(ki_round(radius * (1 / std::cos(alpha) - 1)));
}

}  // namespace arcs_file

double wrap_360(double degrees) {
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r -= 360.0;
  return r;
}

double wrap_180(double degrees) {
  double r = std::fmod(degrees, 360.0);
  if (r <= -180.0) r += 360.0;
  else if (r > 180.0) r -= 360.0;
  return r;
}

double angle_of(double x, double y, double cx, double cy) { return wrap_360(std::atan2(y - cy, x - cx) / kDeg); }

double arc_sweep(double start, double end) { return wrap_360(end - start); }

double closed_sweep(double start, double end) {
  const double d = wrap_360(end - start);
  return d < 1e-9 ? 360.0 : d;
}

double rising_sweep(double start, double end) { return end > start ? end - start : end + 360 - start; }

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

Pt point_on_circle(Pt centre, double r, double angle_deg) {
  const double a = angle_deg * kDeg;
  return {centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
}

std::vector<Pt> sample_arc(Pt centre, double r, double angle1, double sweep, std::size_t n) {
  std::vector<Pt> out;
  out.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i)
    out.push_back(point_on_circle(centre, r, angle1 + static_cast<double>(i) * sweep / static_cast<double>(n)));
  return out;
}

std::vector<Pt> arc_copper_points(Pt centre, double radius, double start_deg, double end_deg) {
  return sample_arc(centre, radius, start_deg, rising_sweep(start_deg, end_deg), 8);
}

std::size_t arc_steps(double sweep, double max_step_deg, std::size_t min_steps) {
  const double steps = std::ceil(sweep / max_step_deg);
  // A sweep that is no number asks for no steps beyond the least.
  if (!(steps >= static_cast<double>(min_steps))) return min_steps;
  return static_cast<std::size_t>(steps);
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

std::vector<Pt> kicad_arc_polyline(Pt s, Pt m, Pt e, double max_error) {
  using namespace arcs_file;
  // KiCad holds the three points, and the centre, in whole nanometres.
  const Pt sn{ki_round(s.x * 1e6), ki_round(s.y * 1e6)}, mn{ki_round(m.x * 1e6), ki_round(m.y * 1e6)},
      en{ki_round(e.x * 1e6), ki_round(e.y * 1e6)};
  std::optional<Circle> fit = circle_through(sn, mn, en);
  if (sn.x == en.x && sn.y == en.y && (mn.x != sn.x || mn.y != sn.y))
    fit = Circle{(sn.x + mn.x) / 2, (sn.y + mn.y) / 2, std::hypot(sn.x - mn.x, sn.y - mn.y) / 2};
  if (!fit || !std::isfinite(fit->r)) return {s, e};
  const Pt c{ki_round(fit->cx), ki_round(fit->cy)};
  double r = std::hypot(sn.x - c.x, sn.y - c.y);
  const double start = angle_of(sn.x, sn.y, c.x, c.y);
  // The signed sweep that passes the mid point; start on end is a whole turn.
  double sweep = 360;
  if (sn.x != en.x || sn.y != en.y) {
    sweep = wrap_360(angle_of(en.x, en.y, c.x, c.y) - start);
    if (!(wrap_360(angle_of(mn.x, mn.y, c.x, c.y) - start) < sweep)) sweep -= 360;
  }
  const int error_nm = static_cast<int>(ki_round(max_error * 1e6));
  const double half_error = std::max(1.0, error_nm / 2.0);
  int n = 0;
  double effective = r;
  if (!(r < half_error || point_segment_distance(mn, sn, en) < half_error)) {
    n = arc_segment_count(static_cast<int>(r), error_nm, sweep);
    const int per_turn = static_cast<int>(n * 360.0 / std::fabs(sweep));
    effective = end_segment_delta_radius(static_cast<int>(r), per_turn);
  }
  // The error is split either side of the arc; the ends stay on it.
  r += effective / 2;
  n *= 2;
  std::vector<Pt> out{s};
  for (int i = 1; i < n; i += 2) {
    const double a = (start + sweep * i / n) * kDeg;
    out.push_back({ki_round(c.x + r * std::cos(a)) / 1e6, ki_round(c.y + r * std::sin(a)) / 1e6});
  }
  out.push_back(e);
  return out;
}

Box arc_extent(Pt s, Pt m, Pt e) {
  Box b{std::min(s.x, e.x), std::min(s.y, e.y), std::max(s.x, e.x), std::max(s.y, e.y)};
  const std::optional<Circle> c = circle_through(s, m, e);
  if (!c) return box_union(b, {m.x, m.y, m.x, m.y});
  const double start = angle_of(s.x, s.y, c->cx, c->cy);
  double sweep = wrap_360(angle_of(e.x, e.y, c->cx, c->cy) - start);
  const bool whole = s.x == e.x && s.y == e.y;
  if (!whole && !(wrap_360(angle_of(m.x, m.y, c->cx, c->cy) - start) < sweep)) sweep -= 360;
  // Each axis direction the arc passes widens the box to the circle there.
  for (int k = 0; k < 4; ++k) {
    const double axis = 90.0 * k;
    const double from_start = sweep >= 0 ? wrap_360(axis - start) : wrap_360(start - axis);
    if (!whole && from_start > std::fabs(sweep)) continue;
    const Pt p = point_on_circle({c->cx, c->cy}, c->r, axis);
    b = box_union(b, {p.x, p.y, p.x, p.y});
  }
  return b;
}

}  // namespace kcore::geo
