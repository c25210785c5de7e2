// Catalogue records of the land_pattern family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLandPatternSlice[] = {
    {.name = "kicad_footprint_from_land_pattern",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> land_pattern_catalogue() { return kLandPatternSlice; }

}  // namespace trelvo
