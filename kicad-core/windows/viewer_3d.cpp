#include "kicad-core/windows/viewer_3d.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/windows/editor_windows.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"

namespace kcore::windows {

namespace {

namespace kd = kplat::desktop;
using namespace std::chrono_literals;

constexpr View3dAction kView3dActions[] = {
    {"pan_left", "Move Board Left"},
    {"pan_right", "Move Board Right"},
    {"pan_up", "Move Board Up"},
    {"pan_down", "Move Board Down"},
    {"zoom_in", "Zoom In"},
    {"zoom_out", "Zoom Out"},
    {"fit", "Zoom to Fit"},
    {"rotate_x_cw", "Rotate X Clockwise"},
    {"rotate_x_ccw", "Rotate X Counterclockwise"},
    {"rotate_y_cw", "Rotate Y Clockwise"},
    {"rotate_y_ccw", "Rotate Y Counterclockwise"},
    {"rotate_z_cw", "Rotate Z Clockwise"},
    {"rotate_z_ccw", "Rotate Z Counterclockwise"},
    {"view_top", "View Top"},
    {"view_bottom", "View Bottom"},
    {"view_front", "View Front"},
    {"view_back", "View Back"},
    {"view_left", "View Left"},
    {"view_right", "View Right"},
    {"flip", "Flip Board"},
};

constexpr int kViewerLooks = 12;
constexpr auto kViewerLookPause = 750ms;
constexpr std::size_t kPathwayErrorChars = 40;

struct ViewerBindingTable {
  std::mutex mutex;
  std::map<Hwnd, ViewerBinding> bindings;
};

ViewerBindingTable& viewer_binding_table() {
  static ViewerBindingTable table;
  return table;
}

// The first `max` characters, never cutting a UTF-8 sequence.
std::string viewer_cut_chars(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (chars == max) break;
      ++chars;
    }
    ++at;
  }
  return std::string(text.substr(0, at));
}

std::vector<WindowInfo> viewers_in(const std::vector<WindowInfo>& windows) {
  std::vector<WindowInfo> out;
  for (const WindowInfo& w : windows)
    if (classify_kicad_window(w) == WindowKind::Viewer3d) out.push_back(w);
  return out;
}

std::vector<Hwnd> handles_of(const std::vector<WindowInfo>& windows) {
  std::vector<Hwnd> out;
  for (const WindowInfo& w : windows) out.push_back(w.hwnd);
  return out;
}

std::size_t refresh_items_in(const std::vector<kd::MenuItem>& items, std::optional<std::uint32_t>& id) {
  std::size_t found = 0;
  for (const kd::MenuItem& item : items) {
    if (item.id == 0 || item.path.size() != 2) continue;
    if (menu_label_text(item.path[0]) != "view" || menu_label_text(item.path[1]) != "refresh") continue;
    ++found;
    id = item.id;
  }
  return found;
}

}  // namespace

// ---- the viewer's commands ----

std::span<const View3dAction> view_3d_actions() { return kView3dActions; }

const View3dAction* find_view_3d_action(std::string_view action) {
  for (const View3dAction& a : kView3dActions)
    if (a.action == action) return &a;
  return nullptr;
}

std::vector<View3dStep> default_view_3d_tour() {
  return {{"fit", 1},          {"view_top", 1}, {"rotate_x_ccw", 2}, {"rotate_z_cw", 8}, {"zoom_in", 3},
          {"rotate_z_ccw", 4}, {"zoom_out", 3}, {"view_front", 1},   {"rotate_z_cw", 4}, {"view_bottom", 1},
          {"flip", 1},         {"view_top", 1}, {"fit", 1}};
}

std::string view_3d_steps_text(const std::vector<View3dStep>& steps) {
  std::string out;
  for (const View3dStep& s : steps) {
    if (!out.empty()) out += ", ";
    out += s.action;
    if (s.count != 1) out += " x" + std::to_string(s.count);
  }
  return out;
}

