#pragma once
// Acting on a window's controls without UI Automation: synthetic input
// through SendInput, only ever into the window that is already in front (the
// server never raises a window to type into it), and posted messages, which
// need no foreground and wait for nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// Mouse flags of SendInput.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// Keyboard flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;

// Nothing once h is the foreground window (looked at every 40 ms for up to
// 600 ms); else "window is not foreground: refusing synthetic input".
Done require_foreground(Hwnd h);
// "SendInput injected {} of {} events (input blocked by UIPI or a
// higher-integrity window in front)" when fewer went in.
Done send_input_events(const std::vector<InputEvent>& events);
// True for the 18 keys that need KEYEVENTF_EXTENDEDKEY.
bool is_extended_key(std::uint16_t vk);
Done send_key(Hwnd h, std::uint16_t vk);
Done mouse_move_absolute(Hwnd h, std::int32_t x, std::int32_t y);
// ONE event: the press when press is true, else the release.
Done mouse_click(Hwnd h, std::string_view button, bool press);
// Seconds since the user's last keyboard or mouse input.
Outcome<double> user_idle_seconds();

// Posted messages; a sequence stops at its first failing post and the
// messages already posted stay posted.
Done post_message(Hwnd h, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);
Done post_close(Hwnd h);
Done post_menu_command(Hwnd h, std::uint32_t id);
Done post_click(Hwnd h, std::int32_t x, std::int32_t y, bool double_click);
Done post_key(Hwnd h, std::uint16_t vk, std::optional<char16_t> character);

}  // namespace kplat::desktop
