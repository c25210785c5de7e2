#include "kicad-core/ipc/track_swap.h"

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/copper_commit.h"

namespace kcore::ipc {

Result<nlohmann::json> swap_live_track(const LiveKicadDirs& dirs, IpcSession& session,
                                       const LiveEditSwitches& switches, const LiveBoard& board,
                                       const std::string& old_id, const PlannedCopper& copper,
                                       const std::string& candidate_text, const std::string& undo_label,
                                       const std::string& subject) {
  using nlohmann::json;
  json drc = nullptr;
  if (switches.validate) {
    Result<json> checked =
        validate_live_route_edit(dirs, session.board_path, board.text, candidate_text, true, subject);
    if (!checked) return checked.error();
    drc = std::move(*checked);
  }
  Result<std::vector<std::string>> ids = commit_created_copper(session, switches.expectedRevision, {&copper}, undo_label,
                                                              SIZE_MAX, {old_id}, "segment of the serpentine");
  if (!ids) return ids.error();
  json reply = {{"mutated", true},   {"source", "live-editor"}, {"removedIds", json::array({old_id})},
                {"itemIds", *ids},  {"undoSteps", 1},          {"drc", std::move(drc)},
                {"saved", false}};
  after_route_edit_commit(session, switches.save, reply);
  return reply;
}

}  // namespace kcore::ipc
