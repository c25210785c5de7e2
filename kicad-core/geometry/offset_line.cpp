#include "kicad-core/geometry/offset_line.h"

#include <cmath>
#include <optional>

namespace kcore::geo {
namespace offset_line_file {

// The unit left normal of a-b; none when the two points coincide.
std::optional<Pt> left_normal(Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length < 1e-9) return std::nullopt;
  return Pt{dy / length, -dx / length};
}

}  // namespace offset_line_file

std::variant<std::vector<Pt>, OffsetFault> offset_polyline(const std::vector<Pt>& points,
                                                           const std::vector<double>& distances, SharpCorner corners) {
  using offset_line_file::left_normal;
  const bool refuse = corners == SharpCorner::Refuse;
  const std::size_t n = points.size();
  if (n < 2) return points;  // no travel, no normal
  std::vector<Pt> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t in = i == 0 ? 0 : i - 1, on = i + 1 == n ? i - 1 : i;
    const std::optional<Pt> a = left_normal(points[in], points[in + 1]);
    const std::optional<Pt> b = left_normal(points[on], points[on + 1]);
    if (refuse && !(a && b)) return OffsetFault{OffsetFault::RepeatedPoint, a ? on + 1 : in + 1};
    const Pt na = a.value_or(Pt{}), nb = b.value_or(Pt{});
    Pt v;
    if (i == 0 || i + 1 == n) {
      v = i == 0 ? na : nb;
    } else {
      const Pt s{na.x + nb.x, na.y + nb.y};
      const double len = std::sqrt(s.x * s.x + s.y * s.y);
      if (refuse && len < 0.85) return OffsetFault{OffsetFault::SharpCorner, i};
      if (len > 0) {
        const Pt unit{s.x / len, s.y / len};
        double cosine = na.x * unit.x + na.y * unit.y;
        if (!refuse && !(cosine >= 0.2)) cosine = 0.2;
        const double scale = 1.0 / cosine;
        v = {unit.x * scale, unit.y * scale};
      }
    }
    out.push_back({points[i].x + v.x * distances[i], points[i].y + v.y * distances[i]});
  }
  return out;
}

}  // namespace kcore::geo
