// The etiquette's state and lock, ownership, sanctions, the window verbs'
// marks and the window facts the decision reads.
#include "kicad-platform/etiquette/focus_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/utf8.h"

namespace kplat::etiquette {

namespace focus_state_detail {

constexpr std::uint64_t kWsExNoActivate = 0x08000000;
constexpr std::uint64_t kWsExAppWindow = 0x00040000;
constexpr Hwnd kHwndBottom = 1;
constexpr std::uint32_t kSwpNoSize = 0x0001;
constexpr std::uint32_t kSwpNoMove = 0x0002;
constexpr std::uint32_t kSwpNoActivate = 0x0010;
constexpr std::uint32_t kFlashwStop = 0;
constexpr std::uint32_t kOwnerCacheSeconds = 2;
constexpr int kOwnerWalkSteps = 6;
constexpr auto kSpawnWatch = std::chrono::seconds(60);

constexpr std::string_view kShellClasses[] = {"Shell_TrayWnd",
                                              "Shell_SecondaryTrayWnd",
                                              "Windows.UI.Core.CoreWindow",
                                              "XamlExplorerHostIslandWindow",
                                              "TopLevelWindowForOverflowXamlIsland",
                                              "Progman",
                                              "WorkerW"};
constexpr std::string_view kShellExes[] = {"explorer.exe", "shellexperiencehost.exe", "startmenuexperiencehost.exe",
                                           "searchhost.exe"};
constexpr std::string_view kKicadPrefixes[] = {"kicad",          "eeschema",        "pcbnew", "gerbview",
                                               "pl_editor",      "pcb_calculator", "bitmap2component"};

bool is_shell_class(std::string_view cls) {
  return std::find(std::begin(kShellClasses), std::end(kShellClasses), cls) != std::end(kShellClasses);
}


}  // namespace focus_state_detail

using namespace focus_state_detail;

std::atomic<bool>& background_guard_enabled() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& stop_flashing_enabled() {
  static std::atomic<bool> flag{true};
  return flag;
}

nlohmann::json focus_event_json(const FocusEvent& e) {
  return {{"t", e.t},
          {"action", e.action},
          {"title", e.title},
          {"secondsSinceUserInput", e.secondsSinceUserInput},
          {"hwnd", e.hwnd},
          {"pid", e.pid},
          {"exe", e.exe},
          {"source", e.source},
          {"owned", e.owned},
          {"guards", e.guards},
          {"inflight", e.inflight},
          {"spawnWatch", e.spawnWatch},
          {"userIdlePastLockTimeout", e.userIdlePastLockTimeout},
          {"callers", e.callers}};
}

// ---- the lock ----

FocusLock::FocusLock(FocusEtiquette& owner) : owner_(owner), lock_(owner.mutex_), state_(&owner.state_) {
  owner_.holder_.store(std::this_thread::get_id());
}

FocusLock::~FocusLock() { owner_.holder_.store(std::thread::id()); }

FocusEtiquette::FocusEtiquette() = default;

FocusEtiquette::~FocusEtiquette() { stop_threads(); }

FocusLock FocusEtiquette::lock_focus_state() { return FocusLock(*this); }

bool FocusEtiquette::lock_held_here() const { return holder_.load() == std::this_thread::get_id(); }

void FocusEtiquette::set_line_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

void FocusEtiquette::line(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  if (sink) {
    sink(text);
    return;
  }
  const std::string whole = text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void FocusEtiquette::note_error(std::string text) {
  auto s = lock_focus_state();
  s->last_error = std::move(text);
}

FocusEtiquette& focus_etiquette() {
  static FocusEtiquette* etiquette = new FocusEtiquette;
  return *etiquette;
}

void start_focus_threads() { focus_etiquette().start_threads(true); }

// ---- guards, input and sanctions ----

bool prune_guards(FocusState& state, SteadyTime now) {
  const bool had = !state.guards.empty();
  std::erase_if(state.guards, [&](const VerbGuard& g) { return !(g.until > now); });
  return had && state.guards.empty() && state.busy == 0;
}

void track_user_input(FocusState& state, SteadyTime now, UserInput input) {
  if (input.clicked) state.last_click = now;
  if (input.alt) state.last_alt = now;
}

UserInput FocusEtiquette::read_user_input() {
  constexpr std::uint16_t kVkLButton = 0x01;
  constexpr std::uint16_t kVkRButton = 0x02;
  constexpr std::uint16_t kVkMenu = 0x12;
  desktop::OsDesktop& os = desktop::os_desktop();
  UserInput input;
  // Down now (0x8000) or pressed since the previous look (0x0001): a click
  // between two sweeps still counts.
  input.clicked = (os.async_key_state(kVkLButton) & 0x8001) != 0;
  input.clicked = (os.async_key_state(kVkRButton) & 0x8001) != 0 || input.clicked;
  input.alt = (os.async_key_state(kVkMenu) & 0x8000) != 0;
  return input;
}

void FocusEtiquette::sanction_foreground(Hwnd window, double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN
  seconds = std::min(seconds, 1e9);  // a deadline that still fits the clock
  const SteadyTime deadline =
      desktop::desktop_clock().steady_now() +
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds));
  auto s = lock_focus_state();
  if (!s->sanctioned_until || *s->sanctioned_until < deadline) s->sanctioned_until = deadline;
  s->sanctioned_window = window;
}

