#include "kicad-core/ipc/live_checks.h"

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore::ipc {
namespace live_checks_file {

LiveZone live_zone_of(const pb::DecodedZone& z) {
  LiveZone out;
  out.id = z.id;
  out.name = z.name;
  out.net = z.net_name;
  out.layers = z.layers;
  for (const pb::ZoneFill& f : z.fills)
    out.fills.push_back({f.polygon_count, static_cast<std::int32_t>(f.layer), f.area_mm2});
  out.outlineAreaMm2 = z.outline_area_mm2;
  out.priority = z.priority;
  out.type = z.zone_type;
  out.filled = z.filled;
  return out;
}

std::optional<std::string> standard_revision_or_none(std::string_view text) {
  Result<std::string> r = standard_revision_of_text(text);
  return r ? std::optional<std::string>(*r) : std::nullopt;
}

CoreError undecodable(const std::string& why) {
  return core_error("zone_undecodable", "KiCad returned a zone the bridge could not decode: " + why);
}

}  // namespace live_checks_file

Result<LiveRoutingCheck> routing_validate_live(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  Result<nlohmann::json> drc = drc_on_snapshot(dirs.kicad_cli, session->board_path, board->text);
  if (!drc) return drc.error();
  // Read whole again, so an edit made meanwhile shows in both kinds of revision.
  Result<LiveBoard> now = read_live_board(*session);
  if (!now) return now.error();
  return LiveRoutingCheck{board->revision, now->revision, live_checks_file::standard_revision_or_none(board->text),
                          live_checks_file::standard_revision_or_none(now->text),
                          std::make_shared<const nlohmann::json>(std::move(*drc))};
}

Result<std::vector<LiveZone>> read_live_zones(IpcSession& session) {
  Result<std::vector<AnyMessage>> zones = ipc_result(get_items(*session.client, session.document, {kKotPcbZone}));
  if (!zones) return zones.error();
  std::vector<LiveZone> out;
  for (const AnyMessage& any : *zones) {
    auto z = pb::decode_zone(any.value);
    if (!pb::pb_ok(z)) return live_checks_file::undecodable(pb::pb_error_text(z));
    out.push_back(live_checks_file::live_zone_of(std::get<0>(z)));
  }
  return out;
}

Result<LiveZoneState> zone_state_live(const LiveTarget& target, const LiveKicadDirs& dirs, bool refill) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  LiveZoneState out;
  out.boardPath = session->board_path;
  out.kicadVersion = session->kicad_version;
  out.socket = session->socket;
  if (refill) {
    auto requested = refill_zones(*session->client, session->document, {});
    if (!ipc_ok(requested)) return ipc_core_error_from_client(std::get<1>(requested));
    out.refillRequested = true;
    return out;
  }
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  out.revision = board->revision;
  out.standardRevision = live_checks_file::standard_revision_or_none(board->text);
  if (board->pcb.outline) out.box = BoardBox{board->pcb.outline->width, board->pcb.outline->height};
  Result<std::vector<LiveZone>> zones = read_live_zones(*session);
  if (!zones) return zones.error();
  out.zones = std::move(*zones);
  Result<SexprDoc> doc = parse_sexpr_file(board->text);
  if (!doc) return live_checks_file::undecodable(doc.error().message);
  out.definitions = zone_plan_entries(doc->root.children);
  return out;
}

Status select_clear_live(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  if (auto cleared = ipc_result(clear_selection(*session->client, session->document)); !cleared)
    return cleared.error();
  return ok_status();
}

}  // namespace kcore::ipc
