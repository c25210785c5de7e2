#pragma once
// The window event log of the window verbs (a KiCad window pushed back after
// it raised itself, a window brought to the person with a reason), the
// self-raise guard that writes into it, and the one sanctioned raise.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

inline constexpr std::size_t kWindowEventCap = 200;

// Appends one event; past the cap the oldest go.
void record_window_event(const nlohmann::json& event);
// A copy, oldest first.
std::vector<nlohmann::json> window_event_log();
void clear_window_event_log();

// With the background guard on, a KiCad window that took the foreground from
// the user's own (non-KiCad, non-shell) window during a verb goes to the
// bottom of the z order and the user's window gets the foreground back. The
// event it recorded, or none when there was nothing to undo.
std::optional<nlohmann::json> undo_self_raise(bool had_foreground, Hwnd user_window);

// Announces the move (a notification at most once per foregroundToastMinutes,
// always a caption), lets the window hold the foreground for 20 s and raises
// it; true when it is in front afterwards. A blank reason moves nothing.
bool bring_to_user(Hwnd hwnd, std::string_view reason);
// Forgets the last notification (tests start from a fresh process's state).
void reset_foreground_toast();

}  // namespace kcore::windows
