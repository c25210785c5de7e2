#pragma once
// Turning and placing: a footprint-local point carried to the board with the
// footprint's position and rotation, a pad's rectangle in the board frame
// with its own turn and offset, and a point carried along with a part that
// moves to a new pose. Angles are degrees, positive counter-clockwise as seen
// on screen in either frame.

#include <array>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// ---- KiCad's frame (y down) ----
// A footprint-local point placed with origin (ox, oy) and rotation.
Pt local_to_board(Pt local, double ox, double oy, double rotation_deg);
Pt transform_local_point(Pt local, double ox, double oy, double sin_r, double cos_r);
std::vector<Segment> transform_segments(const std::vector<Segment>& segs, double ox, double oy, double rotation_deg);

// A pad as the board holds it: its centre carried by the footprint, and the
// corners of its w by h rectangle turned by the pad's own angle as the file
// writes it (which already includes the footprint's rotation), in the order
// (-w/2, -h/2), (w/2, -h/2), (w/2, h/2), (-w/2, h/2).
struct PadFrame {
  Pt centre;
  std::array<Pt, 4> corners;
};
struct PadLocal {
  double x = 0, y = 0;          // the pad's position in the footprint
  double w = 0, h = 0;          // its size
  double rotation_deg = 0;      // its angle as written
};
struct Pose {
  double x = 0, y = 0, rotation_deg = 0;
};
// The pad of a footprint written at rotation `written_deg`, placed with the
// footprint at `pose`: the pad keeps its own turn on top of the footprint's.
PadFrame pad_in_board(const PadLocal& pad, double written_deg, const Pose& pose);

// ---- the standard frame (y up) ----
// The point turned about the origin.
Pt rotate_deg(double x, double y, double angle_deg);
// A local point turned and then moved to the origin (ox, oy).
Pt place_point(Pt local, double ox, double oy, double angle_deg);
// A point of a part standing at `from`, carried with the part to `to`.
Pt carry_point(Pt p, const Pose& from, const Pose& to);

}  // namespace kcore::geo
