// The clearance pairs between parts and the placement score.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/box_index.h"
#include "kicad-core/geometry/clearance_pairs.h"
#include "kicad-core/geometry/part_kinds.h"
#include "kicad-core/geometry/placement_score.h"
#include "kicad-core/placement/place_tools.h"

namespace kcore {

using json = nlohmann::json;

namespace place_scores_file {

// A gap is compared on KiCad's nanometre grid, so a pair drawn exactly at
// the threshold is not reported for a floating-point crumb.
bool below(double gap, double threshold) { return round6(gap) < threshold; }

// The copper sides of a pad as a pair-count item: front only, back only, both, or none.
geo::PairItem side_item(const std::vector<std::string>& layers) {
  const auto [f, b] = pad_sides(layers);
  geo::PairItem item;
  item.all_layers = f && b;
  item.copper = f || b;
  item.layer = f ? 0 : 1;
  return item;
}

bool sides_meet(const geo::PairItem& a, const geo::PairItem& b) {
  return a.copper && b.copper && (a.all_layers || b.all_layers || a.layer == b.layer);
}

double pad_gap(const PadShape& a, const PadShape& b) {
  if (a.circular && b.circular) {
    const double d = std::hypot(a.centre.x - b.centre.x, a.centre.y - b.centre.y);
    return std::max(d - a.radius - b.radius, 0.0);
  }
  if (a.circular) return point_outline_distance(a.centre.x, a.centre.y, b.edges, a.radius);
  if (b.circular) return point_outline_distance(b.centre.x, b.centre.y, a.edges, b.radius);
  return outline_distance(a.edges, b.edges);
}

std::optional<geo::PairGap> gap_below(double gap, double threshold) {
  if (!below(gap, threshold)) return std::nullopt;
  return geo::PairGap{round3(gap), gap};
}

// One deduction: {rule, count, points, perItem, cap, items, detail}; its points.
int push_deduction(json& list, std::string_view rule, geo::ScoreWeight weight, json items, std::string_view detail) {
  const int count = static_cast<int>(items.size());
  const int points = geo::deduction_points(items.size(), weight);
  list.push_back({{"rule", rule}, {"count", count}, {"points", points}, {"perItem", weight.perItem},
                  {"cap", weight.cap}, {"items", std::move(items)}, {"detail", detail}});
  return points;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v + 0.0);
  return buf;
}

}  // namespace place_scores_file

