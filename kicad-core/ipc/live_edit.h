#pragma once
// The live edit transaction: a board edit planned as text on the editor's
// board becomes one native Undo step (DRC-checked on a snapshot first,
// revision-gated at commit time, read back after), and the commit step that
// creates new items natively or through KiCad's text parser.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

// What a board verb hands the transaction.
struct LiveEditPlan {
  std::string candidateText;               // the live text with the edit applied
  std::vector<std::string> removeIds;      // top-level items deleted by uuid
  std::vector<std::string> createTexts;    // one board-file item each
  std::vector<PlacementCheck> expectedPlacements;
  std::string undoLabel;
  std::shared_ptr<const nlohmann::json> replyExtras;  // the verb's own reply keys
  bool copperChanged = false;
};

// The switches the transaction reads of the verb's request.
struct LiveEditSwitches {
  bool validate = true;
  bool dryRun = false;
  bool save = false;
  std::optional<std::string> expectedRevision;
};

// A native edit made inside the commit in place of delete-and-create.
struct NativeOutcome {
  enum class Kind : std::uint8_t { Done, NotApplicable, Failed };
  Kind kind = Kind::NotApplicable;
  std::shared_ptr<const nlohmann::json> value;  // Done
  IpcErrorParts error;                          // Failed
};
using NativeOperation = std::function<NativeOutcome()>;

// Why KiCad could not take the staged items: its text parser answered empty.
// (A call it does not serve is noted by the commit itself.)
enum class LiveCreateStop : std::uint8_t { none, parser_answered_empty };

struct CommitPlanState {
  std::string strategy = "delete-and-create";  // or "create-items", "native"
  std::shared_ptr<const nlohmann::json> nativeResult;
  std::string liveCreateWhy;  // why the items went to KiCad's text parser
  LiveCreateStop stop = LiveCreateStop::none;
};

// Inside one commit: the native operation, else DeleteItems and the creation
// of every text (CreateItems, or the text parser). Fails by the commit
// outcome rule.
LiveCommit commit_live_plan(IpcSession& session, const std::optional<std::string>& expected,
                            const std::string& undo_label, const NativeOperation* native,
                            const std::vector<std::string>& remove_ids, const std::vector<std::string>& create_texts,
                            const std::vector<AnyMessage>& live_footprints, const std::string& live_text,
                            const std::string& wrapped_text, CommitPlanState& state);

// A live edit's record keys (what the verb words its reply from), where it
// ended, and the board's revision among them.
LiveEdited live_edited(nlohmann::json keys, LiveCommitKind kind, LiveEnd end);

// The record of a live edit, or the failure before (or of) the commit.
Result<LiveEdited> live_edit_transaction(const LiveKicadDirs& dirs, const LiveEditSwitches& switches,
                                             IpcSession& session, const std::string& live_text,
                                             const std::string& revision, const LiveEditPlan& plan,
                                             const NativeOperation* native);

// The uuid (else tstamp) of every top-level item, in text order.
std::vector<std::string> board_item_uuids(std::string_view text);

// The board file KiCad's text parser reads: the live board's header, layers
// and nets around the new items.
std::string wrapped_board_text(std::string_view live_text, const std::vector<std::string>& create_texts);

// One new item as a native Any; a reason sends the batch to the text parser.
struct NativeBuild {
  std::optional<AnyMessage> item;
  std::optional<std::string> reason;   // not native: the text parser tries
  std::optional<std::string> failure;  // failed on the way: roll back
};
NativeBuild build_native_item(const std::string& text, const std::vector<AnyMessage>& live_footprints,
                              const std::vector<std::string>& remove_ids, std::string_view live_text);

// KiCad's FlipItems for the footprints, when `native` allows it; an editor
// without the command writes why into `attempt` and is not applicable.
NativeOutcome native_flip(bool native, IpcSession& session, const std::vector<std::string>& ids, bool left_right,
                          nlohmann::json& attempt);

}  // namespace kcore::ipc