// ---- ownership ----

bool FocusEtiquette::is_bridge_owned(Hwnd window) {
  if (window == 0) return false;
  const std::uint32_t pid = desktop::window_pid(window);
  if (pid == 0) return false;
  const SteadyTime now = desktop::desktop_clock().steady_now();
  {
    auto s = lock_focus_state();
    if (s->owned_windows.contains(window) || s->owned_pids.contains(pid)) return true;
    if (auto it = s->owner_cache.find(pid); it != s->owner_cache.end()) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second).count();
      if (age < kOwnerCacheSeconds) return it->second.first;
    }
  }
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  for (const desktop::ProcessEntry& e : desktop::process_snapshot()) parent_of[e.pid] = e.parentPid;
  bool owned = false;
  {
    auto s = lock_focus_state();
    std::uint32_t current = pid;
    for (int step = 0; step < kOwnerWalkSteps; ++step) {
      auto it = parent_of.find(current);
      if (it == parent_of.end()) break;
      const std::uint32_t parent = it->second;
      if (parent == 0 || parent == current) break;
      if (s->owned_pids.contains(parent)) {
        owned = true;
        break;
      }
      current = parent;
    }
    s->owner_cache[pid] = {owned, now};
    if (owned) s->owned_pids.insert(pid);
  }
  if (owned) save_owned_ledger();
  return owned;
}

bool is_kicad_process_name(std::string_view lower_exe) {
  return std::any_of(std::begin(kKicadPrefixes), std::end(kKicadPrefixes),
                     [&](std::string_view p) { return lower_exe.starts_with(p); });
}

bool is_kicad_pid(std::uint32_t pid) { return is_kicad_process_name(desktop::exe_name_of_pid(pid)); }

std::string exe_name_of_window(ExeNameCache& cache, Hwnd window) {
  return desktop::cached_exe_name(cache, desktop::window_pid(window));
}

std::vector<Hwnd> kicad_top_windows(ExeNameCache& cache) { return desktop::visible_kicad_windows(cache); }

std::unordered_set<Hwnd> window_handle_set(const std::vector<Hwnd>& handles) {
  return std::unordered_set<Hwnd>(handles.begin(), handles.end());
}

// ---- window facts and operations ----

bool is_shell_window(Hwnd window, ExeNameCache& cache) {
  if (window == 0) return false;
  if (is_shell_class(desktop::read_window_class(window))) return true;
  const std::string exe = exe_name_of_window(cache, window);
  return std::any_of(std::begin(kShellExes), std::end(kShellExes),
                     [&](std::string_view s) { return exe.ends_with(s); });
}

std::optional<Hwnd> window_under_cursor() {
  desktop::OsDesktop& os = desktop::os_desktop();
  const std::optional<desktop::OsPoint> at = os.cursor_pos();
  if (!at) return std::nullopt;
  const Hwnd hit = os.window_from_point(*at);
  if (hit == 0) return std::nullopt;
  const Hwnd root = os.root_window(hit);
  if (root == 0) return std::nullopt;
  return root;
}

bool cursor_over_shell() {
  const std::optional<Hwnd> under = window_under_cursor();
  return under && is_shell_class(desktop::read_window_class(*under));
}

std::uint32_t foreground_lock_timeout_ms() { return desktop::os_desktop().foreground_lock_timeout().value_or(0); }

desktop::Done push_to_background(Hwnd window) {
  if (desktop::Done ok = desktop::ensure_responsive(window, "push_to_background", 300); !ok) return ok;
  if (std::optional<std::string> err = desktop::os_desktop().set_window_pos(
          window, kHwndBottom, 0, 0, 0, 0, kSwpNoActivate | kSwpNoMove | kSwpNoSize))
    return desktop::fail("SetWindowPos(HWND_BOTTOM) on " + std::to_string(window) + ": " + *err);
  return desktop::done();
}

bool set_foreground(Hwnd window) {
  if (window == 0 || !desktop::window_answers_null(window, 300)) return false;
  return desktop::os_desktop().set_foreground_window(window);
}

void stop_flashing(Hwnd window) {
  if (window != 0) (void)desktop::os_desktop().flash_window(window, kFlashwStop, 0, 0);
}

bool FocusEtiquette::set_exstyle(Hwnd window) {
  desktop::OsDesktop& os = desktop::os_desktop();
  bool changed = false;
  if (os.is_window(window)) {
    const std::uint64_t style = desktop::window_exstyle(window);
    if (style & kWsExNoActivate) {
      if (desktop::Done ok = desktop::ensure_responsive(window, "set_exstyle", 150); !ok) {
        note_error(ok.error());
        return false;  // it stays held: the next idle turn tries again
      }
      if (std::optional<std::string> err =
              os.set_window_exstyle(window, (style & ~kWsExNoActivate) | kWsExAppWindow))
        note_error("SetWindowLongPtrW(" + std::to_string(window) + ") exstyle: " + *err);
      else
        changed = true;
    }
  }
  auto s = lock_focus_state();
  s->no_activate_held.erase(window);
  return changed;
}

