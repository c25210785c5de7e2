// The clearance pairs between parts and the placement score.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/box_index.h"
#include "kicad-core/geometry/part_kinds.h"
#include "kicad-core/placement/place_tools.h"

namespace kcore {

using json = nlohmann::json;

namespace place_scores_file {

// A gap is compared on KiCad's nanometre grid, so a pair drawn exactly at
// the threshold is not reported for a floating-point crumb.
bool below(double gap, double threshold) { return round6(gap) < threshold; }

struct Hit {
  std::size_t i = 0, j = 0;
  double gap = 0;
};

// The copper sides of a pad as a class: 0 front only, 1 back only, 2 both, 3 none.
int side_class(const std::vector<std::string>& layers) {
  const auto [f, b] = pad_sides(layers);
  return f && b ? 2 : f ? 0 : b ? 1 : 3;
}

bool sides_meet(int a, int b) { return a != 3 && b != 3 && (a == 2 || b == 2 || a == b); }

// Pads of one group counted by side class and filter match.
using CellCounts = std::array<std::array<std::uint64_t, 2>, 4>;

// Pairs inside a group that share a copper side and have a filtered pad.
std::uint64_t meeting_pairs(const CellCounts& c) {
  std::uint64_t n = 0;
  for (int p = 0; p < 8; ++p)
    for (int q = p; q < 8; ++q) {
      const int sp = p / 2, mp = p % 2, sq = q / 2, mq = q % 2;
      if (!sides_meet(sp, sq) || (mp == 0 && mq == 0)) continue;
      const std::uint64_t kp = c[sp][mp], kq = c[sq][mq];
      n += p == q ? (kp > 0 ? kp * (kp - 1) / 2 : 0) : kp * kq;
    }
  return n;
}

// The pads mode's pairsChecked without walking every pair: the pairs that
// meet on a side, less those of one footprint and those of one net, plus
// those of both (counted twice).
std::uint64_t pads_pairs_checked(const std::vector<PadShape>& pads, const std::vector<bool>& matched,
                                 bool include_same_net) {
  CellCounts all{};
  std::map<std::string, CellCounts> by_ref, by_net;
  std::map<std::pair<std::string, std::string>, CellCounts> by_both;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const int s = side_class(pads[i].layers), m = matched[i] ? 1 : 0;
    ++all[s][m];
    ++by_ref[pads[i].ref][s][m];
    if (!include_same_net && pads[i].net && !pads[i].net->empty()) {
      ++by_net[*pads[i].net][s][m];
      ++by_both[{pads[i].ref, *pads[i].net}][s][m];
    }
  }
  std::uint64_t n = meeting_pairs(all);
  for (const auto& [k, c] : by_ref) n -= meeting_pairs(c);
  for (const auto& [k, c] : by_net) n -= meeting_pairs(c);
  for (const auto& [k, c] : by_both) n += meeting_pairs(c);
  return n;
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

// The pads pairs below the threshold, in the order the all-pairs walk meets them.
std::vector<Hit> pad_hits(const std::vector<PadShape>& pads, const std::vector<bool>& matched,
                          const ClearanceRequest& request, double threshold, bool indexed) {
  std::vector<int> sides(pads.size());
  for (std::size_t i = 0; i < pads.size(); ++i) sides[i] = side_class(pads[i].layers);
  auto consider = [&](std::size_t i, std::size_t j, std::vector<Hit>& out) {
    const PadShape &a = pads[i], &b = pads[j];
    if (a.ref == b.ref || (!matched[i] && !matched[j])) return;
    if (!request.includeSameNet && a.net && !a.net->empty() && a.net == b.net) return;
    if (!sides_meet(sides[i], sides[j])) return;
    if (box_gap(a.box, b.box) > threshold) return;
    const double gap = pad_gap(a, b);
    if (below(gap, threshold)) out.push_back({i, j, gap});
  };
  std::vector<Hit> hits;
  if (!indexed) {
    for (std::size_t i = 0; i < pads.size(); ++i)
      for (std::size_t j = i + 1; j < pads.size(); ++j) consider(i, j, hits);
    return hits;
  }
  // A sweep along x: only boxes whose x ranges come within the threshold can.
  std::vector<geo::Box> boxes;
  boxes.reserve(pads.size());
  for (const PadShape& p : pads) boxes.push_back(p.box);
  geo::sweep_box_pairs(boxes, threshold + 1e-9, [&](std::size_t i, std::size_t j) { consider(i, j, hits); });
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.i < b.i || (a.i == b.i && a.j < b.j); });
  return hits;
}

