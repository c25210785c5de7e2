#pragma once
// A demonstration tour beat's gentle move of its own window (a menu plan in
// the 3D viewer, else mouse gestures; zoom and pan to the focus in a 2D
// editor), stopped the moment the window is no longer in front or a remote
// press waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"

namespace trelvo {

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
