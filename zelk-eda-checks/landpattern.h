#pragma once
// "footprint_from_land_pattern": a datasheet's recommended land pattern
// (chip, dual row, SOT, quad, BGA, optional exposed pad) turned into a
// footprint layout: pads, silkscreen clear of them, a fab outline with a
// chamfered pin-1 corner, a courtyard and a pin-1 dot. Millimetres, y up,
// origin at the package centre, pin 1 top left; the caller writes the file.

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json footprint_from_land_pattern(const nlohmann::json& input);

}  // namespace edachecks
