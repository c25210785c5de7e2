#pragma once
// The desktop of the running Windows session (built only on Windows).

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

OsDesktop& win32_desktop();

// Defined in win_uia.cpp and win_capture.cpp.
Outcome<std::unique_ptr<UiaSession>> open_win32_uia(Hwnd h);
Outcome<RawCapture> win32_print_window(Hwnd h, std::int32_t width, std::int32_t height);
// The text of an OS error code, trimmed ("Access is denied.").
std::string win32_error_text(unsigned long code);

}  // namespace kplat::desktop
