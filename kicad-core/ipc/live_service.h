#pragma once
// The live road behind the board family's router: KiCad's IPC API answers
// for the board editing verbs once the server has called
// install_ipc_live_road() at start-up.

#include <memory>

#include "kicad-core/board_edit/live_road.h"

namespace kcore::ipc {

class IpcLiveBoardService : public LiveBoardService {
 public:
  Result<LiveConnection> open_live_board(const LiveTarget& target) override;
  Result<kcore::LiveBoard> read_live_board(LiveConnection& connection) override;
  // The plan as one native Undo step: DRC on a snapshot, the revision gate
  // at commit time, KiCad's FlipItems for a native flip, a read-back.
  Result<LiveEdited> commit_live(const BoardEditRequest& request, LiveConnection& connection,
                                 const kcore::LiveBoard& board, const BoardEditResult& plan,
                                 const LiveOps& ops) override;
  Result<std::vector<std::string>> live_open_paths(std::chrono::milliseconds wait) override;
  Result<kcore::LiveBoard> resolve_live_board(const LiveTarget& target) override;
};

// Installs the IPC service and the KiCad folders of the detected KiCad.
void install_ipc_live_road();

}  // namespace kcore::ipc
