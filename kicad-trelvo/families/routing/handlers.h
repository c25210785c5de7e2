#pragma once
// The routing family's handlers, named by the rows of catalog.cpp; each runs
// on a board open in KiCad's PCB editor (kicad-trelvo/verbs_live.h).

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/families/routing/live_route.h"
#include "kicad-trelvo/families/routing/live_silk.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo::verbs_live_file {

nlohmann::json routing_state(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json select_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json remove_zone(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json add_zone(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json apply_zone_plan(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo::verbs_live_file
