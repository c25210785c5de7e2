// "length_tune": lengthens one routed net by swapping one straight track for
// a serpentine of square bumps clear of other nets' copper and the outline.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "kicad-core/geometry/meander.h"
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

  std::vector<kcore::geo::MeanderTrack> tracks;
  for (const json* t : candidates)
    tracks.push_back({xy_of(member(*t, "start") ? *member(*t, "start") : json()),
                      xy_of(member(*t, "end") ? *member(*t, "end") : json()), track_length(*t), num_at(*t, "width")});
  auto layer_of = [&](std::size_t k) { return text_at(*candidates[k], "layer").value_or("F.Cu"); };
  kcore::geo::MeanderRules rules;
  rules.clearance = clearance;
  rules.maxAmplitude = max_amp;
  if (pitch_given) rules.pitch = pitch_value;
  rules.maxBumps = kMaxBumps;
  std::vector<std::uint32_t> near;
  const kcore::geo::MeanderSearch found =
      kcore::geo::find_meander(tracks, missing, rules, [&](Point a, Point b, std::size_t k) {
        const std::string layer = layer_of(k);
        const double reach = tracks[k].width / 2 + clearance, need_gap = reach - 1e-9;
        index.query({std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::max(a.x, b.x) + reach,
                     std::max(a.y, b.y) + reach}, 0, near);
        for (std::uint32_t i : near) {
          const TuneObstacle& o = obstacles[i];
          if ((o.layer == layer || o.layer == "*") && distance_to_shape(a, b, o.shape) < need_gap) return false;
        }
        return outline.size() <= 2 || (point_in_polygon(a, outline) && point_in_polygon(b, outline));
      });
  auto track_row = [&](std::size_t k) { return json::array({pair_xy(tracks[k].start), pair_xy(tracks[k].end)}); };
  json tried = json::array();
  for (std::size_t k = 0; k < found.missed.size(); ++k)
    tried.push_back({{"track", track_row(k)},
                     {"why", found.missed[k] == kcore::geo::MeanderMiss::TooShort
                                 ? "too short for the bumps this needs at this amplitude"
                                 : "no clear room on either side for the bumps"}});
  if (found.plan) {
    const kcore::geo::MeanderPlan& plan = *found.plan;
    const kcore::geo::MeanderTrack& t = tracks[plan.track];
    const std::string layer = layer_of(plan.track);
    const double adds = kcore::geo::polyline_length(plan.points) - t.length;
    json pts = json::array();
    for (const Point& q : plan.points) pts.push_back({{"x", round3(q.x)}, {"y", round3(q.y)}, {"layer", layer}});
    return {{"success", true},
            {"changed", true},
            {"net", *net},
            {"lengthMm", round3(length)},
            {"targetMm", round3(target)},
            {"expectedMm", round3(length + adds)},
            {"clearanceMm", clearance},
            {"plan",
             {{"layer", layer},
              {"replaces", track_row(plan.track)},
              {"bumps", plan.bumps},
              {"amplitudeMm", round3(plan.amplitude)},
              {"pitchMm", round3(plan.pitch)},
              {"side", plan.left ? "left" : "right"},
              {"addsMm", round3(adds)}}},
            {"remove",
             {{"tracks", json::array({{{"net", *net},
                                       {"layer", layer},
                                       {"start", {{"x", t.start.x}, {"y", t.start.y}}},
                                       {"end", {{"x", t.end.x}, {"y", t.end.y}}}}})}}},
            {"routeNet", {{"net", *net}, {"layer", layer}, {"width", t.width}, {"paths", json::array({pts})}}},
            {"revision", planners::revision_of(board)},
            {"_hint", "A plan: remove the one track in `remove` and route `routeNet` in its place, in one undo step, "
                      "with expectedRevision: revision. net_lengths then shows the new length; every bump keeps "
                      "clearanceMm from other nets' pads, routed tracks and vias."}};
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
