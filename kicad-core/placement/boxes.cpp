#include "kicad-core/placement/boxes.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/geometry/box_index.h"
#include "kicad-core/schematic/designators.h"

namespace kcore {

using json = nlohmann::json;

namespace boxes_file {

void grow(PlaceBox& b, double x, double y, bool& any) {
  if (!any) {
    b = {x, y, x, y};
    any = true;
    return;
  }
  b.minX = std::min(b.minX, x);
  b.minY = std::min(b.minY, y);
  b.maxX = std::max(b.maxX, x);
  b.maxY = std::max(b.maxY, y);
}

PlaceBox rounded(PlaceBox b) { return {round3(b.minX), round3(b.minY), round3(b.maxX), round3(b.maxY)}; }

// Proper crossing of two courtyard segments: touching or running along each other is not.
bool outline_segments_cross(const geo::Segment& p, const geo::Segment& q) {
  return geo::segments_cross(p.first, p.second, q.first, q.second, 1e-5);
}

bool outlines_collide(const PlacementFootprint& i, const PlacementFootprint& j) {
  if (i.outline.empty() || j.outline.empty()) return true;
  for (const geo::Segment& p : i.outline)
    for (const geo::Segment& q : j.outline)
      if (outline_segments_cross(p, q)) return true;
  for (const geo::Pt& p : outline_probe_points(i.outline))
    if (point_strictly_inside(p, j.outline)) return true;
  for (const geo::Pt& p : outline_probe_points(j.outline))
    if (point_strictly_inside(p, i.outline)) return true;
  return false;
}

bool pair_collides(const PlacementFootprint& i, const PlacementFootprint& j) {
  return i.side == j.side && geo::boxes_overlap(to_geo_box(i.courtyard), to_geo_box(j.courtyard)) &&
         outlines_collide(i, j);
}

std::vector<OverlapPair> ordered_pairs(const std::vector<PlacementFootprint>& records,
                                       std::vector<std::pair<std::size_t, std::size_t>> hits) {
  std::sort(hits.begin(), hits.end());  // the order the all-pairs walk meets them
  std::vector<OverlapPair> out;
  out.reserve(hits.size());
  for (auto [i, j] : hits) {
    const bool swap = reference_before(records[j].ref, records[i].ref);
    out.push_back({swap ? records[j].ref : records[i].ref, swap ? records[i].ref : records[j].ref, records[i].side});
  }
  std::stable_sort(out.begin(), out.end(), [](const OverlapPair& x, const OverlapPair& y) {
    if (reference_before(x.a, y.a)) return true;
    if (reference_before(y.a, x.a)) return false;
    return reference_before(x.b, y.b);
  });
  return out;
}

}  // namespace boxes_file

json bbox_json(const PlaceBox& b) { return {{"minX", b.minX}, {"minY", b.minY}, {"maxX", b.maxX}, {"maxY", b.maxY}}; }
json bbox_json(const std::optional<PlaceBox>& b) { return b ? bbox_json(*b) : json(nullptr); }
geo::Box to_geo_box(const PlaceBox& b) { return {b.minX, b.minY, b.maxX, b.maxY}; }

FootprintBox footprint_box(const PcbFootprint& fp, double x, double y, std::optional<double> rotation) {
  const double r = rotation.value_or(0);
  FootprintBox out;
  bool any = false;
  for (const PcbPoint& p : fp.courtyard_points) {
    const PcbPoint b = local_to_board(p, x, y, r);
    boxes_file::grow(out.box, b.x, b.y, any);
  }
  if (any) {
    out.box = boxes_file::rounded(out.box);
    out.source = "courtyard";
    return out;
  }
  for (const PcbPad& pad : fp.pads) {
    if (!pad.x || !pad.y) continue;
    for (const geo::Pt& b : geo::pad_in_board(pad_local(pad), r, {x, y, r}).corners) boxes_file::grow(out.box, b.x, b.y, any);
  }
  if (any) {
    out.box = boxes_file::rounded({out.box.minX - 0.25, out.box.minY - 0.25, out.box.maxX + 0.25, out.box.maxY + 0.25});
    out.source = "pads+0.25mm";
    return out;
  }
  out.box = boxes_file::rounded({x - 0.5, y - 0.5, x + 0.5, y + 0.5});
  out.source = "position";
  return out;
}

std::vector<geo::Segment> courtyard_segments(const PcbFootprint& fp, double x, double y, double rotation) {
  std::vector<geo::Segment> segs;
  segs.reserve(fp.courtyard_edges.size());
  for (const auto& [a, b] : fp.courtyard_edges) {
    const PcbPoint pa = local_to_board(a, x, y, rotation), pb = local_to_board(b, x, y, rotation);
    segs.push_back({{pa.x, pa.y}, {pb.x, pb.y}});
  }
  return segs;
}

std::string footprint_side(const PcbFootprint& fp) { return fp.layer && *fp.layer == "B.Cu" ? "B.Cu" : "F.Cu"; }

std::optional<bool> inside_outline(const PlacementView& view, const PlaceBox& box) {
  if (!view.outline) return std::nullopt;
  if (!geo::box_contains(to_geo_box(*view.outline), to_geo_box(box))) return false;
  if (view.outlineLoops.empty()) return true;
  // Even-odd over the loops, so a cut-out inside the board is not board. A
  // box touching the edge still fits: the test runs on the box shrunk by the
  // same 1e-6 mm the box check allows.
  constexpr double kTouch = 1e-6;
  const geo::Box inner{box.minX + kTouch, box.minY + kTouch, box.maxX - kTouch, box.maxY - kTouch};
  if (inner.min_x > inner.max_x || inner.min_y > inner.max_y) return true;
  auto on_board = [&](geo::Pt p) {
    bool in = false;
    for (const std::vector<geo::Pt>& loop : view.outlineLoops)
      if (geo::point_in_polygon(p, loop)) in = !in;
    return in;
  };
  for (const geo::Pt& corner : {geo::Pt{inner.min_x, inner.min_y}, geo::Pt{inner.max_x, inner.min_y},
                                geo::Pt{inner.max_x, inner.max_y}, geo::Pt{inner.min_x, inner.max_y}})
    if (!on_board(corner)) return false;
  // Corners on the board, yet an edge may still cut in (a notch, a hole).
  for (const std::vector<geo::Pt>& loop : view.outlineLoops)
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const geo::Pt a = loop[i], b = loop[(i + 1) % loop.size()];
      if (std::max(a.x, b.x) < inner.min_x || std::min(a.x, b.x) > inner.max_x ||
          std::max(a.y, b.y) < inner.min_y || std::min(a.y, b.y) > inner.max_y)
        continue;
      if (geo::segment_box_distance(a, b, inner) <= 0) return false;
    }
  return true;
}

