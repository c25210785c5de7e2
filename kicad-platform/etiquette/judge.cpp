// The decision about a KiCad window that took the foreground: the user's
// doing is left alone, the server's is sent behind the user's window.
#include "kicad-platform/etiquette/focus_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/tour_input.h"

namespace kplat::etiquette {

namespace judge_detail {

using std::chrono::nanoseconds;

constexpr double kUnreadableIdleSeconds = 1e9;
constexpr auto kClickWindow = std::chrono::milliseconds(1200);
constexpr auto kAltWindow = std::chrono::seconds(2);
constexpr auto kRecentVerbWindow = std::chrono::seconds(3);
constexpr auto kBounceHold = std::chrono::seconds(3);
constexpr double kRecentInputSeconds = 1.5;

// The instant lies at most `span` before now.
bool at_most_back(const std::optional<SteadyTime>& instant, SteadyTime now, nanoseconds span) {
  return instant && now - *instant <= span;
}

// What the decision looks at, read once.
struct Facts {
  bool sanctioned = false;
  bool user_action = false;
  bool alt = false;
  bool owned = false;
  bool baseline = false;
  bool existing = false;
  bool guarding = false;
  bool busy = false;
  bool spawn_watch = false;
  bool already_parked = false;
  bool past_lock = false;
};

struct Verdict {
  bool bounce = false;
  const char* text = "";
};

// The first matching row decides.
Verdict decide(const Facts& f) {
  struct Row {
    bool Facts::*when;
    bool bounce;
    const char* text;
  };
  static constexpr Row kRows[] = {
      {&Facts::sanctioned, false, "sanctioned-foreground (allowed)"},
      {&Facts::user_action, false, "user-foregrounded (left alone)"},
      {&Facts::alt, false, "user-foregrounded (left alone)"},
      {nullptr, false, "user-owned window (left alone)"},  // not owned
      {&Facts::baseline, false, "baseline foreground (user was already in it, left alone)"},
      {&Facts::existing, false, "an existing window, the user's to raise (left alone)"},
      {&Facts::guarding, true, "steal-during-guard (bounced)"},
      {&Facts::busy, true, "self-raise (bounced to background)"},
      {&Facts::spawn_watch, true, "our freshly spawned window took the foreground (bounced)"},
      {&Facts::already_parked, false, "already backgrounded once (hands off)"},
      {&Facts::past_lock, false,
       "foreground while bridge idle (user idle past the lock timeout, Windows granted it, left alone)"},
  };
  for (const Row& r : kRows) {
    const bool matches = r.when ? f.*r.when : !f.owned;
    if (matches) return {r.bounce, r.text};
  }
  return {false, "foreground while bridge idle (left alone)"};
}

double wall_seconds(desktop::WallTime t) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return ticks <= 0 ? 0.0 : static_cast<double>(ticks) / 1e7;
}

double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

std::vector<std::string> caller_labels(const FocusState& s) {
  std::set<std::string> labels;
  for (const std::string& c : s.running_callers) {
    if (!c.empty()) labels.insert(c);
  }
  for (const VerbGuard& g : s.guards) {
    if (!g.caller.empty()) labels.insert(g.caller);
  }
  return {labels.begin(), labels.end()};
}

std::string idle_text(double idle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", std::min(idle, 9999.0));
  return buf;
}

}  // namespace judge_detail

using namespace judge_detail;

