// import_svg: SVG artwork as filled board polygons, holes joined by slits.

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/writers/svgart.h"

namespace edachecks::svgart {

using nlohmann::json;

namespace {

// The nesting test is quadratic in the ring count; beyond this it would run for hours.
constexpr std::size_t kMaxRings = 20000;

constexpr const char* kNothingHint =
    "Filled shapes import; stroke-only artwork and text do not (convert text and strokes to filled paths first).";
constexpr const char* kHint =
    "Each region is one closed contour in board mm; its holes are reached through zero-width slits, so a tool "
    "that fills a separate hole contour still prints them open.";

double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool segment_crosses_ring(Point p, Point q, const Polygon& ring) {
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point& e = ring[i];
    const Point& f = ring[(i + 1) % ring.size()];
    const double d1 = cross(e, f, p), d2 = cross(e, f, q), d3 = cross(p, q, e), d4 = cross(p, q, f);
    const bool pq_apart = (d1 > 1e-12 && d2 < -1e-12) || (d1 < -1e-12 && d2 > 1e-12);
    const bool ef_apart = (d3 > 1e-12 && d4 < -1e-12) || (d3 < -1e-12 && d4 > 1e-12);
    if (pq_apart && ef_apart) return true;
  }
  return false;
}

double round4(double v) { return std::round(v * 10000) / 10000; }

}  // namespace

