#pragma once
// The routing family's handlers, named by the rows of catalog.cpp: those on
// a board open in KiCad's PCB editor (kicad-trelvo/shared/board/verbs_live.h) and those on
// the board file (file_road.cpp).

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/families/routing/live_route.h"
#include "kicad-trelvo/families/routing/live_silk.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo::verbs_live_file {

nlohmann::json routing_state(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json select_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json remove_zone(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json add_zone(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json apply_zone_plan(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo::verbs_live_file

namespace trelvo {

struct CallContext;

// On the board file: the pad listing, and one track, one via or a whole
// route written into a board that KiCad does not hold open.
nlohmann::json routing_board_pads(const nlohmann::json& args);
nlohmann::json routing_add_track(const nlohmann::json& args);
nlohmann::json routing_add_via(const nlohmann::json& args);
nlohmann::json routing_route(const nlohmann::json& args);

// kicad_freerouting: the private Freerouting copy's status, install and removal.
nlohmann::json routing_freerouting(const nlohmann::json& args);

// kicad_routing_state: with model "standard" (exactly that text) the whole
// board as the standard model, live when the editor serves it, else the
// file; otherwise the live routing state.
nlohmann::json routing_state_either(const CallContext& call, const nlohmann::json& args,
                                    const kcore::ipc::LiveKicadDirs& dirs);

// kicad_autoroute (the "ai" plan, a Freerouting run in the call, a job's
// start or poll) and kicad_cancel_run (autoroute.cpp).
nlohmann::json routing_autoroute(const nlohmann::json& args);
nlohmann::json routing_cancel_run(const nlohmann::json& args);

// The live reads that change nothing in the editor.
nlohmann::json routing_validate_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json zone_state_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json select_clear_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
