#pragma once
// The differential-pair planner: both nets of a pair routed from one
// centerline, offset to either side by half the pair's pitch (mitred at the
// corners, wider where the pair changes layer through a via pair), each half
// planned by the net path planner. Nothing is written here.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/routing/route_points.h"

namespace kcore {

// The pair's nets: both named (they differ), netP alone (its partner found
// by the suffix rows), or the pair's base name.
struct PairNamed {
  std::string p, n;
};
struct PairFromP {
  std::string p;
};
struct PairFromBase {
  std::string base;
};

// A centerline point in mm, with the copper layer it changes to.
struct CenterlinePoint {
  double x = 0, y = 0;
  std::optional<std::string> layer;
};

struct DiffPairRequest {
  std::variant<PairNamed, PairFromP, PairFromBase> nets;
  // Given sizes in mm, each positive; none: the P net's class, else the default.
  std::optional<double> width, gap, viaSize, viaDrill, viaGap;
  std::vector<CenterlinePoint> centerline;  // 2..256 points
  bool pLeft = true;                        // P on the left going along the centerline
  std::optional<RoutePoint> pStart, pEnd, nStart, nEnd;
  // An end the caller's strict reading refused: answered as that half's point
  // in its turn (the half's earlier points first).
  std::optional<CoreError> pStartFault, pEndFault, nStartFault, nEndFault;
  std::optional<std::string> layer;
};

struct DiffPairPlan {
  PlannedCopper p, n;
  std::string sizesFrom;  // "arguments", "netclass", "arguments+netclass", "defaults"
  double width = 0, gap = 0, viaGap = 0;
  double lengthP = 0, lengthN = 0;
};

double segments_length(const std::vector<PlannedSegment>& segments);

// The pair's P and N net names, each found on the board: "pair_not_found",
// "unknown_net".
Result<std::pair<std::string, std::string>> diff_pair_nets(const Pcb& pcb, const DiffPairRequest& request);

// `project` is the .kicad_pro beside the board, or null. Refusals:
// "pair_not_found", "unknown_net", "invalid_geometry", "corner_too_sharp",
// "route_too_large" and those of either half.
Result<DiffPairPlan> plan_diff_pair(const Pcb& pcb, const nlohmann::json* project, const DiffPairRequest& request);

// The pair report: {netP, netN, p, n, lengthP, lengthN, skewMm, longer,
// viaPairs, width, gap, viaGap, sizesFrom}.
nlohmann::json diff_pair_report(const DiffPairPlan& plan);

}  // namespace kcore
