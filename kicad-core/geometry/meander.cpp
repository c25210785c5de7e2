#include "kicad-core/geometry/meander.h"

#include <algorithm>
#include <cmath>

namespace kcore::geo {
namespace meander_file {

std::vector<Pt> merged(const std::vector<Pt>& raw) {
  std::vector<Pt> out;
  for (const Pt& q : raw)
    if (out.empty() || !(std::fabs(q.x - out.back().x) < 1e-9 && std::fabs(q.y - out.back().y) < 1e-9))
      out.push_back(q);
  return out;
}

}  // namespace meander_file

double polyline_length(const std::vector<Pt>& pts) {
  double l = 0;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) l += std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y);
  return l;
}

MeanderSearch find_meander(const std::vector<MeanderTrack>& tracks, double missing, const MeanderRules& rules,
                           const MeanderClear& clear) {
  MeanderSearch out;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const MeanderTrack& t = tracks[k];
    const double w = t.width, L = t.length;
    const double p = rules.pitch ? *rules.pitch : std::max(4 * w, 2 * w + 4 * rules.clearance);
    const double margin = rules.endMargin == BumpEndMargin::TwoWidths ? 2 * w : std::max(p / 2, 2 * w);
    const double room = std::floor((L - 2 * margin) / p);
    const double need = std::max(1.0, std::ceil(missing / (2 * rules.maxAmplitude)));
    // A pitch of nothing, or a run too short for every bump, is no serpentine.
    if (!(p > 0) || !std::isfinite(room) || !(room >= 1) || need > room || need > rules.maxBumps) {
      out.missed.push_back(MeanderMiss::TooShort);
      continue;
    }
    const int n = static_cast<int>(need);
    const double h = missing / (2 * n);
    const Pt u{(t.end.x - t.start.x) / L, (t.end.y - t.start.y) / L};
    const double a0 = (L - n * p) / 2;
    const double rise = rules.placement == BumpPlacement::CellStart ? 0.0 : p / 4;
    const double fall = rules.placement == BumpPlacement::CellStart ? p / 2 : 3 * p / 4;
    for (const int side : {+1, -1}) {
      ++out.sides;
      const Pt v{side * -u.y, side * u.x};
      auto at = [&](double a, double b) { return Pt{t.start.x + a * u.x + b * v.x, t.start.y + a * u.y + b * v.y}; };
      std::vector<Pt> raw{t.start};
      bool fits = true;
      for (int i = 0; i < n; ++i) {
        const double a = a0 + i * p;
        const Pt q[4] = {at(a + rise, 0), at(a + rise, h), at(a + fall, h), at(a + fall, 0)};
        if (rules.test == MeanderTest::BumpsOnly)
          for (int j = 0; j < 3 && fits; ++j) fits = clear(q[j], q[j + 1], k);
        if (!fits) break;
        raw.insert(raw.end(), q, q + 4);
      }
      if (!fits) continue;
      raw.push_back(t.end);
      std::vector<Pt> points = meander_file::merged(raw);
      if (rules.test == MeanderTest::WholePath)
        for (std::size_t i = 0; fits && i + 1 < points.size(); ++i) fits = clear(points[i], points[i + 1], k);
      if (!fits) continue;
      out.plan = MeanderPlan{k, side > 0, n, h, p, std::move(points)};
      return out;
    }
    out.missed.push_back(MeanderMiss::Blocked);
  }
  return out;
}

}  // namespace kcore::geo
