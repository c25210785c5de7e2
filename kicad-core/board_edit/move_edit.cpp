#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/revision_names.h"
#include "kicad-core/placement/moves.h"

namespace kcore {

namespace move_edit_file {

// A move checked against the closed file: a dry run only, as the editor that
// may open the board later would never see a write behind it.
BoardEditOutcome move_file_check(const BoardEditRequest& request, const Result<MoveRequest>& move) {
  BoardEditOutcome out;
  out.road = EditRoad::File;
  auto stop = [&](EditStop where, CoreError error) {
    out.stop = where;
    out.error = std::move(error);
    return out;
  };
  if (!request.dryRun)
    return stop(EditStop::Live, core_error("live_only", "A real move is made on the live board only"));
  // The board, its hash and its standard revision from one parse, the hash
  // beside it; the move is checked while the revision is worked out. Nothing
  // is written, so the file's bytes are a view (checked for a change below).
  std::optional<Result<MovePlan>> checked;
  Result<LoadedBoardRevision> read = load_board_with_revision(
      request.boardFile, [&](const Pcb& pcb) { checked.emplace(move_footprints_checked(pcb, move)); },
      BoardBytes::View, PcbDetail::Footprints);
  if (!read) return stop(EditStop::BoardLoad, read.error());
  LoadedBoard* board = &read->board;
  const std::string revision = read->textHash ? *read->textHash : sha256_hex(board->text);
  const std::optional<std::string>& standard = read->standardRevision;
  if (request.expectedRevision) {
    const bool named = revision_names_board(*request.expectedRevision, revision, [&]() -> std::optional<std::string> {
      return standard ? std::optional<std::string>(*standard) : std::nullopt;
    });
    if (!named) {
      CoreError stale = core_error("stale_board", "expectedRevision must match the board file");
      stale = with_detail(std::move(stale), "currentRevision", standard ? *standard : revision);
      stale = with_detail(std::move(stale), "currentKicadRevision", revision);
      return stop(EditStop::StaleFile, with_detail(std::move(stale), "mutated", false));
    }
  }
  // Named on a refusal too: the reply warns of a lock file beside it.
  out.file.boardPath = to_forward_slashes(board->path);
  Result<MovePlan> plan = checked ? std::move(*checked) : move_footprints_checked(board->pcb, move);
  if (board->text.changed())  // its bytes may mix two versions
    return stop(EditStop::FileEdit,
                unchanged_error("stale_board", "The board file changed while this edit was prepared; read it again"));
  if (!plan) return stop(EditStop::FileEdit, plan.error());
  out.record = std::make_shared<const nlohmann::json>(move_report(*plan));
  out.file.dryRun = true;
  out.file.revision = revision;
  out.kicadRevision = revision;
  if (standard) out.standardRevision = *standard;
  return out;
}

}  // namespace move_edit_file

BoardEdit move_edit(std::shared_ptr<const Result<MoveRequest>> request) {
  BoardEdit edit;
  edit.routine = [request](const BoardToEdit& board) -> Result<BoardEditResult> {
    const std::string_view text = board.text();
    Result<Pcb> pcb = parse_pcb(text, "", PcbDetail::Footprints);
    if (!pcb) return unchanged_error("board_unparsable", pcb.error().message);
    Result<MovePlan> plan = move_footprints_checked(*pcb, *request);
    if (!plan) return plan.error();
    BoardEditResult result;
    result.text = text;
    result.undoLabel = plan->undoLabel;
    result.set_record(move_report(*plan));
    return result;
  };
  edit.live = move_live_plan(request);
  edit.file = [request](const BoardEditRequest& board, const BoardEditRoutine&) {
    return move_edit_file::move_file_check(board, *request);
  };
  return edit;
}

}  // namespace kcore
