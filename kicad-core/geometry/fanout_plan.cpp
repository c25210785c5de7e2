#include "kicad-core/geometry/fanout_plan.h"

#include <algorithm>
#include <cmath>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

double pad_half_reach(double w, double h, double rotation_deg, bool along_x) {
  const double t = rotation_deg * kDeg;
  const double c = std::fabs(std::cos(t)), s = std::fabs(std::sin(t));
  return along_x ? (c * w + s * h) / 2 : (s * w + c * h) / 2;
}

ViaGrid exposed_pad_via_grid(double w, double h, double rotation_deg, double via) {
  ViaGrid g;
  double r = std::fmod(rotation_deg, 180.0);
  if (r < 0) r += 180;
  const bool turned = std::fabs(r - 90) < 1;
  g.span_x = turned ? h : w;
  g.span_y = turned ? w : h;
  g.pitch = std::max(via + 0.5, 1.0);
  g.columns = std::max(std::floor((g.span_x - via) / g.pitch) + 1, 1.0);
  g.rows = std::max(std::floor((g.span_y - via) / g.pitch) + 1, 1.0);
  return g;
}

}  // namespace kcore::geo