PlacementView placement_view(const Pcb& pcb) {
  PlacementView view;
  if (pcb.outline) view.outline = PlaceBox{pcb.outline->min_x, pcb.outline->min_y, pcb.outline->max_x, pcb.outline->max_y};
  view.outlineLoops = pcb.outline_loops;
  view.footprints.reserve(pcb.footprints.size());
  for (const PcbFootprint& f : pcb.footprints) {
    PlacementFootprint r;
    r.ref = f.reference;
    r.value = f.value;
    r.footprint = f.lib_id;
    r.uuid = f.uuid;
    r.side = footprint_side(f);
    if (f.at) r.x = f.at->x, r.y = f.at->y, r.rotation = f.at->rotation.value_or(0);
    const FootprintBox fb = footprint_box(f, r.x, r.y, r.rotation);
    r.courtyard = fb.box;
    r.courtyardSource = fb.source;
    r.outline = courtyard_segments(f, r.x, r.y, r.rotation);
    for (const PcbPad& p : f.pads) r.pads.push_back({p.number, p.net && p.net->name ? *p.net->name : ""});
    r.padCount = f.pad_count;
    r.locked = f.locked;
    r.insideOutline = inside_outline(view, r.courtyard);
    view.footprints.push_back(std::move(r));
  }
  return view;
}

bool reference_before(std::string_view a, std::string_view b) {
  return designator_order(split_reference(a), split_reference(b));
}

void sort_references(std::vector<std::string>& refs) {
  std::vector<std::pair<DesignatorKey, std::string>> keyed;
  keyed.reserve(refs.size());
  for (std::string& r : refs) keyed.emplace_back(split_reference(r), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return designator_order(x.first, y.first); });
  for (std::size_t i = 0; i < refs.size(); ++i) refs[i] = std::move(keyed[i].second);
}

