// Catalogue records of the lint family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLintSlice[] = {
    {.name = "kicad_lint_board",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_lint_schematic",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_lint_library",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_format_upgrade",
     .risk = "write",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> lint_catalogue() { return kLintSlice; }

}  // namespace trelvo
