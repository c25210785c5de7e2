#pragma once
// "panelize": a step-and-repeat panel plan of one board for the fab house
// JLCPCB (copies, rails, tooling holes, fiducials, V-score or tab separation,
// the house's panel rules with a verdict each). A plan only: nothing is drawn.

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json panelize(const nlohmann::json& input);

}  // namespace edachecks
