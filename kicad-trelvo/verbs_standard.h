#pragma once
// The standard family's 3D-body verbs, kept in their own file.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_bodies: every part's 3D model as a box on the board.
nlohmann::json bodies_verb(const nlohmann::json& args);
// kicad_normalize_bodies: a library's 3D models moved onto their pads.
nlohmann::json normalize_bodies_verb(const nlohmann::json& args);

}  // namespace trelvo
