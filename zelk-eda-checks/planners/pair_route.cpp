// "route_pair": the two tracks of a differential pair on one layer, offset
// from one centreline, checked for crossing and for other nets' copper.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/meander.h"
#include "kicad-core/geometry/offset_line.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/impedance.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"

namespace edachecks {

using nlohmann::json;

namespace planners::pair_detail {

struct PairObstacle {
  std::string name, net;
  BlockerShape shape;
};

// The centreline moved d to the left of its travel (y up), corners mitred.
std::vector<Point> offset_line(const std::vector<Point>& c, double d) {
  // The shared offset measures its normal the other way round.
  auto moved = kcore::geo::offset_polyline(c, std::vector<double>(c.size(), -d), kcore::geo::SharpCorner::ShortenMitre);
  return std::get<std::vector<Point>>(std::move(moved));
}

bool left_of(Point p, Point u, Point v) { return (v.x - u.x) * (p.y - u.y) - (v.y - u.y) * (p.x - u.x) > 0; }

}  // namespace planners::pair_detail

json route_pair(const json& input) {
  using namespace planners::pair_detail;
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  const std::optional<std::string> pos = text_at(args, "pos"), neg = text_at(args, "neg");
  if (!pos || !neg) return fail("bad_args", "pos and neg are the pair's two nets");
  const json empty = json::object();
  const json& from = member(args, "from") ? *member(args, "from") : empty;
  const json& to = member(args, "to") ? *member(args, "to") : empty;
  const std::optional<std::string> names[4] = {text_at(from, "pos"), text_at(from, "neg"), text_at(to, "pos"),
                                               text_at(to, "neg")};
  for (const auto& n : names)
    if (!n)
      return fail("bad_args",
                  "from: {pos: \"U1.3\", neg: \"U1.4\"} and to: {pos, neg} name the pads at each end");
  const json* pads[4];
  for (int i = 0; i < 4; ++i)
    if (!(pads[i] = planners::find_pad_ignore_case(board, *names[i])))
      return fail("no_such_pad", "one of " + *names[0] + ", " + *names[1] + ", " + *names[2] + ", " + *names[3] +
                                     " is not a pad on the board");
  const std::string layer = text_at(args, "layer").value_or("F.Cu");
  const json* w_arg = member(args, "width");
  const json* g_arg = member(args, "gap");
  std::optional<double> width, gap;
  if (w_arg && w_arg->is_number()) width = as_f64_or_zero(*w_arg);
  if (g_arg && g_arg->is_number()) gap = as_f64_or_zero(*g_arg);
  json sized_for = nullptr;
  const json* diff = member(args, "diffOhms");
  const std::optional<json> stack = stack_of(input);
  if (diff && diff->is_number() && stack) {
    const std::vector<CopperLayerRole> roles = copper_layer_roles(*stack);
    const std::vector<ImpedanceLayer> layers = impedance_layers(*stack);
    for (std::size_t i = 0; i < roles.size(); ++i) {
      if (roles[i].name != layer) continue;
      if (i < layers.size()) {
        const std::vector<json> rows = layer_targets({layers[i]}, std::nullopt, as_f64_or_zero(*diff), gap);
        const json& row = rows.front();
        const json* dw = member(row, "diffWidth");
        const json* dg = member(row, "diffGap");
        if (dw && dw->is_number() && dg && dg->is_number()) {
          if (!width) width = as_f64_or_zero(*dw);
          if (!gap) gap = as_f64_or_zero(*dg);
          sized_for = row;
        }
      }
      break;
    }
  }
  if (!width || !gap) return fail("bad_args", "give width and gap (mm), or diffOhms with the stack to solve them");
  const double fan = number_or(args, "fanMm", 1.0);
  const double clearance_arg = number_or(args, "clearance", 0);
  for (const auto& [key, v] : {std::pair{"width", *width}, {"gap", *gap}, {"fanMm", fan}, {"clearance", clearance_arg}})
    if (!std::isfinite(v)) return fail("bad_args", std::string(key) + " must be a finite number");
  if (!(*width > 0) || *gap < 0) return fail("bad_args", "width must be above 0 and gap 0 or more");

  const Point fp = xy_of(*pads[0]), fn = xy_of(*pads[1]), tp = xy_of(*pads[2]), tn = xy_of(*pads[3]);
  const Point s{(fp.x + fn.x) / 2, (fp.y + fn.y) / 2}, e{(tp.x + tn.x) / 2, (tp.y + tn.y) / 2};
  std::vector<Point> c{s};
  for (const json& v : array_at(args, "via")) c.push_back(xy_pair(v));
  c.push_back(e);
  const Point u0 = unit_vector({c[1].x - c[0].x, c[1].y - c[0].y});
  const Point un = unit_vector({c.back().x - c[c.size() - 2].x, c.back().y - c[c.size() - 2].y});
  c.front() = {s.x + fan * u0.x, s.y + fan * u0.y};
  c.back() = {e.x - fan * un.x, e.y - fan * un.y};
  const double cross = u0.x * (fp.y - s.y) - u0.y * (fp.x - s.x);
  const double sign = cross < 0 ? -1 : 1;
  const double half = (*width + *gap) / 2;
  std::vector<Point> P{fp}, N{fn};
  for (const Point& q : offset_line(c, half * sign)) P.push_back(q);
  for (const Point& q : offset_line(c, -half * sign)) N.push_back(q);
  P.push_back(tp);
  N.push_back(tn);
  const double clearance = std::fmax(clearance_arg, rules_clearance_mm(rule_rows(input)).value_or(0.15));

  std::vector<PairObstacle> obstacles;
  for (const json& pad : array_at(board, "pads"))
    if (text_at(pad, "layer") == layer || text_at(pad, "layer") == "*.Cu" || num_at(pad, "drill") > 0)
      obstacles.push_back({pad_pin_id(pad), net_name(pad), pad_copper_polygon(pad)});
  for (const json& t : array_at(board, "tracks")) {
    if (text_at(t, "layer") != layer || net_name(t).empty()) continue;
    obstacles.push_back({"track", net_name(t), planners::track_capsule(t)});
  }
  for (const json& v : array_at(board, "vias")) {
    obstacles.push_back({"via", net_name(v), planners::via_circle(v)});
  }

  json problems = json::array();
  bool crossed = false;
  for (std::size_t i = 0; i + 1 < P.size() && !crossed; ++i) {
    for (std::size_t k = 0; k + 1 < N.size(); ++k) {
      if (left_of(P[i], N[k], N[k + 1]) != left_of(P[i + 1], N[k], N[k + 1]) &&
          left_of(N[k], P[i], P[i + 1]) != left_of(N[k + 1], P[i], P[i + 1])) {
        problems.push_back({{"problem", "pair_crosses"},
                            {"at", {round3((P[i].x + P[i + 1].x) / 2), round3((P[i].y + P[i + 1].y) / 2)}},
                            {"fix", "the pads are on swapped sides at the two ends: route to a via pair and cross on "
                                    "another layer, or swap the pins"}});
        crossed = true;
        break;
      }
    }
  }
  if (!crossed) {
    for (const auto& [track, net] : {std::pair{&P, *pos}, {&N, *neg}}) {
      bool hit = false;
      for (std::size_t i = 0; i + 1 < track->size() && !hit; ++i) {
        for (const PairObstacle& o : obstacles) {
          if (equals_ignore_ascii_case(o.net, net)) continue;
          const double d = distance_to_shape((*track)[i], (*track)[i + 1], o.shape);
          if (d < *width / 2 + clearance - 1e-9) {
            problems.push_back({{"problem", o.name.find('.') != std::string::npos ? "over_a_pad" : "over_copper"},
                                {"net", net},
                                {"with", o.name},
                                {"withNet", o.net},
                                {"gapMm", round3(std::max(d - *width / 2, 0.0))},
                                {"fix", "add waypoints (via) that lead the pair out of the part and round other copper"}});
            hit = true;
            break;
          }
        }
      }
    }
  }
  auto path_json = [&](const std::string& first, const std::vector<Point>& pts, const std::string& last) {
    json path = json::array({{{"pad", first}}});
    for (std::size_t i = 1; i + 1 < pts.size(); ++i)
      path.push_back({{"x", round3(pts[i].x)}, {"y", round3(pts[i].y)}, {"layer", layer}});
    path.push_back({{"pad", last}});
    return path;
  };
  const double lp = kcore::geo::polyline_length(P), ln = kcore::geo::polyline_length(N);
  json lengths = json::object();
  lengths[*pos] = round3(lp);
  lengths[*neg] = round3(ln);
  const bool ok = problems.empty();
  return {{"success", ok},
          {"errorCode", ok ? json(nullptr) : json("pair_plan_blocked")},
          {"error", ok ? json(nullptr) : json("the planned pair would run into copper or cross itself")},
          {"problems", problems},
          {"widthMm", round3(*width)},
          {"gapMm", round3(*gap)},
          {"sizedFor", sized_for},
          {"layer", layer},
          {"clearanceMm", clearance},
          {"routeNet",
           json::array({{{"net", *pos}, {"layer", layer}, {"width", round3(*width)},
                         {"paths", json::array({path_json(*names[0], P, *names[2])})}},
                        {{"net", *neg}, {"layer", layer}, {"width", round3(*width)},
                         {"paths", json::array({path_json(*names[1], N, *names[3])})}}})},
          {"widthRule",
           {{"kind", "width"},
            {"name", "Pair " + *pos + " " + *neg},
            {"scope1", "InNet('" + *pos + "') Or InNet('" + *neg + "')"},
            {"min", round3(0.9 * *width)},
            {"preferred", round3(*width)},
            {"max", round3(1.1 * *width)}}},
          {"lengthsMm", lengths},
          {"skewMm", round3(std::fabs(lp - ln))},
          {"revision", planners::revision_of(board)},
          {"_hint", ok ? "A plan: send each routeNet entry to route_net (with expectedRevision: revision), then "
                         "widthRule to add_rule so the board's default width rule does not flag the pair. skewMm is "
                         "the length difference from the fan-outs and corners: net_lengths measures it routed, "
                         "length_tune evens it."
                       : "Nothing to apply while problems is not empty: add waypoints (via) that lead the pair out of "
                         "the parts and round other copper, or change layer where the pair must cross, and plan "
                         "again."}};
}

}  // namespace edachecks