json import_svg(const json& input) {
  const json* args_ptr = member(input, "args");
  const json args = args_ptr && args_ptr->is_object() ? *args_ptr : json::object();
  std::optional<std::string> svg = text_at(input, "svg");
  if (!svg) svg = text_at(args, "svg");
  if (!svg) return fail("bad_args", "svg (the SVG text) is required");
  const json* at = member(args, "at");
  if (!at || !at->is_array() || at->size() != 2 || !(*at)[0].is_number() || !(*at)[1].is_number())
    return fail("bad_args", "args.at [x, y] in mm is required");
  const double ax = as_f64_or_zero((*at)[0]), ay = as_f64_or_zero((*at)[1]);
  const std::string layer = text_at(args, "layer").value_or("F.SilkS");
  const json* tol = member(args, "toleranceMm");
  const double t = tol && tol->is_number() ? std::max(as_f64_or_zero(*tol), 0.001) : 0.02;

  auto first = read_svg_shapes(*svg, 0.5);
  if (std::holds_alternative<std::string>(first)) return fail("bad_svg", std::get<std::string>(first));
  const SvgShapes& one = std::get<SvgShapes>(first);
  if (one.rings.empty()) {
    json r = fail("nothing_to_import", "the SVG has no filled shape");
    r["skipped"] = one.skipped;
    r["_hint"] = kNothingHint;
    return r;
  }
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const Polygon& ring : one.rings)
    for (const Point& p : ring) {
      min_x = std::fmin(min_x, p.x), max_x = std::fmax(max_x, p.x);
      min_y = std::fmin(min_y, p.y), max_y = std::fmax(max_y, p.y);
    }
  const double w = std::max(max_x - min_x, 1e-9), h = std::max(max_y - min_y, 1e-9);
  const json* width_mm = member(args, "widthMm");
  const json* scale = member(args, "scale");
  double k = 0;
  if (width_mm && width_mm->is_number() && as_f64_or_zero(*width_mm) > 0) {
    k = as_f64_or_zero(*width_mm) / w;
  } else {
    const double factor = scale && scale->is_number() ? as_f64_or_zero(*scale) : 1.0;
    k = factor * (one.size_known ? one.mm_per_unit : 25.4 / 96);
  }

  auto second = read_svg_shapes(*svg, t / k);
  if (std::holds_alternative<std::string>(second)) return fail("bad_svg", std::get<std::string>(second));
  SvgShapes two = std::move(std::get<SvgShapes>(second));
  if (two.rings.size() > kMaxRings)
    return fail("bad_svg", "the artwork has " + std::to_string(two.rings.size()) + " filled shapes; at most " +
                               std::to_string(kMaxRings) + " are imported at once");

  const json* mirror_opt = member(args, "mirror");
  const bool mirror = mirror_opt && mirror_opt->is_boolean() ? mirror_opt->get<bool>() : layer.starts_with("B.");
  const bool centre = text_at(args, "anchor") == "center";
  const double W = w * k, H = h * k;
  const double ox = centre ? ax - W / 2 : ax, oy = centre ? ay + H / 2 : ay;
  std::vector<Polygon> rings = std::move(two.rings);
  for (Polygon& ring : rings)
    for (Point& p : ring) {
      p = {((mirror ? max_x - p.x : p.x - min_x)) * k + ox, oy - (p.y - min_y) * k};
      if (!std::isfinite(p.x) || !std::isfinite(p.y))
        return fail("bad_svg", "the artwork's coordinates are too large to place on a board");
    }

  const std::size_t n = rings.size();
  std::vector<std::size_t> depth(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j && kcore::geo::point_in_polygon(rings[i][0], rings[j])) ++depth[i];

  json regions = json::array();
  std::size_t region_count = 0, point_count = 0;
  for (std::size_t o = 0; o < n; ++o) {
    if (depth[o] % 2 != 0) continue;
    Polygon contour = rings[o];
    if (shoelace_area(contour) < 0) std::reverse(contour.begin(), contour.end());
    std::vector<Polygon> holes;
    for (std::size_t hi = 0; hi < n; ++hi) {
      if (depth[hi] != depth[o] + 1 || !kcore::geo::point_in_polygon(rings[hi][0], rings[o])) continue;
      bool nearer = false;
      for (std::size_t x = 0; x < n && !nearer; ++x)
        nearer = x != hi && x != o && depth[x] == depth[o] + 1 && kcore::geo::point_in_polygon(rings[hi][0], rings[x]);
      if (nearer) continue;
      Polygon hole = rings[hi];
      if (shoelace_area(hole) > 0) std::reverse(hole.begin(), hole.end());
      holes.push_back(std::move(hole));
    }
    auto least_x = [](const Polygon& r) {
      double m = INFINITY;
      for (const Point& p : r) m = std::fmin(m, p.x);
      return m;
    };
    std::stable_sort(holes.begin(), holes.end(), [&](const Polygon& a, const Polygon& b) { return least_x(a) < least_x(b); });
    for (std::size_t hi = 0; hi < holes.size(); ++hi) {
      const Polygon& hole = holes[hi];
      std::size_t vi = 0;
      for (std::size_t i = 1; i < hole.size(); ++i)
        if (hole[i].x < hole[vi].x) vi = i;
      const Point v = hole[vi];
      std::optional<std::size_t> best;
      double best_d = 0;
      for (std::size_t kk = 0; kk < contour.size(); ++kk) {
        const double d = std::hypot(contour[kk].x - v.x, contour[kk].y - v.y);
        if (best && !(d < best_d)) continue;
        bool blocked = segment_crosses_ring(v, contour[kk], contour) || segment_crosses_ring(v, contour[kk], hole);
        for (std::size_t later = hi + 1; later < holes.size() && !blocked; ++later)
          blocked = segment_crosses_ring(v, contour[kk], holes[later]);
        if (blocked) continue;
        best = kk;
        best_d = d;
      }
      if (!best) continue;
      Polygon joined(contour.begin(), contour.begin() + static_cast<std::ptrdiff_t>(*best) + 1);
      joined.insert(joined.end(), hole.begin() + static_cast<std::ptrdiff_t>(vi), hole.end());
      joined.insert(joined.end(), hole.begin(), hole.begin() + static_cast<std::ptrdiff_t>(vi) + 1);
      joined.push_back(contour[*best]);
      joined.insert(joined.end(), contour.begin() + static_cast<std::ptrdiff_t>(*best) + 1, contour.end());
      contour = std::move(joined);
    }
    json pts = json::array();
    for (const Point& p : contour) pts.push_back({round4(p.x), round4(p.y)});
    point_count += contour.size();
    ++region_count;
    regions.push_back({{"layer", layer}, {"points", std::move(pts)}});
  }
  return {{"success", true},
          {"regions", std::move(regions)},
          {"polygons", region_count},
          {"holes", n - region_count},
          {"points", point_count},
          {"sizeMm", {round4(W), round4(H)}},
          {"layer", layer},
          {"mirror", mirror},
          {"skipped", std::move(two.skipped)},
          {"writtenFrom", "svg"},
          {"_hint", kHint}};
}

}  // namespace edachecks::svgart