void FocusEtiquette::judge_foreground(Hwnd window, bool from_hook, ExeNameCache& cache) {
  if (window == 0) return;
  const std::string exe = exe_name_of_window(cache, window);
  if (!desktop::is_kicad_exe(exe)) return;

  // Everything the OS can tell is read before the lock is taken.
  const SteadyTime now = desktop::desktop_clock().steady_now();
  const std::uint32_t pid = desktop::window_pid(window);
  const bool owned = is_bridge_owned(window);
  const std::uint32_t lock_timeout = foreground_lock_timeout_ms();
  const desktop::Outcome<double> idle_read = desktop::user_idle_seconds();
  const double idle = idle_read ? *idle_read : kUnreadableIdleSeconds;
  const bool past_lock = lock_timeout != 0 && idle * 1000.0 > static_cast<double>(lock_timeout);
  const UserInput input = read_user_input();
  const std::optional<Hwnd> under = window_under_cursor();
  const bool over_shell = cursor_over_shell();
  const std::string title = desktop::read_window_title(window);

  Facts f;
  f.owned = owned;
  f.past_lock = past_lock;
  FocusEvent event;
  {
    auto s = lock_focus_state();
    track_user_input(*s, now, input);
    (void)prune_guards(*s, now);
    if (at_most_back(s->last_click, now, kClickWindow))
      f.user_action = (under && *under == window) || over_shell;
    else
      f.user_action = idle < kRecentInputSeconds && over_shell;
    f.sanctioned = s->sanctioned_until && now < *s->sanctioned_until;
    f.alt = at_most_back(s->last_alt, now, kAltWindow);
    f.guarding = !s->guards.empty();
    f.busy = s->busy > 0;
    f.baseline = (f.busy || f.guarding) && s->baseline_foreground == window;
    f.already_parked = s->parked.contains({window, pid});
    f.existing = s->existing_windows.contains(window) ||
                 (s->busy == 0 && (!s->idle_since || now - *s->idle_since > kRecentVerbWindow));
    f.spawn_watch = s->spawn_watch_until && now < *s->spawn_watch_until;
    event.guards = s->guards.size();
    event.inflight = s->busy;
    event.callers = caller_labels(*s);
  }
  const Verdict verdict = decide(f);

  event.t = wall_seconds(desktop::desktop_clock().wall_now());
  event.secondsSinceUserInput = two_decimals(std::min(idle, 9999.0));
  event.hwnd = window;
  event.pid = pid;
  event.exe = exe;
  event.source = from_hook ? "hook" : "sentinel";
  event.owned = owned;
  event.spawnWatch = f.spawn_watch;
  event.userIdlePastLockTimeout = past_lock;
  event.title = title;

  if (!verdict.bounce) {
    event.action = verdict.text;
    record_event(std::move(event), from_hook);
    return;
  }

  {
    auto s = lock_focus_state();
    s->parked[{window, pid}] = title;
    ++s->bounces;
  }
  event.title = desktop::read_window_title(window);
  if (!background_guard_enabled().load()) {
    {
      auto s = lock_focus_state();
      s->parked.erase({window, pid});
      s->bounces = s->bounces > 0 ? s->bounces - 1 : 0;
    }
    event.action = "guard OFF: would have pushed this window (left alone)";
    record_event(std::move(event), from_hook);
    return;
  }

  std::string outcome = "pushed";
  if (desktop::Done pushed = push_to_background(window); !pushed) {
    note_error(pushed.error());
    outcome = "push refused (window hung)";
  }
  if (stop_flashing_enabled().load()) stop_flashing(window);
  Hwnd previous = 0;
  {
    auto s = lock_focus_state();
    previous = s->user_foreground;
  }
  bool restored = false;
  if (previous != 0 && previous != window) {
    ExeNameCache fresh;
    if (!is_shell_window(previous, fresh)) restored = set_foreground(previous);
  }
  {
    auto s = lock_focus_state();
    s->bounce_holds[window] = desktop::desktop_clock().steady_now() + kBounceHold;
  }
  line("[bg] " + std::to_string(window) + ": sent behind (" + outcome + "); user window " +
       std::to_string(previous) + " " + (restored ? "restored" : "not restored") + ".");
  if (from_hook)
    event.action = "guarded-steal (hook-bounced, ms; " + outcome + ")";
  else if (outcome == "pushed")
    event.action = verdict.text;
  else
    event.action = std::string(verdict.text) + "; " + outcome;
  record_event(std::move(event), from_hook);
}

void FocusEtiquette::record_event(FocusEvent event, bool from_hook) {
  line(std::string(from_hook ? "[focus-hook]" : "[focus-sentinel]") + " " + event.action + ": '" + event.title +
       "' (user input " + idle_text(event.secondsSinceUserInput) + "s ago)");
  auto s = lock_focus_state();
  s->events.push_back(std::move(event));
  while (s->events.size() > kMaxFocusEvents) s->events.pop_front();
}

}  // namespace kplat::etiquette
