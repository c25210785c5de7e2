#include "kicad-core/geometry/ratsnest.h"

#include <cmath>
#include <limits>

namespace kcore::geo {

double mst_length(const std::vector<Pt>& pts) {
  const std::size_t n = pts.size();
  if (n < 2) return 0.0;
  std::vector<double> key(n, std::numeric_limits<double>::infinity());
  std::vector<char> done(n, 0);
  key[0] = 0;
  double total = 0;
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i] && (best == n || key[i] < key[best])) best = i;
    done[best] = 1;
    total += key[best];
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      const double dx = pts[i].x - pts[best].x, dy = pts[i].y - pts[best].y;
      key[i] = std::min(key[i], std::sqrt(dx * dx + dy * dy));
    }
  }
  return total;
}

}  // namespace kcore::geo
