#pragma once
// One live track swapped for new copper of its net (a serpentine in place of
// a straight run) as one Undo step: DRC of the board with the swap first,
// then the delete and the creates inside one commit, rolled back on failure.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {

// `candidate_text` is the live text with the old track cut and the new items
// added; `subject` opens a DRC refusal ("The serpentine adds"). The record
// holds mutated, removedIds, itemIds, undoSteps 1, drc (null when not
// validated), saved, and revision or postCommitError. Failures:
// "drc_rejected", "stale_board", "unknown_net", the commit outcome rule's
// "mutation_rolled_back" / "mutation_outcome_unknown".
Result<nlohmann::json> swap_live_track(const LiveKicadDirs& dirs, IpcSession& session,
                                       const LiveEditSwitches& switches, const LiveBoard& board,
                                       const std::string& old_id, const PlannedCopper& copper,
                                       const std::string& candidate_text, const std::string& undo_label,
                                       const std::string& subject);

}  // namespace kcore::ipc
