#pragma once
// What a router reads before it routes a live board: pads, copper, layers,
// the revision, and per net how KiCad's own connectivity groups its pads.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

inline constexpr std::size_t kConnectivityWalkLimit = 100000;

Result<nlohmann::json> routing_state_live(const nlohmann::json& args, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
