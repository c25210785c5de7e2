// Catalogue records of the demo family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kDemoSlice[] = {
    {.name = "kicad_demo",
     .risk = "input",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .traits = kLocksPerStep,
     .timingClass = "demo"},
};

}  // namespace

std::span<const VerbSpec> demo_catalogue() { return kDemoSlice; }

}  // namespace trelvo
