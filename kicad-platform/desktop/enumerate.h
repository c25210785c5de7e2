#pragma once
// Windows and their facts: one snapshot record per window, the lists of
// top-level and child windows, and the responsiveness probe that every window
// operation runs before it sends a message that waits for an answer. Nothing
// here waits on a window without a limit; a hung window is refused, never
// waited on.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// Screen pixels from GetWindowRect; all 0 when it fails.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// One snapshot of one window.
struct WindowRecord {
  std::string title;      // at most 511 UTF-16 units, read without a message
  std::string className;  // at most 255
  std::string exe;        // the process's lower-cased executable name, empty when unreadable
  Hwnd hwnd = 0;
  // The owner (GW_OWNER); for records of list_child_windows the parent.
  std::optional<Hwnd> owner;
  WindowRect rect;
  std::uint32_t pid = 0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool hung = false;  // only when a probe was asked for and went unanswered
};

// One top-level window as the window verbs keep it, whether it came from the
// host application's list or from the local enumeration.
struct WindowInfo {
  Hwnd hwnd = 0;
  std::string title;
  std::string className;
  std::string kind;  // the host's classification; empty from the local list
  std::optional<std::int64_t> z;
  WindowRect rect;
  Hwnd owner = 0;  // 0 for none
  std::uint32_t pid = 0;
  std::string image;  // ASCII lower case
  bool minimized = false;
  bool maximized = false;
  bool hung = false;
};

// Process id to lower-cased executable name, for one enumeration only.
using ExeNameCache = std::map<std::uint32_t, std::string>;

// Window checks and the probe.
Outcome<Hwnd> require_window(Hwnd h);  // "hwnd {} is not a window"
SendOutcome send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                 std::int64_t lparam, std::uint32_t timeout_ms);
bool window_answers_null(Hwnd h, std::uint32_t timeout_ms);
// "{operation}: window {h} did not answer WM_NULL within {ms} ms (hung or
// busy); refusing so the bridge cannot block on it"
Done ensure_responsive(Hwnd h, std::string_view operation, std::uint32_t timeout_ms);

// Window facts.
std::string read_window_title(Hwnd h);
std::string read_window_class(Hwnd h);
WindowRect window_rect(Hwnd h);
std::uint32_t window_pid(Hwnd h);
bool is_window_visible(Hwnd h);
bool is_window_minimized(Hwnd h);
std::uint64_t window_exstyle(Hwnd h);
// SetWindowPos; the focus etiquette's z-order moves.
Done set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, std::uint32_t flags);

// Windows.
WindowRecord window_record(Hwnd h, ExeNameCache& cache, std::uint32_t probe_ms);
std::vector<Hwnd> enum_top_level_windows();
std::vector<Hwnd> enum_child_windows(Hwnd h);
// One record per visible window; KiCad's windows are probed with 150 ms.
std::vector<WindowRecord> collect_visible_windows(const std::vector<Hwnd>& handles,
                                                  ExeNameCache& cache);
// Every visible top-level window, topmost first, KiCad's probed. Never fails.
std::vector<WindowRecord> list_kicad_windows();
// None for 0 or a handle that names no window; else a fresh record, probed.
std::optional<WindowRecord> probe_window_record(Hwnd h);
// The descendants, owner = parent, unprobed; an empty title is asked for by
// WM_GETTEXT (150 ms) when the parent answered its own 150 ms probe.
Outcome<std::vector<WindowRecord>> list_child_windows(Hwnd h);
// The visible top-level windows whose process is one of KiCad's executables,
// in enumeration order; the second form asks the caller's cache.
std::vector<Hwnd> visible_kicad_windows();
std::vector<Hwnd> visible_kicad_windows(ExeNameCache& cache);

// The seconds by which t lies after r (0 when there is no t or it is not
// after r).
double seconds_since(std::optional<SteadyTime> t, SteadyTime r);

}  // namespace kplat::desktop
