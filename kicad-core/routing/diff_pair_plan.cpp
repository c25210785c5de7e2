#include "kicad-core/routing/diff_pair_plan.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/offset_line.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {
namespace diff_pair_plan_file {

using nlohmann::json;

struct SuffixRow {
  const char* pos;
  const char* neg;
};
constexpr SuffixRow kPairSuffixes[] = {{"+", "-"}, {"_P", "_N"}, {"_DP", "_DN"}, {"P", "N"}, {"_p", "_n"}};

bool board_has_net(const Pcb& pcb, std::string_view name) {
  for (const PcbNet& n : pcb.nets)
    if (n.name == name) return true;
  return false;
}

std::optional<double> netclass_length(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const json* v = arg_ptr(record, key);
  if (v && v->is_number() && v->get<double>() > 0) return v->get<double>();
  return std::nullopt;
}

Result<std::pair<std::string, std::string>> pair_names(const Pcb& pcb, const DiffPairRequest& r) {
  if (const PairNamed* both = std::get_if<PairNamed>(&r.nets)) return std::pair{both->p, both->n};
  if (const PairFromP* from = std::get_if<PairFromP>(&r.nets)) {
    for (const SuffixRow& row : kPairSuffixes) {
      const std::string_view pos = row.pos;
      if (!from->p.ends_with(pos)) continue;
      const std::string candidate = from->p.substr(0, from->p.size() - pos.size()) + row.neg;
      if (board_has_net(pcb, candidate)) return std::pair{from->p, candidate};
    }
    return core_error("pair_not_found", "no N partner found for " + from->p + "; pass netN");
  }
  const std::string& base = std::get<PairFromBase>(r.nets).base;
  for (const SuffixRow& row : kPairSuffixes) {
    const std::string p = base + row.pos, n = base + row.neg;
    if (board_has_net(pcb, p) && board_has_net(pcb, n)) return std::pair{p, n};
  }
  return core_error("pair_not_found", "no P/N nets found for the pair " + base + " (tried +/-, _P/_N, _DP/_DN, P/N)");
}

// Each centreline point moved along its mitred normal by its own distance,
// rounded to 1 nm.
Result<std::vector<geo::Pt>> offset_centerline(const std::vector<geo::Pt>& points, const std::vector<double>& offsets) {
  auto moved = geo::offset_polyline(points, offsets, geo::SharpCorner::Refuse);
  if (const geo::OffsetFault* fault = std::get_if<geo::OffsetFault>(&moved)) {
    if (fault->kind == geo::OffsetFault::RepeatedPoint)
      return core_error("invalid_geometry", "the centerline repeats a point");
    return core_error("corner_too_sharp", "the centerline turns too sharply at point " + std::to_string(fault->at) +
                                              "; split the corner into two 45-degree bends");
  }
  std::vector<geo::Pt> out = std::move(std::get<std::vector<geo::Pt>>(moved));
  for (geo::Pt& p : out) p = {round6(p.x), round6(p.y)};
  return out;
}

Result<PlannedCopper> plan_pair_half(const Pcb& pcb, const DiffPairPlan& sizes, double via_size, double via_drill,
                                     const DiffPairRequest& r, const std::string& net,
                                     const std::vector<geo::Pt>& line,
                                     const std::vector<std::optional<std::string>>& layers,
                                     const std::optional<RoutePoint>& start, const std::optional<RoutePoint>& end,
                                     const std::optional<CoreError>& start_fault,
                                     const std::optional<CoreError>& end_fault) {
  RoutePath path;
  // The half's first refused point, answered by the planner in that point's turn.
  auto refuse_here = [&path](const CoreError& e) {
    if (!path.fault) path.fault = std::pair{path.points.size(), e};
  };
  if (start) {
    if (start_fault) refuse_here(*start_fault);
    path.points.push_back(*start);
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    RoutePoint p;
    p.x = line[i].x, p.y = line[i].y, p.layer = layers[i];
    p.written = "{'x': " + json(line[i].x).dump() + ", 'y': " + json(line[i].y).dump() + "}";
    // An offset can carry a point past the board range the caller's own points are held to.
    for (double v : {line[i].x, line[i].y})
      if (Result<double> n = mm_number(json(v), "coordinate", false); !n) refuse_here(n.error());
    path.points.push_back(std::move(p));
  }
  if (end) {
    if (end_fault) refuse_here(*end_fault);
    path.points.push_back(*end);
  }
  RouteRequest request;
  request.net = net;
  request.width = sizes.width;
  request.viaSize = via_size;
  request.viaDrill = via_drill;
  request.layer = r.layer;
  request.paths = {std::move(path)};
  Result<PlannedCopper> half = route_net_paths(pcb, request);
  if (!half) {
    CoreError e = half.error();
    e.message = net + ": " + e.message;
    return e;
  }
  return half;
}

}  // namespace diff_pair_plan_file

