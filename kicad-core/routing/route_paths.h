#pragma once
// The net path planner: one net's waypoints, in one path or many, become
// straight tracks and through vias (a via wherever the layer changes),
// checked against the board before anything is drawn. Both the live road
// and the closed-file road draw exactly the plan it returns.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/routing/route_points.h"

namespace kcore {

inline constexpr std::size_t kMaxRoutePaths = 128;
inline constexpr std::size_t kMaxPathWaypoints = 512;
inline constexpr std::size_t kMaxRouteItems = 1024;

// One path as the caller gave it; `list` false when it was no list at all.
struct RoutePath {
  bool list = true;
  std::vector<RoutePoint> points;
};

struct RouteRequest {
  std::optional<std::string> net;  // the exact name; none when not a text
  // The lengths in mm, each checked as a positive board length (rounded to
  // 1 nm) under its key, or why not; the defaults when not given.
  Result<double> width = 0.25;
  Result<double> viaSize = 0.6;
  Result<double> viaDrill = 0.3;
  std::optional<std::string> layer;  // the start layer of every path
  // `paths` given: its entries (no list at all: `pathsList` false);
  // otherwise the one path of `points`.
  bool pathsGiven = false;
  bool pathsList = true;
  std::vector<RoutePath> paths;
};

// The plan, or the first refusal in the order the request is read:
// "missing_net", "unknown_net" (with near-miss `candidates`),
// "invalid_geometry", "invalid_path", "bad_point", "unknown_pad" (with
// `candidates`), "net_mismatch", "unknown_layer", "pad_layer_mismatch",
// "zero_length", "route_too_large". Every refusal carries mutated false.
Result<PlannedCopper> route_net_paths(const Pcb& pcb, const RouteRequest& request);

}  // namespace kcore
