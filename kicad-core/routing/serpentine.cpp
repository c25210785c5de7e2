#include "kicad-core/routing/serpentine.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/plane.h"

namespace kcore {
namespace {

using nlohmann::json;
using geo::Pt;

double r3(double v) {
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

Pt point_of(const json* v) {
  if (!v) return {};
  auto num = [](const json& x) { return x.is_number() ? x.get<double>() : 0.0; };
  if (v->is_array()) return {v->size() > 0 ? num((*v)[0]) : 0.0, v->size() > 1 ? num((*v)[1]) : 0.0};
  if (v->is_object()) {
    const json* x = arg_ptr(*v, "x");
    const json* y = arg_ptr(*v, "y");
    return {x ? num(*x) : 0.0, y ? num(*y) : 0.0};
  }
  return {};
}

double num_of(const json& o, const char* key) {
  const json* v = arg_ptr(o, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::string text_of(const json& o, const char* key) {
  const json* v = arg_ptr(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const json& list_of(const json& snapshot, const char* key) {
  static const json empty = json::array();
  const json* v = arg_ptr(snapshot, key);
  return v && v->is_array() ? *v : empty;
}

struct TrackObstacle {
  Pt a, b;
  double halfWidth = 0;
};
struct ViaObstacle {
  Pt c;
  double radius = 0;
};

struct Obstacles {
  std::vector<TrackObstacle> tracks;  // other nets', on the layer tested
  std::vector<std::string> trackLayers;
  std::vector<const json*> pads;      // other nets'
  std::vector<ViaObstacle> vias;      // every net's
  std::vector<Pt> outline;
};

Obstacles obstacles_of(const json& snapshot, const std::string& net) {
  Obstacles out;
  for (const json& t : list_of(snapshot, "tracks")) {
    if (text_of(t, "net") == net) continue;
    out.tracks.push_back({point_of(arg_ptr(t, "start")), point_of(arg_ptr(t, "end")), num_of(t, "width") / 2});
    out.trackLayers.push_back(text_of(t, "layer"));
  }
  for (const json& p : list_of(snapshot, "pads"))
    if (text_of(p, "net") != net) out.pads.push_back(&p);
  for (const json& v : list_of(snapshot, "vias"))
    out.vias.push_back({point_of(arg_ptr(v, "position")), num_of(v, "size") / 2});
  for (const json& p : list_of(snapshot, "outline")) out.outline.push_back(point_of(&p));
  return out;
}

// The distance from a point to the pad's copper edge (0 inside): a circle
// by its larger size, any other shape as its turned rectangle.
double pad_edge_gap(Pt p, const json& pad) {
  const double cx = num_of(pad, "x"), cy = num_of(pad, "y");
  const double sx = num_of(pad, "sizeX"), sy = num_of(pad, "sizeY");
  if (text_of(pad, "shape") == "circle") return std::hypot(p.x - cx, p.y - cy) - std::max(sx, sy) / 2;
  const double th = num_of(pad, "rotation") * std::numbers::pi / 180;
  const double dx = p.x - cx, dy = p.y - cy;
  const double lx = dx * std::cos(th) - dy * std::sin(th);
  const double ly = dx * std::sin(th) + dy * std::cos(th);
  return std::hypot(std::max(std::fabs(lx) - sx / 2, 0.0), std::max(std::fabs(ly) - sy / 2, 0.0));
}

bool segment_clear(Pt a, Pt b, const std::string& layer, double r, const Obstacles& obs) {
  for (std::size_t i = 0; i < obs.tracks.size(); ++i) {
    if (obs.trackLayers[i] != layer) continue;
    const TrackObstacle& t = obs.tracks[i];
    if (geo::segment_distance(a, b, t.a, t.b) < r + t.halfWidth) return false;
  }
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  const int samples = std::clamp(static_cast<int>(std::ceil(len / 0.05)), 1, 400);
  for (const json* pad : obs.pads)
    for (int k = 0; k <= samples; ++k) {
      const Pt p{a.x + (b.x - a.x) * k / samples, a.y + (b.y - a.y) * k / samples};
      if (pad_edge_gap(p, *pad) < r) return false;
    }
  for (const ViaObstacle& v : obs.vias)
    if (geo::point_segment_distance(v.c, a, b) < r + v.radius) return false;
  if (obs.outline.size() >= 3) {
    if (!geo::point_in_polygon(a, obs.outline) || !geo::point_in_polygon(b, obs.outline)) return false;
    for (std::size_t i = 0; i < obs.outline.size(); ++i)
      if (geo::segment_distance(a, b, obs.outline[i], obs.outline[(i + 1) % obs.outline.size()]) < r) return false;
  }
  return true;
}

std::string plain(double v) {
  std::string s = json(v).dump();
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

json serpentine_plan_json(const SerpentinePlan& plan) {
  json points = json::array();
  for (const auto& [x, y] : plan.points) points.push_back({r3(x), r3(y)});
  return {{"segmentId", plan.segmentId},       {"layer", plan.layer},        {"width", plan.width},
          {"bumps", plan.bumps},               {"amplitudeMm", r3(plan.amplitudeMm)},
          {"pitchMm", r3(plan.pitchMm)},       {"addedMm", r3(plan.addedMm)},
          {"side", plan.left ? "left" : "right"}, {"points", std::move(points)}};
}

Result<SerpentinePlan> plan_serpentine(const Pcb& pcb, const json& snapshot, const SerpentineRequest& request) {
  const double c = request.clearanceMm, A = request.maxAmplitudeMm, M = request.missingMm;
  std::vector<const PcbSegment*> candidates;
  for (const PcbSegment& s : pcb.segments) {
    const bool ours = s.net_name == request.net || (s.net.name && *s.net.name == request.net);
    if (ours && s.start && s.end && s.width && s.layer && s.uuid) candidates.push_back(&s);
  }
  auto length = [](const PcbSegment* s) { return std::hypot(s->end->x - s->start->x, s->end->y - s->start->y); };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const PcbSegment* a, const PcbSegment* b) { return length(a) > length(b); });
  const Obstacles obs = obstacles_of(snapshot, request.net);
  int sides = 0;
  for (const PcbSegment* seg : candidates) {
    const double w = *seg->width;
    const double p = request.pitchMm ? *request.pitchMm : std::max(4 * w, 2 * w + 4 * c);
    const double D = length(seg);
    const double m = std::max(p / 2, 2 * w);
    const double U = D - 2 * m;
    const double fit = std::floor(U / p);
    const int nmax = std::isfinite(fit) && fit > 0 ? static_cast<int>(std::min(fit, double(kSerpentineMaxBumps))) : 0;
    int n = 0;
    for (int k = 1; k <= nmax && n == 0; ++k)
      if (M / (2 * k) <= A) n = k;
    if (n == 0) continue;
    const double h = M / (2 * n);
    const Pt S{seg->start->x, seg->start->y}, E{seg->end->x, seg->end->y};
    const Pt u{(E.x - S.x) / D, (E.y - S.y) / D};
    const double s0 = m + (U - n * p) / 2;
    const double r = w / 2 + c;
    for (const int side : {+1, -1}) {
      ++sides;
      const Pt v{side * -u.y, side * u.x};
      auto at = [&](double t, double o) { return Pt{S.x + u.x * t + v.x * o, S.y + u.y * t + v.y * o}; };
      std::vector<std::pair<double, double>> points{{S.x, S.y}};
      bool clear = true;
      for (int i = 0; i < n && clear; ++i) {
        const double a = s0 + i * p, t1 = a + p / 4, t2 = a + 3 * p / 4;
        const Pt q[4] = {at(t1, 0), at(t1, h), at(t2, h), at(t2, 0)};
        for (int j = 0; j < 3 && clear; ++j) clear = segment_clear(q[j], q[j + 1], *seg->layer, r, obs);
        for (const Pt& x : q) points.emplace_back(x.x, x.y);
      }
      if (!clear) continue;
      points.emplace_back(E.x, E.y);
      return SerpentinePlan{*seg->uuid, *seg->layer, w, n, h, p, 2 * h * n, side > 0, std::move(points)};
    }
  }
  CoreError e = core_error("no_room", "no straight track of " + request.net + " has room for " + plain(r3(M)) +
                                          " mm of serpentine (tried " + std::to_string(sides) +
                                          " side(s); amplitude at most " + plain(A) + " mm, " + plain(c) +
                                          " mm clearance)");
  return with_detail(std::move(e), "sides", sides);
}

}  // namespace kcore
