#include "kicad-core/ipc/live_service.h"

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore::ipc {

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

Result<LiveEdited> IpcLiveBoardService::live_edit_transaction(const BoardEditRequest&, LiveConnection& connection,
                                                              const kcore::LiveBoard&, const BoardEditResult&,
                                                              const LiveFlipOperation*) {
  return live_edit_unsupported(connection.boardPath);
}

void install_ipc_live_road() {
  set_live_kicad_dirs_provider([] {
    auto [cli, settings] = kicad_install_dirs();
    return LiveKicadDirs{cli, settings};
  });
  set_live_board_service(std::make_shared<IpcLiveBoardService>());
}

}  // namespace kcore::ipc
