// Catalogue records of the order family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kOrderSlice[] = {
    {.name = "kicad_bom",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
    {.name = "kicad_assembly_check",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
    {.name = "kicad_jlcpcb_order",
     .risk = "write",
     .timeoutSeconds = 900,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> order_catalogue() { return kOrderSlice; }

}  // namespace trelvo
