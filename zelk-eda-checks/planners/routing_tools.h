#pragma once
// The engine's routing planners and copper-feature planners: single-net
// routes, differential pairs, thermal via grids, via fences, serpentine
// length tuning, teardrops and routed net lengths. Each takes the engine
// input (board snapshot, companions, args) and answers one JSON object; none
// keeps state, touches a file or starts a thread.

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json plan_route(const nlohmann::json& input);
nlohmann::json route_pair(const nlohmann::json& input);
nlohmann::json thermal_vias(const nlohmann::json& input);
nlohmann::json via_fence(const nlohmann::json& input);
nlohmann::json net_lengths(const nlohmann::json& input);
nlohmann::json length_tune(const nlohmann::json& input);
nlohmann::json teardrops(const nlohmann::json& input);

namespace planners {

// How the planners find the copper near a test: through the bucket index, or
// by testing every item (the plain scan the benchmarks compare against). Both
// give the same answers.
enum class ObstacleScan { Indexed, Linear };

nlohmann::json plan_route_with(const nlohmann::json& input, ObstacleScan scan);
nlohmann::json thermal_vias_with(const nlohmann::json& input, ObstacleScan scan);
nlohmann::json via_fence_with(const nlohmann::json& input, ObstacleScan scan);

}  // namespace planners
}  // namespace edachecks
