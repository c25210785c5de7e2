// Catalogue records of the libraries family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibrariesSlice[] = {
    {.name = "kicad_list_symbols",
     .risk = "read",
     .timeoutSeconds = 90,
     .mechanism = Mechanism::File},
    {.name = "kicad_list_footprints",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_zelk_library_status",
     .risk = "read",
     .timeoutSeconds = 90,
     .mechanism = Mechanism::File},
    {.name = "kicad_get_settings",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::File},
    {.name = "kicad_set_settings",
     .risk = "config",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::File},
    {.name = "kicad_list_design_rules",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_set_design_rules",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> libraries_catalogue() { return kLibrariesSlice; }

}  // namespace trelvo
