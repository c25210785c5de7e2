#pragma once
// Footprint moves on the live board: the checked plan, every footprint
// message moved with all its children and sent back in one commit, and a
// read-back that proves each body moved with its anchor.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/placement/moves.h"

namespace kcore::ipc {

// The checked plan committed as one Undo step on the editor's board (or the
// dry run answered), then read back; the record of it in the edit's reply.
// An unverified move whose children all moved carries no postCommitError:
// the verb says what to read.
Result<LiveEdited> commit_moves_live(IpcSession& session, const LiveEditSwitches& switches,
                                     const kcore::LiveBoard& board, const MoveFootprintsOps& ops);

}  // namespace kcore::ipc
