#include "zelk-eda-checks/planners/route_common.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks::planners {

std::vector<ArcChord> arc_chords(const nlohmann::json& arc) {
  std::vector<ArcChord> out;
  const Point c = xy_of(member(arc, "center") ? *member(arc, "center") : nlohmann::json());
  const double r = num_at(arc, "radius");
  const double a0 = num_at(arc, "startAngle");
  double sweep = kcore::geo::rising_sweep(a0, num_at(arc, "endAngle"));
  if (!std::isfinite(sweep) || !std::isfinite(a0) || !std::isfinite(r) || !std::isfinite(c.x) ||
      !std::isfinite(c.y))
    return out;
  if (sweep > 360) sweep = 360;
  const int n = std::max(1, static_cast<int>(std::ceil(sweep / 10)));
  const double sagitta = std::fabs(r) * (1 - std::cos(sweep / n / 2 * M_PI / 180.0));
  for (int i = 0; i < n; ++i)
    out.push_back({kcore::geo::point_on_circle(c, r, a0 + sweep * i / n), kcore::geo::point_on_circle(c, r, a0 + sweep * (i + 1) / n),
                   sagitta});
  return out;
}

BlockerShape track_capsule(const nlohmann::json& track) {
  BlockerShape c;
  c.is_capsule = true;
  c.a = xy_of(member(track, "start") ? *member(track, "start") : nlohmann::json());
  c.b = xy_of(member(track, "end") ? *member(track, "end") : nlohmann::json());
  c.half_width = num_at(track, "width") / 2;
  return c;
}

BlockerShape via_circle(const nlohmann::json& via) {
  BlockerShape c;
  c.is_capsule = true;
  c.a = c.b = xy_of(member(via, "position") ? *member(via, "position") : nlohmann::json());
  c.half_width = num_at(via, "size") / 2;
  return c;
}

const nlohmann::json* find_pad_ignore_case(const nlohmann::json& board, std::string_view name) {
  for (const nlohmann::json& pad : array_at(board, "pads"))
    if (equals_ignore_ascii_case(pad_pin_id(pad), name)) return &pad;
  return nullptr;
}

bool board_has_net(const nlohmann::json& board, std::string_view name) {
  for (const nlohmann::json& n : array_at(board, "nets"))
    if (n.is_string() && equals_ignore_ascii_case(n.get_ref<const std::string&>(), name)) return true;
  return false;
}

const nlohmann::json* board_or_failure(const nlohmann::json& input, nlohmann::json& failure) {
  BoardView view = board_view(input);
  if (!view.board) failure = std::move(*view.failure);
  return view.board;
}

nlohmann::json revision_of(const nlohmann::json& board) {
  const nlohmann::json* r = member(board, "revision");
  return r ? *r : nlohmann::json();
}

}  // namespace edachecks::planners
