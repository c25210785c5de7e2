#pragma once
// Footprint edits made in place on the live board (value, reference,
// attribute flags, lock: the UUID is kept) and the save of the open board.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

// The encoded FootprintInstance with the change applied, or an "ipc_error" /
// "invalid_args" refusal (mutated false).
Result<std::string> apply_in_place_change(std::string_view footprint, const FootprintInPlaceChange& change);

// The text of a footprint message's reference field ("" when it has none).
std::string footprint_message_reference(std::string_view footprint);

// Fetches the plan's footprints, changes them and sends them back with
// UpdateItems inside one commit; the record, or the failure before the commit.
Result<LiveEdited> update_footprints_live(IpcSession& session, const LiveEditSwitches& switches,
                                              const std::string& live_text, const std::string& revision,
                                              const BoardEditResult& plan,
                                              const std::vector<FootprintInPlaceChange>& changes);

struct SavedBoard {
  std::string boardPath;
  std::optional<bool> fileWritten;   // none: no evidence either way
  std::string fileWrittenWhy;        // why fileWritten is none
  std::optional<bool> fileMatchesEditor;
  std::string revision;              // of the editor's board
  CommitSave save;                   // the file's version stamps around the save
};
// KiCad saves the open board; the file is compared with the editor's text.
Result<SavedBoard> save_board_live(const LiveTarget& target, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
