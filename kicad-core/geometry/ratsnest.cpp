#include "kicad-core/geometry/ratsnest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace kcore::geo {

namespace {

// The points in their order, each place once: a point given again joins the
// tree at no cost right after the first, and changes no distance, so the
// tree's length is the same to the last bit without it. Stacked footprints
// put every pad of a net there several times, and the method's cost grows
// with the square of the points.
std::vector<Pt> each_place_once(const std::vector<Pt>& pts) {
  struct Place {
    std::uint64_t x, y;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    std::size_t operator()(const Place& p) const {
      return std::hash<std::uint64_t>{}(p.x * 0x9E3779B97F4A7C15ull ^ p.y);
    }
  };
  std::unordered_set<Place, PlaceHash> seen;
  seen.reserve(pts.size());
  std::vector<Pt> out;
  out.reserve(pts.size());
  for (const Pt& p : pts) {
    // Adding zero makes -0 and 0 one place; a point that is not finite stays as given.
    const bool finite = std::isfinite(p.x) && std::isfinite(p.y);
    if (!finite) {
      out.push_back(p);
      continue;
    }
    if (seen.insert({std::bit_cast<std::uint64_t>(p.x + 0.0), std::bit_cast<std::uint64_t>(p.y + 0.0)}).second)
      out.push_back(p);
  }
  return out;
}

}  // namespace

double mst_length(const std::vector<Pt>& given) {
  if (given.size() < 2) return 0.0;
  // Below a few dozen points the square costs less than the set that finds
  // the places given again (placement trials call this per net and trial).
  constexpr std::size_t kWorthMerging = 64;
  const std::vector<Pt> merged = given.size() >= kWorthMerging ? each_place_once(given) : std::vector<Pt>();
  const std::vector<Pt>& pts = merged.empty() ? given : merged;
  const std::size_t n = pts.size();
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
