#include "kicad-platform/desktop/uia.h"

#include <algorithm>
#include <memory>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr std::uint32_t kUiaProbeMs = 500;
constexpr std::uint32_t kBmClickMs = 1500;
constexpr std::size_t kMostElements = 4000;

bool actionable(const UiaElement& e) { return e.invokable || e.selectable; }

// ["a", "b \"c\""]: each item quoted, with quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Invoke, else Select, on the element taken.
Outcome<std::string> act_on(UiaSession& session, const UiaElement& element, std::string_view wanted) {
  const std::string name = element.name ? *element.name : std::string(wanted);
  const PatternCall invoked = session.invoke(element.ref);
  if (invoked.kind == PatternCall::Kind::Done) return "invoke:" + name;
  if (invoked.kind == PatternCall::Kind::Failed) return fail("Invoke on " + name + ": " + invoked.error);
  const PatternCall selected = session.select(element.ref);
  if (selected.kind == PatternCall::Kind::Done) return "select:" + name;
  if (selected.kind == PatternCall::Kind::Failed) return fail("Select on " + name + ": " + selected.error);
  return fail("not_invokable: " + name + " supports neither InvokePattern nor SelectionItemPattern");
}

// The loose pass: names containing the wanted one, ignoring case. The
// candidates are the actionable matches when there are any, else all.
Outcome<UiaElement> loose_match(Hwnd h, std::string_view name, const std::vector<UiaElement>& elements) {
  const std::string wanted = unicode_lower(name);
  std::vector<const UiaElement*> matches;
  const std::size_t most = std::min(elements.size(), kMostElements);
  for (std::size_t i = 0; i < most; ++i) {
    const UiaElement& e = elements[i];
    const std::string own = e.name.value_or("");
    if (!own.empty() && unicode_lower(own).find(wanted) != std::string::npos) matches.push_back(&e);
  }
  if (matches.empty())
    return fail("control_not_found: no descendant of " + std::to_string(h) + " named like " + std::string(name));
  std::vector<const UiaElement*> candidates;
  std::copy_if(matches.begin(), matches.end(), std::back_inserter(candidates),
               [](const UiaElement* e) { return actionable(*e); });
  if (candidates.empty()) candidates = matches;
  std::vector<std::string> names;
  for (const UiaElement* e : candidates) {
    if (std::find(names.begin(), names.end(), *e->name) == names.end()) names.push_back(*e->name);
  }
  if (names.size() > 1)
    return fail("ambiguous_control: " + std::to_string(names.size()) + " different descendants of " +
                std::to_string(h) + " are named like " + std::string(name) + " " + quoted_list(names) +
                "; pass one exact name");
  return *candidates.front();
}

}  // namespace

std::string normalised_button_label(std::string_view text) {
  return unicode_lower(trim_ws(strip_ampersands(text)));
}

Outcome<std::string> uia_invoke(Hwnd h, std::string_view name) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = ensure_responsive(h, "uia_invoke", kUiaProbeMs); !ok) return fail(ok.error());
  Outcome<std::unique_ptr<UiaSession>> opened = os_desktop().open_uia(h);
  if (!opened) return fail(opened.error());
  UiaSession& session = **opened;

  // The exact pass fails silently: the loose pass decides then.
  if (std::optional<std::vector<UiaElement>> exact = session.find_named(name); exact && !exact->empty()) {
    auto first_actionable = std::find_if(exact->begin(), exact->end(), actionable);
    return act_on(session, first_actionable != exact->end() ? *first_actionable : exact->front(), name);
  }
  UiaFound all = session.find_all();
  if (all.failure) {
    if (all.failure->first == UiaStep::Condition) return fail("UIA condition: " + all.failure->second);
    return fail("UIA FindAll under " + session.window_name() + ": " + all.failure->second);
  }
  Outcome<UiaElement> taken = loose_match(h, name, all.elements);
  if (!taken) return fail(taken.error());
  return act_on(session, *taken, name);
}

Outcome<std::string> click_button(Hwnd h, const std::vector<std::string>& labels) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  std::vector<std::string> wanted;
  for (const std::string& l : labels) wanted.push_back(unicode_lower(trim_ws(l)));
  auto is_wanted = [&](const std::string& label) {
    return std::find(wanted.begin(), wanted.end(), label) != wanted.end();
  };

  // Win32 buttons first: no foreground and no UI Automation needed.
  OsDesktop& os = os_desktop();
  for (Hwnd child : enum_child_windows(h)) {
    if (read_window_class(child) != "Button" || !os.is_visible(child)) continue;
    const std::string text = read_window_title(child);
    if (!is_wanted(normalised_button_label(text))) continue;
    const SendOutcome sent = send_message_timeout(child, kBmClick, 0, 0, kBmClickMs);
    if (sent.status == SendStatus::Delivered) return "bm_click:" + text;
    // The dialog may still act on a click that timed out; either way the
    // press is not confirmed, so it is no success.
    if (sent.status == SendStatus::TimedOut)
      return fail("bm_click_timeout:" + text + ": button " + std::to_string(child) + " of window " +
                  std::to_string(h) + " did not answer BM_CLICK within 1500 ms (hung or busy); the press is not confirmed");
    return fail("bm_click_not_delivered:" + text + ": BM_CLICK to button " + std::to_string(child) +
                " of window " + std::to_string(h) + " was not delivered");
  }

  if (Done ok = ensure_responsive(h, "uia click_button", kUiaProbeMs); !ok) return fail(ok.error());
  Outcome<std::unique_ptr<UiaSession>> opened = os.open_uia(h);
  if (!opened) return fail(opened.error());
  UiaSession& session = **opened;
  UiaFound buttons = session.find_of_type(kUiaButtonControlType);
  if (buttons.failure) {
    if (buttons.failure->first == UiaStep::Condition) return fail("UIA condition: " + buttons.failure->second);
    return fail("UIA FindAll(Button): " + buttons.failure->second);
  }
  std::vector<std::string> seen;
  const std::size_t most = std::min(buttons.elements.size(), kMostElements);
  for (std::size_t i = 0; i < most; ++i) {
    const UiaElement& b = buttons.elements[i];
    const std::string name = b.name.value_or("");
    if (!is_wanted(normalised_button_label(name))) {
      if (!name.empty()) seen.push_back(name);
      continue;
    }
    const PatternCall invoked = session.invoke(b.ref);
    if (invoked.kind == PatternCall::Kind::Done) return "uia_invoke:" + name;
    if (invoked.kind == PatternCall::Kind::Failed) return fail("Invoke on " + name + ": " + invoked.error);
    return fail("not_invokable: button " + name + " has no InvokePattern");
  }
  return fail("control_not_found: no UIA button " + quoted_list(labels) + " on " + std::to_string(h) +
              " (buttons seen: " + quoted_list(seen) + ")");
}

}  // namespace kplat::desktop