Result<json> clearance_pairs(const Pcb& pcb, const ClearanceRequest& request) {
  namespace sf = place_scores_file;
  const bool pads_mode = request.mode == "pads";
  double threshold = pads_mode ? 0.2 : 0.25;
  if (request.threshold) threshold = std::max(*request.threshold, 0.0);
  if (request.refs) {
    std::set<std::string> known;
    for (const PcbFootprint& fp : pcb.footprints) known.insert(ascii_upper(fp.reference));
    std::string missing;
    for (const std::string& r : *request.refs)
      if (!known.count(r)) missing += (missing.empty() ? "\"" : ", \"") + r + "\"";
    if (!missing.empty()) return core_error("unknown_footprint", "not on this board: [" + missing + "]");
  }
  if (!pads_mode && request.mode != "courtyard")
    return core_error("invalid_mode", "mode is courtyard or pads, not " + request.mode);

  json listed = json::array();
  std::uint64_t checked = 0, violations = 0;
  // Boxes farther apart than the threshold cannot hold a closer pair.
  const double reach = threshold + 1e-9;
  if (pads_mode) {
    const std::vector<PadShape> pads = pad_shapes(pcb);
    std::vector<geo::PairItem> items(pads.size());
    std::vector<geo::Box> boxes;
    boxes.reserve(pads.size());
    std::map<std::string, std::int64_t> part_ids, net_ids;
    for (std::size_t i = 0; i < pads.size(); ++i) {
      const PadShape& p = pads[i];
      items[i] = sf::side_item(p.layers);
      items[i].wanted = ref_filter_matches(request.refs, p.ref);
      items[i].part = part_ids.emplace(p.ref, static_cast<std::int64_t>(part_ids.size())).first->second;
      if (!request.includeSameNet && p.net && !p.net->empty())
        items[i].net = net_ids.emplace(*p.net, static_cast<std::int64_t>(net_ids.size())).first->second;
      boxes.push_back(p.box);
    }
    checked = geo::compared_pair_count(items);
    geo::ClosestPairs found =
        geo::closest_pairs(boxes, reach, !request.indexed, request.maxPairs, [&](std::size_t i, std::size_t j) {
          const geo::PairItem &x = items[i], &y = items[j];
          std::optional<geo::PairGap> none;
          if (x.part == y.part || (!x.wanted && !y.wanted)) return none;
          if (x.net >= 0 && x.net == y.net) return none;
          if (!sf::sides_meet(x, y) || box_gap(pads[i].box, pads[j].box) > threshold) return none;
          return sf::gap_below(sf::pad_gap(pads[i], pads[j]), threshold);
        });
    violations = found.count();
    for (const geo::GapHit& h : found.take_sorted()) {
      const PadShape &a = pads[h.i], &b = pads[h.j];
      listed.push_back({{"a", a.ref + "." + a.pad}, {"b", b.ref + "." + b.pad}, {"netA", a.net.value_or("")},
                        {"netB", b.net.value_or("")}, {"distanceMm", h.gap.rounded}, {"touching", h.gap.exact == 0}});
    }
  } else {
    const PlacementView view = placement_view(pcb);
    const auto& fps = view.footprints;
    std::vector<PlaceEdges> outlines;
    std::vector<geo::PairItem> items(fps.size());
    std::vector<geo::Box> boxes;
    std::map<std::string, std::int64_t> side_ids;
    for (std::size_t i = 0; i < fps.size(); ++i) {
      outlines.push_back(courtyard_outline(fps[i]));
      boxes.push_back(to_geo_box(fps[i].courtyard));
      // A side is a layer here: parts on one side meet, whatever their nets.
      items[i].layer = side_ids.emplace(fps[i].side, static_cast<std::int64_t>(side_ids.size())).first->second;
      items[i].wanted = ref_filter_matches(request.refs, fps[i].ref);
      items[i].part = static_cast<std::int64_t>(i);
    }
    checked = geo::compared_pair_count(items);
    geo::ClosestPairs found =
        geo::closest_pairs(boxes, reach, !request.indexed, request.maxPairs, [&](std::size_t i, std::size_t j) {
          std::optional<geo::PairGap> none;
          if (fps[i].side != fps[j].side || (!items[i].wanted && !items[j].wanted)) return none;
          if (box_gap(boxes[i], boxes[j]) > threshold) return none;
          return sf::gap_below(outline_distance(outlines[i], outlines[j]), threshold);
        });
    violations = found.count();
    for (const geo::GapHit& h : found.take_sorted()) {
      const PlacementFootprint &a = fps[h.i], &b = fps[h.j];
      const bool a_first = clearance_pair_order(a.ref, b.ref);
      listed.push_back({{"a", a_first ? a.ref : b.ref},
                        {"b", a_first ? b.ref : a.ref},
                        {"side", a.side},
                        {"distanceMm", h.gap.rounded},
                        {"overlapping", h.gap.exact == 0},
                        {"measuredOn", !a.outline.empty() && !b.outline.empty() ? "courtyard outline" : "courtyard box"}});
    }
  }
  return json{{"mode", request.mode},
              {"thresholdMm", threshold},
              {"pairsChecked", checked},
              {"violationCount", violations},
              {"pairs", std::move(listed)},
              {"truncated", violations > request.maxPairs},
              {"clean", violations == 0},
              {"method", pads_mode ? "pad copper: circles exact, rectangles, round-rects and ovals as their full "
                                     "rectangle (conservative)"
                                   : "courtyard outline when both footprints have one, else the courtyard box; same "
                                     "side only"}};
}