// One deduction: {rule, count, points, perItem, cap, items, detail}; its points.
int push_deduction(json& list, std::string_view rule, int per_item, int cap, json items, std::string_view detail) {
  const int count = static_cast<int>(items.size());
  const int points = std::min(count * per_item, cap);
  list.push_back({{"rule", rule}, {"count", count}, {"points", points}, {"perItem", per_item}, {"cap", cap},
                  {"items", std::move(items)}, {"detail", detail}});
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
  if (request.threshold) {
    if (!*request.threshold) return request.threshold->error();
    threshold = std::max(**request.threshold, 0.0);
  }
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

  json pairs = json::array();
  std::vector<double> gaps;
  std::uint64_t checked = 0;
  if (pads_mode) {
    const std::vector<PadShape> pads = pad_shapes(pcb);
    std::vector<bool> matched(pads.size());
    for (std::size_t i = 0; i < pads.size(); ++i) matched[i] = ref_filter_matches(request.refs, pads[i].ref);
    checked = sf::pads_pairs_checked(pads, matched, request.includeSameNet);
    for (const sf::Hit& h : sf::pad_hits(pads, matched, request, threshold, request.indexed)) {
      const PadShape &a = pads[h.i], &b = pads[h.j];
      pairs.push_back({{"a", a.ref + "." + a.pad}, {"b", b.ref + "." + b.pad}, {"netA", a.net.value_or("")},
                       {"netB", b.net.value_or("")}, {"distanceMm", round3(h.gap)}, {"touching", h.gap == 0}});
      gaps.push_back(round3(h.gap));
    }
  } else {
    const PlacementView view = placement_view(pcb);
    const auto& fps = view.footprints;
    std::vector<PlaceEdges> outlines;
    for (const PlacementFootprint& fp : fps) outlines.push_back(courtyard_outline(fp));
    for (std::size_t i = 0; i < fps.size(); ++i)
      for (std::size_t j = i + 1; j < fps.size(); ++j) {
        const PlacementFootprint &a = fps[i], &b = fps[j];
        if (a.side != b.side || (!ref_filter_matches(request.refs, a.ref) && !ref_filter_matches(request.refs, b.ref)))
          continue;
        ++checked;
        if (box_gap(to_geo_box(a.courtyard), to_geo_box(b.courtyard)) > threshold) continue;
        const double gap = outline_distance(outlines[i], outlines[j]);
        if (!sf::below(gap, threshold)) continue;
        const bool a_first = clearance_pair_order(a.ref, b.ref);
        pairs.push_back({{"a", a_first ? a.ref : b.ref},
                         {"b", a_first ? b.ref : a.ref},
                         {"side", a.side},
                         {"distanceMm", round3(gap)},
                         {"overlapping", gap == 0},
                         {"measuredOn", !a.outline.empty() && !b.outline.empty() ? "courtyard outline" : "courtyard box"}});
        gaps.push_back(round3(gap));
      }
  }
  std::vector<std::size_t> order(gaps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // By the reported distance, so equal gaps keep the order they were found in.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gaps[a] < gaps[b]; });
  const std::size_t violations = order.size();
  json listed = json::array();
  for (std::size_t k = 0; k < order.size() && k < request.maxPairs; ++k) listed.push_back(std::move(pairs[order[k]]));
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
  total += sf::push_deduction(deductions, "courtyard_overlap", 10, 40, std::move(overlaps),
                              "same-side courtyards that overlap");

  json outside = json::array();
  for (const PlacementFootprint& fp : view.footprints)
    if (fp.insideOutline == false) outside.push_back(fp.ref);
  total += sf::push_deduction(deductions, "outside_board", 10, 30, std::move(outside),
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
  total += sf::push_deduction(deductions, "connector_off_edge", 5, 15, std::move(far_connectors),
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
  total += sf::push_deduction(deductions, "decoupling_far", 3, 15, std::move(far_caps),
                              "decoupling caps farther than decouplingMm from their IC's nearest pin on the same "
                              "power net");

  const Ratsnest rats = ratsnest_mst(pcb);
  std::size_t edges = 0;
  for (const NetCluster& c : rats.nets) edges += c.padCount > 0 ? c.padCount - 1 : 0;
  const double diagonal =
      view.outline ? std::hypot(view.outline->maxX - view.outline->minX, view.outline->maxY - view.outline->minY) : 0;
  const double mean = edges ? rats.totalMm / static_cast<double>(edges) : 0;
  const double ratio = edges && diagonal > 0 ? mean / diagonal : 0;
  const double rats_points = round_decimals(20 * std::clamp((ratio - 0.10) / 0.30, 0.0, 1.0), 1);
  deductions.push_back({{"rule", "ratsnest_length"},
                        {"count", edges},
                        {"points", rats_points},
                        {"cap", 20},
                        {"items", json::array()},
                        {"detail", "mean ratsnest edge " + sf::fixed(mean, 2) + " mm is " + sf::fixed(ratio * 100, 1) +
                                       " % of the " + sf::fixed(diagonal, 1) +
                                       " mm board diagonal (0 points at 10 %, 20 at 40 %)"}});
  total += rats_points;

  std::stable_sort(deductions.begin(), deductions.end(), [](const json& a, const json& b) {
    return a["points"].get<double>() > b["points"].get<double>();
  });
  const double score = std::round(std::max(100 - total, 0.0));
  return {{"score", static_cast<int>(score)},
          {"grade", placement_grade(score)},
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