Result<View3dRun> drive_view_3d(Hwnd viewer, const std::vector<View3dStep>& steps, std::chrono::milliseconds pause) {
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime start = clock.steady_now();
  View3dRun run;
  for (const View3dStep& step : steps) {
    const View3dAction* action = find_view_3d_action(step.action);
    if (!action) return core_error("bad_action", "Unknown action '" + step.action + "'.");
    for (std::uint32_t i = 0; i < step.count; ++i) {
      MenuFire fired = fire_menu_item(viewer, action->menuLabel);
      if (const std::string* error = std::get_if<std::string>(&fired)) return core_error("menu_invoke_failed", *error);
      if (std::holds_alternative<std::monostate>(fired))
        return core_error("menu_item_not_found",
                          "The 3D Viewer has no menu item '" + std::string(action->menuLabel) + "' (KiCad version?).");
      ++run.commands;
      clock.sleep_for(pause);
    }
    run.stepsRun.push_back(step);
  }
  const double seconds = std::chrono::duration<double>(clock.steady_now() - start).count();
  run.seconds = std::round(seconds * 10.0) / 10.0;
  return run;
}

// ---- which viewer belongs to an editor ----

void remember_viewer_binding(Hwnd source, ViewerBinding binding) {
  ViewerBindingTable& table = viewer_binding_table();
  std::lock_guard lock(table.mutex);
  table.bindings[source] = binding;
}

std::optional<Hwnd> remembered_viewer(Hwnd source, std::uint32_t source_pid) {
  ViewerBindingTable& table = viewer_binding_table();
  std::lock_guard lock(table.mutex);
  const auto it = table.bindings.find(source);
  if (it == table.bindings.end() || it->second.sourcePid != source_pid) return std::nullopt;
  return it->second.viewer;
}

void forget_viewer_bindings() {
  ViewerBindingTable& table = viewer_binding_table();
  std::lock_guard lock(table.mutex);
  table.bindings.clear();
}

std::size_t host_editor_count(const std::vector<WindowInfo>& windows, std::uint32_t pid) {
  return static_cast<std::size_t>(std::count_if(windows.begin(), windows.end(), [&](const WindowInfo& w) {
    const WindowKind kind = classify_kicad_window(w);
    return w.pid == pid && (kind == WindowKind::PcbEditor || kind == WindowKind::FootprintEditor);
  }));
}

std::optional<WindowInfo> bind_board_viewer(Hwnd editor, std::uint32_t editor_pid,
                                            const std::vector<WindowInfo>& viewers, const std::vector<Hwnd>& before,
                                            std::size_t host_editors, std::optional<Hwnd> remembered) {
  if (editor_pid == 0) return std::nullopt;
  std::vector<const WindowInfo*> candidates;
  for (const WindowInfo& v : viewers)
    if (v.pid == editor_pid && (v.owner == 0 || v.owner == editor)) candidates.push_back(&v);
  std::vector<const WindowInfo*> owned;
  for (const WindowInfo* c : candidates)
    if (c->owner == editor) owned.push_back(c);
  if (owned.size() == 1) return *owned.front();
  if (owned.size() > 1) return std::nullopt;
  if (remembered) {
    for (const WindowInfo* c : candidates)
      if (c->hwnd == *remembered) return *c;
  }
  std::vector<const WindowInfo*> fresh;
  for (const WindowInfo* c : candidates)
    if (std::find(before.begin(), before.end(), c->hwnd) == before.end()) fresh.push_back(c);
  if (fresh.size() == 1) return *fresh.front();
  if (host_editors == 1 && candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

std::optional<WindowInfo> wait_for_bound_viewer(Hwnd source, std::uint32_t source_pid,
                                                const std::vector<Hwnd>& before) {
  kd::Clock& clock = kd::desktop_clock();
  for (int look = 0; look < kViewerLooks; ++look) {
    clock.sleep_for(kViewerLookPause);
    invalidate_window_cache();
    const std::vector<WindowInfo> windows = window_list_or_empty();
    std::optional<WindowInfo> viewer =
        bind_board_viewer(source, source_pid, viewers_in(windows), before, host_editor_count(windows, source_pid),
                          remembered_viewer(source, source_pid));
    if (viewer) {
      remember_viewer_binding(source, {source_pid, viewer->hwnd});
      return viewer;
    }
  }
  return std::nullopt;
}

// ---- opening ----

ViewerOpening open_viewer_from_editor(Hwnd source, std::vector<std::string> pathways) {
  ViewerOpening out;
  out.pathwaysTried = std::move(pathways);
  const std::vector<WindowInfo> windows = window_list_or_empty();
  const auto listed =
      std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.hwnd == source; });
  if (listed == windows.end()) {
    out.sourceMissing = true;
    return out;
  }
  out.sourcePid = listed->pid;
  const std::vector<Hwnd> before = handles_of(viewers_in(windows));

  bool menu_unsupported = false;
  MenuFire fired = fire_menu_item(source, "3d viewer");
  if (const std::string* error = std::get_if<std::string>(&fired)) {
    if (is_not_implemented_error(*error))
      menu_unsupported = true;
    else
      out.pathwaysTried.push_back("win32menu-" + viewer_cut_chars(*error, kPathwayErrorChars));
  } else if (std::holds_alternative<std::monostate>(fired)) {
    out.pathwaysTried.push_back("win32menu-not-found");
  } else {
    out.pathwaysTried.push_back("win32menu(id=" + std::to_string(std::get<FiredMenuItem>(fired).id) + ")");
    if ((out.viewer = wait_for_bound_viewer(source, out.sourcePid, before))) {
      out.pathway = "win32menu";
      return out;
    }
  }

  kd::Outcome<std::string> invoked = kd::uia_invoke(source, "3D Viewer");
  if (!invoked) {
    if (is_not_implemented_error(invoked.error())) {
      if (menu_unsupported) {
        out.notSupported = true;
        return out;
      }
      out.pathwaysTried.push_back("uia-unsupported");
    } else {
      out.pathwaysTried.push_back("uia-" + viewer_cut_chars(invoked.error(), kPathwayErrorChars));
    }
    return out;
  }
  out.pathwaysTried.push_back("uia");
  if ((out.viewer = wait_for_bound_viewer(source, out.sourcePid, before))) out.pathway = "uia";
  return out;
}

