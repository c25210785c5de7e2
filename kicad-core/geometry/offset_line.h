#pragma once
// A polyline moved sideways, each point by its own distance along its mitred
// normal: the halves of a differential pair from their centreline. The
// normal is the left one with y down, (dy, -dx) of the travel; a negative
// distance moves right.

#include <cstddef>
#include <variant>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// What a corner too sharp for a plain mitre gets: refused (the half-turn's
// cosine below 0.425, past about 130 degrees of turn), or a mitre no longer
// than five times the distance (the cosine taken as at least 0.2).
// kicad_route_diff_pair refuses; the engine's route_pair tool shortens.
enum class SharpCorner { Refuse, ShortenMitre };

struct OffsetFault {
  enum Kind { RepeatedPoint, SharpCorner } kind;
  std::size_t at;  // the point's index
};

// `distances` holds one distance per point. A point repeated at once is
// refused under Refuse; under ShortenMitre its zero-length travel counts as
// no direction.
std::variant<std::vector<Pt>, OffsetFault> offset_polyline(const std::vector<Pt>& points,
                                                           const std::vector<double>& distances, SharpCorner corners);

}  // namespace kcore::geo
