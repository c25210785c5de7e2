#pragma once
// The live copper verbs of the routing family: route a net, remove routes,
// rip up nets.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-trelvo/shared/board/route_args.h"
#include "kicad-trelvo/shared/board/verbs_live.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

// The planner's request as kicad_route_net and kicad_route read it: a net
// that is no text is refused here, any later refusal waits in `invalid`.
kcore::Result<kcore::RouteRequest> route_request_arg(const nlohmann::json& args);
// Names the back-side footprints whose SMD pads sit on the front copper, and
// how KiCad treats them, on a pad or routing reply (nothing when there are none).
void note_back_footprints_with_front_pads(nlohmann::json& reply, const std::vector<std::string>& refs);

nlohmann::json live_route_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_remove_route(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_ripup_nets(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
