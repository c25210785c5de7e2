// Catalogue records of the placement family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPlacementSlice[] = {
    {.name = "kicad_placement_state",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kPassiveReader},
    {.name = "kicad_move_footprint",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kTakesFrame},
    {.name = "kicad_placement_validate",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc},
};

}  // namespace

std::span<const VerbSpec> placement_catalogue() { return kPlacementSlice; }

}  // namespace trelvo
