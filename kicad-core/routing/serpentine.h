#pragma once
// A serpentine that lengthens one routed net: one straight track of the net
// replaced by a polyline of equal rectangular bumps, p/2 wide and p/2 apart,
// centred on the track and clear of other nets' tracks and pads, every via
// and the board outline. Millimetres in KiCad's frame (y down).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// Bumps closer than this pitch, or lower than this height, are no serpentine
// a fab makes; more bumps than kSerpentineMaxBumps on one track is no plan.
inline constexpr double kSerpentineMinPitchMm = 0.1;
inline constexpr double kSerpentineMinAmplitudeMm = 0.05;
inline constexpr int kSerpentineMaxBumps = 1000;

struct SerpentineRequest {
  std::string net;
  double missingMm = 0;             // M, above 0.01
  double clearanceMm = 0.2;         // c
  double maxAmplitudeMm = 3;        // A
  std::optional<double> pitchMm;    // p; default per track: max(4w, 2w + 4c)
};

struct SerpentinePlan {
  std::string segmentId, layer;
  double width = 0;
  int bumps = 0;
  double amplitudeMm = 0, pitchMm = 0, addedMm = 0;
  bool left = true;                  // side +1: the normal (-u.y, u.x)
  std::vector<std::pair<double, double>> points;  // start, 4 per bump, end
};

// {segmentId, layer, width, bumps, amplitudeMm, pitchMm, addedMm, side,
// points}, numbers rounded to 0.001 mm (width as held).
nlohmann::json serpentine_plan_json(const SerpentinePlan& plan);

// The longest straight track of the net (stably, longest first) with room
// for the serpentine on its left, else its right. `snapshot` is the board's
// standard snapshot in KiCad's frame (its tracks, pads, vias and outline are
// the obstacles). "no_room" (detail sides: how many sides were tried).
Result<SerpentinePlan> plan_serpentine(const Pcb& pcb, const nlohmann::json& snapshot,
                                       const SerpentineRequest& request);

}  // namespace kcore
