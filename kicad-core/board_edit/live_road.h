#pragma once
// What board editing needs from the live PCB editor (KiCad's IPC API), and
// the plans by which an edit runs there. The service installed by default
// answers that no editor serves any board, so every "auto" edit falls back to
// the closed file; the server installs the IPC one at start-up with
// set_live_board_service().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/base/util.h"
#include "kicad-core/placement/moves.h"

namespace kcore {

struct EditPoursRequest;

// An open connection to the PCB editor that holds one board.
struct LiveConnection {
  std::string boardPath;
  std::string kicadVersion;         // "10.0.6"
  std::shared_ptr<void> session;    // the IPC client's own state
};

struct LiveBoard {
  std::string text;      // SaveDocumentToString
  std::string revision;  // sha256_hex of the text
  std::string boardPath;
  std::string kicadVersion;  // of the editor that served it, when known
};

// One footprint's change made in place on the live board (its UUID kept).
struct FootprintInPlaceChange {
  std::string ref;
  std::optional<std::string> value;
  std::optional<std::string> newReference;
  // The attribute map in key order, each value when it is a boolean: every
  // entry must be a boolean under one of the six flag names.
  std::vector<std::pair<std::string, std::optional<bool>>> attributes;
  std::optional<bool> locked;
};

// KiCad's own flip of the plan's footprints, made instead of the plan's
// deletions and creations where the editor's version is trusted with it.
struct NativeFlip {
  bool leftRight = true;
  std::vector<std::string> footprintIds;
};

// How a plan is committed on the live board; each kind is one Undo step.
// The plan's deletions and creations (deletedIds, createdItems), or a native flip.
struct ReplaceItemsOps {
  std::optional<NativeFlip> nativeFlip;
};
// Footprints changed in place, their UUIDs kept.
struct UpdateFootprintsOps {
  std::vector<FootprintInPlaceChange> changes;
};
// The plan's in-place track changes (inPlaceTracks) made on KiCad's own items.
struct UpdateTracksOps {};
// Pour settings changed inside the editor's zones, refilled when asked.
struct UpdatePoursOps {
  std::shared_ptr<const EditPoursRequest> pours;
  bool refill = false;
};
// Footprints moved to the checked plan's poses; `before` is the board the
// plan was made on, which the read-back compares each body with.
struct MoveFootprintsOps {
  std::shared_ptr<const MovePlan> plan;
  std::shared_ptr<const Pcb> before;
};
using LiveOps = std::variant<ReplaceItemsOps, UpdateFootprintsOps, UpdateTracksOps, UpdatePoursOps, MoveFootprintsOps>;

class LiveBoardService {
 public:
  virtual ~LiveBoardService() = default;

  // The editor that has exactly the target's board open.
  virtual Result<LiveConnection> open_live_board(const LiveTarget& target);
  virtual Result<LiveBoard> read_live_board(LiveConnection& connection);
  // The plan made on the board by `ops` as one Undo step (or the dry run
  // answered), the caller's revision checked again at commit time, then read
  // back.
  virtual Result<LiveEdited> commit_live(const BoardEditRequest& request, LiveConnection& connection,
                                         const LiveBoard& board, const BoardEditResult& plan, const LiveOps& ops);
  // Paths of the documents open in a running KiCad, or a failure text.
  virtual Result<std::vector<std::string>> live_open_paths(std::chrono::milliseconds wait);

  // Built on the ones above.
  // The named board (or the only open one) and its text.
  virtual Result<LiveBoard> resolve_live_board(const LiveTarget& target);

  struct TranslatedRevision {
    std::optional<std::string> expected;
    bool translated = false;  // a 16-digit revision became the live SHA-256 one
  };
  // A 16-digit expectedRevision checked against the live board and replaced
  // by the live SHA-256 revision.
  Result<TranslatedRevision> translate_standard_revision(const LiveTarget& target,
                                                         const std::optional<std::string>& expected);
};

// The installed service (never null).
std::shared_ptr<LiveBoardService> live_board_service();
void set_live_board_service(std::shared_ptr<LiveBoardService> service);

// The live failures after which an "auto" edit goes to the file: no editor
// serves the board ("editor_not_ready": the editor cannot say, and no KiCad
// lock file beside the board says it holds it).
bool is_live_fallback_code(std::string_view code);

Status require_expected_revision(const std::optional<std::string>& expected);
Status check_expected_revision(const std::optional<std::string>& expected, std::string_view current);
bool same_board_path(std::string_view a, std::string_view b);

// "not_supported": the board is open in the editor and this edit cannot be
// made live yet; writing its file behind the editor would be lost.
CoreError live_edit_unsupported(const std::string& board_path);

// How an edit runs on the live board; the routine's record goes into the
// answer. A verb whose edit needs its own road hands one to the router.
using LiveEditPlan =
    std::function<Result<LiveEdited>(LiveBoardService& live, const BoardEditRequest& request,
                                     const BoardEditRoutine& routine)>;

// Both revision gates, the routine over the editor's text, one commit (of the
// result's in-place track changes when it has them).
Result<LiveEdited> generic_live_plan(LiveBoardService& live, const BoardEditRequest& request,
                                     const BoardEditRoutine& routine);
// A flip: KiCad's own flip where the editor's version is trusted with it.
LiveEditPlan flip_live_plan(bool left_right, bool native_allowed);
// An edit not built on the live road: it opens the board, then refuses.
LiveEditPlan unsupported_live_plan();
// Footprint fields changed in place (value, reference, attribute flags, lock).
LiveEditPlan footprint_update_live_plan(std::vector<FootprintInPlaceChange> changes);
// Pour settings changed inside the editor's zones; the caller's revision is
// optional (KiCad's or the standard one).
LiveEditPlan pour_edit_live_plan(std::shared_ptr<const EditPoursRequest> pours, bool refill);
// The checked move of footprints on the editor's board, its caller's revision
// required; the check runs on the board the editor holds.
LiveEditPlan move_live_plan(std::shared_ptr<const Result<MoveRequest>> request);

}  // namespace kcore
