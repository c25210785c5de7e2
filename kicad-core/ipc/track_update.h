#pragma once
// Tracks and arcs changed in place on the live board: width, layer and a
// segment's ends set in KiCad's own items, so each keeps its id; one Undo
// step, then read back. A change the read-back does not show is a failure,
// never a success.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/track_changes.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"

namespace kcore::ipc {

// The track's or arc's message with the change made in KiCad's own fields,
// every other field as KiCad gave it.
Result<std::string> track_message_changed(const AnyMessage& item, const TrackChange& change);

// `plan` is the routine's edit of `live_text` (the DRC candidate); `changes`
// its requested changes. Fails with "not_supported" for a via (its size
// lives in KiCad's pad stack), "track_not_found", "drc_rejected" (validate),
// the revision gates, the commit outcome rule, and "live_edit_unverified"
// (mutated true, with readback) when KiCad's board does not show a change.
Result<LiveEdited> update_tracks_live(IpcSession& session, const LiveKicadDirs& dirs,
                                          const LiveEditSwitches& switches, const std::string& live_text,
                                          const std::string& revision, const BoardEditResult& plan,
                                          const std::vector<TrackChange>& changes);

}  // namespace kcore::ipc
