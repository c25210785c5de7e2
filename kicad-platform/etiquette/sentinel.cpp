// The etiquette's two threads: the sentinel, which sweeps every 120 ms and
// does the upkeep (ledger load, adoption, heal, flash stop, open-projects
// scrub), and the hook thread, which hears foreground changes and shown
// windows.
#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/json_read.h"
#include "kicad-platform/thread_names.h"

namespace kplat::etiquette {

namespace sentinel_detail {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kPoll = std::chrono::milliseconds(120);
constexpr auto kCacheLife = seconds(5);
constexpr auto kBootDelay = seconds(2);
constexpr auto kHealEvery = seconds(20);
constexpr auto kScrubEvery = seconds(60);
constexpr std::uint64_t kFlashEvery = 8;
constexpr std::uint64_t kHealNoActivateStyle = 0x08000000;  // WS_EX_NOACTIVATE
constexpr std::uint32_t kHealMoveFlags = 0x0004 | 0x0010;   // SWP_NOZORDER | SWP_NOACTIVATE
constexpr std::int32_t kHealX = 120;
constexpr std::int32_t kHealY = 90;
constexpr std::int32_t kHealMinWidth = 640;
constexpr std::int32_t kHealMinHeight = 480;

// At least `span` whole seconds lie between the instant and now (or it is unset).
bool due(const std::optional<SteadyTime>& last, SteadyTime now, seconds span) {
  return !last || std::chrono::duration_cast<seconds>(now - *last) >= span;
}

bool kicad_process_runs() {
  const std::vector<desktop::ProcessEntry> all = desktop::process_snapshot();
  return std::any_of(all.begin(), all.end(),
                     [](const desktop::ProcessEntry& p) { return p.pid != 0 && is_kicad_process_name(p.exe); });
}

}  // namespace sentinel_detail

using namespace sentinel_detail;

void FocusEtiquette::sentinel_sweep_once(SteadyTime now) {
  std::lock_guard one_sweep(sweep_mutex_);
  desktop::OsDesktop& os = desktop::os_desktop();
  Sentinel& st = sentinel_;
  if (!st.begun) {
    st.begun = true;
    st.started = now;
    st.previous_foreground = os.foreground_window();
    st.cache_created = now;
  }
  // A reused process id gets its executable read again.
  if (now - st.cache_created > kCacheLife) {
    st.cache.clear();
    st.cache_created = now;
  }
  if (!st.booted && std::chrono::duration_cast<seconds>(now - st.started) >= kBootDelay) {
    load_owned_ledger();
    const std::size_t healed = usability_heal(st.cache);
    if (healed > 0) line("[boot] healed " + std::to_string(healed) + " window(s)");
    const std::size_t scrubbed = scrub_open_projects();
    auto s = lock_focus_state();
    s->last_heal = now;
    s->last_scrub = now;
    s->heals += healed;
    s->scrubbed += scrubbed;
    st.booted = true;
  }

  const UserInput input = read_user_input();
  bool idle_now = false;
  bool busy_or_guarding = false;
  std::vector<Hwnd> holds_ended;
  {
    auto s = lock_focus_state();
    track_user_input(*s, now, input);
    idle_now = prune_guards(*s, now);
    for (auto it = s->bounce_holds.begin(); it != s->bounce_holds.end();) {
      if (now >= it->second) {
        holds_ended.push_back(it->first);
        it = s->bounce_holds.erase(it);
      } else {
        ++it;
      }
    }
    busy_or_guarding = s->busy > 0 || !s->guards.empty();
    if (busy_or_guarding) ++s->busy_sweeps;
  }
  for (Hwnd h : holds_ended) (void)set_exstyle(h);
  if (idle_now) {
    if (const std::size_t n = unblock_owned_windows(); n > 0)
      line("[focus] bridge idle: cleared activation block on " + std::to_string(n) + " window(s)");
  }

  ++st.sweeps;
  if (st.sweeps % kFlashEvery == 0 && stop_flashing_enabled().load()) {
    for (Hwnd h : kicad_top_windows(st.cache)) {
      if (is_bridge_owned(h)) stop_flashing(h);
    }
  }

  const Hwnd fg = os.foreground_window();
  if (fg != 0 && !desktop::is_kicad_exe(exe_name_of_window(st.cache, fg)) && !is_shell_window(fg, st.cache)) {
    auto s = lock_focus_state();
    s->user_foreground = fg;
  }
  if (fg != st.previous_foreground) {
    judge_foreground(fg, false, st.cache);
    st.previous_foreground = fg;
  }

  if (busy_or_guarding) {
    adopt_new_owned_windows(st.cache);
  } else if (st.booted) {
    idle_upkeep(now, st.cache);
  }
}

void FocusEtiquette::adopt_new_owned_windows(ExeNameCache& cache) {
  std::unordered_set<Hwnd> baseline;
  {
    auto s = lock_focus_state();
    baseline = s->baseline_windows;
  }
  bool joined = false;
  for (Hwnd h : kicad_top_windows(cache)) {
    if (baseline.contains(h)) continue;
    {
      auto s = lock_focus_state();
      if (s->owned_windows.contains(h)) continue;
    }
    if (!is_bridge_owned(h)) continue;
    auto s = lock_focus_state();
    joined = s->owned_windows.insert(h).second || joined;
  }
  if (joined) save_owned_ledger();
}

void FocusEtiquette::idle_upkeep(SteadyTime now, ExeNameCache& cache) {
  bool heal_due = false;
  bool scrub_due = false;
  {
    auto s = lock_focus_state();
    heal_due = due(s->last_heal, now, kHealEvery);
    scrub_due = due(s->last_scrub, now, kScrubEvery);
  }
  if (heal_due) {
    const std::size_t healed = usability_heal(cache);
    std::vector<std::pair<Hwnd, std::uint32_t>> parked;
    std::vector<Hwnd> owned;
    {
      auto s = lock_focus_state();
      for (const auto& [key, title] : s->parked) parked.push_back(key);
      owned.assign(s->owned_windows.begin(), s->owned_windows.end());
    }
    desktop::OsDesktop& os = desktop::os_desktop();
    std::erase_if(parked, [&](const auto& key) { return os.is_window(key.first); });
    std::erase_if(owned, [&](Hwnd h) { return os.is_window(h); });
    auto s = lock_focus_state();
    s->last_heal = now;
    s->heals += healed;
    for (const auto& key : parked) s->parked.erase(key);
    for (Hwnd h : owned) s->owned_windows.erase(h);
  }
  if (scrub_due) {
    const std::size_t scrubbed = scrub_open_projects();
    auto s = lock_focus_state();
    s->last_scrub = now;
    s->scrubbed += scrubbed;
  }
}

std::size_t FocusEtiquette::usability_heal(ExeNameCache& cache) {
  desktop::OsDesktop& os = desktop::os_desktop();
  std::size_t repaired = 0;
  for (Hwnd h : kicad_top_windows(cache)) {
    if (desktop::is_window_minimized(h) || !desktop::window_answers_null(h, 150)) continue;
    if ((desktop::window_exstyle(h) & kHealNoActivateStyle) && set_exstyle(h)) {
      ++repaired;
      line("[focus] usability heal: cleared stale suppression on " + std::to_string(h));
    }
    const desktop::WindowRect r = desktop::window_rect(h);
    if (r.width > 0 && r.height > 0 && !desktop::rect_on_some_monitor(r.x, r.y, r.width, r.height)) {
      if (std::optional<std::string> err =
              os.set_window_pos(h, 0, kHealX, kHealY, std::max(r.width, kHealMinWidth),
                                std::max(r.height, kHealMinHeight), kHealMoveFlags)) {
        note_error("SetWindowPos(" + std::to_string(h) + ") heal: " + *err);
      } else {
        ++repaired;
        line("[focus] healed off-screen window " + std::to_string(h) + " -> (" + std::to_string(kHealX) + "," +
             std::to_string(kHealY) + ")");
      }
    }
  }
  return repaired;
}

std::size_t FocusEtiquette::scrub_open_projects() {
  // KiCad rewrites its settings while it runs: never edit them under it.
  if (kicad_process_runs()) return 0;
  desktop::ServerProjects made;
  {
    auto s = lock_focus_state();
    made.projects.assign(s->projects.begin(), s->projects.end());
    made.folders.assign(s->project_folders.begin(), s->project_folders.end());
  }
  if (made.projects.empty() && made.folders.empty()) return 0;  // nothing of ours to remove
  const std::optional<fs::path> app_data = roaming_app_data_dir();
  if (!app_data) return 0;
  const fs::path base = *app_data / "kicad";
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return 0;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : it) files.push_back(entry.path() / "kicad.json");
  std::sort(files.begin(), files.end());

