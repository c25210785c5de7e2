#include "kicad-core/geometry/beside.h"

#include <cmath>
#include <limits>

namespace kcore::geo {

int facing_quarter_turn(const std::function<Pt(int degrees)>& turned_pad, const BoxSide& side, double dot_scale) {
  int turn = 0;
  double best = std::numeric_limits<double>::infinity();
  for (const int degrees : {0, 90, 180, 270}) {
    const Pt t = turned_pad(degrees);
    double dot = t.x * side.nx + t.y * side.ny;
    if (dot_scale > 0) dot = std::round(dot * dot_scale) / dot_scale + 0.0;
    if (dot <= best) best = dot, turn = degrees;
  }
  return turn;
}

BesideSpot spot_beside(const Box& box, double gap, const BoxSide& side, const Box& part, Pt pad, Pt pin) {
  BesideSpot out;
  out.along_x = side.nx == 0;
  if (side.nx < 0) out.first = {box.min_x - gap - part.max_x, pin.y - pad.y};
  else if (side.nx > 0) out.first = {box.max_x + gap - part.min_x, pin.y - pad.y};
  else if (side.ny < 0) out.first = {pin.x - pad.x, box.min_y - gap - part.max_y};
  else out.first = {pin.x - pad.x, box.max_y + gap - part.min_y};
  out.step = out.along_x ? part.max_x - part.min_x + gap : part.max_y - part.min_y + gap;
  return out;
}

}  // namespace kcore::geo
