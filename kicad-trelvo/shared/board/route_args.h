#pragma once
// Route points as the routing and route-edit verbs read them.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/routing/route_points.h"

namespace trelvo {

// A route point: "REF.PAD", [x, y], {x, y, layer?} or {pad, layer?}.
kcore::RoutePoint route_point_arg(const nlohmann::json& v);
// Why the path planner's stricter reading refuses the point: a coordinate
// that is no finite number within the board range, a list not of two
// numbers. A pad name passes.
std::optional<kcore::CoreError> strict_point_fault(const nlohmann::json& v);

}  // namespace trelvo
