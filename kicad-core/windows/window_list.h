#pragma once
// One picture of the desktop for every window verb: the top-level windows
// from the host application (or the local enumeration when the host is away
// or degraded), cached for 250 ms, narrowed to KiCad's and classified by kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"

namespace kcore::windows {

using kplat::desktop::Hwnd;
using kplat::desktop::SteadyTime;
using kplat::desktop::WindowInfo;

enum class WindowKind : std::uint8_t {
  ProjectManager = 0,
  SchematicEditor = 1,
  PcbEditor = 2,
  SymbolEditor = 3,
  FootprintEditor = 4,
  Viewer3d = 5,
  Dialog = 6,
  Other = 7,
};

// "project_manager", …, "3d_viewer", "dialog", "other".
std::string_view window_kind_name(WindowKind kind);
// The kind of a name as replies and the placement file write it.
std::optional<WindowKind> window_kind_from_name(std::string_view name);

// The last path component, lower-cased, is one of KiCad's eight programs,
// with or without ".exe".
bool is_kicad_image_path(std::string_view path);
// Names neither an editor nor a viewer, and starts with "kicad" or ends with
// "— KiCad <version>" (KiCad 9 and 10 put the project first).
bool is_project_manager_title(std::string_view title);
// Class "#32770" or an owner.
bool is_dialog_class(std::string_view class_name, Hwnd owner);
// A KiCad window: by its process image when known, else by its title.
bool is_kicad_window_title(const WindowInfo& window);
WindowKind classify_kicad_window(const WindowInfo& window);

// The window list and where it came from: "zk:desktop_list_windows" or
// "local:EnumWindows".
struct WindowList {
  std::vector<WindowInfo> windows;
  std::string source;
};

inline constexpr std::string_view kHostWindowSource = "zk:desktop_list_windows";
inline constexpr std::string_view kLocalWindowSource = "local:EnumWindows";

// True when the platform's error says the operation does not exist here.
bool is_not_implemented_error(std::string_view text);
// "not_supported_on_platform" ({feature} is not implemented in the {os} build
// …, with `platform` and the port's hint).
CoreError not_supported_error(std::string_view feature);
// not_supported_error for a not-implemented text, else "platform_error"
// "{feature}: {text}" with the platform hint.
CoreError platform_error(std::string_view feature, std::string_view text);

// The KiCad subset (all false) or every window; refresh forces a new listing
// whatever the cache's age. A listing that fails keeps the previous cache.
Result<WindowList> list_windows_cached(bool all, bool refresh);
void invalidate_window_cache();
// The KiCad subset, or nothing when listing fails.
std::vector<WindowInfo> window_list_or_empty();
// True when KiCad shows a window.
bool kicad_windows_open();
// Whether this desktop shows KiCad's windows at all: Windows' own does, and
// so does a host application that lists windows, or a desktop listing some
// now. Linux's stand-in lists none: there a started editor shows itself only
// through its IPC API.
bool desktop_shows_windows();
std::vector<WindowInfo> windows_of_kind(WindowKind kind);
std::optional<Hwnd> first_window_of_kind(WindowKind kind);
bool is_kicad_window(Hwnd hwnd);
// The window's title from a fresh look, else from the cached list, else "".
std::string window_title(Hwnd hwnd);
// False for a handle that is no window, or a hidden one.
bool window_still_visible(Hwnd hwnd);

// A menu command posted once to hurry a slow window along.
struct Nudge {
  bool enabled = false;
  Hwnd hwnd = 0;
  std::uint32_t id = 0;
};
// Looks every 500 ms; the first look comes before the deadline is checked.
// After 10 s the nudge is posted once.
std::optional<Hwnd> wait_for_window_of_kind(WindowKind kind, SteadyTime deadline, Nudge nudge);

// A menu or button label for comparisons: no '&', cut at the tab, trimmed,
// lower-cased.
std::string menu_label_text(std::string_view label);

// {x, y, width, height} of the record's rectangle.
nlohmann::json window_rect_json(const WindowInfo& window);

}  // namespace kcore::windows
