#pragma once
// The remaining window operations: a window's picture without bringing it
// forward, the 3D viewer's drawing surface inside it, the window's normal
// placement read and restored, raising (when a caller may), showing without
// activation, one MCI command for the tour's sound, and how long a window
// verb stays in flight.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// 3 bytes per pixel (red, green, blue), rows from the top.
struct WindowCapture {
  std::vector<std::uint8_t> rgb;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The canvas's rectangle relative to the window's own top-left corner, so it
// addresses the same pixels in the window's capture.
struct CanvasLocation {
  bool found = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The normal (restored) rectangle in workspace coordinates.
struct NormalPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool maximized = false;
  bool operator==(const NormalPlacement&) const = default;
};

Outcome<WindowCapture> capture_window(Hwnd h);
// The first descendant of class "wxGLCanvas"; nothing is sent to the window.
Outcome<CanvasLocation> find_gl_canvas(Hwnd h);
Outcome<NormalPlacement> window_placement(Hwnd h);
// Restores the normal rectangle without activation (a width or height below
// 50 is refused as a parked stub), then maximizes by a posted SC_MAXIMIZE.
Done set_placement(Hwnd h, const NormalPlacement& placement);
// True when the rectangle overlaps a monitor's full area by a positive width
// and height.
bool rect_on_some_monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
// The same against the monitor's work area (without the taskbar), where a
// window put back must land to be reachable.
bool rect_on_connected_monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
// Whether the window is in front afterwards. Only tries: the caller decides
// whether the server may take the foreground at all.
Outcome<bool> bring_to_front(Hwnd h);
Done show_no_activate(Hwnd h);
// The text as UTF-16 units and one NUL, for the OS's wide calls.
std::u16string to_wide_nul(std::string_view text);
// The MCI reply text, or "mci {first word}: {MCI's error text}".
Outcome<std::string> mci_play(std::string_view command);

}  // namespace kplat::desktop
