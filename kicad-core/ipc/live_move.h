#pragma once
// Footprint moves on the live board: the checked plan, every footprint
// message moved with all its children and sent back in one commit, and a
// read-back that proves each body moved with its anchor.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/placement/moves.h"

namespace kcore::ipc {

Result<nlohmann::json> move_footprints_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                            const LiveEditSwitches& switches, const MoveRequest& request);

}  // namespace kcore::ipc
