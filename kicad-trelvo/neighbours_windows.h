#pragma once
// The parts of KiCad window control that start-up and the run-verb core need:
// the focus-etiquette state and its two threads, and whether KiCad shows a
// window. On Linux the desktop is empty, so the threads only idle.

#include <mutex>
#include <string>
#include <vector>

namespace trelvo {

struct FocusState {
  bool started = false;
  bool sentinelRunning = false;
  bool hookRunning = false;
  std::vector<std::string> errors;  // "sentinel thread: ..." / "hook thread: ..."
  bool backgroundGuardActive = true;
  bool suppressTaskbarFlash = false;
};

// Locks the process-wide focus state (created at first use).
std::unique_lock<std::mutex> lock_focus_state(FocusState** state);

// Once per process: starts the detached threads "kicad-focus-sentinel" (a
// sweep every 120 ms) and "kicad-focus-event-hook" (its own event loop).
void start_focus_threads();

// True when KiCad shows at least one top-level window.
bool kicad_windows_open();

// The text and a line feed on standard error.
void eprint_line(const std::string& text);

}  // namespace trelvo
