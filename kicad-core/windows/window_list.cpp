#include "kicad-core/windows/window_list.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/desktop/tour_input.h"

namespace kcore::windows {

namespace {

namespace kd = kplat::desktop;
using nlohmann::json;

constexpr std::string_view kKindNames[] = {"project_manager", "schematic_editor", "pcb_editor", "symbol_editor",
                                           "footprint_editor", "3d_viewer",        "dialog",     "other"};
constexpr std::string_view kKicadPrograms[] = {"kicad",    "eeschema",         "pcbnew",         "kicad-cli",
                                               "pl_editor", "bitmap2component", "pcb_calculator", "gerbview"};
constexpr std::string_view kKicadTitleWords[] = {"kicad",    "symbol editor",    "footprint editor", "3d viewer",
                                                 "eeschema", "schematic editor", "pcbnew",           "pcb editor"};
constexpr auto kCacheFreshFor = std::chrono::milliseconds(250);
constexpr auto kWaitStep = std::chrono::milliseconds(500);
constexpr auto kNudgeAfter = std::chrono::seconds(10);

struct WindowListCache {
  std::mutex mutex;
  std::vector<WindowInfo> records;
  std::optional<SteadyTime> fetched_at;
  std::string source;
};

WindowListCache& window_cache() {
  static WindowListCache* cache = new WindowListCache;  // lives as long as the process
  return *cache;
}

// Host records lack the process image at times: a live probe fills it in.
void complete_host_record(WindowInfo& w) {
  if (!w.image.empty()) return;
  const std::optional<kd::WindowRecord> probe = kd::probe_window_record(w.hwnd);
  if (!probe) return;
  w.image = probe->exe;
  if (w.owner == 0) w.owner = probe->owner.value_or(0);
  if (w.className.empty()) w.className = probe->className;
}

std::vector<WindowInfo> local_window_list() {
  std::vector<WindowInfo> out;
  std::int64_t z = 0;
  for (const kd::WindowRecord& r : kd::list_kicad_windows()) {
    WindowInfo w;
    w.hwnd = r.hwnd;
    w.title = r.title;
    w.className = r.className;
    w.z = z++;
    w.rect = r.rect;
    w.owner = r.owner.value_or(0);
    w.pid = r.pid;
    w.image = r.exe;
    w.minimized = r.minimized;
    w.maximized = r.maximized;
    w.hung = r.hung;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<WindowInfo> kicad_subset(const std::vector<WindowInfo>& all) {
  std::vector<Hwnd> kicad_handles;
  for (const WindowInfo& w : all) {
    if (is_kicad_window_title(w)) kicad_handles.push_back(w.hwnd);
  }
  std::vector<WindowInfo> out;
  for (const WindowInfo& w : all) {
    const bool owned_dialog = w.className == "#32770" && w.owner != 0 &&
                              std::find(kicad_handles.begin(), kicad_handles.end(), w.owner) != kicad_handles.end();
    if (is_kicad_window_title(w) || owned_dialog) out.push_back(w);
  }
  return out;
}

}  // namespace

std::string_view window_kind_name(WindowKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<WindowKind> window_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<WindowKind>(i);
  }
  return std::nullopt;
}

bool is_kicad_image_path(std::string_view raw_path) {
  // Host process lists may carry a trailing blank after the image path.
  const std::string trimmed = trim_ws(raw_path);
  const std::string_view path = trimmed;
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return std::find(std::begin(kKicadPrograms), std::end(kKicadPrograms), name) != std::end(kKicadPrograms);
}

bool is_project_manager_title(std::string_view title) {
  const std::string lower = ascii_lower(trim_ws(title));
  if (contains_text(lower, "editor") || contains_text(lower, "viewer")) return false;
  if (lower.starts_with("kicad")) return true;
  // KiCad 9 and 10 put the project first: "amp — KiCad 9.0", "amp - KiCad 10.0".
  for (std::string_view dash : {"\xE2\x80\x94 ", "- "}) {
    const std::size_t at = lower.rfind(dash);
    if (at == std::string::npos) continue;
    const std::string tail = trim_ws(std::string_view(lower).substr(at + dash.size()));
    if (tail == "kicad") return true;
    if (tail.starts_with("kicad ") && tail.size() > 6 && std::isdigit(static_cast<unsigned char>(tail[6]))) return true;
  }
  return false;
}

bool is_dialog_class(std::string_view class_name, Hwnd owner) { return class_name == "#32770" || owner != 0; }

bool is_kicad_window_title(const WindowInfo& window) {
  if (!window.image.empty()) return is_kicad_image_path(window.image);
  const std::string lower = ascii_lower(window.title);
  return std::any_of(std::begin(kKicadTitleWords), std::end(kKicadTitleWords),
                     [&](std::string_view word) { return contains_text(lower, word); });
}

WindowKind classify_kicad_window(const WindowInfo& window) {
  const std::string t = ascii_lower(window.title);
  if (contains_text(t, "symbol editor")) return WindowKind::SymbolEditor;
  if (contains_text(t, "footprint editor")) return WindowKind::FootprintEditor;
  if (contains_text(t, "3d viewer")) return WindowKind::Viewer3d;
  if (contains_text(t, "schematic editor") || contains_text(t, "eeschema")) return WindowKind::SchematicEditor;
  if (contains_text(t, "pcb editor") || contains_text(t, "pcbnew")) return WindowKind::PcbEditor;
  if (is_dialog_class(window.className, window.owner)) return WindowKind::Dialog;
  if (is_project_manager_title(window.title)) return WindowKind::ProjectManager;
  return WindowKind::Other;
}

bool is_not_implemented_error(std::string_view text) { return contains_text(text, ": not implemented on "); }

CoreError not_supported_error(std::string_view feature) {
  const std::string os(kd::platform_name());
  CoreError e = core_error("not_supported_on_platform",
                           std::string(feature) + " is not implemented in the " + os + " build of the KiCad trelvo yet");
  e = with_detail(std::move(e), "platform", os);
  return with_reason(std::move(e), WindowReason::NotSupportedOnPlatform);
}

CoreError platform_error(std::string_view feature, std::string_view text) {
  if (is_not_implemented_error(text)) return not_supported_error(feature);
  return with_reason(core_error("platform_error", std::string(feature) + ": " + std::string(text)),
                     WindowReason::PlatformRefused);
}

Result<WindowList> list_windows_cached(bool all, bool refresh) {
  WindowListCache& cache = window_cache();
  std::lock_guard lock(cache.mutex);
  kd::Clock& clock = kd::desktop_clock();
  const bool stale =
      refresh || !cache.fetched_at || clock.steady_now() - *cache.fetched_at > kCacheFreshFor;
  if (stale) {
    ZqResult<ZqWindowList> host = zq_list_windows();
    std::vector<WindowInfo> records;
    std::string source;
    if (host && !(host->windows.empty() && host->degraded)) {
      records = std::move(host->windows);
      for (WindowInfo& w : records) {
        w.kind.clear();  // the kind is always derived here
        complete_host_record(w);
      }
      source = kHostWindowSource;
    } else {
      // The local enumeration never fails where it exists.
      records = local_window_list();
      source = kLocalWindowSource;
    }
    cache.records = std::move(records);
    cache.source = std::move(source);
    cache.fetched_at = clock.steady_now();
  }
  WindowList out;
  out.source = cache.source;
  out.windows = all ? cache.records : kicad_subset(cache.records);
  return out;
}

void invalidate_window_cache() {
  WindowListCache& cache = window_cache();
  std::lock_guard lock(cache.mutex);
  cache.fetched_at.reset();
  cache.records.clear();
}

std::vector<WindowInfo> window_list_or_empty() {
  Result<WindowList> list = list_windows_cached(false, false);
  return list ? std::move(list->windows) : std::vector<WindowInfo>{};
}

bool kicad_windows_open() { return !window_list_or_empty().empty(); }

bool desktop_shows_windows() {
  if (kd::platform_name() == "windows") return true;
  const Result<WindowList> all = list_windows_cached(true, false);
  return all && (all->source == kHostWindowSource || !all->windows.empty());
}

std::vector<WindowInfo> windows_of_kind(WindowKind kind) {
  std::vector<WindowInfo> out;
  for (WindowInfo& w : window_list_or_empty()) {
    if (classify_kicad_window(w) == kind) out.push_back(std::move(w));
  }
  return out;
}

std::optional<Hwnd> first_window_of_kind(WindowKind kind) {
  const std::vector<WindowInfo> found = windows_of_kind(kind);
  if (found.empty()) return std::nullopt;
  return found.front().hwnd;
}

bool is_kicad_window(Hwnd hwnd) {
  if (const std::optional<kd::WindowRecord> probe = kd::probe_window_record(hwnd))
    return is_kicad_image_path(probe->exe);
  const std::vector<WindowInfo> list = window_list_or_empty();
  return std::any_of(list.begin(), list.end(), [&](const WindowInfo& w) { return w.hwnd == hwnd; });
}

std::string window_title(Hwnd hwnd) {
  if (const std::optional<kd::WindowRecord> probe = kd::probe_window_record(hwnd)) return probe->title;
  if (Result<WindowList> list = list_windows_cached(true, false)) {
    for (const WindowInfo& w : list->windows) {
      if (w.hwnd == hwnd) return w.title;
    }
  }
  return "";
}

bool window_still_visible(Hwnd hwnd) {
  const std::optional<kd::WindowRecord> probe = kd::probe_window_record(hwnd);
  return probe && probe->visible;
}

std::optional<Hwnd> wait_for_window_of_kind(WindowKind kind, SteadyTime deadline, Nudge nudge) {
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime start = clock.steady_now();
  bool nudged = false;
  for (;;) {
    invalidate_window_cache();
    if (std::optional<Hwnd> found = first_window_of_kind(kind)) return found;
    const SteadyTime now = clock.steady_now();
    if (now >= deadline) return std::nullopt;
    if (!nudged && now - start > kNudgeAfter) {
      nudged = true;
      if (nudge.enabled) (void)kd::post_menu_command(nudge.hwnd, nudge.id);
    }
    clock.sleep_for(kWaitStep);
  }
}

std::string menu_label_text(std::string_view label) {
  std::string text;
  for (char c : label) {
    if (c == '\t') break;
    if (c != '&') text += c;
  }
  return ascii_lower(trim_ws(text));
}

json window_rect_json(const WindowInfo& window) {
  return {{"x", window.rect.x}, {"y", window.rect.y}, {"width", window.rect.width}, {"height", window.rect.height}};
}

}  // namespace kcore::windows
