// "via_fence": rows of vias of one net beside chosen tracks and inside the
// board edge, at a pitch from a frequency or given.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"
#include "zelk-eda-checks/planners/via_plans.h"

namespace edachecks {

using nlohmann::json;

namespace planners::fence_detail {

// sqrt(3.4): FR-4's relative permittivity taken as 3.4.
constexpr double kSqrtEr = 1.8439088914585775;

struct Obstacle {
  Point a, b;
  double half = 0;  // a circle when a == b
};

double obstacle_gap(Point q, const Obstacle& o) { return point_segment_distance(q, o.a, o.b) - o.half; }

bool on_copper(const json& item) {
  const json* layer = member(item, "layer");
  if (!layer) return true;
  return layer->is_string() && layer->get<std::string>().ends_with(".Cu");
}

// A spatial hash of accepted points for the 0.6 x pitch spacing test.
class PointGrid {
 public:
  explicit PointGrid(double cell) : cell_(cell) {}
  void add(Point p) { cells_[key(p)].push_back(p); }
  bool any_closer(Point q, double d) const {
    const auto [cx, cy] = key(q);
    const std::int64_t reach = static_cast<std::int64_t>(std::ceil(d / cell_));
    for (std::int64_t x = cx - reach; x <= cx + reach; ++x)
      for (std::int64_t y = cy - reach; y <= cy + reach; ++y) {
        auto it = cells_.find({x, y});
        if (it == cells_.end()) continue;
        for (const Point& p : it->second)
          if (std::hypot(q.x - p.x, q.y - p.y) < d) return true;
      }
    return false;
  }