  std::size_t removed_total = 0;
  for (const fs::path& file : files) {
    const std::optional<std::string> text = read_text_file(file);
    if (!text) continue;
    // KiCad's own key order is kept.
    std::variant<nlohmann::ordered_json, std::string> read = read_outside_ordered_json(*text);
    if (!std::holds_alternative<nlohmann::ordered_json>(read)) continue;
    nlohmann::ordered_json doc = std::move(std::get<nlohmann::ordered_json>(read));
    if (!doc.is_object()) continue;
    auto system = doc.find("system");
    if (system == doc.end() || !system->is_object()) continue;
    auto open = system->find("open_projects");
    if (open == system->end() || !open->is_array()) continue;
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    std::size_t removed = 0;
    for (const auto& entry : *open) {
      const nlohmann::json plain = entry.is_string() ? nlohmann::json(entry.get<std::string>()) : nlohmann::json();
      if (entry.is_string() && desktop::is_bridge_project_path(plain, made))
        ++removed;
      else
        kept.push_back(entry);
    }
    if (removed == 0) continue;
    *open = std::move(kept);
    if (std::optional<std::string> err = replace_file(file, doc.dump(2))) {
      note_error("sanitize " + file.string() + ": " + *err);
      continue;
    }
    line("[session] scrubbed " + std::to_string(removed) + " bridge project(s) from " + file.string());
    removed_total += removed;
  }
  return removed_total;
}

