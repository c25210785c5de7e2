#pragma once
// The purely live verbs (selections, live routing state, zone removal),
// served for the families whose catalogue slices hold them.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

// kicad_routing_state, kicad_select_net, kicad_remove_zone.
std::optional<nlohmann::json> dispatch_live_routing(std::string_view verb, const nlohmann::json& args);
// kicad_select_items, kicad_get_selection, kicad_save_board, kicad_refill_zones.
std::optional<nlohmann::json> dispatch_live_board(std::string_view verb, const nlohmann::json& args);

// Any of them on the KiCad whose folders are given.
std::optional<nlohmann::json> live_verb_reply(std::string_view verb, const nlohmann::json& args,
                                              const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