 private:
  std::pair<std::int64_t, std::int64_t> key(Point p) const {
    return {static_cast<std::int64_t>(std::floor(p.x / cell_)), static_cast<std::int64_t>(std::floor(p.y / cell_))};
  }
  double cell_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Point>> cells_;
};

json plan(const json& input, ObstacleScan scan) {
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  const std::optional<std::string> via_net = text_at(args, "viaNet");
  if (!via_net) return fail("bad_args", "viaNet is the net the fence ties to, usually GND");
  if (!board_has_net(board, *via_net)) {
    json f = fail("no_such_net", *via_net + " is not a net on this board");
    f["nets"] = member(board, "nets") ? *member(board, "nets") : json();
    return f;
  }
  std::vector<std::string> fenced;
  for (const json& n : array_at(args, "nets"))
    if (n.is_string()) fenced.push_back(n.get<std::string>());
  const bool edge = member(args, "edge") && member(args, "edge")->is_boolean() && member(args, "edge")->get<bool>();
  if (fenced.empty() && !edge)
    return fail("bad_args",
                "name nets to fence (e.g. [\"ANT_RF\"]) and/or edge:true for a fence round the board edge");

  const ViaChoice via = via_size_of(input);
  const double r = via.size / 2;
  const double clearance = number_or_text(args, "clearance", 0.2);
  const json* freq = member(args, "freqGHz");
  const double pitch_arg = number_or_text(args, "pitchMm", 2);
  double pitch = pitch_arg;
  if (freq && freq->is_number()) {
    const double f = as_f64_or_zero(*freq);
    if (!std::isfinite(f)) return fail("bad_args", "freqGHz must be a finite number");
    if (f > 0) {
      pitch = 299.79 / f / kSqrtEr / 20;
      if (member(args, "pitchMm") && pitch_arg < pitch) pitch = pitch_arg;
    }
  }
  auto is_fenced = [&](const json& item) {
    for (const std::string& n : fenced)
      if (equals_ignore_ascii_case(net_name(item), n)) return true;
    return false;
  };
  double widest = 0;
  for (const json& t : array_at(board, "tracks"))
    if (is_fenced(t)) widest = std::max(widest, num_at(t, "width"));
  const double offset = number_or_text(args, "offsetMm", widest / 2 + clearance + r + 0.1);
  const double inset = number_or_text(args, "edgeInsetMm", 0.5 + r);
  if (auto bad = refuse_non_finite({{"clearance", clearance},
                                    {"pitchMm", pitch},
                                    {"offsetMm", offset},
                                    {"edgeInsetMm", inset}}))
    return *bad;
  if (auto bad = refuse_bad_via(via)) return *bad;
  // A pitch of 0 makes the rows endless and one below the via size stacks
  // vias; negative spacings put the rows on the wrong side.
  if (!(pitch >= via.size))
    return fail("bad_args", "the fence pitch must be at least the via size (" + shortest_number(via.size) +
                                " mm): raise pitchMm or lower freqGHz");
  if (!(clearance >= 0 && offset >= 0 && inset >= 0))
    return fail("bad_args", "clearance, offsetMm and edgeInsetMm must be 0 or more");

  // Candidates, with the cap counting every spot looked at.
  std::vector<Point> candidates;
  bool capped = false;
  auto push = [&](Point p) {
    if (candidates.size() >= kMaxViaCandidates) {
      capped = true;
      return false;
    }
    candidates.push_back(p);
    return true;
  };
  for (const json& t : array_at(board, "tracks")) {
    if (capped) break;
    const std::optional<std::string> layer = text_at(t, "layer");
    if (!is_fenced(t) || !layer || !layer->ends_with(".Cu")) continue;
    const Point s = xy_of(member(t, "start") ? *member(t, "start") : json());
    const Point e = xy_of(member(t, "end") ? *member(t, "end") : json());
    const double len = std::hypot(e.x - s.x, e.y - s.y);
    if (len == 0 || !std::isfinite(len)) continue;
    const double ux = (e.x - s.x) / len, uy = (e.y - s.y) / len;
    const double n = std::max(0.0, std::floor(len / pitch));
    for (double k = 0; k <= n; ++k) {
      const double d = n > 0 ? k * len / n : len / 2;
      const Point p{s.x + ux * d, s.y + uy * d};
      if (!push({p.x + offset * -uy, p.y + offset * ux}) || !push({p.x - offset * -uy, p.y - offset * ux})) break;
    }
  }
  const Polygon outline = outline_polygon(board);
  if (edge && !capped && !outline.empty()) {
    double shoelace = 0;
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const Point a = outline[i], b = outline[(i + 1) % outline.size()];
      shoelace += a.x * b.y - b.x * a.y;
    }
    const double sign = shoelace > 0 ? 1 : -1;
    double carry = 0;
    for (std::size_t i = 0; i < outline.size() && !capped; ++i) {
      const Point a = outline[i], b = outline[(i + 1) % outline.size()];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      if (len == 0 || !std::isfinite(len)) continue;
      const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
      double d = std::max(carry, inset);
      for (; d <= len - inset; d += pitch)
        if (!push({a.x + d * ux + sign * inset * -uy, a.y + d * uy + sign * inset * ux})) break;
      carry = std::max(d - len, 0.0);
    }
  }

