#pragma once
// KiCad commits: every live edit is one native Undo step, or is dropped; a
// failure on the way says whether the board is unchanged or nobody can tell.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/client.h"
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

// How a live commit ended.
enum class CommitState : std::uint8_t {
  Committed,  // one Undo step in the editor
  Refused,    // nothing changed: the board moved on, or the staged edits were dropped (mutated false)
  Unknown,    // EndCommit or the drop failed: the board may hold the edit (mutated null)
};

struct LiveCommit {
  CommitState state = CommitState::Committed;
  std::optional<CoreError> failure;  // refused or unknown: what the editor answered

  explicit operator bool() const { return state == CommitState::Committed; }
  const CoreError& error() const { return *failure; }
};

// Every live edit's one commit: the board's revision read again right before
// BeginCommit and checked against `expected` (the user may have edited the
// board while the edit was planned), then begin, stage `ops`, end with the
// label. A failure while staging drops the commit ("mutation_rolled_back");
// a failed EndCommit or drop is "mutation_outcome_unknown".
LiveCommit commit_live(IpcSession& session, const std::optional<std::string>& expected,
                       const std::string& undo_label, const StageEdits& ops);

// After a commit: which of the edit's items KiCad lists now.
struct LiveReadBack {
  std::optional<std::string> listError;  // the items could not be listed
  std::vector<std::string> remaining;    // removed ids KiCad still lists
  std::vector<std::string> missing;      // created or changed ids it lacks
};
// The UUID of one listed item; none when it has none.
using LiveItemId = std::function<std::optional<std::string>(const AnyMessage&)>;
// Lists the board's items of `types` and compares them with the ids the
// commit removed and the ids it should have left present.
LiveReadBack read_back_ids(IpcSession& session, const std::vector<std::int32_t>& types, const LiveItemId& id_of,
                           const std::vector<std::string>& removed,
                           const std::vector<const std::vector<std::string>*>& present);

// After a commit: saved, or why the save failed (the commit stands). KiCad
// writes a board in its own format whatever the file was: the file's
// version stamps before and after the save say when it changed.
struct CommitSave {
  bool saved = false;
  std::optional<std::string> error;
  std::optional<std::int64_t> versionBefore, versionAfter;
};
// Saves when asked; nothing when not.
std::optional<CommitSave> save_after_commit(IpcSession& session, bool save);
// A save that rewrote the file in a newer format says so: formatUpgraded
// {fromVersion, from, toVersion, to} and _formatNote, naming the releases
// that can no longer open it. Nothing for a save that kept the format.
void add_format_change(nlohmann::json& reply, const CommitSave& saved);

}  // namespace kcore::ipc
