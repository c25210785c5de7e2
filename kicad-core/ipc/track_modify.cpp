#include "kicad-core/ipc/track_modify.h"

#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/track_changes.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/track_update.h"

namespace kcore::ipc {

std::string track_changes_undo_label(std::size_t count) {
  return "Zelk modify " + std::to_string(count) + " track(s)";
}

Status commit_track_changes(IpcSession& session, const std::optional<std::string>& expected,
                            const std::vector<PlannedTrackChange>& changes) {
  std::vector<std::string> ids;
  std::map<std::string, const PlannedTrackChange*> by_id;
  for (const PlannedTrackChange& c : changes) {
    ids.push_back(c.id);
    by_id[c.id] = &c;
  }
  Result<std::vector<AnyMessage>> items = ipc_result(get_items_by_id(*session.client, session.document, ids));
  if (!items) return items.error();
  if (items->size() != changes.size())
    return with_detail(core_error("unknown_track", "KiCad did not return every track by id; nothing changed"),
                       "mutated", false);
  std::vector<AnyMessage> updates;
  for (const AnyMessage& item : *items) {
    const std::string id = item_kiid(item);
    const auto it = by_id.find(id);
    if (it == by_id.end()) return core_error("unknown_track", "unexpected item " + id);
    // The planned kind must be the live one: a track stays straight, and an
    // arc takes its new width alone.
    const bool arc = it->second->arc;
    if (item.type_name() != (arc ? "kiapi.board.types.Arc" : "kiapi.board.types.Track"))
      return with_detail(core_error("unknown_track", std::string("an id is not ") +
                                                         (arc ? "an arc" : "a straight track") +
                                                         " in the live editor; nothing changed"),
                         "mutated", false);
    const TrackState& after = it->second->after;
    if (Result<std::int32_t> layer = board_layer_by_name(after.layer); !layer) return layer.error();
    const TrackChange whole = arc ? TrackChange{id, after.width, std::nullopt, std::nullopt, std::nullopt}
                                  : TrackChange{id, after.width, after.layer, std::pair{after.startX, after.startY},
                                                std::pair{after.endX, after.endY}};
    Result<std::string> bytes = track_message_changed(item, whole);
    if (!bytes) return bytes.error();
    updates.push_back({item.type_url, std::move(*bytes)});
  }
  const LiveCommit committed =
      commit_live(session, expected, track_changes_undo_label(changes.size()),
                  [&](IpcSession& s) -> std::optional<IpcErrorParts> {
                    auto r = update_items(*s.client, s.document, updates);
                    if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
                    const ItemResults& results = std::get<0>(r);
                    for (const ItemResult& item : results.items)
                      if (item.code != 1)
                        return IpcErrorParts{"KiCad refused a track: " + item_status_text(item), false};
                    if (results.items.size() != updates.size())
                      return IpcErrorParts{"KiCad did not update every requested track", false};
                    return std::nullopt;
                  });
  if (!committed) return committed.error();
  return ok_status();
}

}  // namespace kcore::ipc