json placement_score(const Pcb& pcb, const ScoreRequest& request) {
  namespace sf = place_scores_file;
  const PlacementView view = placement_view(pcb);
  json deductions = json::array();
  double total = 0;

  json overlaps = json::array();
  for (const OverlapPair& p : find_courtyard_overlaps(view.footprints))
    overlaps.push_back({{"a", p.a}, {"b", p.b}, {"side", p.side}});
  total += sf::push_deduction(deductions, "courtyard_overlap", geo::kCourtyardOverlapWeight, std::move(overlaps),
                              "same-side courtyards that overlap");

  json outside = json::array();
  for (const PlacementFootprint& fp : view.footprints)
    if (fp.insideOutline == false) outside.push_back(fp.ref);
  total += sf::push_deduction(deductions, "outside_board", geo::kOutsideBoardWeight, std::move(outside),
                              "courtyard not inside the Edge.Cuts box");

  json far_connectors = json::array();
  if (view.outline) {
    const PlaceBox& o = *view.outline;
    for (const PlacementFootprint& fp : view.footprints) {
      if (!names::is_connector(fp.ref, fp.footprint, names::LetterX::Connector) || fp.insideOutline != true) continue;
      const PlaceBox& b = fp.courtyard;
      const double edge = std::max(
          std::min({b.minX - o.minX, o.maxX - b.maxX, b.minY - o.minY, o.maxY - b.maxY}), 0.0);
      if (edge > request.connectorEdgeMm) far_connectors.push_back({{"ref", fp.ref}, {"edgeDistanceMm", round3(edge)}});
    }
  }
  total += sf::push_deduction(deductions, "connector_off_edge", geo::kConnectorOffEdgeWeight, std::move(far_connectors),
                              "connectors whose courtyard is farther than connectorEdgeMm from the board edge");

  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  std::set<std::string> ic_refs;
  for (const PcbFootprint& fp : pcb.footprints)
    if (is_ic_footprint(fp)) ic_refs.insert(fp.reference);
  json far_caps = json::array();
  for (const PcbFootprint& fp : pcb.footprints) {
    const std::optional<DecouplingCandidate> cap = decoupling_candidate(fp);
    if (!cap) continue;
    const PlacedPad* power = nullptr;
    for (const PlacedPad& p : pads)
      if (p.reference == fp.reference && p.number == cap->pad) {
        power = &p;
        break;
      }
    if (!power) continue;
    const PlacedPad* nearest = nullptr;
    double best = 0;
    for (const PlacedPad& p : pads) {
      if (p.net_name != cap->net || p.reference == fp.reference || !ic_refs.count(p.reference)) continue;
      const double d = std::hypot(p.x - power->x, p.y - power->y);
      if (!nearest || d < best) {
        nearest = &p;
        best = d;
      }
    }
    if (nearest && best > request.decouplingMm)
      far_caps.push_back(
          {{"ref", fp.reference}, {"net", cap->net}, {"nearestPin", nearest->name}, {"distanceMm", round3(best)}});
  }
  total += sf::push_deduction(deductions, "decoupling_far", geo::kDecouplingFarWeight, std::move(far_caps),
                              "decoupling caps farther than decouplingMm from their IC's nearest pin on the same "
                              "power net");

  const Ratsnest rats = ratsnest_mst(pcb);
  std::size_t edges = 0;
  for (const NetCluster& c : rats.nets) edges += c.padCount > 0 ? c.padCount - 1 : 0;
  const double diagonal =
      view.outline ? std::hypot(view.outline->maxX - view.outline->minX, view.outline->maxY - view.outline->minY) : 0;
  const double mean = edges ? rats.totalMm / static_cast<double>(edges) : 0;
  const double ratio = edges && diagonal > 0 ? mean / diagonal : 0;
  const double rats_points = geo::ratsnest_points(ratio);
  deductions.push_back({{"rule", "ratsnest_length"},
                        {"count", edges},
                        {"points", rats_points},
                        {"cap", geo::kRatsnestCap},
                        {"items", json::array()},
                        {"detail", "mean ratsnest edge " + sf::fixed(mean, 2) + " mm is " + sf::fixed(ratio * 100, 1) +
                                       " % of the " + sf::fixed(diagonal, 1) +
                                       " mm board diagonal (0 points at 10 %, 20 at 40 %)"}});
  total += rats_points;

  std::stable_sort(deductions.begin(), deductions.end(), [](const json& a, const json& b) {
    return a["points"].get<double>() > b["points"].get<double>();
  });
  const double score = geo::score_after(total);
  return {{"score", static_cast<int>(score)},
          {"grade", geo::placement_grade(score)},
          {"deductions", std::move(deductions)},
          {"metrics",
           {{"footprints", view.footprints.size()},
            {"ratsnestTotalMm", rats.totalMm},
            {"ratsnestEdges", edges},
            {"boardDiagonalMm", round3(diagonal)},
            {"outlineFound", view.outline.has_value()}}},
          {"thresholds", {{"connectorEdgeMm", request.connectorEdgeMm}, {"decouplingMm", request.decouplingMm}}}};
}

}  // namespace kcore
