// Catalogue records of the sim family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSimSlice[] = {
    {.name = "kicad_export_spice",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_simulate",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> sim_catalogue() { return kSimSlice; }

}  // namespace trelvo
