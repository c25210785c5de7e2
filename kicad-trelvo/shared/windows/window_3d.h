#pragma once
// The 3D viewer's verbs, which the window, show, demo and tour verbs drive.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_3d_view: the viewer's View-menu commands posted in the background.
nlohmann::json view_3d_verb(const nlohmann::json& args);
// kicad_open_3d_viewer: the viewer opened from a PCB or Footprint Editor.
nlohmann::json open_3d_viewer_verb(const nlohmann::json& args);

}  // namespace trelvo
