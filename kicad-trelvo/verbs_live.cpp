// Verbs served only on a board open in KiCad's PCB editor.
#include "kicad-trelvo/verbs_live.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/routing_state.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_remove.h"

namespace trelvo {
namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;

json reply_of(const kcore::Result<json>& r) {
  if (r) return *r;
  return ipc::ipc_error_reply(r.error());
}

json failure_reply(std::string_view verb, const std::exception& e) {
  return kcore::error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                            "Report this to the maker with the verb and its arguments; the live board was read "
                            "again on the next call, so nothing stale was kept.");
}

// The live road answers for the board family's router from the start: this
// file is linked whenever a family serves a live verb.
const bool kLiveRoadInstalled = [] {
  ipc::install_ipc_live_road();
  return true;
}();

}  // namespace

std::optional<json> dispatch_live_routing(std::string_view verb, const json& args) {
  try {
    if (verb == "kicad_routing_state") return reply_of(ipc::routing_state_live(args, ipc::current_live_kicad_dirs()));
    if (verb == "kicad_select_net") return reply_of(ipc::select_net_live(args, ipc::current_live_kicad_dirs()));
    if (verb == "kicad_remove_zone")
      return reply_of(ipc::with_board_revision(args, ipc::current_live_kicad_dirs(), ipc::remove_zone_live));
  } catch (const std::exception& e) {
    return failure_reply(verb, e);
  }
  return std::nullopt;
}

std::optional<json> dispatch_live_board(std::string_view verb, const json& args) {
  try {
    if (verb == "kicad_select_items") return reply_of(ipc::select_items_live(args, ipc::current_live_kicad_dirs()));
    if (verb == "kicad_get_selection") return reply_of(ipc::get_selection_live(args, ipc::current_live_kicad_dirs()));
  } catch (const std::exception& e) {
    return failure_reply(verb, e);
  }
  return std::nullopt;
}

}  // namespace trelvo
