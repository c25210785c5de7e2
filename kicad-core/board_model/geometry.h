#pragma once
// Plane geometry shared by the board readers, the snapshot, the stack-up and
// the zone code: points, segments, polygons, boxes and layer names, in
// millimetres. Pure functions; an empty input gives a neutral result.

#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcore::geo {

// Radians per degree.
inline constexpr double kDeg = std::numbers::pi / 180.0;

struct Pt {
  double x = 0;
  double y = 0;
};
using Segment = std::pair<Pt, Pt>;

struct Box {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// ---- areas and insideness ----
// Signed shoelace area; positive for a ring turning counter-clockwise y up.
double shoelace_area(const std::vector<Pt>& pts);
inline double ring_signed_area(const std::vector<Pt>& pts) { return shoelace_area(pts); }
// shoelace_area, but 0 for fewer than three points.
double polygon_area(const std::vector<Pt>& pts);
double polygon_area_abs(const std::vector<Pt>& pts);
// Even-odd ray test; an empty polygon contains nothing.
bool point_in_polygon(double px, double py, const std::vector<Pt>& poly);
inline bool point_in_ring(double px, double py, const std::vector<Pt>& ring) {
  return point_in_polygon(px, py, ring);
}
inline bool pad_point_in_polygon(double px, double py, const std::vector<Pt>& poly) {
  return point_in_polygon(px, py, poly);
}
// The same test over loose segments.
bool point_in_edges(double px, double py, const std::vector<Segment>& edges);
// (p0,p1) ... (p(n-1),p0); one point gives one zero-length segment.
std::vector<Segment> ring_edges(const std::vector<Pt>& ring);

// ---- distances and crossings ----
double point_segment_distance(Pt p, Pt a, Pt b);
// Also gives the squared distance.
std::pair<double, double> point_segment_distance2(Pt p, Pt a, Pt b);
// A segment shorter than 1e-9 counts as a point (custom pad anchors).
double pad_edge_distance(Pt p, Pt a, Pt b);
Pt closest_point_on_segment(Pt p, Pt a, Pt b);
// Strict sides, no tolerance.
bool segments_intersect(Pt a1, Pt a2, Pt b1, Pt b2);
// Proper crossing beyond 1e-12: touching and collinear cases are not.
bool segments_cross(Pt a1, Pt a2, Pt b1, Pt b2);
// 0 when they intersect, else the smallest end-to-segment distance.
double segment_distance(Pt a1, Pt a2, Pt b1, Pt b2);
// Prim's minimum spanning tree from point 0; 0 below two points.
double mst_length(const std::vector<Pt>& pts);

// ---- boxes and extents ----
std::optional<Box> points_bbox(const std::vector<Pt>& pts);
// Overlap by more than 1e-6 on both axes; touching boxes do not overlap.
bool boxes_overlap(const Box& a, const Box& b);
// `a` contains `b` within 1e-6.
bool box_contains(const Box& a, const Box& b);
Box rotated_rect_bbox(double cx, double cy, double w, double h, double rotation_deg);
// Width and height around all segment ends; none for no segments.
std::optional<std::pair<double, double>> segments_extent(const std::vector<Segment>& segs);
double min_of(const std::vector<double>& values, double start);

// ---- placement and arcs ----
// Footprint-local point on y-down points: KiCad's counter-clockwise on screen.
Pt local_to_board(Pt local, double ox, double oy, double rotation_deg);
Pt transform_local_point(Pt local, double ox, double oy, double sin_r, double cos_r);
std::vector<Segment> transform_segments(const std::vector<Segment>& segs, double ox, double oy,
                                        double rotation_deg);
// The arc through start, mid and end, two degrees a step at most; exact ends.
// Collinear points give the two ends.
std::vector<Pt> arc_points_3pt(Pt s, Pt m, Pt e);

struct Circle {
  double cx = 0, cy = 0, r = 0;
};
// The circle through three points; none when they are collinear (|d| < 1e-12).
std::optional<Circle> circle_through(Pt s, Pt m, Pt e);

// ---- layer names ----
// The layer seen from the other side of a board of `copper_count` layers.
std::string flip_layer_name(std::string_view name, int copper_count);
// One inner copper layer line of the blank board template.
std::string inner_layer_line(int a);

}  // namespace kcore::geo
