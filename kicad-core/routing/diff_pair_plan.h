#pragma once
// The differential-pair planner: both nets of a pair routed from one
// centerline, offset to either side by half the pair's pitch (mitred at the
// corners, wider where the pair changes layer through a via pair), each half
// planned by the net path planner. Nothing is written here.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/routing/route_points.h"

namespace kcore {

struct CenterlinePoint {
  RoutePoint point;
  bool padLike = false;  // a text or a {pad} object: pads join through pStart/pEnd/...
};

struct DiffPairRequest {
  std::optional<std::string> netP, netN, pair;
  // Each given size as mm_number read it (a positive length).
  std::optional<Result<double>> width, gap, viaSize, viaDrill, viaGap;
  bool centerlineList = false;  // an array at all
  std::vector<CenterlinePoint> centerline;
  std::size_t centerlineSize = 0;
  std::optional<std::string> pSide;  // a text
  std::optional<RoutePoint> pStart, pEnd, nStart, nEnd;
  std::optional<std::string> layer;
};

struct DiffPairPlan {
  PlannedCopper p, n;
  std::string sizesFrom;  // "arguments", "netclass", "arguments+netclass", "defaults"
  double width = 0, gap = 0, viaGap = 0;
  double lengthP = 0, lengthN = 0;
};

double segments_length(const std::vector<PlannedSegment>& segments);

// `project` is the .kicad_pro beside the board, or null. Refusals:
// "missing_net", "pair_not_found", "invalid_pair", "unknown_net",
// "invalid_geometry", "invalid_path", "bad_point", "invalid_side",
// "corner_too_sharp", "route_too_large" and those of either half.
Result<DiffPairPlan> plan_diff_pair(const Pcb& pcb, const nlohmann::json* project, const DiffPairRequest& request);

// The pair report: {netP, netN, p, n, lengthP, lengthN, skewMm, longer,
// viaPairs, width, gap, viaGap, sizesFrom}.
nlohmann::json diff_pair_report(const DiffPairPlan& plan);

}  // namespace kcore
