#include "kicad-platform/desktop/tour_input.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"

namespace kplat::desktop {

namespace {

constexpr auto kForegroundWait = std::chrono::milliseconds(600);
constexpr auto kForegroundLook = std::chrono::milliseconds(40);

constexpr std::uint16_t kExtendedKeys[] = {0x25, 0x27, 0x26, 0x28, 0x24, 0x23, 0x21, 0x22, 0x2D,
                                           0x2E, 0xA3, 0xA5, 0x6F, 0x90, 0x2C, 0x5B, 0x5C, 0x5D};

struct ButtonFlags {
  std::string_view name;
  std::uint32_t press;
  std::uint32_t release;
};
constexpr ButtonFlags kButtons[] = {{"left", kMouseLeftDown, kMouseLeftUp},
                                    {"right", kMouseRightDown, kMouseRightUp},
                                    {"middle", kMouseMiddleDown, kMouseMiddleUp}};

std::int64_t scaled_axis(std::int32_t value, std::int32_t origin, std::int32_t extent) {
  const std::int64_t size = extent < 2 ? 1 : extent;
  const std::int64_t n = static_cast<std::int64_t>(value - origin) * 65536 / size;
  return std::clamp<std::int64_t>(n, 0, 65535);
}

std::string hex_message(std::uint32_t message) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", message);
  return buf;
}

std::int64_t client_point(std::int32_t x, std::int32_t y) {
  return (static_cast<std::int64_t>(y) << 16) | (static_cast<std::int64_t>(x) & 0xFFFF);
}

}  // namespace

Done require_foreground(Hwnd h) {
  const std::string refusal = "window is not foreground: refusing synthetic input";
  if (h == 0) return fail(refusal);
  Clock& clock = desktop_clock();
  const SteadyTime start = clock.steady_now();
  for (;;) {
    if (os_desktop().foreground_window() == h) return done();
    if (clock.steady_now() - start >= kForegroundWait) return fail(refusal);
    clock.sleep_for(kForegroundLook);
  }
}

Done send_input_events(const std::vector<InputEvent>& events) {
  const std::uint32_t injected = os_desktop().send_input(events);
  if (injected >= events.size()) return done();
  return fail("SendInput injected " + std::to_string(injected) + " of " + std::to_string(events.size()) +
              " events (input blocked by UIPI or a higher-integrity window in front)");
}

bool is_extended_key(std::uint16_t vk) {
  return std::find(std::begin(kExtendedKeys), std::end(kExtendedKeys), vk) != std::end(kExtendedKeys);
}

Done send_key(Hwnd h, std::uint16_t vk) {
  if (Done ok = require_foreground(h); !ok) return ok;
  const std::uint32_t ext = is_extended_key(vk) ? kKeyExtended : 0;
  InputEvent down;
  down.vk = vk;
  down.flags = ext;
  InputEvent up = down;
  up.flags = ext | kKeyUp;
  return send_input_events({down, up});
}

Done mouse_move_absolute(Hwnd h, std::int32_t x, std::int32_t y) {
  if (Done ok = require_foreground(h); !ok) return ok;
  const OsRect screen = os_desktop().virtual_screen();
  InputEvent move;
  move.kind = InputEvent::Kind::Mouse;
  move.dx = static_cast<std::int32_t>(scaled_axis(x, screen.left, screen.right - screen.left));
  move.dy = static_cast<std::int32_t>(scaled_axis(y, screen.top, screen.bottom - screen.top));
  move.flags = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;
  return send_input_events({move});
}

Done mouse_click(Hwnd h, std::string_view button, bool press) {
  if (Done ok = require_foreground(h); !ok) return ok;
  std::string lower(button);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto row = std::find_if(std::begin(kButtons), std::end(kButtons),
                                [&](const ButtonFlags& b) { return b.name == lower; });
  if (row == std::end(kButtons))
    return fail("unknown mouse button " + std::string(button) + " (left | middle | right)");
  InputEvent click;
  click.kind = InputEvent::Kind::Mouse;
  click.flags = press ? row->press : row->release;
  return send_input_events({click});
}

Outcome<double> user_idle_seconds() {
  const std::optional<std::uint32_t> last = os_desktop().last_input_tick();
  if (!last) return fail("GetLastInputInfo failed");
  const std::uint32_t idle_ms = os_desktop().tick_count() - *last;  // wraps like the OS tick
  return static_cast<double>(idle_ms) / 1000.0;
}

Done post_message(Hwnd h, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  if (std::optional<std::string> err = os_desktop().post_message(h, message, wparam, lparam))
    return fail("PostMessageW(0x" + hex_message(message) + ") to " + std::to_string(h) + ": " + *err);
  return done();
}

Done post_close(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  return post_message(h, kWmClose, 0, 0);
}

Done post_menu_command(Hwnd h, std::uint32_t id) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (id == 0) return fail("menu id 0 is not a command");
  return post_message(h, kWmCommand, id, 0);
}

Done post_click(Hwnd h, std::int32_t x, std::int32_t y, bool double_click) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  const std::int64_t at = client_point(x, y);
  struct Step {
    std::uint32_t message;
    std::uint64_t wparam;
  };
  std::vector<Step> steps = {{kWmMouseMove, 0}, {kWmLButtonDown, kMkLButton}, {kWmLButtonUp, 0}};
  if (double_click) {
    steps.push_back({kWmLButtonDblClk, kMkLButton});
    steps.push_back({kWmLButtonUp, 0});
  }
  for (const Step& s : steps) {
    if (Done ok = post_message(h, s.message, s.wparam, at); !ok) return ok;
  }
  return done();
}

Done post_key(Hwnd h, std::uint16_t vk, std::optional<char16_t> character) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = post_message(h, kWmKeyDown, vk, 0); !ok) return ok;
  if (character) {
    if (Done ok = post_message(h, kWmChar, *character, 0); !ok) return ok;
  }
  return post_message(h, kWmKeyUp, vk, 0);
}

}  // namespace kplat::desktop
