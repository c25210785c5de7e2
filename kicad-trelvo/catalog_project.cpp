// Catalogue records of the project family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kProjectSlice[] = {
    {.name = "kicad_project_create",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed},
    {.name = "kicad_project_info",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed},
    {.name = "kicad_project_rename",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed},
    {.name = "kicad_project_snapshot",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed},
};

}  // namespace

std::span<const VerbSpec> project_catalogue() { return kProjectSlice; }

}  // namespace trelvo