  // Obstacles: other copper, every pad; the fence net's own vias are kept apart by spacing.
  std::vector<Obstacle> obstacles;
  PointGrid fence_vias(std::max(pitch, 0.1));
  std::vector<Point> fence_list;
  auto other_copper = [&](const json& item) {
    const std::string net = net_name(item);
    if (equals_ignore_ascii_case(net, *via_net) || !on_copper(item)) return false;
    return !(net.empty() && (member(item, "start") || member(item, "center")));
  };
  for (const json& t : array_at(board, "tracks"))
    if (other_copper(t))
      obstacles.push_back({xy_of(member(t, "start") ? *member(t, "start") : json()),
                           xy_of(member(t, "end") ? *member(t, "end") : json()), num_at(t, "width") / 2});
  for (const json& a : array_at(board, "arcs"))
    if (other_copper(a))
      for (const ArcChord& ch : arc_chords(a)) obstacles.push_back({ch.a, ch.b, num_at(a, "width") / 2 + ch.sagitta});
  for (const json& v : array_at(board, "vias")) {
    const Point p = xy_of(member(v, "position") ? *member(v, "position") : json());
    if (other_copper(v)) {
      obstacles.push_back({p, p, num_at(v, "size") / 2});
    } else {
      fence_vias.add(p);
      fence_list.push_back(p);
    }
  }
  for (const json& pad : array_at(board, "pads")) {
    const Point p = xy_of(pad);
    const double rad = std::max(std::hypot(num_at(pad, "sizeX"), num_at(pad, "sizeY")) / 2, num_at(pad, "drill") / 2);
    obstacles.push_back({p, p, rad});
  }
  std::vector<Box> boxes;
  for (const Obstacle& o : obstacles)
    boxes.push_back({std::min(o.a.x, o.b.x) - o.half, std::min(o.a.y, o.b.y) - o.half, std::max(o.a.x, o.b.x) + o.half,
                     std::max(o.a.y, o.b.y) + o.half});
  const kcore::geo::BoxGrid obstacle_index(std::move(boxes));
  std::vector<std::pair<Point, Point>> edges;
  for (std::size_t i = 0; i < outline.size(); ++i) edges.push_back({outline[i], outline[(i + 1) % outline.size()]});
  std::vector<Box> edge_boxes;
  for (const auto& [a, b] : edges) edge_boxes.push_back({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
  const kcore::geo::BoxGrid edge_index(std::move(edge_boxes));

  std::vector<Point> planned;
  PointGrid planned_grid(std::max(pitch, 0.1));
  std::vector<std::uint32_t> near;
  const double spacing = 0.6 * pitch;
  for (const Point& c : candidates) {
    if (planned.size() >= kMaxViaCandidates) break;
    if (outline.empty() || !point_in_polygon(c, outline)) continue;
    bool ok = true;
    if (scan == ObstacleScan::Linear) {
      for (const auto& [a, b] : edges)
        if (!(point_segment_distance(c, a, b) >= r + 0.3)) ok = false;
      for (std::size_t i = 0; ok && i < obstacles.size(); ++i)
        if (!(obstacle_gap(c, obstacles[i]) - r >= clearance)) ok = false;
      for (std::size_t i = 0; ok && i < fence_list.size(); ++i)
        if (std::hypot(c.x - fence_list[i].x, c.y - fence_list[i].y) < spacing) ok = false;
      for (std::size_t i = 0; ok && i < planned.size(); ++i)
        if (std::hypot(c.x - planned[i].x, c.y - planned[i].y) < spacing) ok = false;
    } else {
      const double edge_reach = r + 0.3;
      edge_index.query({c.x - edge_reach, c.y - edge_reach, c.x + edge_reach, c.y + edge_reach}, 0, near);
      for (std::uint32_t i : near)
        if (!(point_segment_distance(c, edges[i].first, edges[i].second) >= edge_reach)) ok = false;
      const double reach = clearance + r;
      if (ok) obstacle_index.query({c.x - reach, c.y - reach, c.x + reach, c.y + reach}, 0, near);
      for (std::size_t k = 0; ok && k < near.size(); ++k)
        if (!(obstacle_gap(c, obstacles[near[k]]) - r >= clearance)) ok = false;
      ok = ok && !fence_vias.any_closer(c, spacing) && !planned_grid.any_closer(c, spacing);
    }
    if (!ok) continue;
    const Point p{round3(c.x), round3(c.y)};
    planned.push_back(p);
    planned_grid.add(p);
  }
  json points = json::array();
  for (const Point& p : planned) points.push_back({p.x, p.y});
  json plan_obj = {{"vias", planned.size()},
                   {"candidates", candidates.size()},
                   {"via", {{"sizeMm", via.size}, {"drillMm", via.drill}, {"from", via.from}}},
                   {"pitchMm", round3(pitch)},
                   {"offsetMm", round3(offset)},
                   {"points", points}};
  if (capped) plan_obj["capped"] = true;
  if (planned.empty()) {
    json f = fail("no_room", "no fence via fits");
    f["planned"] = plan_obj;
    f["_hint"] = "Lower clearance or size, change offsetMm, or check the nets have tracks.";
    return f;
  }
  return {{"success", true},
          {"planned", plan_obj},
          {"apply", place_vias_apply(planned, *via_net, via.size, via.drill)},
          {"_hint", "A plan only: run place_vias with apply.args, then repour so pours join the vias, then run_drc. "
                    "candidates - vias are the spots where other copper, a pad or the edge was too close."}};
}

}  // namespace planners::fence_detail

json via_fence(const json& input) { return planners::fence_detail::plan(input, planners::ObstacleScan::Indexed); }

json planners::via_fence_with(const json& input, ObstacleScan scan) { return fence_detail::plan(input, scan); }

}  // namespace edachecks
