// Catalogue records of the interop family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kInteropSlice[] = {
    {.name = "kicad_export_3d",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_import_design",
     .risk = "write",
     .timeoutSeconds = 600,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> interop_catalogue() { return kInteropSlice; }

}  // namespace trelvo
