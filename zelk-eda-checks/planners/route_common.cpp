#include "zelk-eda-checks/planners/route_common.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace edachecks::planners {

double arc_sweep_deg(double start_angle, double end_angle) {
  return end_angle > start_angle ? end_angle - start_angle : end_angle + 360 - start_angle;
}

std::vector<ArcChord> arc_chords(const nlohmann::json& arc) {
  std::vector<ArcChord> out;
  const Point c = xy_of(member(arc, "center") ? *member(arc, "center") : nlohmann::json());
  const double r = num_at(arc, "radius");
  const double a0 = num_at(arc, "startAngle");
  double sweep = arc_sweep_deg(a0, num_at(arc, "endAngle"));
  if (!std::isfinite(sweep) || !std::isfinite(a0) || !std::isfinite(r) || !std::isfinite(c.x) ||
      !std::isfinite(c.y))
    return out;
  if (sweep > 360) sweep = 360;
  const int n = std::max(1, static_cast<int>(std::ceil(sweep / 10)));
  const double sagitta = std::fabs(r) * (1 - std::cos(sweep / n / 2 * M_PI / 180.0));
  for (int i = 0; i < n; ++i)
    out.push_back({point_on_circle(c, r, a0 + sweep * i / n), point_on_circle(c, r, a0 + sweep * (i + 1) / n),
                   sagitta});
  return out;
}

bool finite_above(double v, double lo) { return std::isfinite(v) && v > lo; }

}  // namespace edachecks::planners
