#pragma once
// Live-or-file routing of board edits: the same edit routine runs over the
// live editor's board text or over the closed file, chosen by the request's
// source and by whether an editor serves the board.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-platform/files.h"

namespace kcore {

// How an edit runs on the closed file when the write road does not fit.
using BoardFileRoad = std::function<BoardEditOutcome(const BoardEditRequest& request, const BoardEditRoutine& routine)>;

// An edit as its verb hands it to the router: the routine over a board text,
// and how it runs on the live board and on the file when the generic plan
// and the write road do not fit.
struct BoardEdit {
  BoardEditRoutine routine;
  LiveEditPlan live = {};  // empty: generic_live_plan
  BoardFileRoad file = {};  // empty: write_board_edit
};

// The edit on the road the request's source and the editors decide: "file"
// writes the closed file; "live" edits the editor's board; "auto" edits the
// editor's board and, when no editor serves it (one of the fallback
// failures), the closed file.
BoardEditOutcome run_board_edit(const BoardEditRequest& request, const BoardEdit& edit);

struct BoardText {
  kplat::FileText text;  // a copy of the file's bytes, or a view of them when asked
  // Live: the board the editor serves. File: the filePath exactly as given.
  std::string path;
  std::optional<std::string> kicadVersion;  // live only
  bool isLive = false;
  std::optional<CoreError> liveFallback;  // why an "auto" read left the live road
};

// The board text a read verb works on: the editor's, else (for "auto" after
// one of the fallback failures) the closed file's bytes. Other live failures
// are the answer. The file road fails with "bad_args" without a filePath
// (detail `live` {errorCode, error} after a fallback), "board_not_found"
// when there is no file and "board_unreadable" when the file is there but
// cannot be read as UTF-8 text; it checks neither the
// extension nor the content. Nothing is cached between calls. The file's
// bytes are a copy unless the caller asks for a view (BoardBytes).
Result<BoardText> resolve_board_text(EditSource source, const std::optional<std::string>& board_file,
                                     const LiveTarget& live, BoardBytes bytes = BoardBytes::Copy);

}  // namespace kcore
