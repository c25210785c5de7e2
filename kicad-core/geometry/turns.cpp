#include "kicad-core/geometry/turns.h"

#include <cmath>

namespace kcore::geo {

Pt local_to_board(Pt local, double ox, double oy, double rotation_deg) {
  const double r = rotation_deg * kDeg;
  return transform_local_point(local, ox, oy, std::sin(r), std::cos(r));
}

Pt transform_local_point(Pt local, double ox, double oy, double sin_r, double cos_r) {
  return {ox + local.x * cos_r + local.y * sin_r, oy - local.x * sin_r + local.y * cos_r};
}

std::vector<Segment> transform_segments(const std::vector<Segment>& segs, double ox, double oy, double rotation_deg) {
  std::vector<Segment> out;
  out.reserve(segs.size());
  const double r = rotation_deg * kDeg, s = std::sin(r), c = std::cos(r);
  for (const auto& [a, b] : segs) out.emplace_back(transform_local_point(a, ox, oy, s, c), transform_local_point(b, ox, oy, s, c));
  return out;
}

PadFrame pad_in_board(const PadLocal& pad, double written_deg, const Pose& pose) {
  PadFrame out;
  out.centre = local_to_board({pad.x, pad.y}, pose.x, pose.y, pose.rotation_deg);
  // The file's pad angle is the pad's whole turn on the board; at another
  // pose the footprint's change of rotation is added to it.
  const double turn = pose.rotation_deg == written_deg ? pad.rotation_deg : pad.rotation_deg - written_deg + pose.rotation_deg;
  const double r = turn * kDeg, s = std::sin(r), c = std::cos(r);
  const double hw = pad.w / 2, hh = pad.h / 2;
  const Pt local[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
  for (std::size_t i = 0; i < 4; ++i) out.corners[i] = transform_local_point(local[i], out.centre.x, out.centre.y, s, c);
  return out;
}

Pt rotate_deg(double x, double y, double angle_deg) {
  const double a = angle_deg * kDeg;
  const double c = std::cos(a), s = std::sin(a);
  return {x * c - y * s, y * c + x * s};
}

Pt place_point(Pt local, double ox, double oy, double angle_deg) {
  const Pt r = rotate_deg(local.x, local.y, angle_deg);
  return {r.x + ox, r.y + oy};
}

Pt carry_point(Pt p, const Pose& from, const Pose& to) {
  const double d = (to.rotation_deg - from.rotation_deg) * kDeg;
  const double c = std::cos(d), s = std::sin(d);
  const double dx = p.x - from.x, dy = p.y - from.y;
  return {to.x + dx * c - dy * s, to.y + dx * s + dy * c};
}

}  // namespace kcore::geo
