#include "kicad-core/windows/window_etiquette.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-platform/etiquette/focus_state.h"

namespace kcore::windows {

namespace {
namespace kd = kplat::desktop;
namespace ke = kplat::etiquette;
using nlohmann::json;
using namespace std::chrono_literals;

// What a window-opening verb opened: its editor and that editor's label.
struct EtiquetteVerb {
  std::optional<std::string_view> label;
  std::optional<WindowKind> kind;
};

std::atomic<bool>& opengl_fault() {
  static std::atomic<bool> flag{false};
  return flag;
}

constexpr int kFirstLooks = 5;
constexpr auto kFirstLookPause = 600ms;
constexpr int kSweepPassesMax = 4;
constexpr auto kSweepDeadline = 25s;
constexpr auto kSweepPassPause = 350ms;
constexpr int kLoadingLooks = 16;
constexpr auto kLoadingPause = 500ms;
constexpr auto kPushPause = 700ms;
constexpr double kSanctionSeconds = 20;

// Sleeps the span unless that would end past the request's finishBy; false
// when it did not sleep.
bool pause_within(const EtiquetteRequest& request, std::chrono::nanoseconds span) {
  kd::Clock& clock = kd::desktop_clock();
  if (request.finishBy && clock.steady_now() + span > *request.finishBy) return false;
  clock.sleep_for(span);
  return true;
}

bool time_left_for(const EtiquetteRequest& request, std::chrono::nanoseconds span) {
  return !request.finishBy || kd::desktop_clock().steady_now() + span <= *request.finishBy;
}

std::vector<KicadDialog> etiquette_dialogs_now() {
  invalidate_window_cache();
  return find_kicad_dialogs();
}

// Handles each dialog once: progress is left running, tool windows are left
// without an entry, harmless notices are screenshotted and pressed away, and
// everything else is screenshotted (unless the verb only reads) and left up.
void etiquette_sweep(const EtiquetteRequest& request, EtiquetteOutcome& out) {
  kd::Clock& clock = kd::desktop_clock();
  SteadyTime deadline = clock.steady_now() + kSweepDeadline;
  if (request.finishBy) deadline = std::min(deadline, *request.finishBy);
  std::vector<Hwnd> handled;
  for (int pass = 0; pass < kSweepPassesMax && clock.steady_now() < deadline; ++pass) {
    bool dismissed = false;
    for (const KicadDialog& d : etiquette_dialogs_now()) {
      if (std::find(handled.begin(), handled.end(), d.hwnd) != handled.end()) continue;
      if (clock.steady_now() >= deadline) break;
      handled.push_back(d.hwnd);
      if (is_loading_title(d.title, d.body)) {
        out.dialogs.push_back(
            {{"title", d.title}, {"body", d.body}, {"benign", true}, {"progress", true}, {"action", "left-running"}});
        continue;
      }
      if (is_tool_window_title(d.title)) continue;
      const bool benign = is_benign_notice(d.title, d.body);
      if (!benign) out.hadError = true;
      if (request.readOnly) {
        out.dialogs.push_back(
            {{"title", d.title}, {"body", d.body}, {"benign", benign}, {"action", "left-open (read-only verb)"}});
        continue;
      }
      json entry = {{"title", d.title},
                    {"body", d.body},
                    {"benign", benign},
                    {"screenshot", dialog_screenshot_path(d.hwnd, d.title).value_or("")}};
      if (!benign) {
        entry["action"] = is_save_prompt(d.title, d.body) ? "left-open (unsaved changes: never answered for the user)"
                                                          : "left-open (not a known harmless notice)";
        out.dialogs.push_back(std::move(entry));
        continue;
      }
      const std::optional<std::string> action = dismiss_dialog(d.hwnd);
      entry["action"] = action.value_or("left-open (nothing could be delivered)");
      if (action) {
        log_dismissed_dialog(entry, true);
        dismissed = true;
      }
      out.dialogs.push_back(std::move(entry));
    }
    if (!dismissed || !pause_within(request, kSweepPassPause)) break;
  }
  for (const json& e : out.dialogs) {
    if (e.value("body", "").find("Could not use OpenGL") != std::string::npos) opengl_fault() = true;
  }
}

std::optional<Hwnd> foreground_target(const EtiquetteRequest& request, const EtiquetteVerb& verb) {
  if (request.replyHwnd != 0) return request.replyHwnd;
  const std::vector<WindowInfo> windows = window_list_or_empty();
  if (verb.kind) {
    for (const WindowInfo& w : windows) {
      if (classify_kicad_window(w) == *verb.kind) return w.hwnd;
    }
  }
  if (!windows.empty()) return windows.front().hwnd;
  return std::nullopt;
}

bool any_loading_dialog() {
  const std::vector<KicadDialog> dialogs = etiquette_dialogs_now();
  return std::any_of(dialogs.begin(), dialogs.end(),
                     [](const KicadDialog& d) { return is_loading_title(d.title, d.body); });
}

void label_editor_window(const EtiquetteRequest& request, const EtiquetteVerb& verb, EtiquetteOutcome& out) {
  if (!request.succeeded || !verb.label || request.callerThread.empty()) return;
  const std::string label = ascii_lower(*verb.label);
  std::vector<WindowInfo> windows = window_list_or_empty();
  // The window the verb reported first, so a second editor of the same kind
  // is not labelled in its place.
  std::stable_partition(windows.begin(), windows.end(),
                        [&](const WindowInfo& w) { return request.replyHwnd != 0 && w.hwnd == request.replyHwnd; });
  for (const WindowInfo& w : windows) {
    if (ascii_lower(w.title).find(label) == std::string::npos) continue;
    const json args = {{"hwnd", w.hwnd},
                       {"appName", "KiCad (" + request.callerThread + ")"},
                       {"tooltip", "KiCad " + std::string(*verb.label) + " - driven by " + request.callerThread}};
    const auto limit = zq_command_limit("desktop_set_window_identity");
    if (!time_left_for(request, limit)) return;
    if (zq_call("desktop_set_window_identity", args, limit))
      out.labeledFor = request.callerThread;
    return;
  }
}
}  // namespace

std::optional<std::string_view> etiquette_editor_label(WindowKind kind) {
  switch (kind) {
    case WindowKind::PcbEditor: return "PCB Editor";
    case WindowKind::SchematicEditor: return "Schematic Editor";
    case WindowKind::SymbolEditor: return "Symbol Editor";
    case WindowKind::FootprintEditor: return "Footprint Editor";
    case WindowKind::Viewer3d: return "3D Viewer";
    default: return std::nullopt;
  }
}

bool opengl_fault_flagged() { return opengl_fault().load(); }
void clear_opengl_fault() { opengl_fault() = false; }

bool foreground_notice(Hwnd hwnd, std::string_view reason) {
  (void)zq_caption("kicad-foreground", reason, 3000, "medium", "bottom", reason);
  ke::focus_etiquette().sanction_foreground(hwnd, kSanctionSeconds);
  if (zq_bring_to_front(hwnd, reason)) return true;
  return ke::set_foreground(hwnd);
}

std::optional<json> push_kicad_windows_back(Hwnd user_foreground) {
  kd::OsDesktop& desk = kd::os_desktop();
  const Hwnd fg = desk.foreground_window();
  if (fg == 0 || fg == user_foreground || !ke::is_kicad_pid(desk.window_pid(fg))) return std::nullopt;
  json event = {{"t", std::chrono::duration<double>(kd::desktop_clock().wall_now().time_since_epoch()).count()},
                {"action", "pushed_back"},
                {"hwnd", fg},
                {"title", window_title(fg)},
                {"source", "etiquette"}};
  event["pushedBack"] = static_cast<bool>(ke::push_to_background(fg));
  if (user_foreground != 0) {
    event["restoredForeground"] = user_foreground;
    event["userFocusRestored"] = ke::set_foreground(user_foreground);
  }
  invalidate_window_cache();
  return event;
}

EtiquetteOutcome run_window_etiquette(const EtiquetteRequest& request) {
  EtiquetteOutcome out;
  std::optional<EtiquetteVerb> verb;
  if (request.windowOpening)
    verb = EtiquetteVerb{request.editor ? etiquette_editor_label(*request.editor) : std::nullopt, request.editor};
  out.windowOpening = request.windowOpening;

  const int looks = out.windowOpening ? kFirstLooks : 1;
  bool found = false;
  for (int look = 0; look < looks; ++look) {
    if (look > 0 && !pause_within(request, kFirstLookPause)) break;
    if (!etiquette_dialogs_now().empty()) {
      found = true;
      break;
    }
  }
  if (found) etiquette_sweep(request, out);

  if (verb) {
    // A failed verb opened nothing to show, and keeps its own errorCode.
    if (request.foregroundAsked && request.succeeded) {
      (void)pause_within(request, 1s);
      bool granted = false;
      if (!request.reason.empty()) {
        if (const std::optional<Hwnd> target = foreground_target(request, *verb))
          granted = foreground_notice(*target, request.reason);
      }
      out.broughtToUser = granted;
    }
    if (!out.broughtToUser.value_or(false)) {
      auto push = [&] {
        if (std::optional<json> e = push_kicad_windows_back(request.userForeground)) out.focusEvents.push_back(std::move(*e));
      };
      push();
      for (int look = 0; look < kLoadingLooks && any_loading_dialog(); ++look)
        if (!pause_within(request, kLoadingPause)) break;
      if (pause_within(request, kPushPause)) push();
      if (pause_within(request, kPushPause)) push();
    }
    label_editor_window(request, *verb, out);
  }
  invalidate_window_cache();
  return out;
}

}  // namespace kcore::windows
