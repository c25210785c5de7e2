#pragma once
// What the placement verbs answer about a board: its state (every footprint
// with pose, side, courtyard and pads, the outline, net clusters, ratsnest),
// its geometric verdict, and KiCad's DRC narrowed to placement types.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/boxes.h"

namespace kcore {

// Above this many footprints the per-pad nets are left out unless asked for.
inline constexpr std::size_t kPadNetFootprintLimit = 200;

// The DRC violation types that concern placement, in report order.
const std::vector<std::string>& placement_violation_types();

// Footprints wholly to the right of the outline box (parked beside the board).
std::vector<std::string> parked_refs(const std::vector<PlacementFootprint>& records, const PlaceBox& outline);

nlohmann::json placement_state_record(const Pcb& pcb, bool detail);
nlohmann::json placement_validation_record(const Pcb& pcb);
nlohmann::json placement_drc_summary(const nlohmann::json& summary);

}  // namespace kcore
