#include "kicad-core/geometry/placement_score.h"

#include <algorithm>
#include <cmath>

namespace kcore::geo {

int deduction_points(std::size_t count, ScoreWeight w) {
  const std::size_t points = count * static_cast<std::size_t>(w.perItem);
  return static_cast<int>(std::min(points, static_cast<std::size_t>(w.cap)));
}

double ratsnest_points(double share) {
  return std::round(std::clamp((share - 0.1) / 0.3, 0.0, 1.0) * (kRatsnestCap * 10)) / 10;
}

double score_after(double points) { return std::round(std::max(100 - points, 0.0)); }

std::string_view placement_grade(double score) {
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 50) return "D";
  return "F";
}

}  // namespace kcore::geo
