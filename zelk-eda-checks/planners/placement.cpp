// "placement_check": a placement review before routing, and the engine's
// placement score (0-100, grade A-F) that it carries.

#include "zelk-eda-checks/planners/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/part_kinds.h"
#include "kicad-core/geometry/placement_score.h"
#include "kicad-core/geometry/ratsnest.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace placement_impl {

constexpr const char* kHint =
    "courtyardOverlaps: parts closer than twice marginMm (their pads and bodies): move them apart (move_parts, "
    "find_space). offOrOverEdge parts must come onto the board; nearEdge pads risk the router or the V-cut "
    "(JLCPCB: 0.4 mm from a V-cut, 0.2 from a routed edge). onMountingHoles: a screw head lands on the part. "
    "Without bodies (bodiesUsed false) a part's box is its pads only: pass the bodies companion to count "
    "overhanging bodies. score (0-100, grade A-F) weighs these with connectorsOffEdge (a connector deep inside "
    "the board), decouplingFar (a capacitor far from its IC's supply pin: place_decoupling) and the ratsnest's "
    "length; ok counts only overlaps, off-board parts and parts on holes.";

struct Hole {
  Point c;
  double r = 0;
};

json deduction(const char* rule, std::size_t count, std::optional<double> per_item, double cap, double points,
               json items, std::string detail) {
  json d = {{"rule", rule},   {"count", count},         {"points", points},
            {"cap", cap},     {"items", std::move(items)}, {"detail", std::move(detail)}};
  if (per_item) d["perItem"] = *per_item;
  return d;
}

json placement_check_score(const json& board, const std::map<std::string, PartBox>& parts, const Polygon& outline,
                           std::size_t overlaps, std::size_t off_edge, double connector_edge, double decoupling) {
  Box ob{outline[0].x, outline[0].y, outline[0].x, outline[0].y};
  for (const Point& p : outline) ob = box_union(ob, {p.x, p.y, p.x, p.y});
  const double diagonal = std::hypot(ob.max_x - ob.min_x, ob.max_y - ob.min_y);

  std::map<std::string, std::string> footprints;
  for (const json& c : array_at(board, "components"))
    if (std::optional<std::string> ref = text_at(c, "ref")) footprints[*ref] = str_field(c, "pattern");
  std::map<std::string, std::vector<const json*>> pad_map;
  std::map<std::string, std::vector<Point>> net_points;
  std::map<std::string, std::vector<const json*>> net_pads;
  for (const json& pad : array_at(board, "pads")) {
    const std::optional<std::string> ref = text_at(pad, "ref");
    if (ref && !ref->empty()) pad_map[*ref].push_back(&pad);
    const std::string net = net_name(pad);
    if (net.empty()) continue;
    net_points[net].push_back(xy_of(pad));
    net_pads[net].push_back(&pad);
  }

  json connectors = json::array();
  for (const auto& [ref, part] : parts) {
    auto fp = footprints.find(ref);
    if (!kcore::names::is_connector(ref, fp == footprints.end() ? std::string() : fp->second, kcore::names::LetterX::Other))
      continue;
    const double d = std::min({part.box.min_x - ob.min_x, ob.max_x - part.box.max_x, part.box.min_y - ob.min_y,
                               ob.max_y - part.box.max_y});
    if (!(d < 0) && d > connector_edge) connectors.push_back({{"ref", ref}, {"edgeDistanceMm", round3(d)}});
  }

  json far = json::array();
  for (const auto& [ref, pads] : pad_map) {
    if (kcore::names::reference_letters(ref) != "C" || pads.size() != 2) continue;
    int grounds = 0;
    for (const json* p : pads)
      if (kcore::names::is_ground(net_name(*p), kcore::names::GroundNames::Exact)) ++grounds;
    const json* supply = nullptr;
    for (const json* p : pads) {
      const std::string net = net_name(*p);
      if (net.empty() || kcore::names::is_ground(net, kcore::names::GroundNames::Exact)) continue;
      supply = p;
      break;
    }
    if (!supply || grounds != 1 || !kcore::names::is_supply(net_name(*supply), kcore::names::SupplyNames::RailPrefix))
      continue;
    const std::string net = net_name(*supply);
    const Point at = xy_of(*supply);
    const json* nearest = nullptr;
    double best = 0;
    for (const json* p : net_pads[net]) {
      const json* pref = member(*p, "ref");
      if (!pref || !pref->is_string()) continue;
      const std::string& other = pref->get_ref<const std::string&>();
      const std::string prefix = kcore::names::reference_letters(other);
      if (other == ref || (prefix != "U" && prefix != "IC")) continue;
      auto it = pad_map.find(other);
      if (it == pad_map.end() || it->second.size() < 3) continue;
      const Point q = xy_of(*p);
      const double d = std::hypot(q.x - at.x, q.y - at.y);
      if (!nearest || d < best) nearest = p, best = d;
    }
    if (nearest && best > decoupling)
      far.push_back({{"ref", ref}, {"net", net}, {"nearestPin", pad_pin_id(*nearest)}, {"distanceMm", round3(best)}});
  }

  double total_len = 0;
  std::size_t edges = 0;
  for (const auto& [net, pts] : net_points) {
    if (pts.size() < 2) continue;
    total_len += kcore::geo::mst_length(pts);
    edges += pts.size() - 1;
  }
  const double mean = edges ? total_len / static_cast<double>(edges) : 0;
  const double share = edges && diagonal > 0 ? mean / diagonal : 0;
  const double rats_points = kcore::geo::ratsnest_points(share);

  auto weighed = [](const char* rule, std::size_t n, kcore::geo::ScoreWeight w, json items, const char* detail) {
    return deduction(rule, n, w.perItem, w.cap, kcore::geo::deduction_points(n, w), std::move(items), detail);
  };
  json deductions = json::array();
  deductions.push_back(weighed("courtyard_overlap", overlaps, kcore::geo::kCourtyardOverlapWeight, json::array(),
                               "same-side parts that overlap (courtyardOverlaps)"));
  deductions.push_back(weighed("outside_board", off_edge, kcore::geo::kOutsideBoardWeight, json::array(),
                               "parts off or over the board edge (offOrOverEdge)"));
  deductions.push_back(weighed("connector_off_edge", connectors.size(), kcore::geo::kConnectorOffEdgeWeight, connectors,
                               "connectors farther than connectorEdgeMm from the board edge"));
  deductions.push_back(weighed("decoupling_far", far.size(), kcore::geo::kDecouplingFarWeight, far,
                               "decoupling capacitors farther than decouplingMm from their IC's nearest pin on "
                               "the same supply"));
  deductions.push_back(deduction("ratsnest_length", edges, std::nullopt, kcore::geo::kRatsnestCap, rats_points,
                                 json::array(),
                                 "mean ratsnest edge " + fixed_text(mean, 2) + " mm is " + fixed_text(share * 100, 1) +
                                     " % of the " + fixed_text(diagonal, 1) +
                                     " mm board diagonal (0 points at 10 %, 20 at 40 %)"));
  double points = 0;
  for (const json& d : deductions) points += d["points"].get<double>();
  std::stable_sort(deductions.begin(), deductions.end(), placement_score_less);

  const double score = kcore::geo::score_after(points);
  return {{"score", score},
          {"grade", kcore::geo::placement_grade(score)},
          {"deductions", std::move(deductions)},
          {"connectorsOffEdge", std::move(connectors)},
          {"decouplingFar", std::move(far)},
          {"ratsnest",
           {{"totalMm", round3(total_len)},
            {"edges", edges},
            {"meanMm", round3(mean)},
            {"boardDiagonalMm", round3(diagonal)},
            {"share", round3(share)}}}};
}

}  // namespace placement_impl

