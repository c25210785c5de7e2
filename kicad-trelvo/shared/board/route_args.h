#pragma once
// Route points as the routing and route-edit verbs read them.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/routing/route_points.h"

namespace trelvo {

// A route point: "REF.PAD", [x, y], {x, y, layer?} or {pad, layer?}.
kcore::RoutePoint route_point_arg(const nlohmann::json& v);

}  // namespace trelvo
