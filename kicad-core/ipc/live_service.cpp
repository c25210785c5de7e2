#include "kicad-core/ipc/live_service.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/footprint_update.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_edit.h"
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

// The edit's reply as the router takes it, or its failure with the outcome rule.
Result<LiveEdited> edited_from(Result<nlohmann::json> reply) {
  if (!reply) return unchanged_unless_said(reply.error());
  LiveEdited edited;
  edited.revision = reply->value("revision", std::string());
  edited.reply = std::make_shared<const nlohmann::json>(std::move(*reply));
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
  auto paths = ipc::live_open_paths(wait);
  if (auto* error = std::get_if<std::string>(&paths)) return core_error("ipc_unavailable", *error);
  return std::get<0>(std::move(paths));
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

Result<LiveEdited> IpcLiveBoardService::live_edit_transaction(const BoardEditRequest& request,
                                                              LiveConnection& connection,
                                                              const kcore::LiveBoard& board,
                                                              const BoardEditResult& result,
                                                              const LiveFlipOperation* flip) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  if (!session || !session->client) return core_error("ipc_unavailable", "The live connection is closed");
  LiveEditPlan plan;
  plan.candidateText = result.text;
  plan.removeIds = result.deletedIds;
  plan.createTexts = result.createdItems;
  plan.expectedPlacements = result.placementChecks;
  plan.undoLabel = result.undoLabel;
  plan.replyExtras = result.record;
  plan.copperChanged = result.copperChanged;
  LiveEditSwitches switches = live_service_file::switches_of(request);
  switches.validate = request.validate;

  nlohmann::json attempt;
  NativeOperation native;
  if (flip && flip->native)
    native = [&] { return native_flip(true, *session, flip->footprintIds, flip->left_right, attempt); };
  Result<nlohmann::json> reply = ipc::live_edit_transaction(current_live_kicad_dirs(), switches, *session, board.text,
                                                            board.revision, plan, native ? &native : nullptr);
  if (flip && flip->nativeAttempt && !attempt.is_null()) *flip->nativeAttempt = attempt;
  return live_service_file::edited_from(std::move(reply));
}

Result<LiveEdited> IpcLiveBoardService::live_update_footprints(const BoardEditRequest& request,
                                                              LiveConnection& connection,
                                                              const kcore::LiveBoard& board,
                                                              const BoardEditResult& result,
                                                              const std::vector<FootprintInPlaceChange>& changes) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  if (!session || !session->client) return core_error("ipc_unavailable", "The live connection is closed");
  const LiveEditSwitches switches = live_service_file::switches_of(request);
  Result<nlohmann::json> reply = update_footprints_live(*session, switches, board.text, board.revision, result, changes);
  return live_service_file::edited_from(std::move(reply));
}

Result<LiveEdited> IpcLiveBoardService::live_update_tracks(const BoardEditRequest& request, LiveConnection& connection,
                                                          const kcore::LiveBoard& board,
                                                          const BoardEditResult& result) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  if (!session || !session->client) return core_error("ipc_unavailable", "The live connection is closed");
  if (!result.inPlaceTracks) return core_error("edit_failed", "no track changes to make");
  LiveEditSwitches switches = live_service_file::switches_of(request);
  switches.validate = request.validate;
  Result<nlohmann::json> reply = update_tracks_live(*session, current_live_kicad_dirs(), switches, board.text,
                                                    board.revision, result, *result.inPlaceTracks);
  return live_service_file::edited_from(std::move(reply));
}

Result<LiveEdited> IpcLiveBoardService::live_update_pours(const BoardEditRequest& request, LiveConnection& connection,
                                                         const kcore::LiveBoard& board, const BoardEditResult& result,
                                                         const EditPoursRequest& pours, bool refill) {
  auto* session = static_cast<IpcSession*>(connection.session.get());
  if (!session || !session->client) return core_error("ipc_unavailable", "The live connection is closed");
  Result<nlohmann::json> reply = edit_pours_live(*session, live_service_file::switches_of(request), refill, board.revision,
                                                 result, pours);
  return live_service_file::edited_from(std::move(reply));
}

void install_ipc_live_road() {
  set_live_kicad_dirs_provider([] {
    auto [cli, settings] = kicad_install_dirs();
    return LiveKicadDirs{cli, settings};
  });
  set_live_board_service(std::make_shared<IpcLiveBoardService>());
}

}  // namespace kcore::ipc
