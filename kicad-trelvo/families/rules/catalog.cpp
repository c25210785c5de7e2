// Catalogue records of the rules family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kRulesSlice[] = {
    {.name = "kicad_netclasses",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_board_rules",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_custom_rules",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> rules_catalogue() { return kRulesSlice; }

}  // namespace trelvo
