#pragma once
// What start-up and the run-verb core need of KiCad window control: the focus
// etiquette's two threads (kicad-platform/etiquette/) and whether KiCad shows
// a window.

#include <string>

namespace trelvo {

// Once per process: the etiquette writes through the server's atomic file
// writer, and its detached threads "kicad-focus-sentinel" (a sweep every
// 120 ms) and "kicad-focus-event-hook" (the desktop's foreground and
// window-shown events) start.
void start_focus_threads();

// True when KiCad shows at least one top-level window (the cached window list).
bool kicad_windows_open();

// The text and a line feed on standard error.
void eprint_line(const std::string& text);

}  // namespace trelvo
