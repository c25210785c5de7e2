// Catalogue records of the route_edit family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kRouteEditSlice[] = {
    {.name = "kicad_modify_track",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_route_diff_pair",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_copy_routing",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kStandardBoard},
};

}  // namespace

std::span<const VerbSpec> route_edit_catalogue() { return kRouteEditSlice; }

}  // namespace trelvo