double segments_length(const std::vector<PlannedSegment>& segments) {
  double total = 0;
  for (const PlannedSegment& s : segments) total += std::hypot(s.endX - s.startX, s.endY - s.startY);
  return total;
}

Result<std::pair<std::string, std::string>> diff_pair_nets(const Pcb& pcb, const DiffPairRequest& r) {
  Result<std::pair<std::string, std::string>> names = diff_pair_plan_file::pair_names(pcb, r);
  if (!names) return names.error();
  for (const std::string& name : {names->first, names->second})
    if (Result<NetChoice> found = resolve_route_net(pcb, name); !found) return found.error();
  return names;
}

Result<DiffPairPlan> plan_diff_pair(const Pcb& pcb, const nlohmann::json* project, const DiffPairRequest& r) {
  using namespace diff_pair_plan_file;
  Result<std::pair<std::string, std::string>> names = diff_pair_nets(pcb, r);
  if (!names) return names.error();
  const auto& [net_p, net_n] = *names;

  json record;
  if (project && project->is_object()) record = netclass_for_net(*project, net_p);
  const bool has_class = record.is_object();
  DiffPairPlan plan;
  const int given = (r.gap ? 1 : 0) + (r.width ? 1 : 0);
  plan.sizesFrom = given == 2 ? "arguments" : !has_class ? "defaults" : given == 0 ? "netclass" : "arguments+netclass";

  const double width = r.width.value_or(netclass_length(record, "diff_pair_width").value_or(0.2));
  const double gap = r.gap.value_or(netclass_length(record, "diff_pair_gap").value_or(0.25));
  const double via_size = r.viaSize.value_or(0.6), via_drill = r.viaDrill.value_or(0.3);
  const double via_gap = r.viaGap.value_or(netclass_length(record, "diff_pair_via_gap").value_or(gap));
  plan.width = width, plan.gap = gap, plan.viaGap = via_gap;

  std::vector<geo::Pt> points;
  std::vector<std::optional<std::string>> layers;
  std::vector<double> offsets;
  const double track_offset = (width + gap) / 2;
  const double via_offset = std::max(track_offset, (via_size + via_gap) / 2);
  for (const CenterlinePoint& c : r.centerline) {
    points.push_back({c.x, c.y});
    layers.push_back(c.layer);
    offsets.push_back(c.layer ? via_offset : track_offset);
  }
  const bool p_left = r.pLeft;
  Result<std::vector<geo::Pt>> left = offset_centerline(points, offsets);
  if (!left) return left.error();
  std::vector<double> negated = offsets;
  for (double& d : negated) d = -d;
  Result<std::vector<geo::Pt>> right = offset_centerline(points, negated);
  if (!right) return right.error();

  Result<PlannedCopper> p = plan_pair_half(pcb, plan, via_size, via_drill, r, net_p, p_left ? *left : *right,
                                           layers, r.pStart, r.pEnd, r.pStartFault, r.pEndFault);
  if (!p) return p.error();
  Result<PlannedCopper> n = plan_pair_half(pcb, plan, via_size, via_drill, r, net_n, p_left ? *right : *left,
                                           layers, r.nStart, r.nEnd, r.nStartFault, r.nEndFault);
  if (!n) return n.error();
  if (p->segments.size() + p->vias.size() + n->segments.size() + n->vias.size() > 1024)
    return core_error("route_too_large", "Limit each call to 1024 copper items");
  plan.lengthP = segments_length(p->segments);
  plan.lengthN = segments_length(n->segments);
  plan.p = std::move(*p);
  plan.n = std::move(*n);
  return plan;
}

nlohmann::json diff_pair_report(const DiffPairPlan& plan) {
  const double skew = round4(std::fabs(plan.lengthP - plan.lengthN));
  nlohmann::json longer = nullptr;
  if (skew != 0) longer = plan.lengthP > plan.lengthN ? plan.p.netName : plan.n.netName;
  return {{"netP", plan.p.netName},
          {"netN", plan.n.netName},
          {"width", plan.width},
          {"gap", plan.gap},
          {"viaGap", plan.viaGap},
          {"sizesFrom", plan.sizesFrom},
          {"p", net_routing_json(plan.p)},
          {"n", net_routing_json(plan.n)},
          {"lengthP", round4(plan.lengthP)},
          {"lengthN", round4(plan.lengthN)},
          {"skewMm", skew},
          {"longer", longer},
          {"viaPairs", plan.p.vias.size()}};
}

}  // namespace kcore
