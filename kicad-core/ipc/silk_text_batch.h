#pragma once
// Standalone silkscreen texts created, replaced and removed on the live
// board by UUID as one Undo step, after KiCad's DRC (warnings count) has
// checked the board with the batch applied.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_gate.h"

namespace kcore::ipc {

inline constexpr std::size_t kMaxSilkRows = 2000;

// The first entry of a list that the verb refused (or the list itself),
// answered at that entry's turn, after the board's revision and the entries
// before it have been checked. `id` is an update's id when only its
// definition was refused: the id is checked first.
struct SilkEntryRefusal {
  CoreError error;
  std::optional<std::string> id;
};

struct SilkTextBatch {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  std::vector<SilkTextRow> creates;  // ids left empty: assigned here
  std::vector<SilkTextRow> updates;  // each with the id of an editable text
  std::vector<std::string> removes;
  // Each list's entries above stop before its first refused entry.
  std::optional<SilkEntryRefusal> createsRefusal, updatesRefusal, removesRefusal;
  bool allowOffBoard = false;
  bool dryRun = false;
  bool save = false;
  bool fromStandardFrame = false;  // the runtime turned y-up coordinates round
};

// "silk_text_refused" with the message and mutated false.
CoreError silk_text_refused(const std::string& message);

// One kiapi BoardText per row, in row order.
std::vector<AnyMessage> silk_rows_to_kiapi(const std::vector<SilkTextRow>& rows);


// Before a silk batch's commit: kicad-cli's DRC of the live text and of the
// candidate, side by side (the one gate of every planned write); the
// candidate's summary, or "drc_rejected" with `rejected` as its message.
// Every new finding refuses, warnings too, unless the judgement is
// new_errors: then new warnings are named in the summary (newWarnings,
// newWarningCount) and only new errors refuse.
Result<nlohmann::json> silk_drc_preflight(const LiveKicadDirs& dirs, IpcSession& session, const std::string& live_text,
                                          const std::string& candidate, std::string_view rejected,
                                          DrcJudgement judgement = DrcJudgement::new_findings);

// A silk batch's record: the dry run's check, or the one Undo step and what
// was read back after it. The verb layer words it.
struct SilkBatchOutcome {
  bool dryRun = false;
  std::string checkedRevision;  // the board the batch was checked on
  std::shared_ptr<const nlohmann::json> drc;
  std::vector<std::string> createdIds, updatedIds, removedIds;
  LiveReadBack readBack;
  std::optional<std::string> revision, revisionError;  // after the commit
  std::shared_ptr<const nlohmann::json> bounds;         // of the created and updated items
  std::optional<std::string> boundsError;
  bool saved = false;
  std::optional<std::string> saveError;
  std::optional<CommitSave> save;  // when asked to save
};
// The record of a batch its DRC preflight passed, on the board at `revision`.
SilkBatchOutcome checked_silk_batch(std::string revision, nlohmann::json drc, bool dry_run);
// After a silk batch's commit: the read-back of the board's `item_type`
// items, the revision, the bounds, and the save when asked.
void finish_silk_batch(SilkBatchOutcome& outcome, IpcSession& session, std::int32_t item_type,
                       const LiveItemId& id_of, bool save);
// GetBoundingBox: [{id, boxMm: [x0, y0, x1, y1]}] for the ids.
IpcResult<nlohmann::json> live_bounding_boxes(IpcClient& client, const std::string& document,
                                              const std::vector<std::string>& ids);

Result<SilkBatchOutcome> silk_text_batch_live(const SilkTextBatch& batch, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
