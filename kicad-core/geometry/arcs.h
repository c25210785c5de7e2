#pragma once
// Angles and arcs: wrapping an angle into one turn, the sweep of an arc by
// the rule its caller reads it with, the circle through three points, arcs
// sampled at a number of steps, an arc flattened as KiCad flattens the arcs of
// a polygon, and an arc's true extent.

#include <cstddef>
#include <optional>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// ---- angles (degrees) ----
// Into [0, 360).
double wrap_360(double degrees);
// Into (-180, 180].
double wrap_180(double degrees);
// Of (x, y) seen from (cx, cy), in [0, 360).
double angle_of(double x, double y, double cx, double cy);

// The sweep from `start` to `end` counter-clockwise, by the rule each reader
// of arcs uses; they differ only where the two angles are (nearly) equal:
// - `arc_sweep`: in [0, 360); equal angles sweep nothing.
double arc_sweep(double start, double end);
// - `closed_sweep`: in (0, 360]; a sweep under 1e-9 is a whole turn (KiCad
//   writes a circle as an arc from a point back to itself).
double closed_sweep(double start, double end);
// - `rising_sweep`: the end taken above the start (equal angles are a whole
//   turn); angles already beyond one turn apart give more than 360.
double rising_sweep(double start, double end);

// ---- circles and sampled arcs ----
struct Circle {
  double cx = 0, cy = 0, r = 0;
};
// The circle through three points; none when they are collinear (|d| < 1e-12).
std::optional<Circle> circle_through(Pt s, Pt m, Pt e);
// (cx + r cos a, cy + r sin a).
Pt point_on_circle(Pt centre, double r, double angle_deg);
// The n + 1 points at angle1 + i * sweep / n, i = 0..n.
std::vector<Pt> sample_arc(Pt centre, double r, double angle1, double sweep, std::size_t n);
// The nine points an arc track's copper is measured at by the edge and
// panel measures, start to end counter-clockwise (equal angles a whole turn).
std::vector<Pt> arc_copper_points(Pt centre, double radius, double start_deg, double end_deg);
// The step count that keeps each step within `max_step_deg`, and at least `min_steps`.
std::size_t arc_steps(double sweep, double max_step_deg, std::size_t min_steps);
// The arc through start, mid and end, two degrees a step at most; exact ends.
// Collinear points give the two ends.
std::vector<Pt> arc_points_3pt(Pt s, Pt m, Pt e);

// ---- arcs as KiCad flattens them ----
// KiCad's tolerance for the arcs of a polygon's outline (1 µm), in mm.
inline constexpr double kPolygonArcError = 0.001;
// The arc through start, mid and end as KiCad turns it into a polyline: the
// fewest segments that stay within `max_error` of the arc, the error split
// either side of it, the inner points on KiCad's nanometre grid, and the ends
// exactly as given. Collinear points give the two ends.
std::vector<Pt> kicad_arc_polyline(Pt s, Pt m, Pt e, double max_error = kPolygonArcError);
// The box the arc through start, mid and end really covers (its ends and the
// points where it passes an axis), not the box of its samples.
Box arc_extent(Pt s, Pt m, Pt e);

}  // namespace kcore::geo
