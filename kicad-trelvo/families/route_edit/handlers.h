#pragma once
// The route_edit family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo::route_edit_family {
nlohmann::json modify_track(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json route_diff_pair(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json copy_routing(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
}  // namespace trelvo::route_edit_family
