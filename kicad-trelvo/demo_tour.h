#pragma once
// The demonstration tour's motion: the camera stretches that
// kicad_animate_view hands it (KiCad actions on the PCB editor's board
// through the IPC API, or View-menu commands posted to the 3D viewer), and a
// tour beat's gentle move of its own window (a menu plan in the 3D viewer,
// else mouse gestures; zoom and pan to the focus in a 2D editor), stopped
// the moment the window is no longer in front or a remote press waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"

namespace trelvo {

enum class TourLane { PcbEditor, Viewer3d };

// One command of a stretch: a KiCad action ("common.Control.zoomInCenter")
// in the PCB editor lane, a 3D view action ("rotate_z_cw") in the other.
struct TourCommand {
  std::string name;
  std::uint32_t count = 1;
  bool operator==(const TourCommand&) const = default;
};

// Runs the stretch with `pause` after each command and adds the commands run
// to `counter`; nothing on success, else the failure reply. The PCB editor
// lane takes its board from the verb's filePath, else the one board open.
std::optional<nlohmann::json> animate_view_tour(std::chrono::milliseconds pause, const nlohmann::json& args,
                                                TourLane lane, const std::vector<TourCommand>& stretch,
                                                std::uint32_t& counter);

// What a beat's motion needs of its beat and of the tour.
struct BeatMotion {
  bool threeD = false;
  std::uint32_t zoomA = 0;  // wheel notches onto the focus
  std::uint32_t zoomB = 0;  // and once more at the centre (0: none)
  std::optional<std::pair<double, double>> focus;  // the featured part as fractions of the drawing
  double speed = 1.0;
};

// ms / max(speed, 0.25) on the desktop clock.
void tour_paced_sleep(std::uint32_t ms, double speed);

// Moves the beat's view; the record {kind, gestures, aborted, method?, ids?,
// framed?, lastCoverage?, menuError?, aim?, recentered?, error?}. Never
// fails: a refusal ends the motion with `aborted` or `error`.
nlohmann::json run_beat_motion(kplat::desktop::Hwnd hwnd, const BeatMotion& beat);

}  // namespace trelvo
