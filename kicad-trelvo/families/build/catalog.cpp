// Catalogue records of the build family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kBuildSlice[] = {
    {.name = "kicad_build_schematic",
     .risk = "write",
     .timeoutSeconds = 600,
     .mechanism = Mechanism::File},
    {.name = "kicad_build_board",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_test_board",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> build_catalogue() { return kBuildSlice; }

}  // namespace trelvo
