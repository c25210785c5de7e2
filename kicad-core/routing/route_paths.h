#pragma once
// The route planner of kicad_route_net: the caller's waypoints become one
// net's straight tracks and through vias (a via wherever the layer changes),
// checked against the board before anything is drawn.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/base/util.h"

namespace kcore {

inline constexpr std::size_t kMaxRouteItems = 1024;

// One waypoint: a point (x, y, optional layer) or a pad ("U1.7") where the
// path starts, passes or ends. `bad` says why the caller's point was unusable.
struct RouteWaypoint {
  std::optional<double> x, y;
  std::optional<std::string> layer;
  std::optional<std::string> pad;
  std::optional<std::string> bad;
};

struct RouteRequest {
  std::optional<std::string> net;
  std::optional<double> width, viaSize, viaDrill;  // mm; defaults 0.25, 0.6, 0.3
  std::optional<std::string> layer;                // the layer of points without one; default F.Cu
  // `points` is one path; `paths` many. None given, or not lists: `pathsError`.
  std::vector<std::vector<RouteWaypoint>> paths;
  std::optional<std::string> pathsError;
};

// One PlannedCopper, or "missing_net", "unknown_net", "invalid_path",
// "invalid_geometry", "bad_point", "pad_layer_mismatch", "unknown_layer",
// "route_too_large" or "zero_length" (each with mutated false).
Result<PlannedCopper> route_net_paths(const Pcb& pcb, const RouteRequest& request);

}  // namespace kcore
