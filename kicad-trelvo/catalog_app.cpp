// Catalogue records of the app family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kAppSlice[] = {
    {.name = "kicad_license_status",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
    {.name = "kicad_run_script",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_eval",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> app_catalogue() { return kAppSlice; }

}  // namespace trelvo
