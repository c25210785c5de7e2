#pragma once
// The net path planner: one net's waypoints, in one path or many, become
// straight tracks and through vias (a via wherever the layer changes),
// checked against the board before anything is drawn. Both the live road
// and the closed-file road draw exactly the plan it returns.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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
  // The first point the caller's reading refused (its index and why): the
  // planner answers it in that point's turn.
  std::optional<std::pair<std::size_t, CoreError>> fault;
};

// The net is nonempty, the lengths (mm) positive board lengths rounded to
// 1 nm with the drill smaller than the via, and 1..128 paths.
struct RouteRequest {
  std::string net;  // the exact name
  double width = 0.25;
  double viaSize = 0.6;
  double viaDrill = 0.3;
  // Sizes the caller did not give take the net's via rule (take_via_rule).
  bool viaSizeGiven = false, viaDrillGiven = false;
  std::optional<std::string> layer;  // the start layer of every path
  std::vector<RoutePath> paths;
  // The first refusal of the lengths or of the paths' count as they were
  // read: answered once the net is found on the board, so an unknown net is
  // named first (a point's own refusal waits on its path).
  std::optional<CoreError> invalid;
};

// "invalid_geometry" "viaDrill must be smaller than viaSize" unless the drill
// is below the via's size: the planner's own check and the readers' early one.
std::optional<CoreError> via_drill_fault(double via_size, double via_drill);

// The plan, or the first refusal in the order the request is read:
// "unknown_net" (with near-miss `candidates`), "invalid_path",
// "invalid_geometry", "bad_point", "unknown_pad" (with `candidates`),
// "net_mismatch", "unknown_layer", "pad_layer_mismatch", "zero_length",
// "route_too_large". Every refusal carries mutated false.
Result<PlannedCopper> route_net_paths(const Pcb& pcb, const RouteRequest& request);

// The request with the via sizes the caller left out taken from the net's
// class in the project beside the board (raised to the board minimums, as
// KiCad's DRC judges them); the planner then refuses a drill that is not
// smaller than the via.
RouteRequest take_via_rule(RouteRequest request, const std::filesystem::path& board, const Pcb& pcb);

// The route both roads draw: the request as read (its refusal, if any), the
// net's via rule, then the plan.
Result<PlannedCopper> plan_requested_route(const Pcb& pcb, const std::filesystem::path& board,
                                           const Result<RouteRequest>& request);

}  // namespace kcore
