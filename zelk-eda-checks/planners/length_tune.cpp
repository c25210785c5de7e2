// "length_tune": lengthens one routed net by swapping one straight track for
// a serpentine of square bumps clear of other nets' copper and the outline.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/planners/lengths.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"

namespace edachecks {

using nlohmann::json;

namespace planners::tune_detail {

// Bumps narrower or lower than this are not a serpentine a fab can make.
constexpr double kMinBumpMm = 0.05;
// More bumps than this on one track is no plan anyone would route.
constexpr double kMaxBumps = 10000;

struct TuneObstacle {
  BlockerShape shape;
  std::string layer;  // "*" for every layer
};

std::vector<TuneObstacle> tune_obstacles(const json& board, std::string_view net) {
  std::vector<TuneObstacle> out;
  for (const json& t : array_at(board, "tracks")) {
    const std::string n = net_name(t);
    if (n.empty() || net_is(t, net)) continue;
    BlockerShape c = track_capsule(t);
    out.push_back({std::move(c), str_field(t, "layer")});
  }
  for (const json& v : array_at(board, "vias")) {
    if (net_is(v, net)) continue;
    BlockerShape c = via_circle(v);
    out.push_back({std::move(c), "*"});
  }
  for (const json& pad : array_at(board, "pads")) {
    if (net_is(pad, net)) continue;
    const bool through = text_at(pad, "layer") == "*.Cu" || num_at(pad, "drill") > 0;
    out.push_back({pad_copper_polygon(pad), through ? "*" : str_field(pad, "layer")});
  }
  return out;
}

std::vector<Point> serpentine(Point s, Point e, double len, double p, int n, double amp, int side) {
  const Point u{(e.x - s.x) / len, (e.y - s.y) / len};
  const Point v{side * -u.y, side * u.x};
  const double a0 = (len - n * p) / 2;
  std::vector<Point> raw{s};
  for (int i = 0; i < n; ++i) {
    const double a = a0 + i * p;
    for (const auto& [da, b] : {std::pair{0.0, 0.0}, {0.0, amp}, {p / 2, amp}, {p / 2, 0.0}})
      raw.push_back(frame_point(s, u, v, a + da, b));
  }
  raw.push_back(e);
  std::vector<Point> out;
  for (const Point& q : raw)
    if (out.empty() || !(std::fabs(q.x - out.back().x) < 1e-9 && std::fabs(q.y - out.back().y) < 1e-9))
      out.push_back(q);
  return out;
}

double path_length(const std::vector<Point>& pts) {
  double l = 0;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) l += std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y);
  return l;
}

json pair_xy(Point p) { return json::array({round3(p.x), round3(p.y)}); }

}  // namespace planners::tune_detail

