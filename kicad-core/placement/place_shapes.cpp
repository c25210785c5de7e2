// Pads as shapes, the distances between outlines and the part kinds that
// the place tools share.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/geometry/part_kinds.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/schematic/designators.h"

namespace kcore {

std::vector<PadShape> pad_shapes(const Pcb& pcb) {
  std::vector<PadShape> out;
  for (const PadOnBoard& on : pads_on_board(pcb)) {
    const PcbPad& p = *on.pad;
    PadShape s;
    s.circular = p.shape == "circle";
    s.radius = std::max(p.width.value_or(0), p.height.value_or(0)) / 2;
    s.ref = on.footprint->reference;
    s.pad = p.number;
    if (!p.net_name.empty()) s.net = p.net_name;
    s.layers = p.layers;
    s.centre = on.frame.centre;
    const auto& corners = on.frame.corners;
    for (std::size_t i = 0; i < 4; ++i) s.edges.emplace_back(corners[i], corners[(i + 1) % 4]);
    const geo::Pt c = s.centre;
    if (s.circular) {
      s.box = {c.x - s.radius, c.y - s.radius, c.x + s.radius, c.y + s.radius};
    } else {
      s.box = *geo::points_bbox({corners.begin(), corners.end()});
    }
    out.push_back(std::move(s));
  }
  return out;
}

double point_outline_distance(double x, double y, const PlaceEdges& edges, double radius) {
  if (edges.empty()) return std::numeric_limits<double>::infinity();
  if (geo::point_in_edges(x, y, edges)) return 0;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& [a, b] : edges) best = std::min(best, geo::point_segment_distance({x, y}, a, b));
  return std::max(best - radius, 0.0);
}

double outline_distance(const PlaceEdges& a, const PlaceEdges& b) {
  if (a.empty() || b.empty()) return std::numeric_limits<double>::infinity();
  double best = std::numeric_limits<double>::infinity();
  for (const auto& [p0, p1] : a)
    for (const auto& [q0, q1] : b) {
      const double d = geo::segment_distance(p0, p1, q0, q1);
      if (d == 0) return 0;
      best = std::min(best, d);
    }
  if (geo::point_in_edges(a.front().first.x, a.front().first.y, b)) return 0;
  if (geo::point_in_edges(b.front().first.x, b.front().first.y, a)) return 0;
  return best;
}

std::pair<bool, bool> pad_sides(const std::vector<std::string>& layers) {
  bool front = false, back = false;
  for (const std::string& l : layers) {
    if (l == "*.Cu") return {true, true};
    front = front || l == "F.Cu";
    back = back || l == "B.Cu";
  }
  return {front, back};
}

PlaceEdges courtyard_outline(const PlacementFootprint& fp) {
  if (!fp.outline.empty()) return fp.outline;
  const PlaceBox& b = fp.courtyard;
  const geo::Pt p0{b.minX, b.minY}, p1{b.maxX, b.minY}, p2{b.maxX, b.maxY}, p3{b.minX, b.maxY};
  return {{p0, p1}, {p1, p2}, {p2, p3}, {p3, p0}};
}

bool ref_filter_matches(const std::optional<std::vector<std::string>>& filter, std::string_view ref) {
  if (!filter) return true;
  const std::string up = ascii_upper(ref);
  return std::find(filter->begin(), filter->end(), up) != filter->end();
}

bool clearance_pair_order(std::string_view a, std::string_view b) {
  return !designator_order(split_reference(b), split_reference(a));
}

std::optional<double> median_value(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool is_ic_footprint(const PcbFootprint& fp) {
  return names::is_ic(fp.reference, fp.pads.size(), names::LetterCase::Folded);
}

std::optional<DecouplingCandidate> decoupling_candidate(const PcbFootprint& fp) {
  std::vector<std::string> nets;
  for (const PcbPad& p : fp.pads) nets.push_back(p.net_name);
  const std::optional<std::size_t> supply =
      names::decoupling_supply_pad(fp.reference, nets, names::LetterCase::Folded, names::GroundNames::LastSegment);
  if (!supply) return std::nullopt;
  return DecouplingCandidate{fp.pads[*supply].number, fp.pads[*supply].net_name};
}

}  // namespace kcore
