// Catalogue records of the checks family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kChecksSlice[] = {
    {.name = "kicad_fab_check",
     .risk = "read",
     .timeoutSeconds = 90,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_copper_balance",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_return_path",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_impedance",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_current_capacity",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc},
};

}  // namespace

std::span<const VerbSpec> checks_catalogue() { return kChecksSlice; }

}  // namespace trelvo