bool designator_record_order(std::string_view a, std::string_view b) {
  return designator_order(upper_designator_sort_key(a), upper_designator_sort_key(b));
}

json overlap_pairs_json(const std::vector<OverlapPair>& pairs) {
  json out = json::array();
  for (const OverlapPair& p : pairs) out.push_back({{"a", p.a}, {"b", p.b}, {"side", p.side}});
  return out;
}

std::vector<OverlapPair> find_courtyard_overlaps(const std::vector<PlacementFootprint>& records) {
  // Sweep along x: boxes overlap by more than 1e-6 or not at all.
  std::vector<geo::Box> boxes;
  boxes.reserve(records.size());
  for (const PlacementFootprint& r : records) boxes.push_back(to_geo_box(r.courtyard));
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  geo::sweep_box_pairs(boxes, -1e-6, [&](std::size_t i, std::size_t j) {
    if (boxes_file::pair_collides(records[i], records[j])) hits.emplace_back(i, j);
  });
  return boxes_file::ordered_pairs(records, std::move(hits));
}

std::vector<OverlapPair> find_courtyard_overlaps_all_pairs(const std::vector<PlacementFootprint>& records) {
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  for (std::size_t i = 0; i < records.size(); ++i)
    for (std::size_t j = i + 1; j < records.size(); ++j)
      if (boxes_file::pair_collides(records[i], records[j])) hits.emplace_back(i, j);
  return boxes_file::ordered_pairs(records, std::move(hits));
}

std::vector<geo::Pt> outline_probe_points(const std::vector<geo::Segment>& segments) {
  std::vector<geo::Pt> out;
  for (const auto& [a, b] : segments) {
    const geo::Pt mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    out.push_back(a);
    out.push_back(mid);
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    if (len <= 1e-9) continue;
    const double nx = -(b.y - a.y) / len * 1e-4, ny = (b.x - a.x) / len * 1e-4;
    for (const geo::Pt p : {geo::Pt{mid.x + nx, mid.y + ny}, geo::Pt{mid.x - nx, mid.y - ny}})
      if (geo::point_in_edges(p.x, p.y, segments)) out.push_back(p);
  }
  return out;
}

bool point_strictly_inside(geo::Pt p, const std::vector<geo::Segment>& segments) {
  for (const auto& [a, b] : segments)
    if (geo::point_segment_distance2(p, a, b).second < 1e-10) return false;
  return geo::point_in_edges(p.x, p.y, segments);
}

Ratsnest ratsnest_mst(const Pcb& pcb) {
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  std::map<std::string, std::vector<std::size_t>> by_net;  // byte order of the name
  for (std::size_t i = 0; i < pads.size(); ++i)
    if (!pads[i].net_name.empty()) by_net[pads[i].net_name].push_back(i);
  Ratsnest out;
  for (const auto& [name, members] : by_net) {
    NetCluster c;
    c.name = name;
    c.padCount = members.size();
    std::vector<geo::Pt> pts;
    for (std::size_t i : members) {
      pts.push_back({pads[i].x, pads[i].y});
      if (std::find(c.refs.begin(), c.refs.end(), pads[i].reference) == c.refs.end()) c.refs.push_back(pads[i].reference);
    }
    sort_references(c.refs);
    c.mstLengthMm = round3(geo::mst_length(pts));
    out.nets.push_back(std::move(c));
  }
  std::stable_sort(out.nets.begin(), out.nets.end(),
                   [](const NetCluster& a, const NetCluster& b) { return a.padCount > b.padCount; });
  double total = 0;
  for (const NetCluster& c : out.nets) total += c.mstLengthMm;
  out.totalMm = round3(total);
  return out;
}

double span_length(const SpanRecord& r) {
  if (!r.start || !r.end) return 0;
  return std::sqrt((r.start->x - r.end->x) * (r.start->x - r.end->x) + (r.start->y - r.end->y) * (r.start->y - r.end->y));
}

bool longest_span_first(const SpanRecord& a, const SpanRecord& b) { return span_length(a) > span_length(b); }

}  // namespace kcore
