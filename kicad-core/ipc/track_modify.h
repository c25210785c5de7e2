#pragma once
// Planned track changes made on KiCad's own track items (UpdateItems), so
// each keeps its id, net and lock: one commit, one Undo step.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/routing/track_plan.h"

namespace kcore::ipc {

// "Zelk modify <n> track(s)".
std::string track_changes_undo_label(std::size_t count);

// Fetches the tracks by id and stages nothing unless every one is a
// straight track (an arc, where the plan says arc: its width alone) that the
// plan names ("unknown_track", "unknown_layer");
// then commits them on the board at the `expected` revision by the commit outcome rule
// ("mutation_rolled_back", "mutation_outcome_unknown" with mutated null).
Status commit_track_changes(IpcSession& session, const std::optional<std::string>& expected,
                            const std::vector<PlannedTrackChange>& changes);

}  // namespace kcore::ipc
