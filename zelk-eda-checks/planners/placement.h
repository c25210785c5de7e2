#pragma once
// The engine's placement review: "placement_check" (overlapping parts, parts
// off or over the board edge, parts on mounting holes, pads near the edge,
// stacked parts, and the engine's placement score) and "height_check" (part
// heights against side limits and regions, and body collisions, from the 3D
// bodies). The native placement score of the place tool verbs is another
// measure with rules of its own and lives outside the engine.

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

nlohmann::json placement_check(const nlohmann::json& input);
nlohmann::json placement_check_with(const nlohmann::json& input, PairSearch search);
nlohmann::json height_check(const nlohmann::json& input);

}  // namespace edachecks
