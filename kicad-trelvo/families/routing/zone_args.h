#pragma once
// The zones a verb is asked to create: its `zones` (or its arguments as one
// zone), checked against the board.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/zones.h"

namespace trelvo {

// All or nothing; the first bad zone fails the call as "zone {n}: …".
kcore::Result<std::vector<kcore::ZoneSpec>> parse_zone_specs(const kcore::Pcb& pcb, const nlohmann::json& args);

}  // namespace trelvo
