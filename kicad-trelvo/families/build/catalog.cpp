// Catalogue records of the build family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/build/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kBuildSlice[] = {
    {.name = "kicad_build_schematic",
     .risk = "write",
     .timeoutSeconds = 600,
     .mechanism = Mechanism::File,
     .run = serve<verbs_build_sheet::build_schematic>},
    {.name = "kicad_build_board",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .frame = Frame::Standard,
     .run = serve<verbs_build_boards::build_board>},
    {.name = "kicad_test_board",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = serve<verbs_build_boards::test_board>},
};

}  // namespace

std::span<const VerbSpec> build_catalogue() { return kBuildSlice; }

}  // namespace trelvo
