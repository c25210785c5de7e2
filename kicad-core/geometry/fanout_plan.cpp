#include "kicad-core/geometry/fanout_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kcore::geo {

namespace fanout_plan_file {

// NaN sorts last, so a broken pad size cannot move the median of the rest.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return v[v.size() / 2];
}

// To 1 um, halves away from zero; the sign of a zero and a non-finite value stay.
double round_um(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : v; }

}  // namespace fanout_plan_file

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

std::optional<FanoutShape> measure_fanout(const std::vector<FanoutPad>& pads, std::optional<double> pitch) {
  namespace fp = fanout_plan_file;
  FanoutShape s;
  if (pads.empty()) return std::nullopt;
  std::vector<double> areas;
  for (const FanoutPad& p : pads) areas.push_back(p.w * p.h);
  const double area_limit = 4 * fp::median_of(areas);
  for (std::size_t i = 0; i < pads.size(); ++i)
    (pads[i].w * pads[i].h > area_limit ? s.exposed : s.signal).push_back(i);

  // Nearest neighbours by a sweep along x: only pads within the best distance so far in x can beat it.
  std::vector<Pt> centres;
  for (std::size_t i : s.signal) centres.push_back(pads[i].centre);
  if (pitch && *pitch > 0) {
    s.pitch = *pitch;
  } else {
    if (centres.empty()) return std::nullopt;
    std::vector<std::size_t> by_x(centres.size());
    for (std::size_t i = 0; i < by_x.size(); ++i) by_x[i] = i;
    std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) {
      return !std::isnan(centres[a].x) && (std::isnan(centres[b].x) || centres[a].x < centres[b].x);
    });
    std::vector<double> nearest(centres.size(), std::numeric_limits<double>::max());
    for (std::size_t k = 0; k < by_x.size(); ++k) {
      const Pt p = centres[by_x[k]];
      double& best = nearest[by_x[k]];
      for (std::size_t m = k + 1; m < by_x.size() && !(centres[by_x[m]].x - p.x > best); ++m)
        best = std::min(best, std::hypot(centres[by_x[m]].x - p.x, centres[by_x[m]].y - p.y));
      for (std::size_t m = k; m-- > 0 && !(p.x - centres[by_x[m]].x > best);)
        best = std::min(best, std::hypot(centres[by_x[m]].x - p.x, centres[by_x[m]].y - p.y));
    }
    s.pitch = fp::round_um(fp::median_of(nearest));
  }
  // Pads on one centre give a pitch of 0; a lone pad an endless one. Neither is a package.
  if (!(s.pitch > 0) || !std::isfinite(s.pitch)) return std::nullopt;

  const double big = std::numeric_limits<double>::max();
  s.box = {big, big, -big, -big};
  for (const Pt& c : centres) {
    s.centroid.x += c.x;
    s.centroid.y += c.y;
    s.box = box_union(s.box, {c.x, c.y, c.x, c.y});
  }
  if (!centres.empty()) {
    s.centroid.x /= static_cast<double>(centres.size());
    s.centroid.y /= static_cast<double>(centres.size());
  }
  for (const Pt& c : centres)
    if (std::min({c.x - s.box.min_x, s.box.max_x - c.x, c.y - s.box.min_y, s.box.max_y - c.y}) > s.pitch / 2) {
      s.bga = true;
      break;
    }
  return s;
}

FanoutSizes fanout_sizes(const std::vector<FanoutPad>& pads, const FanoutShape& shape, std::optional<double> via,
                         std::optional<double> drill, std::optional<double> width) {
  namespace fp = fanout_plan_file;
  FanoutSizes z;
  z.via = via.value_or(shape.pitch < 0.799999999 ? 0.4 : (shape.pitch < 0.999999999 ? 0.45 : 0.6));
  z.drill = drill.value_or(z.via > 0.45 ? 0.3 : 0.2);
  z.width = width.value_or(shape.pitch < 0.799999999 ? 0.1 : 0.15);
  std::vector<double> pad_sizes;
  for (std::size_t i : shape.signal) pad_sizes.push_back(std::max(pads[i].w, pads[i].h));
  const double pad_size = pad_sizes.empty() ? 0 : fp::median_of(pad_sizes);
  z.room = fp::round_um(shape.pitch / std::sqrt(2.0) - pad_size / 2 - z.via / 2);
  return z;
}

