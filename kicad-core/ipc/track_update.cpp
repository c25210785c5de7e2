#include "kicad-core/ipc/track_update.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {

using json = nlohmann::json;

namespace track_update_file {

constexpr std::string_view kTrackType = "kiapi.board.types.Track";
constexpr std::string_view kArcType = "kiapi.board.types.Arc";

CoreError refused(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

}  // namespace track_update_file

// A Track keeps width in 4, layer in 6 and its ends in 2 and 3; an Arc width
// in 5 and layer in 7.
Result<std::string> track_message_changed(const AnyMessage& item, const TrackChange& change) {
  using namespace track_update_file;
  const bool track = item.type_name() == kTrackType;
  const std::uint32_t width_field = track ? 4 : 5, layer_field = track ? 6 : 7;
  std::optional<std::int32_t> layer;
  if (change.layer) {
    layer = board_layer_of_name(*change.layer);
    if (!layer) return refused("invalid_args", "KiCad has no layer named " + *change.layer);
  }
  auto rewritten = pb::pb_rewrite_message(item.value, [&](std::uint32_t f, std::uint8_t, pb::Slice) -> pb::Decision {
    if (change.width && f == width_field) return pb::Drop{};
    if (layer && f == layer_field) return pb::Drop{};
    if (track && change.start && f == 2) return pb::Drop{};
    if (track && change.end && f == 3) return pb::Drop{};
    return pb::Keep{};
  });
  if (!pb::pb_ok(rewritten)) return refused("ipc_error", pb::pb_error_text(rewritten));
  std::string out = std::get<0>(std::move(rewritten));
  if (change.width) pb::pb_write_bytes(out, width_field, pb::pb_encode_distance(mm_to_nm(*change.width)));
  if (layer) pb::pb_write_varint_field(out, layer_field, static_cast<std::uint64_t>(*layer));
  if (track && change.start)
    pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(mm_to_nm(change.start->first), mm_to_nm(change.start->second)));
  if (track && change.end)
    pb::pb_write_bytes(out, 3, pb::pb_encode_vector2(mm_to_nm(change.end->first), mm_to_nm(change.end->second)));
  return out;
}

namespace track_update_file {

bool near(double a, double b) { return std::fabs(a - b) < 0.0005; }

// One change as the read-back board shows it: {id, ok, width, layer, ...}.
json readback_row(const Pcb& pcb, const TrackChange& change) {
  std::optional<double> width;
  std::optional<std::string> layer;
  std::optional<PcbPoint> start, end;
  bool found = false;
  for (const PcbSegment& s : pcb.segments)
    if (s.uuid == change.id) {
      found = true;
      width = s.width, layer = s.layer, start = s.start, end = s.end;
    }
  for (const PcbArc& a : pcb.arcs)
    if (a.uuid == change.id) {
      found = true;
      width = a.width, layer = a.layer, start = a.start, end = a.end;
    }
  bool ok = found;
  if (change.width) ok = ok && width && near(*width, *change.width);
  if (change.layer) ok = ok && layer == change.layer;
  if (change.start) ok = ok && start && near(start->x, change.start->first) && near(start->y, change.start->second);
  if (change.end) ok = ok && end && near(end->x, change.end->first) && near(end->y, change.end->second);
  json row = {{"id", change.id}, {"ok", ok}, {"found", found}};
  row["width"] = width ? json(*width) : json(nullptr);
  row["layer"] = layer ? json(*layer) : json(nullptr);
  if (change.width) row["expectedWidth"] = *change.width;
  if (change.layer) row["expectedLayer"] = *change.layer;
  return row;
}

}  // namespace track_update_file

