#pragma once
// Board reads that verbs of other families answer with the board family's
// own road to the board text (live editor or closed file).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"

namespace trelvo {

// kicad_footprint_primitives: one placed part's lines, arcs, pads and texts in board mils.
nlohmann::json footprint_primitives_reply(const nlohmann::json& args);

// kicad_set_track_width's file road: the width routine through the closed-board
// write road (revision gate, ".zelk-bak" backup, read-back) and its reply.
nlohmann::json track_width_file_edit(const nlohmann::json& args, const std::vector<std::string>& nets,
                                     const std::optional<std::string>& layer, double width_mm);
// An edit on the road its source names (the live editor's board or the closed
// file), answered as the board family answers its edits.
nlohmann::json routed_board_edit(const nlohmann::json& args, kcore::BoardEditRoutine routine);
}  // namespace trelvo
