#pragma once
// Setting a check box by name through UI Automation's Toggle pattern, the way
// a person ticks it: read its state first and toggle only when it differs, so
// a box already in the wanted state is left untouched.

#include <string>
#include <string_view>

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// The first check box under `h` whose name (ampersands removed, trimmed,
// lower-cased) equals `name` (trimmed, lower-cased), set to `checked`:
// "set:{name}=on", "set:{name}=off" or "unchanged:{name}". A window that does
// not answer WM_NULL within 500 ms is refused before any COM call.
Outcome<std::string> uia_set_checked(Hwnd h, std::string_view name, bool checked);

}  // namespace kplat::desktop
