#pragma once
// The measures every placement check shares, on the typed board in KiCad's
// frame (mm, y down): a footprint's box at any pose, the placement view of a
// board, courtyard collisions on one side, the ratsnest estimate per net and
// the orders references and spans sort in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

struct PlaceBox {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};
// {minX, minY, maxX, maxY}; none gives null.
nlohmann::json bbox_json(const PlaceBox& box);
nlohmann::json bbox_json(const std::optional<PlaceBox>& box);
geo::Box to_geo_box(const PlaceBox& b);

struct FootprintBox {
  PlaceBox box;
  std::string source;  // "courtyard", "pads+0.25mm" or "position"
};
// The footprint's box at (x, y, rotation), each side rounded to 0.001 mm.
FootprintBox footprint_box(const PcbFootprint& fp, double x, double y, std::optional<double> rotation);
// The footprint's courtyard graphics as board segments at a pose.
std::vector<geo::Segment> courtyard_segments(const PcbFootprint& fp, double x, double y, double rotation);

struct PlacementPad {
  std::string pad, net;  // net "" without one
};

struct PlacementFootprint {
  std::string ref, value, footprint;
  std::optional<std::string> uuid;
  std::string side;  // "F.Cu" or "B.Cu"
  double x = 0, y = 0, rotation = 0;
  PlaceBox courtyard;
  std::string courtyardSource;
  std::vector<geo::Segment> outline;  // board-frame courtyard segments
  std::vector<PlacementPad> pads;
  std::size_t padCount = 0;
  bool locked = false;
  std::optional<bool> insideOutline;  // none without an Edge.Cuts box
};

struct PlacementView {
  std::optional<PlaceBox> outline;  // the Edge.Cuts box
  std::vector<std::vector<geo::Pt>> outlineLoops;  // the board's shape, when its edges close
  std::vector<PlacementFootprint> footprints;  // board order
};

std::string footprint_side(const PcbFootprint& fp);
PlacementView placement_view(const Pcb& pcb);
// Whether the board holds the box within 1e-6 mm: inside the outline's box
// and, where the edges close, inside their shape (a rounded or cut corner, a
// notch or a hole is not board). None without an outline.
std::optional<bool> inside_outline(const PlacementView& view, const PlaceBox& box);

// Reference order: upper-cased letters, then the number, then the rest (C2 before C10).
bool reference_before(std::string_view a, std::string_view b);
void sort_references(std::vector<std::string>& refs);  // stable
// Designator order of records: the whole reference upper-cased (ASCII) before the split.
bool designator_record_order(std::string_view a, std::string_view b);

struct OverlapPair {
  std::string a, b, side;
};
nlohmann::json overlap_pairs_json(const std::vector<OverlapPair>& pairs);
// Same-side courtyard collisions: boxes that overlap, then the outlines decide
// (crossing or nesting) where both footprints have them. Sorted by a, then b.
std::vector<OverlapPair> find_courtyard_overlaps(const std::vector<PlacementFootprint>& records);
// The same answer by the plain all-pairs scan (kept as the reference the sweep is measured against).
std::vector<OverlapPair> find_courtyard_overlaps_all_pairs(const std::vector<PlacementFootprint>& records);

std::vector<geo::Pt> outline_probe_points(const std::vector<geo::Segment>& segments);
bool point_strictly_inside(geo::Pt p, const std::vector<geo::Segment>& segments);

struct NetCluster {
  std::string name;
  std::vector<std::string> refs;
  std::size_t padCount = 0;
  double mstLengthMm = 0;
};
struct Ratsnest {
  std::vector<NetCluster> nets;  // largest pad count first, then by name
  double totalMm = 0;
};
Ratsnest ratsnest_mst(const Pcb& pcb);

// A record with two optional points (a track's start and end).
struct SpanRecord {
  std::optional<geo::Pt> start, end;
};
double span_length(const SpanRecord& r);
bool longest_span_first(const SpanRecord& a, const SpanRecord& b);

}  // namespace kcore
