#pragma once
// KiCad commits: every live edit is one native Undo step, or is dropped; a
// failure on the way says whether the board is unchanged or nobody can tell.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

// The commit id, or the step's (message, timed out).
std::variant<std::string, IpcErrorParts> begin_commit(IpcSession& session);
std::optional<IpcErrorParts> end_commit(IpcSession& session, const std::string& id, const std::string& undo_label);
std::optional<IpcErrorParts> drop_commit(IpcSession& session, const std::string& id);

// Stages edits on the session; nothing on success, else the edit failure.
using StageEdits = std::function<std::optional<IpcErrorParts>(IpcSession&)>;

// Begin, stage, end with the label; every failure by the commit outcome rule
// ("mutation_rolled_back" with mutated false, or "mutation_outcome_unknown"
// with mutated null).
Status run_live_commit(IpcSession& session, const std::string& undo_label, const StageEdits& stage);

// After a commit: saved, or why the save failed (the commit stands).
struct CommitSave {
  bool saved = false;
  std::optional<std::string> error;
};
// Saves when asked; nothing when not.
std::optional<CommitSave> save_after_commit(IpcSession& session, bool save);

}  // namespace kcore::ipc
