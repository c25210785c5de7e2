// Catalogue records of the pcb_sync family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPcbSyncSlice[] = {
    {.name = "kicad_update_pcb_from_schematic",
     .risk = "write",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> pcb_sync_catalogue() { return kPcbSyncSlice; }

}  // namespace trelvo
