#pragma once
// Board reads that verbs of other families answer with the board family's
// own road to the board text (live editor or closed file).

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_footprint_primitives: one placed part's lines, arcs, pads and texts in board mils.
nlohmann::json footprint_primitives_reply(const nlohmann::json& args);

}  // namespace trelvo
