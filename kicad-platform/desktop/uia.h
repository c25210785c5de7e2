#pragma once
// Pressing, invoking and selecting KiCad's controls by name: a dialog's Win32
// buttons by BM_CLICK (no foreground needed), everything else through UI
// Automation. A window that does not answer WM_NULL is refused before any
// COM call, and no press is ever reported that did not happen.

#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// Invokes (else selects) the descendant named `name`: an exact name first,
// then a name that contains it ignoring case; answers "invoke:{name}" or
// "select:{name}". Two different names matching loosely is an error
// ("ambiguous_control: …"), so a near name never presses the wrong control.
Outcome<std::string> uia_invoke(Hwnd h, std::string_view name);

// Presses the first visible "Button" child whose text (ampersands removed,
// trimmed, lower-cased) equals one of `labels`, by BM_CLICK within 1500 ms:
// "bm_click:{text}". A click that times out or is not delivered is an error
// ("bm_click_timeout: …", "bm_click_not_delivered: …"): the press is not
// confirmed. Without such a button, the UI Automation buttons are searched
// and the match invoked: "uia_invoke:{name}".
Outcome<std::string> click_button(Hwnd h, const std::vector<std::string>& labels);

// The label as buttons are compared: ampersands removed, trimmed, lower-cased.
std::string normalised_button_label(std::string_view text);

}  // namespace kplat::desktop
