#include "kicad-core/routing/serpentine.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/meander.h"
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
  std::vector<geo::MeanderTrack> tracks;
  for (const PcbSegment* s : candidates)
    tracks.push_back({{s->start->x, s->start->y}, {s->end->x, s->end->y}, length(s), *s->width});
  const Obstacles obs = obstacles_of(snapshot, request.net);
  geo::MeanderRules rules;
  rules.clearance = c;
  rules.maxAmplitude = A;
  rules.pitch = request.pitchMm;
  rules.maxBumps = kSerpentineMaxBumps;
  rules.placement = geo::BumpPlacement::CellCentre;
  rules.endMargin = geo::BumpEndMargin::HalfPitchOrTwoWidths;
  rules.test = geo::MeanderTest::BumpsOnly;
  const geo::MeanderSearch found = geo::find_meander(tracks, M, rules, [&](Pt a, Pt b, std::size_t k) {
    return segment_clear(a, b, *candidates[k]->layer, *candidates[k]->width / 2 + c, obs);
  });
  if (found.plan) {
    const geo::MeanderPlan& plan = *found.plan;
    const PcbSegment& seg = *candidates[plan.track];
    std::vector<std::pair<double, double>> points;
    for (const Pt& q : plan.points) points.emplace_back(q.x, q.y);
    return SerpentinePlan{*seg.uuid,        *seg.layer, *seg.width,          plan.bumps,      plan.amplitude,
                          plan.pitch,       2 * plan.amplitude * plan.bumps, plan.left, std::move(points)};
  }
  const int sides = found.sides;
  CoreError e = core_error("no_room", "no straight track of " + request.net + " has room for " + plain(r3(M)) +
                                          " mm of serpentine (tried " + std::to_string(sides) +
                                          " side(s); amplitude at most " + plain(A) + " mm, " + plain(c) +
                                          " mm clearance)");
  return with_detail(std::move(e), "sides", sides);
}

}  // namespace kcore
