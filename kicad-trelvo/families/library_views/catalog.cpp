// Catalogue records of the library_views family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibraryViewsSlice[] = {
    {.name = "kicad_generate_body",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_symbol_mode",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_library_views",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> library_views_catalogue() { return kLibraryViewsSlice; }

}  // namespace trelvo
