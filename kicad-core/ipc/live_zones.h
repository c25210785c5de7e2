#pragma once
// Zones on a board open in the PCB editor, each edit one native Undo step:
// new zones created natively after a DRC of the filled candidate, a caller's
// complete zone plan reconciled with the zones it owns, and pour settings
// rewritten inside KiCad's own zone messages.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/pour_edits.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/zones.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

// The zones the caller asks for, read against the live board (its nets and
// copper layers); the verb's own reading of its arguments.
using ZonePlanner = std::function<Result<std::vector<ZoneSpec>>(const Pcb& board)>;

struct AddZoneRequest {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  ZonePlanner zones;
  bool validate = true, dryRun = false, refill = true, save = false;
};

struct AddedZones {
  bool dryRun = false;
  std::vector<ZoneSpec> zones;
  std::shared_ptr<const nlohmann::json> drc;  // none when validate is false
  std::string startRevision;
  std::vector<std::string> itemIds;
  bool saved = false, refilled = false, revisionSettled = true;
  std::optional<CommitSave> save;  // when asked to save
  // KiCad records a fill that changed copper as its own Undo step.
  int refillUndoSteps = 0;
  std::optional<std::string> revision, postCommitError;
};

// DRC of the filled candidate, then CreateItems in one commit, a refill in
// the editor and an optional save.
Result<AddedZones> add_zone_live(const AddZoneRequest& request, const LiveKicadDirs& dirs);

// Where a zone plan goes: the live board at the revision the plan was read on.
struct ZonePlanTarget {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
};

struct ZonePlanRequest {
  bool dryRun = false, save = false;
  std::vector<std::string> ownedItemIds;
  bool zonesEmpty = true;
  ZonePlanner zones;
};

struct AppliedZonePlan {
  enum class Outcome : std::uint8_t { NothingToChange, DryRun, Committed };
  Outcome outcome = Outcome::NothingToChange;
  std::string startRevision;
  std::vector<std::string> unchangedIds, removedIds, itemIds;
  std::vector<ZoneSpec> creates;
  std::shared_ptr<const nlohmann::json> drc;
  bool saved = false;
  std::optional<CommitSave> save;  // when asked to save
  bool deletionFailed = false;  // the reply is then no success
  std::optional<bool> deletionVerified;
  std::optional<std::vector<std::string>> remainingIds;  // removed zones KiCad still lists
  std::optional<std::string> deletionError;               // the zones could not be listed
  std::optional<std::string> revision, postCommitError;
};

// Owned zones of equal definition stay, other owned zones go, planned zones
// without an owned twin are created; one commit, never a refill.
// A refused request answers after the board is read and its revision checked.
Result<AppliedZonePlan> apply_zone_plan_live(const ZonePlanTarget& where, const Result<ZonePlanRequest>& request,
                                             const LiveKicadDirs& dirs);

// The pour edit on the live board: KiCad's zone messages with only the
// changed settings rewritten, one UpdateItems commit, a refill in the editor
// and the read-back compared with the edit. The record of the edit.
Result<LiveEdited> edit_pours_live(IpcSession& session, const LiveEditSwitches& switches, bool refill,
                                       const std::string& revision,
                                       const BoardEditResult& plan, const EditPoursRequest& pours);

}  // namespace kcore::ipc
