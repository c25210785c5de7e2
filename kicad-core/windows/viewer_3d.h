#pragma once
// KiCad's 3D viewer driven from its own menus: which viewer belongs to which
// PCB or footprint editor (remembered per editor for the process's life),
// opening one from an editor's View menu (UI Automation as the second road),
// posting its View-menu commands in the background, and refreshing a PCB
// editor together with its linked viewer. Nothing here takes the foreground.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

// ---- the viewer's commands ----
struct View3dAction {
  std::string_view action;     // "zoom_in"
  std::string_view menuLabel;  // "Zoom In", as KiCad's 3D viewer labels it
};
// The twenty actions in their fixed order.
std::span<const View3dAction> view_3d_actions();
const View3dAction* find_view_3d_action(std::string_view action);

struct View3dStep {
  std::string action;
  std::uint32_t count = 1;
  bool operator==(const View3dStep&) const = default;
};
std::vector<View3dStep> default_view_3d_tour();
// "fit, view_top, rotate_x_ccw x2, ...".
std::string view_3d_steps_text(const std::vector<View3dStep>& steps);

struct View3dRun {
  std::uint32_t commands = 0;
  std::vector<View3dStep> stepsRun;
  double seconds = 0;  // from just before the first step, rounded to 0.1
};
// Posts each step's menu command `count` times with `pause` after each.
// Fails "bad_action", "menu_invoke_failed" or "menu_item_not_found" (each
// with its reason); the commands posted before stay done.
Result<View3dRun> drive_view_3d(Hwnd viewer, const std::vector<View3dStep>& steps, std::chrono::milliseconds pause);

// ---- which viewer belongs to an editor ----
struct ViewerBinding {
  std::uint32_t sourcePid = 0;
  Hwnd viewer = 0;
};
void remember_viewer_binding(Hwnd source, ViewerBinding binding);
// The viewer remembered for the editor, only while its process is the same.
std::optional<Hwnd> remembered_viewer(Hwnd source, std::uint32_t source_pid);
void forget_viewer_bindings();

// The listed PCB and footprint editors of one process.
std::size_t host_editor_count(const std::vector<WindowInfo>& windows, std::uint32_t pid);

// The one viewer linked to the editor, or none when no viewer is uniquely
// linked: viewers of the editor's process that are unowned or owned by it;
// one owned by the editor wins (two are ambiguous); else the remembered one;
// else the only one not in `before`; else the only one when the process has
// a single host editor.
std::optional<WindowInfo> bind_board_viewer(Hwnd editor, std::uint32_t editor_pid,
                                            const std::vector<WindowInfo>& viewers, const std::vector<Hwnd>& before,
                                            std::size_t host_editors, std::optional<Hwnd> remembered);

// Up to 12 looks 750 ms apart for the viewer tied to the source; a viewer
// found is remembered for the source.
std::optional<WindowInfo> wait_for_bound_viewer(Hwnd source, std::uint32_t source_pid, const std::vector<Hwnd>& before);

// ---- opening ----
struct ViewerOpening {
  bool sourceMissing = false;  // the source is no longer listed
  bool notSupported = false;   // neither the menu walk nor UI Automation exists here
  std::uint32_t sourcePid = 0;
  std::optional<WindowInfo> viewer;
  std::string pathway;  // "win32menu" or "uia" when a viewer was found
  std::vector<std::string> pathwaysTried;
};
// The editor's "3D Viewer" menu command, then UI Automation's element of that
// name; after each road that fired, waits for the viewer bound to the editor.
// `pathways` holds the roads tried by an earlier call of the same verb.
ViewerOpening open_viewer_from_editor(Hwnd source, std::vector<std::string> pathways);

// ---- refreshing a board's views ----
struct BoardViewsRefreshed {
  Hwnd sourceHwnd = 0;
  std::uint32_t sourcePid = 0;
  Hwnd viewerHwnd = 0;
  std::uint32_t viewerPid = 0;
};
// View > Refresh of the PCB editor, then of its linked viewer; nothing is
// posted before both are found. Fails "source_editor_missing",
// "viewer_binding_ambiguous", "menu_walk_failed", "refresh_action_missing"
// or, after a refused post, "refresh_invoke_failed" with
// `refreshRequestedFor` (the handles already posted to).
Result<BoardViewsRefreshed> refresh_board_views(Hwnd pcb);

}  // namespace kcore::windows
