#pragma once
// What the windows family offers the show, demo and standard families: the
// opening verbs as steps, the window verbs' frame with the focus etiquette
// applied as one of them, a window's picture through the host application,
// and the 3D viewer verbs the tour and the camera choreography drive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// ShownSurface holds a reply by value, so the whole type is needed here.
#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/windows/window_replies.h"

namespace trelvo {

struct CallContext;

// The arms of kicad_launch, kicad_open_board, kicad_open_schematic,
// kicad_open_symbol_editor and kicad_open_footprint_editor, without their frame.
nlohmann::json launch_verb(const nlohmann::json& args);
nlohmann::json open_board_verb(const nlohmann::json& args);
nlohmann::json open_schematic_verb(const nlohmann::json& args);
nlohmann::json resolve_symbol_in_library(const nlohmann::json& args);
nlohmann::json open_footprint_editor_verb(const nlohmann::json& args);

// {success, canvas, savedTo, fullPath, safePath?, shotId?, coordMap?,
// fullWidth?, safeWidth?, sizeKB?, ownedPopupCount, popups?, capturedBy} or
// {success false, errorCode, error, zqUnavailable?, _hint, canvas}. `label`
// names the picture in the reason the host shows; with `resize` the host
// scales it to at most `max_width` pixels wide.
nlohmann::json capture_screenshots(std::uint64_t hwnd, std::string_view label, bool resize, std::uint32_t max_width);


// A show verb's reply and the window verb whose focus etiquette follows it
// (empty: none).
struct ShownSurface {
  nlohmann::json reply;
  std::string etiquetteAs;
};
using ShowBody = std::function<ShownSurface(std::chrono::steady_clock::time_point finish_by)>;
// Runs `body` in the window verbs' frame: the caller from its arguments, the
// etiquette's mark, the user's foreground noted first; `finish_by` (on the
// desktop clock) leaves the etiquette its time inside the row's timeout. The
// etiquette then runs as `etiquetteAs` unless the reply is a refusal, and a
// KiCad window that raised itself goes back.
nlohmann::json run_show_frame(const CallContext& call, const nlohmann::json& args, const ShowBody& body);

// kicad_3d_view: the viewer's View-menu commands posted in the background.
nlohmann::json view_3d_verb(const nlohmann::json& args);
// kicad_open_3d_viewer: the viewer opened from a PCB or Footprint Editor.
nlohmann::json open_3d_viewer_verb(const nlohmann::json& args);

}  // namespace trelvo
