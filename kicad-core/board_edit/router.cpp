#include "kicad-core/board_edit/router.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace router_file {

// The installed service, noting whether an editor was found holding the
// board: from then on no failure may send the edit to the file.
class OpenWatch : public LiveBoardService {
 public:
  explicit OpenWatch(std::shared_ptr<LiveBoardService> inner) : inner_(std::move(inner)) {}
  bool opened = false;

  Result<LiveConnection> open_live_board(const LiveTarget& target) override {
    Result<LiveConnection> conn = inner_->open_live_board(target);
    opened = opened || static_cast<bool>(conn);
    return conn;
  }
  Result<LiveBoard> read_live_board(LiveConnection& connection) override { return inner_->read_live_board(connection); }
  Result<LiveEdited> commit_live(const BoardEditRequest& request, LiveConnection& connection, const LiveBoard& board,
                                 const BoardEditResult& plan, const LiveOps& ops) override {
    return inner_->commit_live(request, connection, board, plan, ops);
  }
  Result<std::vector<std::string>> live_open_paths(std::chrono::milliseconds wait) override {
    return inner_->live_open_paths(wait);
  }

 private:
  std::shared_ptr<LiveBoardService> inner_;
};

}  // namespace router_file

BoardEditOutcome run_board_edit(const BoardEditRequest& request, const BoardEdit& edit) {
  if (request.source == EditSource::File) return edit.file ? edit.file(request, edit.routine) : write_board_edit(request, edit.routine);

  auto watch = std::make_shared<router_file::OpenWatch>(live_board_service());
  const std::shared_ptr<LiveBoardService> live = watch;
  Result<LiveBoardService::TranslatedRevision> translated =
      live->translate_standard_revision(request.live, request.expectedRevision);
  CoreError failure;
  if (translated) {
    BoardEditRequest live_request = request;
    live_request.expectedRevision = translated->expected;
    Result<LiveEdited> edited = edit.live ? edit.live(*live, live_request, edit.routine)
                                          : generic_live_plan(*live, live_request, edit.routine);
    if (edited) {
      BoardEditOutcome out;
      out.road = EditRoad::Live;
      out.record = edited->record;
      out.live = std::move(*edited);
      if (translated->translated) {
        if (Result<LiveBoard> again = live->resolve_live_board(live_request.live)) {
          if (Result<std::string> standard = standard_revision_of_text(again->text)) {
            out.kicadRevision = sha256_hex(again->text);
            out.standardRevision = *standard;
          }
        }
      }
      return out;
    }
    failure = edited.error();
  } else {
    failure = translated.error();
  }
  // An editor that holds the board would overwrite a file edit at its next save.
  if (request.source == EditSource::Live || !is_live_fallback_code(failure.code) || watch->opened) {
    BoardEditOutcome out;
    out.road = EditRoad::Live;
    out.stop = EditStop::Live;
    out.error = std::move(failure);
    return out;
  }
  BoardEditOutcome out = edit.file ? edit.file(request, edit.routine) : write_board_edit(request, edit.routine);
  out.liveFallback = std::move(failure);
  return out;
}

Result<BoardText> resolve_board_text(EditSource source, const std::optional<std::string>& board_file,
                                     const LiveTarget& live, BoardBytes bytes) {
  BoardText out;
  if (source != EditSource::File) {
    Result<LiveBoard> board = live_board_service()->resolve_live_board(live);
    if (board) {
      out.text = kplat::FileText(std::move(board->text));
      out.path = std::move(board->boardPath);
      if (!board->kicadVersion.empty()) out.kicadVersion = std::move(board->kicadVersion);
      out.isLive = true;
      return out;
    }
    if (source != EditSource::Auto || !is_live_fallback_code(board.error().code)) return board.error();
    out.liveFallback = board.error();
  }
  if (!board_file) {
    CoreError e = core_error("bad_args", "filePath is required to read the board from its file");
    if (out.liveFallback)
      e = with_detail(std::move(e), "live",
                      nlohmann::json{{"errorCode", out.liveFallback->code}, {"error", out.liveFallback->message}});
    return e;
  }
  kplat::FileText text;
  std::optional<std::string> reason =
      kplat::read_file_text(std::filesystem::path(*board_file), text, bytes == BoardBytes::View);
  if (!reason && !kplat::is_valid_utf8(text)) reason = "the file is not valid UTF-8 text";
  if (reason) {
    // A file that is there but cannot be read is no missing board.
    std::error_code ec;
    const bool there = std::filesystem::exists(std::filesystem::path(*board_file), ec);
    return core_error(there ? "board_unreadable" : "board_not_found", "could not read " + *board_file + ": " + *reason);
  }
  out.text = std::move(text);
  out.path = *board_file;
  return out;
}

}  // namespace kcore