std::variant<std::vector<FanoutStep>, FanoutOverCap> plan_fanout_steps(const std::vector<FanoutPad>& pads,
                                                                      const FanoutShape& shape,
                                                                      const FanoutRules& rules) {
  std::vector<FanoutStep> steps;
  const double pitch = shape.pitch;
  const Box& box = shape.box;
  for (std::size_t i : shape.signal) {
    const FanoutPad& p = pads[i];
    const Pt c = p.centre;
    FanoutStep s;
    s.pad = i;
    if (p.net.empty() || p.reached) {
      s.kind = p.net.empty() ? FanoutStepKind::NoNet : FanoutStepKind::Reached;
      steps.push_back(std::move(s));
      continue;
    }
    if (shape.bga) {
      const double ring_steps = std::min({std::round((c.x - box.min_x) / pitch), std::round((box.max_x - c.x) / pitch),
                                          std::round((c.y - box.min_y) / pitch), std::round((box.max_y - c.y) / pitch)});
      // A pitch far below the pad spacing gives ring numbers no integer holds.
      s.ring = static_cast<std::int64_t>(std::clamp(ring_steps, -1e9, 1e9));
      if (s.ring == 0 && rules.surface_outer_ring) {
        s.kind = FanoutStepKind::Surface;
        s.side = nearest_box_side(box, c, rules.y_axis);
        s.at = {c.x + pitch * s.side.nx, c.y + pitch * s.side.ny};
      } else if (!rules.inner_via_in_pad) {
        // Half a pitch diagonally, away from the package's centre.
        s.kind = FanoutStepKind::Dogbone;
        const double sx = c.x - shape.centroid.x < -1e-9 ? -1 : 1;
        const double sy = c.y - shape.centroid.y < -1e-9 ? -1 : 1;
        s.at = {c.x + sx * pitch / 2, c.y + sy * pitch / 2};
      } else {
        s.kind = FanoutStepKind::ViaInPad;
        s.at = c;
      }
      steps.push_back(std::move(s));
      continue;
    }
    s.side = nearest_box_side(box, c, rules.y_axis);
    const double half = pad_half_reach(p.w, p.h, p.rotation, s.side.nx != 0);
    const bool want_via = rules.via_at_every_stub || names::is_ground(p.net, rules.ground_names);
    const double length = half + rules.stub + (want_via ? rules.via / 2 : 0);
    s.kind = want_via ? FanoutStepKind::StubVia : FanoutStepKind::Surface;
    s.at = {c.x + length * s.side.nx, c.y + length * s.side.ny};
    steps.push_back(std::move(s));
  }

  for (std::size_t i : shape.exposed) {
    const FanoutPad& p = pads[i];
    if (p.net.empty()) continue;
    const ViaGrid grid = exposed_pad_via_grid(p.w, p.h, p.rotation, rules.via);
    if (!grid.within_cap()) return FanoutOverCap{i, grid.vias()};
    FanoutStep s;
    s.pad = i;
    s.kind = FanoutStepKind::ViaGrid;
    s.via_pitch = grid.pitch;
    const auto nx = static_cast<std::int64_t>(grid.columns), ny = static_cast<std::int64_t>(grid.rows);
    for (std::int64_t a = 0; a < nx; ++a)
      for (std::int64_t b = 0; b < ny; ++b) {
        const Pt v{p.centre.x + grid.pitch * (static_cast<double>(a) - static_cast<double>(nx - 1) / 2),
                   p.centre.y + grid.pitch * (static_cast<double>(b) - static_cast<double>(ny - 1) / 2)};
        const bool clear = std::none_of(
            rules.holes_to_step_round.begin(), rules.holes_to_step_round.end(), [&](const FanoutHole& h) {
              return std::hypot(v.x - h.centre.x, v.y - h.centre.y) < h.radius + rules.via / 2 + rules.clearance - 1e-9;
            });
        if (clear)
          s.vias.push_back(v);
        else
          ++s.dropped;
      }
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace kcore::geo