void FocusEtiquette::on_win_event(const desktop::DesktopEvent& event) {
  if (event.object_id != 0 || event.child_id != 0 || event.hwnd == 0) return;
  if (event.event == desktop::kEventObjectShow) {
    if (event.hwnd != desktop::os_desktop().foreground_window()) return;
  } else if (event.event != desktop::kEventSystemForeground) {
    return;
  }
  {
    const SteadyTime now = desktop::desktop_clock().steady_now();
    auto s = lock_focus_state();
    const bool watching = s->spawn_watch_until && now < *s->spawn_watch_until;
    if (s->busy == 0 && s->guards.empty() && !watching) return;
    if (s->sanctioned_until && now < *s->sanctioned_until) return;
  }
  ExeNameCache fresh;
  judge_foreground(event.hwnd, true, fresh);
}

bool FocusEtiquette::stopping() {
  std::lock_guard lock(threads_mutex_);
  return stopping_;
}

void FocusEtiquette::focus_sentinel() {
  std::unique_lock lock(threads_mutex_);
  while (!stopping_) {
    lock.unlock();
    sentinel_sweep_once(desktop::desktop_clock().steady_now());
    lock.lock();
    stop_signal_.wait_for(lock, kPoll, [this] { return stopping_; });
  }
}

void FocusEtiquette::focus_event_hook() {
  desktop::OsDesktop& os = desktop::os_desktop();
  const desktop::HookArming armed = os.add_event_hook([this](const desktop::DesktopEvent& e) { on_win_event(e); });
  {
    auto s = lock_focus_state();
    s->foreground_hook_armed = armed.foreground;
    s->show_hook_armed = armed.show;
  }
  line(std::string("[focus-hook] armed fg=") + (armed.foreground ? "true" : "false") +
       " show=" + (armed.show ? "true" : "false"));
  if (armed.id == 0) return;
  while (!stopping()) (void)os.pump_events(kPoll);
  os.remove_event_hook(armed.id);
}

void FocusEtiquette::start_threads(bool detach) {
  {
    auto s = lock_focus_state();
    if (s->threads_started) return;
    s->threads_started = true;
  }
  // Each thread: its name, its body, the label of its start failure and the
  // state flag that records its start.
  auto launch = [&](const char* name, std::function<void()> body, const char* what, bool FocusState::*started) {
    NamedThreadStart t = start_named_thread(name, std::move(body));
    if (t.error) {
      note_error(std::string(what) + " thread: " + t.error.message());
      return;
    }
    {
      auto s = lock_focus_state();
      (*s).*started = true;
    }
    if (detach) {
      t.thread.detach();
      return;
    }
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(std::move(t.thread));
  };
  launch("kicad-focus-sentinel", [this] { focus_sentinel(); }, "sentinel", &FocusState::sentinel_started);
  launch("kicad-focus-event-hook", [this] { focus_event_hook(); }, "hook", &FocusState::hook_started);
}

void FocusEtiquette::stop_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  stop_signal_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kplat::etiquette
