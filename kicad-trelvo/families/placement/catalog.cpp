// Catalogue records of the placement family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/placement/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPlacementSlice[] = {
    {.name = "kicad_placement_state",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kPassiveReader,
     .run = serve<verbs_placement_file::placement_state>},
    {.name = "kicad_move_footprint",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kTakesFrame,
     .run = serve<verbs_placement_file::move_footprint>},
    {.name = "kicad_placement_validate",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .run = serve<verbs_placement_file::placement_validate>},
};

}  // namespace

std::span<const VerbSpec> placement_catalogue() { return kPlacementSlice; }

}  // namespace trelvo
