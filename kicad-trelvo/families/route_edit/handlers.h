#pragma once
// The route_edit family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {
struct RoutingCopyRequest;
}
namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo::route_edit_family {
nlohmann::json modify_track(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json route_diff_pair(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json copy_routing(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
// The copy's arguments, or the first refusal among them in the order the
// arguments are listed: source, its box, offset, refPattern.
kcore::Result<kcore::RoutingCopyRequest> copy_routing_request(const nlohmann::json& args);
}  // namespace trelvo::route_edit_family
