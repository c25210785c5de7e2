#pragma once
// The routing copy planner: the straight tracks and through vias inside a
// box moved by an offset onto the nets of another channel, the nets paired
// by footprints (pads of the same number) or given outright. Footprints pair
// by a reference pattern ("CH1_*" -> "CH2_*"), or, for a pattern that starts
// with "/", by sheet path: each footprint of sheet "/CH1/" with the one of
// sheet "/CH2/" placed from the same symbol. Nothing is written here.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"

namespace kcore {

// A footprint pairing by reference pattern ("CH1_*" -> "CH2_*") or sheet path.
struct RefPattern {
  std::string from, to;
};

// The source box has maxX > minX and maxY > minY, and the offset is not zero.
struct RoutingCopyRequest {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;  // the source box, mm
  double dx = 0, dy = 0;                          // mm
  std::optional<std::set<std::string>> layers;
  std::vector<std::pair<std::string, std::string>> refMap;  // the text entries
  std::optional<RefPattern> refPattern;
  std::optional<std::vector<std::pair<std::string, std::string>>> netMap;  // given: its text entries
  std::optional<bool> keepUnmappedNets;
};

struct CopyPlan {
  std::vector<PlannedCopper> byNet;  // by target net name
  nlohmann::json skipped = nlohmann::json::array();
  std::vector<std::string> sourceItemIds;
  double dx = 0, dy = 0;
  std::map<std::string, std::string> netMap, refMap;
};

inline constexpr std::size_t kMaxCopiedItems = 1024;

// The plan, or "no_ref_pairs", "unknown_footprint", "unknown_net",
// "net_map_conflict", "nothing_to_copy", "route_too_large".
Result<CopyPlan> plan_routing_copy(const Pcb& pcb, const RoutingCopyRequest& request);

// {offset, netMap, refMap, segmentCount, viaCount, sourceItemIds, skipped, byNet}.
nlohmann::json copy_report(const CopyPlan& plan);

}  // namespace kcore
