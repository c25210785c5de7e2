#pragma once
// The routing family's verbs on the board file itself: the pad listing, the
// standard snapshot (live or file), and one track, one via or a whole route
// written into a board that KiCad does not hold open.

#include <nlohmann/json_fwd.hpp>

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

nlohmann::json routing_board_pads(const nlohmann::json& args);
nlohmann::json routing_add_track(const nlohmann::json& args);
nlohmann::json routing_add_via(const nlohmann::json& args);
nlohmann::json routing_route(const nlohmann::json& args);
// kicad_routing_state with model "standard" (exactly that text): the whole
// board as the standard model, live when the editor serves it, else the file.
bool routing_state_is_standard(const nlohmann::json& args);
nlohmann::json routing_state_standard(const nlohmann::json& args);

// The live reads that change nothing in the editor.
nlohmann::json routing_validate_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json zone_state_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json select_clear_live_verb(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