json placement_check_with(const json& input, PairSearch search) {
  namespace pi = placement_impl;
  const BoardView view = checked_board_view(input, BodyCheck::NamedRows);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  const Polygon outline = outline_polygon(board);
  if (outline.size() < 3) return fail("no_outline", "the board has no outline");
  // The options' bounds after the outline: a board without one hears that first.
  if (std::optional<json> f = arg_numbers_fault(args, {"marginMm", "edgeMm", "connectorEdgeMm", "decouplingMm"}))
    return *f;

  const std::optional<std::vector<BodyBox>> bodies = body_boxes(input);
  std::map<std::string, Box> body_map;
  if (bodies)
    for (const BodyBox& b : *bodies) {
      auto [it, fresh] = body_map.emplace(b.ref, b.box);
      if (!fresh) it->second = box_union(it->second, b.box);
    }
  const std::map<std::string, PartBox> parts = part_shapes(board, body_map);

  std::vector<pi::Hole> holes;
  for (const json& pad : array_at(board, "pads")) {
    if (!(num_at(pad, "drill") > 0) || !str_field(pad, "ref").empty()) continue;
    holes.push_back({xy_of(pad), std::max(num_at(pad, "sizeX"), num_at(pad, "drill")) / 2});
  }
  const double m = number_or(args, "marginMm", 0.1);
  const double edge = number_or(args, "edgeMm", 0.5);

  std::vector<std::string> refs;
  std::vector<const PartBox*> shapes;
  std::vector<Box> grown;
  for (const auto& [ref, part] : parts) {
    refs.push_back(ref);
    shapes.push_back(&part);
    grown.push_back(part.box);
  }
  std::vector<std::pair<std::size_t, std::size_t>> overlap_pairs;
  for (const auto& [i, j] : close_box_pairs(grown, 2 * m, search)) {
    const Box& a = shapes[i]->box;
    const Box& b = shapes[j]->box;
    if (shapes[i]->bottom != shapes[j]->bottom) continue;
    // Boxes that come exactly to twice the margin only touch.
    const double e = kGapNoise;
    if (a.min_x - m < b.max_x + m - e && a.max_x + m > b.min_x - m + e && a.min_y - m < b.max_y + m - e &&
        a.max_y + m > b.min_y - m + e)
      overlap_pairs.emplace_back(i, j);
  }
  json overlaps = json::array();
  for (const auto& [i, j] : overlap_pairs) {
    const Box& a = shapes[i]->box;
    const Box& b = shapes[j]->box;
    const double ox = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
    const double oy = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
    overlaps.push_back({{"parts", {refs[i], refs[j]}},
                        {"side", shapes[i]->bottom ? "bottom" : "top"},
                        {"overlapMm", round3(std::min(ox, oy) + 2 * m)}});
  }

  const kcore::geo::RingIndex edges(outline);
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;  // total, inside
  std::map<std::string, double> pad_edge;
  for (const json& pad : array_at(board, "pads")) {
    const std::string ref = str_field(pad, "ref");
    if (ref.empty()) continue;
    const Point c = xy_of(pad);
    auto& [total, inside] = counts[ref];
    ++total;
    if (edges.inside(c)) ++inside;
    const double a = num_at(pad, "rotation") * kcore::geo::kDeg;
    const double cs = std::cos(a), sn = std::sin(a);
    const double hx = num_at(pad, "sizeX") / 2, hy = num_at(pad, "sizeY") / 2;
    double d = std::numeric_limits<double>::infinity();
    for (const Point k : {Point{-hx, -hy}, Point{hx, -hy}, Point{hx, hy}, Point{-hx, hy}})
      d = std::min(d, edges.signed_distance({c.x + cs * k.x - sn * k.y, c.y + sn * k.x + cs * k.y}, edge));
    auto [it, fresh] = pad_edge.emplace(ref, d);
    if (!fresh) it->second = std::min(it->second, d);
  }

  json off_edge = json::array();
  json on_holes = json::array();
  std::set<std::string> off_refs;
  for (const auto& [ref, part] : parts) {
    const auto [total, inside] = counts[ref];
    if (total > 0 && inside == 0) {
      off_edge.push_back({{"ref", ref}, {"where", "off the board"}});
      off_refs.insert(ref);
      continue;
    }
    if (inside < total) {
      off_edge.push_back({{"ref", ref}, {"where", "over the board edge"}});
      off_refs.insert(ref);
      continue;
    }
    for (const pi::Hole& h : holes)
      if (h.c.x + h.r > part.box.min_x && part.box.max_x > h.c.x - h.r && h.c.y + h.r > part.box.min_y &&
          part.box.max_y > h.c.y - h.r)
        on_holes.push_back({{"ref", ref}, {"hole", {round3(h.c.x), round3(h.c.y)}}});
  }
  json near_edge = json::array();
  for (const auto& [ref, d] : pad_edge)
    if (d < edge && !off_refs.count(ref)) near_edge.push_back({{"ref", ref}, {"padToEdgeMm", round3(d)}});

  json stacked = json::array();
  if (bodies) {
    const json& pads = array_at(board, "pads");
    json kept = json::array();
    for (json& o : overlaps) {
      const std::string a = o["parts"][0], b = o["parts"][1];
      (parts_stacked(pads, *bodies, a, b, m) ? stacked : kept).push_back(std::move(o));
    }
    overlaps = std::move(kept);
  }
  // The rows carry no severity, so the review order leaves each list as built.
  for (json* list : {&overlaps, &off_edge, &on_holes, &near_edge, &stacked})
    std::stable_sort(list->begin(), list->end(), review_finding_less);

  const bool ok = overlaps.empty() && off_edge.empty() && on_holes.empty();
  json reply = pi::placement_check_score(board, parts, outline, overlaps.size(), off_edge.size(),
                                         number_or(args, "connectorEdgeMm", 3.0), number_or(args, "decouplingMm", 3.0));
  reply["success"] = true;
  reply["ok"] = ok;
  reply["parts"] = parts.size();
  reply["courtyardOverlaps"] = std::move(overlaps);
  reply["offOrOverEdge"] = std::move(off_edge);
  reply["onMountingHoles"] = std::move(on_holes);
  reply["nearEdge"] = std::move(near_edge);
  if (bodies) reply["stacked"] = std::move(stacked);
  reply["marginMm"] = m;
  reply["edgeMm"] = edge;
  reply["bodiesUsed"] = bodies.has_value();
  reply["_hint"] = pi::kHint;
  return reply;
}

json placement_check(const json& input) { return placement_check_with(input, PairSearch::Indexed); }

}  // namespace edachecks
