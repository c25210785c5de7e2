#pragma once
// The live copper verbs of the routing family: route a net, remove routes,
// rip up nets.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

// The revision gate around a live edit of the routing family: a 16-digit
// standard expectedRevision is checked and swapped for KiCad's, and a
// successful reply then carries both current revisions.
nlohmann::json with_board_revision(
    const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs,
    const std::function<kcore::Result<nlohmann::json>(const std::optional<std::string>& expected)>& run);

nlohmann::json live_route_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_remove_route(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_ripup_nets(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
