#pragma once
// Deleting zones from the live board by id, all or nothing, as one Undo step.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

Result<nlohmann::json> remove_zone_live(const nlohmann::json& args, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
