#include "kicad-core/ipc/zone_refill.h"

#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_checks.h"
#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {

namespace zone_refill_file {

// KiCad 10.0.x answers a zone list with one of these: it fills every zone instead.
bool list_refused(const IpcFailure& f) {
  return f.kind == FailureKind::Status && (f.status_code == "AS_UNIMPLEMENTED" || f.status_code == "AS_BAD_REQUEST");
}

}  // namespace zone_refill_file

Result<RefillOutcome> refill_zones_live(const RefillRequest& request, const LiveKicadDirs& dirs) {
  using namespace zone_refill_file;
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  RefillOutcome out;
  out.boardPath = session->board_path;
  const std::optional<std::string> before = settle_read_revision(*session);

  auto refilled = refill_zones(*session->client, session->document, request.zoneIds);
  out.refilledAll = request.zoneIds.empty();
  if (!ipc_ok(refilled) && !request.zoneIds.empty() && list_refused(std::get<1>(refilled))) {
    const IpcFailure& f = std::get<1>(refilled);
    out.note = "KiCad answered " + f.status_code + " (" + f.status_message +
               ") to a zone list; every zone was refilled instead";
    out.refilledAll = true;
    refilled = refill_zones(*session->client, session->document, {});
  }
  if (!ipc_ok(refilled)) return ipc_core_error_from_client(std::get<1>(refilled));

  const SettleResult settled = wait_for_revision_settle(
      before.value_or(""), [&] { return settle_read_revision(*session); }, request.settle);
  out.revisionSettled = settled.settled;

  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  out.revision = board->revision;
  if (board->pcb.outline)
    out.box = BoardBox{board->pcb.outline->max_x - board->pcb.outline->min_x,
                       board->pcb.outline->max_y - board->pcb.outline->min_y};

  Result<std::vector<LiveZone>> zones = read_live_zones(*session);
  if (!zones) return zones.error();
  out.zones = std::move(*zones);
  if (std::optional<CommitSave> saved = save_after_commit(*session, request.save)) {
    out.saved = saved->saved;
    out.saveError = saved->error;
    out.save = *saved;
  }
  return out;
}

}  // namespace kcore::ipc
