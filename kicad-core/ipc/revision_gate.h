#pragma once
// The live board as the editor holds it, its revisions, and the gates that
// refuse an edit made against an older board.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

struct LiveBoard {
  std::string text;
  Pcb pcb;
  std::string revision;  // KicadRevision: SHA-256 of the text
};

// The editor's board, read as `detail` says (PcbDetail::Geometry for its arcs).
Result<LiveBoard> read_live_board(IpcSession& session, PcbDetail detail = PcbDetail::Parts);
Result<std::string> live_board_revision(IpcSession& session);
// The revision gates are the edit road's own (kcore::require_expected_revision,
// kcore::check_expected_revision in board_edit/live_road.h).

struct TranslatedRevision {
  std::optional<std::string> expected;
  bool replaced = false;  // a 16-digit revision became the live SHA-256 one
};
// A 16-digit expectedRevision checked against the live board ("stale_board"
// when it differs) and replaced by the board's SHA-256 revision.
Result<TranslatedRevision> translate_standard_revision(const LiveTarget& target,
                                                       const std::optional<std::string>& expected,
                                                       const LiveKicadDirs& dirs);

struct LiveRevisions {
  std::string kicadRevision;     // SHA-256 of the live text
  std::string standardRevision;  // the 16-digit form
};
// The live board's revisions now; none when it cannot be read.
std::optional<LiveRevisions> read_live_revisions(const LiveTarget& target, const LiveKicadDirs& dirs);

struct SettleResult {
  std::optional<std::string> revision;
  bool settled = false;
};
struct SettleTiming {
  std::chrono::milliseconds poll{300};
  std::chrono::milliseconds quiet_settle{3000};  // settled without any change after this
  std::chrono::milliseconds limit{12000};
};
SettleResult wait_for_revision_settle(const std::string& before,
                                      const std::function<std::optional<std::string>()>& read_revision,
                                      SettleTiming timing = {});
// live_board_revision on the session, a failure counted as no answer.
std::optional<std::string> settle_read_revision(IpcSession& session);

}  // namespace kcore::ipc