// ---- refreshing a board's views ----

Result<BoardViewsRefreshed> refresh_board_views(Hwnd pcb) {
  invalidate_window_cache();
  const std::vector<WindowInfo> windows = window_list_or_empty();
  const auto editor = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) {
    return w.hwnd == pcb && classify_kicad_window(w) == WindowKind::PcbEditor;
  });
  if (editor == windows.end()) return core_error("source_editor_missing", "Requested PCB editor is not open.");
  const std::vector<WindowInfo> viewers = viewers_in(windows);
  // Every viewer counts as old: only ownership, memory or uniqueness binds.
  const std::optional<WindowInfo> viewer =
      bind_board_viewer(editor->hwnd, editor->pid, viewers, handles_of(viewers),
                        host_editor_count(windows, editor->pid), remembered_viewer(editor->hwnd, editor->pid));
  if (!viewer) return core_error("viewer_binding_ambiguous", "No uniquely linked open 3D viewer.");

  BoardViewsRefreshed out{editor->hwnd, editor->pid, viewer->hwnd, viewer->pid};
  std::vector<std::pair<Hwnd, std::uint32_t>> commands;
  for (const Hwnd target : {out.sourceHwnd, out.viewerHwnd}) {
    kd::Outcome<std::vector<kd::MenuItem>> tree = kd::menu_tree(target);
    if (!tree) return core_error("menu_walk_failed", tree.error());
    std::optional<std::uint32_t> id;
    if (refresh_items_in(*tree, id) != 1)
      return core_error("refresh_action_missing", "Exact View > Refresh menu not uniquely available.");
    commands.emplace_back(target, *id);
  }
  std::vector<Hwnd> posted;
  for (const auto& [target, id] : commands) {
    if (kd::Done done = kd::post_menu_command(target, id); !done) {
      CoreError failed = core_error("refresh_invoke_failed", done.error());
      failed = with_detail(std::move(failed), "refreshRequestedFor", posted);
      failed = with_detail(std::move(failed), "sourceHwnd", out.sourceHwnd);
      return with_detail(std::move(failed), "viewerHwnd", out.viewerHwnd);
    }
    posted.push_back(target);
  }
  invalidate_window_cache();
  return out;
}

}  // namespace kcore::windows
