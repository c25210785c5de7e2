// Catalogue records of the route_edit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/route_edit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kCopyRoutingShape{.flipPoints = {"offset"}, .flipBox = "box",
                                         .moveArgs = std_shape::copy_routing_move};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kRouteEditSlice[] = {
    {.name = "kicad_modify_track",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .run = serve_object<route_edit_family::modify_track>},
    {.name = "kicad_route_diff_pair",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_copy_routing",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kStandardBoard,
     .shape = &kCopyRoutingShape},
};

}  // namespace

std::span<const VerbSpec> route_edit_catalogue() { return kRouteEditSlice; }

}  // namespace trelvo
