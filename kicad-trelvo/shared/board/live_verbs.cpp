#include "kicad-trelvo/shared/board/verbs_live.h"

#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {

nlohmann::json live_failure_reply(std::string_view verb, const std::exception& e) {
  return error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                     "Report this to the maker with the verb and its arguments; the live board was read "
                     "again on the next call, so nothing stale was kept.");
}

void install_core_wording() {
  kcore::ipc::set_drc_refill_note(
      "Zones were refilled for this check. KiCad 10.0.6 drops some track-crossing clearance errors (clearance and "
      "shorting_items between tracks) in a refill run, so a route over another net's track may pass here; "
      "kicad_routing_validate on the live board reports them.");
}

nlohmann::json run_live_verb(const CallContext& call,
                             const std::function<nlohmann::json(const kcore::ipc::LiveKicadDirs&)>& run) {
  try {
    return run(kcore::ipc::current_live_kicad_dirs());
  } catch (const std::exception& e) {
    return live_failure_reply(call.verb, e);
  }
}

void word_live_copper(nlohmann::json& record) {
  record["success"] = true;
  record["_hint"] = record.contains("dryRun")
                        ? "Plan validated without editing. Submit with dryRun:false and the same revision."
                        : "Copper committed live as one KiCad Undo step. Inspect routing_state before the next route. "
                          "The file is saved only with save:true; routing_validate checks the unsaved live board.";
}

nlohmann::json with_board_revision(
    const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs,
    const std::function<kcore::Result<nlohmann::json>(const std::optional<std::string>& expected)>& run) {
  using nlohmann::json;
  namespace ipc = kcore::ipc;
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  const kcore::LiveTarget target = live_target_arg(args);
  kcore::Result<ipc::TranslatedRevision> translated = ipc::translate_standard_revision(target, *revision, dirs);
  if (!translated) return ipc_error_reply(translated.error());
  kcore::Result<json> reply = run(translated->expected);
  if (!reply) return ipc_error_reply(reply.error());
  if (translated->replaced && reply->value("success", false))
    if (std::optional<ipc::LiveRevisions> now = ipc::read_live_revisions(target, dirs)) {
      (*reply)["kicadRevision"] = now->kicadRevision;
      (*reply)["revision"] = now->standardRevision;
    }
  return *reply;
}

}  // namespace trelvo
