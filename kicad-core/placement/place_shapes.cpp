// Pads as shapes, the distances between outlines and the loose name tests
// that the place tools share.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/schematic/designators.h"

namespace kcore {

namespace place_shapes_file {

std::string_view last_segment(std::string_view net) {
  const std::size_t slash = net.rfind('/');
  return slash == std::string_view::npos ? net : net.substr(slash + 1);
}

}  // namespace place_shapes_file

std::vector<PadShape> pad_shapes(const Pcb& pcb) {
  std::vector<PadShape> out;
  for (const PcbFootprint& fp : pcb.footprints) {
    const double ox = fp.at ? fp.at->x : 0, oy = fp.at ? fp.at->y : 0;
    const double r = fp.at ? fp.at->rotation.value_or(0) : 0;
    for (const PcbPad& p : fp.pads) {
      if (!p.x || !p.y) continue;
      PadShape s;
      s.circular = p.shape == "circle";
      const double w = p.width.value_or(0), h = p.height.value_or(0);
      s.radius = std::max(w, h) / 2;
      s.ref = fp.reference;
      s.pad = p.number;
      if (!p.net_name.empty()) s.net = p.net_name;
      s.layers = p.layers;
      const PcbPoint c = local_to_board({*p.x, *p.y}, ox, oy, r);
      s.centre = {c.x, c.y};
      // The file's pad angle is the pad's whole turn on the board.
      const double pr = p.rotation.value_or(0);
      std::vector<geo::Pt> corners;
      for (auto [dx, dy] : {std::pair{-w / 2, -h / 2}, std::pair{w / 2, -h / 2}, std::pair{w / 2, h / 2},
                            std::pair{-w / 2, h / 2}}) {
        const PcbPoint q = local_to_board({dx, dy}, c.x, c.y, pr);
        corners.push_back({q.x, q.y});
      }
      for (std::size_t i = 0; i < 4; ++i) s.edges.emplace_back(corners[i], corners[(i + 1) % 4]);
      if (s.circular) {
        s.box = {c.x - s.radius, c.y - s.radius, c.x + s.radius, c.y + s.radius};
      } else {
        s.box = *geo::points_bbox(corners);
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool point_in_outline(double x, double y, const PlaceEdges& edges) {
  bool inside = false;
  for (const auto& [a, b] : edges) {
    if ((a.y > y) == (b.y > y)) continue;
    const double cross_x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    if (x < cross_x) inside = !inside;
  }
  return inside;
}

double point_outline_distance(double x, double y, const PlaceEdges& edges, double radius) {
  if (edges.empty()) return std::numeric_limits<double>::infinity();
  if (point_in_outline(x, y, edges)) return 0;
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
  if (point_in_outline(a.front().first.x, a.front().first.y, b)) return 0;
  if (point_in_outline(b.front().first.x, b.front().first.y, a)) return 0;
  return best;
}

double box_gap(const geo::Box& a, const geo::Box& b) {
  const double dx = std::max(std::max(a.min_x - b.max_x, b.min_x - a.max_x), 0.0);
  const double dy = std::max(std::max(a.min_y - b.max_y, b.min_y - a.max_y), 0.0);
  return std::sqrt(dx * dx + dy * dy);
}

BoxSide nearest_box_side_ydown(const geo::Box& box, double x, double y) {
  const BoxSide sides[] = {{-1, 0, "left"}, {1, 0, "right"}, {0, -1, "top"}, {0, 1, "bottom"}};
  const double d[] = {x - box.min_x, box.max_x - x, y - box.min_y, box.max_y - y};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (d[i] < d[best]) best = i;
  return sides[best];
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

bool net_looks_like_ground(std::string_view net) {
  const std::string s = ascii_upper(place_shapes_file::last_segment(net));
  return s.find("GND") != std::string::npos || s.starts_with("VSS") || s == "0V" || s.ends_with("_VSS");
}

bool is_supply_name(std::string_view net) {
  const std::string s = ascii_upper(place_shapes_file::last_segment(net));
  if (s.find('+') != std::string::npos || s.starts_with("-")) return true;
  for (std::string_view word : {"VCC", "VDD", "VBAT", "VIN", "VBUS", "VOUT", "VREF", "VSYS", "VMOT", "VM", "PWR",
                                "POWER", "VSUP"}) {
    if (s.starts_with(word) || s.ends_with(word) || s.find("_" + std::string(word)) != std::string::npos)
      return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == 'V' && s[i - 1] >= '0' && s[i - 1] <= '9') return true;
  return s.starts_with("V3P") || s.starts_with("V1P");
}

std::string reference_letters(std::string_view ref) {
  std::string out;
  for (char c : ref) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
    out.push_back(c);
  }
  return ascii_upper(out);
}

bool is_ic_footprint(const PcbFootprint& fp) {
  const std::string letters = reference_letters(fp.reference);
  return (letters == "U" || letters == "IC") && fp.pads.size() >= 3;
}

std::optional<DecouplingCandidate> decoupling_candidate(const PcbFootprint& fp) {
  if (reference_letters(fp.reference) != "C" || fp.pads.size() != 2) return std::nullopt;
  const bool g0 = net_looks_like_ground(fp.pads[0].net_name), g1 = net_looks_like_ground(fp.pads[1].net_name);
  if (g0 == g1) return std::nullopt;
  for (const PcbPad& p : fp.pads)
    if (!p.net_name.empty() && !net_looks_like_ground(p.net_name)) return DecouplingCandidate{p.number, p.net_name};
  return std::nullopt;
}

std::string_view placement_grade(double score) {
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 50) return "D";
  return "F";
}

}  // namespace kcore
