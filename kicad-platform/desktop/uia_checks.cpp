#include "kicad-platform/desktop/uia_checks.h"

#include <memory>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace uia_checks_file {

constexpr std::uint32_t kToggleProbeMs = 500;

std::string check_box_key(std::string_view text) { return unicode_lower(trim_ws(strip_ampersands(text))); }

}  // namespace uia_checks_file

using namespace uia_checks_file;

Outcome<std::string> uia_set_checked(Hwnd h, std::string_view name, bool checked) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = ensure_responsive(h, "uia_set_checked", kToggleProbeMs); !ok) return fail(ok.error());
  Outcome<std::unique_ptr<UiaSession>> opened = os_desktop().open_uia(h);
  if (!opened) return fail(opened.error());
  UiaSession& session = **opened;
  UiaFound boxes = session.find_of_type(kUiaCheckBoxControlType);
  if (boxes.failure) {
    if (boxes.failure->first == UiaStep::Condition) return fail("UIA condition: " + boxes.failure->second);
    return fail("UIA FindAll(CheckBox): " + boxes.failure->second);
  }
  const std::string wanted = unicode_lower(trim_ws(name));
  const std::string label(name);
  std::string seen;
  for (const UiaElement& box : boxes.elements) {
    const std::string own = box.name.value_or("");
    if (check_box_key(own) != wanted) {
      if (!seen.empty()) seen += ", ";
      seen += own;
      continue;
    }
    const auto [read, state] = session.toggle_state(box.ref);
    if (read.kind == PatternCall::Kind::NoPattern) return fail("not_toggleable: " + label + " has no TogglePattern");
    if (read.kind == PatternCall::Kind::Failed) return fail("ToggleState of " + label + ": " + read.error);
    if (state != 0 && state != 1)
      return fail("ToggleState of " + label + ": indeterminate; refusing to guess which way to toggle");
    if ((state == 1) == checked) return "unchanged:" + label;
    const PatternCall toggled = session.toggle(box.ref);
    if (toggled.kind == PatternCall::Kind::NoPattern) return fail("not_toggleable: " + label + " has no TogglePattern");
    if (toggled.kind == PatternCall::Kind::Failed) return fail("Toggle on " + label + ": " + toggled.error);
    return "set:" + label + (checked ? "=on" : "=off");
  }
  return fail("control_not_found: no check box " + label + " on " + std::to_string(h) + " (check boxes seen: " + seen +
              ")");
}

}  // namespace kplat::desktop