std::size_t FocusEtiquette::unblock_owned_windows() {
  std::vector<Hwnd> held;
  {
    auto s = lock_focus_state();
    held.assign(s->no_activate_held.begin(), s->no_activate_held.end());
  }
  std::size_t changed = 0;
  for (Hwnd h : held) changed += set_exstyle(h) ? 1 : 0;
  return changed;
}

// ---- what the window verbs record ----

void FocusEtiquette::begin_window_verb(std::string_view verb, bool raises_windows, std::string caller,
                                       std::chrono::seconds inflight) {
  desktop::Clock& clock = desktop::desktop_clock();
  bool from_rest = false;
  std::vector<Hwnd> owned;
  {
    auto s = lock_focus_state();
    prune_guards(*s, clock.steady_now());
    from_rest = s->busy == 0;
    if (from_rest) owned.assign(s->owned_windows.begin(), s->owned_windows.end());
  }
  // The snapshots are taken without the lock and applied if the server is
  // still where it was; a verb that started meanwhile has taken its own.
  std::unordered_set<Hwnd> top;
  std::optional<Hwnd> kicad_foreground;
  std::vector<Hwnd> dead;
  if (from_rest) {
    ExeNameCache cache;
    top = window_handle_set(kicad_top_windows(cache));
    const Hwnd fg = desktop::os_desktop().foreground_window();
    if (fg != 0 && desktop::is_kicad_exe(exe_name_of_window(cache, fg))) kicad_foreground = fg;
    for (Hwnd h : owned) {
      if (!desktop::os_desktop().is_window(h)) dead.push_back(h);
    }
  }
  const SteadyTime now = clock.steady_now();
  auto s = lock_focus_state();
  prune_guards(*s, now);
  if (from_rest && s->busy == 0) {
    if (s->guards.empty()) {
      for (Hwnd h : dead) s->owned_windows.erase(h);
      s->baseline_windows = top;
      s->baseline_foreground = kicad_foreground;
    }
    s->existing_windows = std::move(top);
  }
  ++s->busy;
  s->running_callers.push_back(caller);
  if (raises_windows) s->guards.push_back({std::string(verb), now + inflight, std::move(caller), inflight});
}

void FocusEtiquette::end_window_verb(std::string_view verb, std::string_view caller) {
  const SteadyTime now = desktop::desktop_clock().steady_now();
  bool unblock = false;
  {
    auto s = lock_focus_state();
    s->busy = s->busy > 0 ? s->busy - 1 : 0;
    if (s->busy == 0) s->idle_since = now;
    if (auto it = std::find(s->running_callers.begin(), s->running_callers.end(), caller);
        it != s->running_callers.end())
      s->running_callers.erase(it);
    for (auto g = s->guards.rbegin(); g != s->guards.rend(); ++g) {
      if (g->verb != verb) continue;
      g->until = now + g->inflight;
      break;
    }
    unblock = s->busy == 0 && s->guards.empty();
  }
  if (unblock) (void)unblock_owned_windows();
}

void FocusEtiquette::note_spawned_process(std::uint32_t pid) {
  if (pid == 0) return;
  {
    auto s = lock_focus_state();
    s->owned_pids.insert(pid);
    s->owner_cache.erase(pid);
    s->spawn_watch_until = desktop::desktop_clock().steady_now() + kSpawnWatch;
  }
  save_owned_ledger();
}

void FocusEtiquette::record_server_project(const std::string& path) {
  {
    auto s = lock_focus_state();
    if (!s->projects.insert(path).second) return;
  }
  save_owned_ledger();
}

void FocusEtiquette::record_server_folder(const std::string& path) {
  {
    auto s = lock_focus_state();
    if (!s->project_folders.insert(path).second) return;
  }
  save_owned_ledger();
}

nlohmann::json FocusEtiquette::focus_events() {
  std::deque<FocusEvent> copy;
  {
    auto s = lock_focus_state();
    copy = s->events;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const FocusEvent& e : copy) out.push_back(focus_event_json(e));
  return out;
}

WindowVerbScope::WindowVerbScope(FocusEtiquette& etiquette, std::string verb, std::string caller,
                                 WindowVerbTraits traits)
    : etiquette_(etiquette), verb_(std::move(verb)), caller_(std::move(caller)), marked_(traits.guarded) {
  if (marked_)
    etiquette_.begin_window_verb(verb_, traits.raisesWindows, caller_,
                                 traits.slowWindow ? kSlowWindowInflightSeconds : kInflightSeconds);
}

WindowVerbScope::~WindowVerbScope() {
  if (marked_) etiquette_.end_window_verb(verb_, caller_);
}

}  // namespace kplat::etiquette
