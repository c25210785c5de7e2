#pragma once
// Moving points between the standard frame (y up, as the model holds it) and
// KiCad's own frame (y down). x, sizes, angles and areas are the same in both.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/rounding.h"

namespace kcore {

// A y of KiCad's frame (down) in the standard frame (up), or back: the one flip.
inline double standard_y(double y) { return -y; }

// [x, y] of a model point (y up), rounded to 6 decimals. `standard` keeps y as
// the model holds it; clear writes KiCad's y-down value.
nlohmann::json frame_point_json(double x, double y, bool standard);

// The same as {"x": x, "y": y}.
nlohmann::json point_json(double x, double y, bool standard);

// [x, y] rounded to 4 decimals. Opposite sense: `negate` set writes y negated.
nlohmann::json frame_point_json4(double x, double y, bool negate);

// In place: a point array's second element or an object's numeric `y`
// becomes 0 - y (always a float). Anything else is left alone; null pointer
// means absent.
void negate_y_point(nlohmann::json* value);

// negate_y_point on each element of an array; nothing for other values.
void negate_y_points(nlohmann::json* value);

}  // namespace kcore
