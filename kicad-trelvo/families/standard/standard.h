#pragma once
// The standard family's verbs kept in their own files: 3D bodies and the
// camera choreography.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct CallContext;

// kicad_bodies: every part's 3D model as a box on the board.
nlohmann::json bodies_verb(const CallContext& call, const nlohmann::json& args);
// kicad_animate_view: camera moves on the open board and its 3D viewer.
nlohmann::json animate_view_verb(const nlohmann::json& args);
// kicad_normalize_bodies: a library's 3D models moved onto their pads.
nlohmann::json normalize_bodies_verb(const nlohmann::json& args);

}  // namespace trelvo
