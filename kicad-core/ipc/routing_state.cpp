#include "kicad-core/ipc/routing_state.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/routing/board_pads.h"

namespace kcore::ipc {
Result<LiveRoutingState> routing_state_live(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  LiveRoutingState out;
  out.pads = collect_board_pads(board->pcb);
  out.backFootprintsWithFrontPads = back_footprints_with_front_pads(board->pcb);

  Result<std::vector<LiveItem>> live_pads = get_live_items(*session, {kKotPcbPad});
  if (!live_pads) return live_pads.error();
  std::vector<std::pair<std::string, std::string>> pad_ids;  // (KIID, net name)
  for (const LiveItem& p : *live_pads)
    if (p.id) pad_ids.emplace_back(*p.id, p.net.value_or(""));

  std::vector<std::string> net_names;
  for (const PcbNet& n : board->pcb.nets)
    if (!n.name.empty()) net_names.push_back(n.name);
  std::sort(net_names.begin(), net_names.end());
  net_names.erase(std::unique(net_names.begin(), net_names.end()), net_names.end());

  for (const std::string& name : net_names) {
    std::vector<std::string> remaining;
    for (const auto& [id, net] : pad_ids)
      if (net == name) remaining.push_back(id);
    const std::size_t pad_count = remaining.size();
    std::vector<std::vector<std::string>> groups;
    while (!remaining.empty()) {
      std::unordered_set<std::string> visited = {remaining.front()};
      std::vector<std::string> frontier = {remaining.front()};
      while (!frontier.empty()) {
        Result<std::vector<AnyMessage>> connected =
            ipc_result(get_connected_items(*session->client, session->document, frontier, {}));
        if (!connected) return connected.error();
        std::vector<std::string> next;
        for (const AnyMessage& any : *connected) {
          const std::optional<std::string> id = live_item_id(decode_live_item(any));
          if (!id || visited.contains(*id)) continue;
          visited.insert(*id);
          next.push_back(*id);
        }
        if (visited.size() > kConnectivityWalkLimit)
          return core_error("board_too_large",
                            "Connectivity walk exceeds " + std::to_string(kConnectivityWalkLimit) + " items");
        frontier = std::move(next);
      }
      std::vector<std::string> group;
      std::vector<std::string> rest;
      for (const std::string& id : remaining) {
        if (visited.contains(id)) group.push_back(id);
        else rest.push_back(id);
      }
      groups.push_back(std::move(group));
      remaining = std::move(rest);
    }
    out.nets.push_back({name, pad_count, std::move(groups)});
  }

  Result<std::string> again = live_board_revision(*session);
  if (!again) return again.error();
  if (*again != board->revision)
    return with_detail(core_error("stale_board", "Board changed during connectivity inspection; read again"),
                       "currentRevision", *again);

  out.boardPath = session->board_path;
  out.kicadVersion = session->kicad_version;
  out.socket = session->socket;
  // `revision` keeps one meaning in every reply: the standard revision,
  // which the gates accept back as expectedRevision.
  if (Result<std::string> standard = standard_revision_of_text(board->text)) out.standardRevision = *standard;
  out.board = std::move(*board);
  return out;
}

}  // namespace kcore::ipc
