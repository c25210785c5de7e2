#include "kicad-core/ipc/live_service.h"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/footprint_update.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/ipc/live_move.h"
#include "kicad-core/ipc/live_zones.h"
#include "kicad-core/ipc/track_update.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore::ipc {

namespace live_service_file {

// A failure that names no outcome came before the commit: nothing changed.
CoreError unchanged_unless_said(CoreError e) {
  if (e.detail_or_empty().contains("mutated")) return e;
  return with_detail(std::move(e), "mutated", false);
}

// The caller's switches of an edit; `validate` stays the transaction's own.
LiveEditSwitches switches_of(const BoardEditRequest& request) {
  LiveEditSwitches switches;
  switches.dryRun = request.dryRun;
  switches.save = request.save;
  switches.expectedRevision = request.expectedRevision;
  return switches;
}

// The edit as the router takes it, or its failure with the outcome rule.
Result<LiveEdited> edited_from(Result<LiveEdited> edited) {
  if (!edited) return unchanged_unless_said(edited.error());
  return edited;
}

}  // namespace live_service_file

Result<LiveConnection> IpcLiveBoardService::open_live_board(const LiveTarget& target) {
  Result<IpcSession> session = ipc::open_live_board(target, current_live_kicad_dirs());
  if (!session) return session.error();
  LiveConnection conn;
  conn.boardPath = session->board_path;
  conn.kicadVersion = session->kicad_version;
  conn.session = std::make_shared<IpcSession>(std::move(*session));
  return conn;
}

Result<kcore::LiveBoard> IpcLiveBoardService::read_live_board(LiveConnection& connection) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  if (!session || !session->client) return core_error("ipc_unavailable", "The live connection is closed");
  Result<std::string> text = ipc_result(save_document_to_string(*session->client, session->document));
  if (!text) return text.error();
  kcore::LiveBoard board;
  board.revision = sha256_hex(*text);
  board.text = std::move(*text);
  board.boardPath = connection.boardPath;
  board.kicadVersion = connection.kicadVersion;
  return board;
}

Result<std::vector<std::string>> IpcLiveBoardService::live_open_paths(std::chrono::milliseconds wait) {
  Result<std::vector<std::string>> paths = ipc::served_board_paths(wait);
  if (paths || paths.error().detail_or_empty().contains("editorNotReady")) return paths;
  return core_error("ipc_unavailable", paths.error().message);
}

Result<kcore::LiveBoard> IpcLiveBoardService::resolve_live_board(const LiveTarget& target) {
  Result<ResolvedLiveBoard> resolved = ipc::resolve_live_board(target, current_live_kicad_dirs());
  if (!resolved) return resolved.error();
  kcore::LiveBoard board;
  board.revision = sha256_hex(resolved->text);
  board.text = std::move(resolved->text);
  board.boardPath = resolved->board_path;
  board.kicadVersion = resolved->kicad_version;
  return board;
}

namespace live_service_file {

IpcSession* open_session(LiveConnection& connection) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  return session && session->client ? session : nullptr;
}

Result<LiveEdited> replace_items(const BoardEditRequest& request, IpcSession& session, const kcore::LiveBoard& board,
                                 const BoardEditResult& plan, const ReplaceItemsOps& ops, nlohmann::json& attempt) {
  LiveEditPlan edit;
  edit.candidateText = plan.text;
  edit.removeIds = plan.deletedIds;
  edit.createTexts = plan.createdItems;
  edit.expectedPlacements = plan.placementChecks;
  edit.undoLabel = plan.undoLabel;
  edit.replyExtras = plan.record;
  edit.copperChanged = plan.copperChanged;
  LiveEditSwitches switches = switches_of(request);
  switches.validate = request.validate;
  NativeOperation native;
  if (ops.nativeFlip)
    native = [&] {
      return native_flip(true, session, ops.nativeFlip->footprintIds, ops.nativeFlip->leftRight, attempt);
    };
  return live_edit_transaction(current_live_kicad_dirs(), switches, session, board.text, board.revision, edit,
                               native ? &native : nullptr);
}

Result<LiveEdited> update_tracks(const BoardEditRequest& request, IpcSession& session, const kcore::LiveBoard& board,
                                 const BoardEditResult& plan) {
  if (!plan.inPlaceTracks) return core_error("edit_failed", "no track changes to make");
  LiveEditSwitches switches = switches_of(request);
  switches.validate = request.validate;
  return update_tracks_live(session, current_live_kicad_dirs(), switches, board.text, board.revision, plan,
                            *plan.inPlaceTracks);
}

}  // namespace live_service_file

Result<LiveEdited> IpcLiveBoardService::commit_live(const BoardEditRequest& request, LiveConnection& connection,
                                                    const kcore::LiveBoard& board, const BoardEditResult& plan,
                                                    const LiveOps& ops) {
  using namespace live_service_file;
  IpcSession* session = open_session(connection);
  if (!session) return core_error("ipc_unavailable", "The live connection is closed");
  // A move's failures say themselves whether anything changed.
  if (const auto* moves = std::get_if<MoveFootprintsOps>(&ops))
    return commit_moves_live(*session, switches_of(request), board, *moves);
  nlohmann::json attempt;  // why KiCad's own flip was (not) used
  Result<LiveEdited> edited = edited_from(std::visit(
      [&](const auto& op) -> Result<LiveEdited> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ReplaceItemsOps>)
          return replace_items(request, *session, board, plan, op, attempt);
        else if constexpr (std::is_same_v<Op, UpdateFootprintsOps>)
          return update_footprints_live(*session, switches_of(request), board.text, board.revision, plan, op.changes);
        else if constexpr (std::is_same_v<Op, UpdateTracksOps>)
          return update_tracks(request, *session, board, plan);
        else if constexpr (std::is_same_v<Op, UpdatePoursOps>)
          return edit_pours_live(*session, switches_of(request), op.refill, board.revision, plan, *op.pours);
        else
          return core_error("edit_failed", "a move is committed before the other kinds");
      },
      ops));
  if (edited && !attempt.is_null()) edited->nativeAttempt = std::make_shared<const nlohmann::json>(std::move(attempt));
  return edited;
}

void install_ipc_live_road() {
  set_live_kicad_dirs_provider([] {
    auto [cli, settings] = kicad_install_dirs();
    return LiveKicadDirs{cli, settings};
  });
  set_live_board_service(std::make_shared<IpcLiveBoardService>());
}

}  // namespace kcore::ipc
