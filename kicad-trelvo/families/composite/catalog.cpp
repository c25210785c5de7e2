// Catalogue records of the composite family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kCompositeSlice[] = {
    {.name = "kicad_read_sheet_file",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_compile",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
    {.name = "kicad_list_installed_libraries",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_replicate_layout",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File},
    {.name = "kicad_diff_pairs",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> composite_catalogue() { return kCompositeSlice; }

}  // namespace trelvo
