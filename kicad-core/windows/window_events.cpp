#include "kicad-core/windows/window_events.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/time_stamps.h"

namespace kcore::windows {

namespace events_local {
namespace kd = kplat::desktop;
namespace ke = kplat::etiquette;
using nlohmann::json;
using namespace std::chrono_literals;

std::mutex g_log_mutex;
std::deque<json> g_log;

std::mutex g_toast_mutex;
std::optional<SteadyTime> g_last_toast;

constexpr std::string_view kNotRealTitles[] = {"Program Manager", "Windows Input Experience"};
constexpr std::string_view kNotRealClasses[] = {"Shell_TrayWnd", "Shell_SecondaryTrayWnd", "Progman", "WorkerW",
                                                "Windows.UI.Core.CoreWindow"};
constexpr std::int32_t kRealWindowMin = 50;
constexpr double kUserSanctionSeconds = 20;
constexpr auto kCaptionLead = 1200ms;

std::string event_time() { return kplat::utc_iso_timestamp(kd::desktop_clock().wall_now()); }

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The topmost window a person would call a window: shown, not minimized,
// titled, of a usable size, and not a piece of the shell.
std::optional<Hwnd> first_real_window() {
  kd::OsDesktop& os = kd::os_desktop();
  for (Hwnd h : os.top_level_windows()) {
    if (!os.is_visible(h) || os.is_minimized(h)) continue;
    const std::string title = kd::read_window_title(h);
    if (title.empty() || listed(kNotRealTitles, title)) continue;
    const kd::WindowRect r = kd::window_rect(h);
    if (r.width < kRealWindowMin || r.height < kRealWindowMin) continue;
    if (listed(kNotRealClasses, kd::read_window_class(h))) continue;
    return h;
  }
  return std::nullopt;
}

std::uint64_t toast_minutes() {
  const json settings = effective_settings();
  const auto it = settings.is_object() ? settings.find("foregroundToastMinutes") : settings.end();
  if (it != settings.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 10;
}

// Claims the notification slot when the interval has passed.
bool take_toast_slot(std::uint64_t minutes) {
  if (minutes == 0) return false;
  const SteadyTime now = kd::desktop_clock().steady_now();
  std::lock_guard lock(g_toast_mutex);
  if (g_last_toast && now - *g_last_toast < std::chrono::minutes(minutes)) return false;
  g_last_toast = now;
  return true;
}

}  // namespace events_local
using namespace events_local;

void record_window_event(const json& event) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(event);
  while (g_log.size() > kWindowEventCap) g_log.pop_front();
}

std::vector<json> window_event_log() {
  std::lock_guard lock(g_log_mutex);
  return {g_log.begin(), g_log.end()};
}

void clear_window_event_log() {
  std::lock_guard lock(g_log_mutex);
  g_log.clear();
}

std::optional<json> undo_self_raise(bool had_foreground, Hwnd user_window) {
  if (!ke::background_guard_enabled().load() || !had_foreground || user_window == 0) return std::nullopt;
  if (is_kicad_window(user_window)) return std::nullopt;
  kd::ExeNameCache cache;
  if (ke::is_shell_window(user_window, cache)) return std::nullopt;

  const Hwnd front = kd::os_desktop().foreground_window();
  std::optional<Hwnd> raised;
  if (front != 0 && is_kicad_window(front)) {
    raised = front;
  } else if (const std::optional<Hwnd> top = first_real_window(); top && is_kicad_window(*top)) {
    raised = top;
  }
  if (!raised || *raised == user_window) return std::nullopt;
  {
    // A window the person was shown on purpose keeps the foreground.
    auto state = ke::focus_etiquette().lock_focus_state();
    if (state->sanctioned_window == *raised && state->sanctioned_until &&
        *state->sanctioned_until > kd::desktop_clock().steady_now())
      return std::nullopt;
  }

  const std::string title = window_title(*raised);
  const bool pushed = kd::os_desktop().is_window(*raised) && static_cast<bool>(ke::push_to_background(*raised));
  const bool restored = ke::set_foreground(user_window);
  std::string action = "push-failed";
  if (pushed) action = restored ? "pushed-to-background, user window restored" : "pushed-to-background";
  else if (restored) action = "user window restored";
  invalidate_window_cache();
  json event = {{"event", "self-raise"}, {"hwnd", *raised},  {"title", title},
                {"userWindow", user_window}, {"action", action}, {"at", event_time()}};
  record_window_event(event);
  return event;
}

bool bring_to_user(Hwnd hwnd, std::string_view reason) {
  if (trim_ws(reason).empty()) return false;
  const bool toast = take_toast_slot(toast_minutes());
  if (toast) {
    const std::string body = "KiCad trelvo needs your screen for ~3s: " + std::string(reason) +
                             ". Background methods were exhausted; this was explicitly allowed by the calling AI "
                             "(foreground:true).";
    // A notification counts as sent whatever the host answers.
    (void)zq_call("notify_user",
                  {{"title", "Taking the foreground briefly"}, {"body", body}, {"message", body}, {"level", "warning"}},
                  zq_command_limit("notify_user"));
  }
  (void)zq_caption("kicad-foreground", reason, 3000, "medium", "bottom-left",
                   "Announce the foreground the calling AI asked for before the KiCad window moves");
  // The person reads the caption before the window moves.
  kd::desktop_clock().sleep_for(kCaptionLead);
  ke::focus_etiquette().sanction_foreground(hwnd, kUserSanctionSeconds);
  bool in_front = false;
  if (kd::Outcome<bool> raised = kd::bring_to_front(hwnd)) {
    in_front = *raised;
  } else if (is_not_implemented_error(raised.error())) {
    in_front = static_cast<bool>(zq_bring_to_front(hwnd, reason));
  }
  invalidate_window_cache();
  record_window_event({{"event", "user-foregrounded"},
                       {"hwnd", hwnd},
                       {"reason", std::string(reason)},
                       {"ok", in_front},
                       {"toast", toast},
                       {"at", event_time()}});
  return in_front;
}

void reset_foreground_toast() {
  std::lock_guard lock(g_toast_mutex);
  g_last_toast.reset();
}

}  // namespace kcore::windows