Result<LiveEdited> update_tracks_live(IpcSession& session, const LiveKicadDirs& dirs,
                                      const LiveEditSwitches& switches, const std::string& live_text,
                                      const std::string& revision, const BoardEditResult& plan,
                                      const std::vector<TrackChange>& changes) {
  using namespace track_update_file;
  constexpr LiveCommitKind kKind = LiveCommitKind::UpdateTracks;
  json reply = {{"source", "live-editor"},
                {"boardPath", session.board_path},
                {"kicadVersion", session.kicad_version}};
  if (plan.record) merge_json_object(reply, *plan.record);

  // The editor's own items, by id: each change is made on KiCad's item.
  std::vector<std::string> ids;
  for (const TrackChange& c : changes) ids.push_back(c.id);
  Result<std::vector<AnyMessage>> items = ipc_result(get_items_by_id(*session.client, session.document, ids));
  if (!items) return with_detail(items.error(), "mutated", false);
  std::map<std::string, const AnyMessage*> by_id;
  for (const AnyMessage& item : *items) by_id[item_kiid(item)] = &item;
  std::vector<AnyMessage> updates;
  for (const TrackChange& c : changes) {
    const auto it = by_id.find(c.id);
    if (it == by_id.end())
      return refused("track_not_found", "The live board has no track " + c.id + "; read the routing state again");
    const std::string type = it->second->type_name();
    if (type == "kiapi.board.types.Via")
      return with_reason(refused("not_supported", "A via's size lives in KiCad's pad stack and is not changed live "
                                                  "yet (via " + c.id + "); nothing was changed"),
                         BoardReason::via_size_not_live);
    if (type != kTrackType && type != kArcType)
      return refused("track_not_found", c.id + " is no track or arc on the live board");
    Result<std::string> bytes = track_message_changed(*it->second, c);
    if (!bytes) return bytes.error();
    updates.push_back({it->second->type_url, std::move(*bytes)});
  }

  // Wider tracks may break clearances: KiCad's DRC on a snapshot first.
  Result<json> drc = validate_live_route_edit(dirs, session.board_path, live_text, plan.text, switches.validate,
                                              "The track change");
  if (!drc) return drc.error();
  reply["drc"] = *drc;

  if (switches.dryRun) {
    reply["dryRun"] = true;
    reply["mutated"] = false;
    reply["undoSteps"] = 0;
    reply["revision"] = revision;
    return live_edited(std::move(reply), kKind, LiveEnd::DryRun);
  }

  LiveCommit committed = commit_live(session, switches.expectedRevision, plan.undoLabel,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto r = update_items(*s.client, s.document, updates);
    if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
    for (const ItemResult& item : std::get<0>(r).items)
      if (item.code != 1) return IpcErrorParts{"KiCad refused a track: " + item_status_text(item), false};
    if (std::get<0>(r).items.size() != updates.size())
      return IpcErrorParts{"KiCad did not answer for every track", false};
    return std::nullopt;
  });
  if (!committed) return committed.error();

  reply["mutated"] = true;
  reply["undoSteps"] = 1;
  reply["undoLabel"] = plan.undoLabel;
  reply["saved"] = false;
  Result<LiveBoard> back = read_live_board(session);
  if (!back) {
    CoreError e = core_error("live_edit_unverified", "The tracks were committed as one Undo step, but the board "
                                                     "could not be read back: " + back.error().message);
    e = with_detail(std::move(e), "mutated", true);
    return with_reason(std::move(e), BoardReason::tracks_unread_after_commit);
  }
  reply["revision"] = back->revision;
  json rows = json::array();
  bool verified = true;
  for (const TrackChange& c : changes) {
    rows.push_back(readback_row(back->pcb, c));
    verified = verified && rows.back()["ok"] == true;
  }
  reply["readback"] = rows;
  reply["verified"] = verified;
  if (!verified) {
    // Never a success that changed nothing: say what KiCad shows instead.
    CoreError e = core_error("live_edit_unverified",
                             "KiCad took the change as one Undo step, but the board read back does not show every "
                             "requested width, layer or end (see readback)");
    e = with_detail(std::move(e), "mutated", true);
    e = with_detail(std::move(e), "readback", rows);
    e = with_detail(std::move(e), "revision", back->revision);
    return with_reason(std::move(e), BoardReason::tracks_not_as_requested);
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, switches.save)) {
    reply["saved"] = saved->saved;
    if (saved->error) reply["postCommitSaveError"] = *saved->error;
    add_format_change(reply, *saved);
  }
  return live_edited(std::move(reply), kKind, LiveEnd::Committed);
}

}  // namespace kcore::ipc
