#include "kicad-core/ipc/zone_remove.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {
namespace {

using nlohmann::json;

CoreError bad_ids() {
  return with_reason(core_error("invalid_item_ids", "Supply 1..256 zone itemIds returned by a zone add or zone read"),
                     BoardReason::zone_ids_invalid);
}

}  // namespace

Result<ZoneRemoval> remove_zone_live(const RemoveZoneRequest& request, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  Result<std::string> revision = live_board_revision(*session);
  if (!revision) return revision.error();
  if (Status gate = check_expected_revision(request.expectedRevision, *revision); !gate) return gate.error();

  if (!request.zoneIds) return bad_ids();
  const std::vector<std::string>& ids = *request.zoneIds;

  Result<std::vector<AnyMessage>> zones = ipc_result(get_items(*session->client, session->document, {kKotPcbZone}));
  if (!zones) return zones.error();
  std::vector<pb::DecodedZone> matched;
  for (const AnyMessage& any : *zones) {
    auto z = pb::decode_zone(any.value);
    if (!pb::pb_ok(z)) continue;
    if (std::find(ids.begin(), ids.end(), std::get<0>(z).id) != ids.end()) matched.push_back(std::get<0>(std::move(z)));
  }
  if (matched.size() != ids.size()) {
    std::vector<std::string> missing;
    for (const std::string& id : ids)
      if (std::none_of(matched.begin(), matched.end(), [&](const pb::DecodedZone& z) { return z.id == id; }))
        missing.push_back(id);
    CoreError e = core_error("invalid_item_ids", "Some IDs are not zones on the live board; nothing removed");
    e = with_detail(std::move(e), "missing", missing);
    return with_detail(std::move(e), "mutated", false);
  }

  std::vector<std::string> removed;
  bool per_item = false;
  const std::string label = "Zelk remove " + std::to_string(ids.size()) + " zone(s)";
  LiveCommit committed = commit_live(*session, request.expectedRevision, label,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto deleted = delete_items(*s.client, s.document, ids);
    if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    per_item = std::get<0>(deleted).per_item;
    removed = per_item ? std::get<0>(std::move(deleted)).deleted : ids;
    if (removed.size() != ids.size())
      return IpcErrorParts{"KiCad removed " + std::to_string(removed.size()) + " of " + std::to_string(ids.size()) +
                               " zones",
                           false};
    return std::nullopt;
  });
  if (!committed) return committed.error();

  ZoneRemoval out;
  out.removed = std::move(removed);
  out.zones = std::move(matched);
  // The Undo step exists now: a failed read-back is reported, never turned
  // into a failure.
  Result<std::string> after = ipc_result(save_document_to_string(*session->client, session->document));
  if (!after) {
    out.postCommitError = after.error().message;
    return out;
  }
  out.kicadRevision = sha256_hex(*after);
  if (!per_item) {
    // KiCad named no deleted ids: look whether the zones are really gone.
    Result<std::vector<AnyMessage>> left = ipc_result(get_items(*session->client, session->document, {kKotPcbZone}));
    if (!left) {
      out.postCommitError = left.error().message;
    } else {
      std::vector<std::string> still;
      for (const AnyMessage& any : *left)
        if (auto id = pb::zone_id_of_item(any.value); id && std::find(ids.begin(), ids.end(), *id) != ids.end())
          still.push_back(*id);
      out.verified = still.empty();
      if (!still.empty()) {
        std::vector<std::string> gone;
        for (const std::string& id : ids)
          if (std::find(still.begin(), still.end(), id) == still.end()) gone.push_back(id);
        out.removed = gone;
        out.postCommitError = "KiCad still lists " + std::to_string(still.size()) + " of " +
                              std::to_string(ids.size()) + " zones after the commit";
      }
    }
  }
  if (Result<std::string> standard = standard_revision_of_text(*after)) out.standardRevision = *standard;
  return out;
}

}  // namespace kcore::ipc
