#include "kicad-core/ipc/track_swap.h"

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_nets.h"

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
  Result<std::vector<LiveNet>> nets = ipc_result(get_nets(*session.client, session.document));
  if (!nets) return nets.error();
  const LiveNet* net = nullptr;
  for (const LiveNet& n : *nets)
    if (n.name == copper.netName) {
      net = &n;
      break;
    }
  if (!net)
    return with_detail(core_error("unknown_net", "The live board has no net named '" + copper.netName + "'"),
                       "mutated", false);
  Result<std::vector<AnyMessage>> items = copper_items_to_kiapi(copper, *net);
  if (!items) return items.error();
  std::vector<std::string> ids;
  LiveCommit committed = commit_live(session, switches.expectedRevision, undo_label,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto deleted = delete_items(*s.client, s.document, {old_id});
    if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    auto created = create_items(*s.client, s.document, *items);
    if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
    const IpcErrorParts incomplete{"KiCad did not create every segment of the serpentine", false};
    const ItemResults& results = std::get<0>(created);
    if (results.items.size() != items->size()) return incomplete;
    for (const ItemResult& r : results.items) {
      std::optional<std::string> id = r.item ? decode_live_item(*r.item).id : std::nullopt;
      if (!id || id->empty()) return incomplete;
      ids.push_back(*id);
    }
    return std::nullopt;
  });
  if (!committed) return committed.error();
  json reply = {{"success", true},  {"mutated", true},          {"source", "live-editor"},
                {"removedIds", json::array({old_id})},        {"itemIds", ids},
                {"undoSteps", 1},   {"drc", std::move(drc)},    {"saved", false}};
  after_route_edit_commit(session, switches.save, reply);
  return reply;
}

}  // namespace kcore::ipc
