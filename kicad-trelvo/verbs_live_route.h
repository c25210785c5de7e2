#pragma once
// The live copper verbs of the routing family: route a net, remove routes,
// rip up nets.

#include <nlohmann/json_fwd.hpp>

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

nlohmann::json live_route_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_remove_route(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_ripup_nets(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
