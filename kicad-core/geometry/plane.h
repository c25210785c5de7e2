#pragma once
// Plane geometry in millimetres that the board readers, the native placement
// tools and the checks engine's planners share: points, segments, boxes and
// polygons, distances, crossings and containment. Pure functions; an empty
// input gives a neutral result. Board numbers come rounded to KiCad's
// nanometre grid, so the tolerances below are far under one grid step.

#include <numbers>
#include <optional>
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

// The corner after corner i of a closed ring of n; no division in the edge loops.
constexpr std::size_t next_corner(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }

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
// One edge of the even-odd ray test: the point's y lies between the ends'
// (the lower end counted, the higher not) and the point is left of where the
// edge from a to b crosses that height.
bool edge_crossed(double px, double py, Pt a, Pt b);
// Even-odd ray test over the closed ring; an empty polygon contains nothing.
bool point_in_polygon(double px, double py, const std::vector<Pt>& poly);
inline bool point_in_polygon(Pt p, const std::vector<Pt>& poly) { return point_in_polygon(p.x, p.y, poly); }
inline bool point_in_ring(double px, double py, const std::vector<Pt>& ring) {
  return point_in_polygon(px, py, ring);
}
inline bool pad_point_in_polygon(double px, double py, const std::vector<Pt>& poly) {
  return point_in_polygon(px, py, poly);
}
// The same test over loose segments, which need not chain.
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
// Proper crossing, each end beyond `eps` (in cross-product units) of the
// other segment's line: touching and collinear cases are not.
bool segments_cross(Pt a1, Pt a2, Pt b1, Pt b2, double eps = 1e-12);
// 0 when they intersect, else the smallest end-to-segment distance.
double segment_distance(Pt a1, Pt a2, Pt b1, Pt b2);
struct ClosestApproach {
  double distance = 0;
  Pt point;  // the middle of the shortest connecting segment; a crossing's point
};
// Where two segments (either may be a point) come closest.
ClosestApproach segment_closest_approach(Pt p1, Pt p2, Pt q1, Pt q2);

// ---- boxes and extents ----
std::optional<Box> points_bbox(const std::vector<Pt>& pts);
// Overlap by more than `margin` on both axes; touching boxes do not overlap.
bool boxes_overlap(const Box& a, const Box& b, double margin = 1e-6);
// `a` contains `b` within `margin`.
bool box_contains(const Box& a, const Box& b, double margin = 1e-6);
// Edges included.
bool point_in_box(Pt p, const Box& box);
// The box a text of `size` takes around its centre: n characters (Unicode
// scalar values, at least 1) of 0.9 × size plus 0.15 × size, by 1.15 × size.
Box text_box_estimate(Pt centre, std::string_view text, double size);
Box grown(const Box& b, double by);
// NaN sides give way to the other box's.
Box box_union(const Box& a, const Box& b);
// The straight gap between two boxes, 0 when they touch or overlap.
double box_gap(const Box& a, const Box& b);
// Distance from a segment (a point when both ends are equal) to a box: 0 when
// an end lies in the box or the segment crosses one of its edges.
double segment_box_distance(Pt a, Pt b, const Box& box);
// The box of a w by h rectangle centred on (cx, cy) and turned by `rotation_deg`.
Box rotated_rect_bbox(double cx, double cy, double w, double h, double rotation_deg);
// Width and height around all segment ends; none for no segments.
std::optional<std::pair<double, double>> segments_extent(const std::vector<Segment>& segs);
double min_of(const std::vector<double>& values, double start);

// ---- the side of a box ----
// Which way y grows on the page: the side of smaller y is "top" in KiCad's
// frame (y down) and "bottom" in the standard frame (y up).
enum class YAxis { Down, Up };
struct BoxSide {
  double nx = 0, ny = 0;  // the outward normal
  std::string_view name = "left";
};
// The side nearest to the point: left, right, the smaller-y side, the
// larger-y side, compared in that order; the earlier wins a tie.
BoxSide nearest_box_side(const Box& box, Pt p, YAxis axis);

}  // namespace kcore::geo