json length_tune(const json& input) {
  using namespace planners::tune_detail;
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  const std::optional<std::string> net = text_at(args, "net");
  if (!net) return fail("bad_args", "net is the net to lengthen");
  const auto nets = planners::measure_nets(board);
  const auto* entry = planners::find_net_ignore_case(nets, *net);
  if (!entry) return fail("not_routed", *net + " has no routed track");
  const double length = entry->second.length;
  double target = 0;
  if (const json* t = member(args, "targetMm"); t && t->is_number()) {
    target = as_f64_or_zero(*t);
  } else {
    const std::optional<std::string> match = text_at(args, "matchTo");
    if (!match) return fail("bad_args", "targetMm (mm) or matchTo (a net) says how long it should be");
    const auto* other = planners::find_net_ignore_case(nets, *match);
    if (!other) return fail("not_routed", *match + " has no routed track to match");
    target = other->second.length;
  }
  const double clearance_arg = number_or(args, "clearance", 0);
  const double max_amp = number_or(args, "maxAmplitudeMm", 3);
  const json* pitch_arg = member(args, "pitchMm");
  const bool pitch_given = pitch_arg && pitch_arg->is_number();
  const double pitch_value = pitch_given ? as_f64_or_zero(*pitch_arg) : 0;
  for (const auto& [name, v] : {std::pair{"targetMm", target}, {"clearance", clearance_arg},
                                {"maxAmplitudeMm", max_amp}, {"pitchMm", pitch_value}})
    if (!std::isfinite(v)) return fail("bad_args", std::string(name) + " must be a finite number");
  // A pitch or amplitude of 0 gives bumps of no size (or endless ones).
  if (!(max_amp >= kMinBumpMm) || (pitch_given && !(pitch_value >= kMinBumpMm)))
    return fail("bad_args", "pitchMm and maxAmplitudeMm must be at least 0.05 mm");
  const double missing = target - length;
  if (missing <= 0.01)
    return {{"success", true},
            {"changed", false},
            {"net", *net},
            {"lengthMm", round3(length)},
            {"targetMm", round3(target)},
            {"_hint", "Already at or past the target: tuning only lengthens. Shorten the other net, or route this one "
                      "more directly."}};
  const double clearance = std::fmax(rules_clearance_mm(rule_rows(input)).value_or(0.2), clearance_arg);

  const std::vector<TuneObstacle> obstacles = tune_obstacles(board, *net);
  std::vector<Box> boxes;
  for (const TuneObstacle& o : obstacles) boxes.push_back(shape_bbox(o.shape));
  const kcore::geo::BoxGrid index(std::move(boxes));
  const Polygon outline = outline_polygon(board);
  std::vector<const json*> candidates;
  for (const json& t : array_at(board, "tracks"))
    if (net_is(t, *net)) candidates.push_back(&t);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const json* a, const json* b) { return track_length_greater(*a, *b); });

  json tried = json::array();
  std::vector<std::uint32_t> near;
  for (const json* t : candidates) {
    const Point s = xy_of(member(*t, "start") ? *member(*t, "start") : json());
    const Point e = xy_of(member(*t, "end") ? *member(*t, "end") : json());
    const double len = track_length(*t), w = num_at(*t, "width");
    const std::string layer = text_at(*t, "layer").value_or("F.Cu");
    const json track_row = json::array({pair_xy(s), pair_xy(e)});
    const double p = pitch_given ? pitch_value : std::max(4 * w, 2 * w + 4 * clearance);
    const double room = std::max(0.0, std::floor((len - 4 * w) / p));
    const double need = std::max(0.0, std::ceil(missing / (2 * max_amp)));
    if (room == 0 || need > room || need > kMaxBumps) {
      tried.push_back({{"track", track_row}, {"why", "too short for the bumps this needs at this amplitude"}});
      continue;
    }
    const int n = std::max(1, static_cast<int>(need));
    const double amp = missing / (2 * n);
    for (int side : {1, -1}) {
      const std::vector<Point> path = serpentine(s, e, len, p, n, amp, side);
      bool fits = true;
      const double need_gap = w / 2 + clearance - 1e-9;
      for (std::size_t i = 0; fits && i + 1 < path.size(); ++i) {
        const Point a = path[i], b = path[i + 1];
        const double reach = w / 2 + clearance;
        index.query({std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::max(a.x, b.x) + reach,
                     std::max(a.y, b.y) + reach}, 0,
                    near);
        for (std::uint32_t k : near) {
          const TuneObstacle& o = obstacles[k];
          if (o.layer != layer && o.layer != "*") continue;
          if (distance_to_shape(a, b, o.shape) < need_gap) {
            fits = false;
            break;
          }
        }
      }
      if (fits && outline.size() > 2)
        for (const Point& q : path)
          if (!point_in_polygon(q, outline)) fits = false;
      if (!fits) continue;
      const double adds = path_length(path) - len;
      json pts = json::array();
      for (const Point& q : path) pts.push_back({{"x", round3(q.x)}, {"y", round3(q.y)}, {"layer", layer}});
      return {{"success", true},
              {"changed", true},
              {"net", *net},
              {"lengthMm", round3(length)},
              {"targetMm", round3(target)},
              {"expectedMm", round3(length + adds)},
              {"clearanceMm", clearance},
              {"plan",
               {{"layer", layer},
                {"replaces", track_row},
                {"bumps", n},
                {"amplitudeMm", round3(amp)},
                {"pitchMm", round3(p)},
                {"side", side > 0 ? "left" : "right"},
                {"addsMm", round3(adds)}}},
              {"remove",
               {{"tracks", json::array({{{"net", *net},
                                         {"layer", layer},
                                         {"start", {{"x", s.x}, {"y", s.y}}},
                                         {"end", {{"x", e.x}, {"y", e.y}}}}})}}},
              {"routeNet", {{"net", *net}, {"layer", layer}, {"width", w}, {"paths", json::array({pts})}}},
              {"revision", planners::revision_of(board)},
              {"_hint", "A plan: remove the one track in `remove` and route `routeNet` in its place, in one undo step, "
                        "with expectedRevision: revision. net_lengths then shows the new length; every bump keeps "
                        "clearanceMm from other nets' pads, routed tracks and vias."}};
    }
    tried.push_back({{"track", track_row}, {"why", "no clear room on either side for the bumps"}});
  }
  json f = fail("no_room", "no track of " + *net + " has room for " + fixed_text(missing, 2) + " mm more");
  f["lengthMm"] = round3(length);
  f["targetMm"] = round3(target);
  f["tried"] = tried;
  f["_hint"] = "Lower maxAmplitudeMm for more, shorter bumps, raise it for fewer, or reroute the net with a longer "
               "straight run in open space.";
  return f;
}

}  // namespace edachecks
