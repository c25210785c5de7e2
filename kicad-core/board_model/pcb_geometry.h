#pragma once
// The little plane geometry the typed board reader needs: KiCad's footprint
// rotation, three-point arcs flattened at two degrees a step.

#include <cmath>
#include <vector>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// A footprint-local point placed with origin (ox, oy) and rotation in degrees,
// on y-down points: counter-clockwise as seen on screen.
PcbPoint local_to_board(PcbPoint local, double ox, double oy, double rotation_deg);

// Points along the arc through start, mid and end: at most two degrees of
// sweep per step, the first and last exactly start and end; collinear points
// give just start and end.
std::vector<PcbPoint> arc_points_3pt(PcbPoint start, PcbPoint mid, PcbPoint end);

// A layer seen from the other side of a board with `copper_layers` layers.
std::string flip_layer_name(std::string_view name, int copper_layers);

}  // namespace kcore
