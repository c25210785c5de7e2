#include "kicad-trelvo/verbs_live.h"

#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_check.h"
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

}  // namespace trelvo
