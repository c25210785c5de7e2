#pragma once
// The focus etiquette: KiCad windows that the server's work brought forward
// never keep the user's foreground. Whenever a KiCad window takes the
// foreground, the decision tells the user's own doing (left alone) from the
// server's (the window goes to the bottom of the z order and the user's window
// gets the foreground back), writes one line on standard error and keeps a
// structured event. The sentinel (a sweep every 120 ms) and the hook thread
// (foreground and window-shown events) pass windows to the decision; the
// window verbs mark their start and end; the owned-window ledger remembers
// across restarts which KiCad processes and windows are the server's own.
//
// Everything is written once over the window layer's contract
// (kicad-platform/desktop/), so it runs on Windows and on the stand-in
// desktop alike. FocusState is one record behind one lock, held only for short
// reads and updates: never across a window operation, a process snapshot, a
// file write or a line on standard error. No failure reaches a caller: the
// latest is kept in `last_error` and shown by the status report.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::etiquette {

using desktop::ExeNameCache;
using desktop::Hwnd;
using desktop::SteadyTime;

// A window-raising verb whose guard period is open.
struct VerbGuard {
  std::string verb;
  SteadyTime until;
  std::string caller;  // the label of the agent whose verb opened it
  std::chrono::seconds inflight{20};  // how long the guard runs on after the verb ends
};

// How long a window-raising verb's guard runs on after it ends: a window that
// is slow to show (the project manager, the 3D viewer) gets longer.
inline constexpr std::chrono::seconds kInflightSeconds{20};
inline constexpr std::chrono::seconds kSlowWindowInflightSeconds{120};

// What a window verb's catalogue row says of it; the verb layer reads the row.
struct WindowVerbTraits {
  bool raisesWindows = false;  // opens or raises KiCad windows: a guard from its start
  bool guarded = true;         // marks its start and end (false: it mends focus or drawing itself)
  bool slowWindow = false;     // its window is slow to show: the guard runs on kSlowWindowInflightSeconds
};

// One decision about a KiCad window that had the foreground.
struct FocusEvent {
  double t = 0;  // wall-clock seconds since 1970, 100 ns resolution
  std::string action;
  std::string title;
  double secondsSinceUserInput = 0;  // at most 9999, two decimals
  Hwnd hwnd = 0;
  std::uint32_t pid = 0;
  std::string exe;
  std::string source;  // "sentinel" or "hook"
  bool owned = false;
  std::size_t guards = 0;
  std::uint64_t inflight = 0;
  bool spawnWatch = false;
  bool userIdlePastLockTimeout = false;
  // The agents whose window verbs were running or guarding, sorted; empty
  // when the server was idle.
  std::vector<std::string> callers;
};
nlohmann::json focus_event_json(const FocusEvent& event);

inline constexpr std::size_t kMaxFocusEvents = 200;

struct FocusState {
  std::optional<Hwnd> baseline_foreground;
  std::vector<VerbGuard> guards;
  std::deque<FocusEvent> events;  // oldest first
  std::string last_error;
  std::optional<SteadyTime> idle_since;
  std::optional<SteadyTime> spawn_watch_until;
  std::optional<SteadyTime> sanctioned_until;
  std::optional<SteadyTime> last_click;
  std::optional<SteadyTime> last_alt;
  std::optional<SteadyTime> last_heal;
  std::optional<SteadyTime> last_scrub;
  std::unordered_set<Hwnd> baseline_windows;
  std::unordered_set<Hwnd> existing_windows;
  std::unordered_set<Hwnd> owned_windows;
  std::map<std::pair<Hwnd, std::uint32_t>, std::string> parked;  // every bounced window, with its title
  std::unordered_map<Hwnd, SteadyTime> bounce_holds;
  std::unordered_set<Hwnd> no_activate_held;  // the server sets no block, so this stays empty
  std::unordered_set<std::uint32_t> owned_pids;
  std::set<std::string> projects;  // project files the server made, from the ledger
  std::set<std::string> project_folders;  // folders of its temporary and demonstration projects
  std::unordered_map<std::uint32_t, std::pair<bool, SteadyTime>> owner_cache;
  std::uint64_t busy = 0;
  Hwnd user_foreground = 0;
  Hwnd sanctioned_window = 0;
  std::uint64_t busy_sweeps = 0;
  std::uint64_t heals = 0;
  std::uint64_t scrubbed = 0;
  std::uint64_t bounces = 0;
  bool threads_started = false;
  bool sentinel_started = false;
  bool hook_started = false;
  bool foreground_hook_armed = false;
  bool show_hook_armed = false;
  // The caller label of each window verb running now.
  std::vector<std::string> running_callers;
  // The ledger file was merged in (or found missing or unreadable as JSON);
  // until then a save merges it first, so an early save never drops what an
  // earlier server recorded.
  bool ledger_loaded = false;
  // Why the ledger file could not be used, for the report; empty when fine.
  std::string ledger_problem;
};

// The two switches the settings flip; read without the lock.
std::atomic<bool>& background_guard_enabled();  // false at start
std::atomic<bool>& stop_flashing_enabled();     // true at start

class FocusEtiquette;

// Exclusive access to the state, released at the end of the holder's block.
class FocusLock {
 public:
  ~FocusLock();
  FocusLock(FocusLock&&) = delete;
  FocusState* operator->() { return state_; }
  FocusState& operator*() { return *state_; }

 private:
  friend class FocusEtiquette;
  explicit FocusLock(FocusEtiquette& owner);
  FocusEtiquette& owner_;
  std::unique_lock<std::mutex> lock_;
  FocusState* state_;
};

// What the user's keys and buttons showed at one look.
struct UserInput {
  bool clicked = false;  // left or right button down, or pressed since the previous look
  bool alt = false;
};

class FocusEtiquette {
 public:
  FocusEtiquette();
  // Stops and joins threads started with detach false.
  ~FocusEtiquette();
  FocusEtiquette(const FocusEtiquette&) = delete;
  FocusEtiquette& operator=(const FocusEtiquette&) = delete;

  FocusLock lock_focus_state();
  // Whether the calling thread holds the lock now.
  bool lock_held_here() const;

  // ---- the decision ----
  // About a window that has the foreground; a window that is not KiCad's is
  // ignored without a line or an event.
  void judge_foreground(Hwnd window, bool from_hook, ExeNameCache& cache);
  // The window belongs to the server's own KiCad processes: a known window or
  // process, or a process with an owned ancestor within 6 levels (cached per
  // process for 2 s). A newly found process is added and the ledger saved.
  bool is_bridge_owned(Hwnd window);
  // KiCad windows may keep the foreground until now + seconds; a later
  // sanction only extends.
  void sanction_foreground(Hwnd window, double seconds);
  // Clears a window's activation block; true when its style was changed.
  bool set_exstyle(Hwnd window);
  std::size_t unblock_owned_windows();

  // ---- what the window verbs record ----
  // At the start of a guarded window verb: baselines on the move from idle,
  // `busy` up, and for a window-raising verb a guard that runs on for
  // `inflight` after the verb ends. `caller` labels the agent.
  void begin_window_verb(std::string_view verb, bool raises_windows, std::string caller,
                         std::chrono::seconds inflight = kInflightSeconds);
  // At its end: `busy` down, the verb's last guard runs on for its in-flight
  // seconds from now.
  void end_window_verb(std::string_view verb, std::string_view caller);
  // The server started KiCad in the background as this process.
  void note_spawned_process(std::uint32_t pid);
  // A project file, or a folder of temporary or demonstration projects, that
  // the server made; the scrub keeps them out of KiCad's open-projects list.
  void record_server_project(const std::string& path);
  void record_server_folder(const std::string& path);
  // A copy of the events, oldest first, as JSON objects.
  nlohmann::json focus_events();

  // ---- the owned-window ledger and the report ----
  // Merges the ledger file into the state; the first successful read is the
  // only one.
  void load_owned_ledger();
  void save_owned_ledger();
  nlohmann::json focus_status_report();

  // ---- the sentinel and the hook ----
  // One sweep of the sentinel at `now` (the thread calls it every 120 ms).
  void sentinel_sweep_once(SteadyTime now);
  std::size_t usability_heal(ExeNameCache& cache);
  std::size_t scrub_open_projects();
  void on_win_event(const desktop::DesktopEvent& event);
  // Starts the sentinel ("kicad-focus-sentinel") and the hook thread
  // ("kicad-focus-event-hook") once. The server detaches them; a test keeps
  // them and stops them with stop_threads.
  void start_threads(bool detach);
  void stop_threads();

  // Where the etiquette's lines go (standard error unless replaced).
  void set_line_sink(std::function<void(const std::string&)> sink);
  // The atomic file replacement the ledger and the scrub write through
  // (unique temporary sibling, then rename; nothing on success, else the
  // reason). The server installs its atomic writer at start-up; without one
  // nothing is written and the failure is kept in `last_error`.
  using FileReplacer = std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)>;
  void set_file_replacer(FileReplacer replacer);

 private:
  friend class FocusLock;
  struct Sentinel {
    bool begun = false;
    SteadyTime started;
    Hwnd previous_foreground = 0;
    ExeNameCache cache;
    SteadyTime cache_created;
    std::uint64_t sweeps = 0;
    bool booted = false;  // the ledger load, boot heal and boot scrub ran
  };

  void line(const std::string& text);
  void note_error(std::string text);
  std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text);
  // Reads and merges the ledger file; false when it could not be used.
  void merge_ledger_file();
  UserInput read_user_input();
  void record_event(FocusEvent event, bool from_hook);
  void adopt_new_owned_windows(ExeNameCache& cache);
  void idle_upkeep(SteadyTime now, ExeNameCache& cache);
  void focus_sentinel();
  void focus_event_hook();
  bool stopping();

  mutable std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  FocusState state_;
  // Serialises whole saves, so the newest copy of the state is also the last
  // one written; never taken while the state lock is held.
  std::mutex ledger_write_mutex_;
  Sentinel sentinel_;
  std::mutex sweep_mutex_;  // one sweep at a time
  std::mutex sink_mutex_;
  std::function<void(const std::string&)> sink_;
  FileReplacer replacer_;
  std::mutex threads_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's etiquette (never freed: its threads outlive main).
FocusEtiquette& focus_etiquette();
// Once per process: the two threads of the process's etiquette, detached.
void start_focus_threads();

// One window verb's mark in the etiquette, from its start to its end (none
// for a verb that does not run guarded).
class WindowVerbScope {
 public:
  WindowVerbScope(FocusEtiquette& etiquette, std::string verb, std::string caller, WindowVerbTraits traits);
  ~WindowVerbScope();
  WindowVerbScope(const WindowVerbScope&) = delete;
  WindowVerbScope& operator=(const WindowVerbScope&) = delete;

 private:
  FocusEtiquette& etiquette_;
  std::string verb_;
  std::string caller_;
  bool marked_ = false;
};

// ---- the window facts and operations the decision uses ----

// Drops the guards that have ended; true only when the list was not empty,
// is now and no window verb runs: the server has just become idle.
bool prune_guards(FocusState& state, SteadyTime now);
void track_user_input(FocusState& state, SteadyTime now, UserInput input);
// The executable name of the window's process, through the cache.
std::string exe_name_of_window(ExeNameCache& cache, Hwnd window);
// The process's executable name begins with a KiCad program name
// ("kicad-cli.exe" counts).
bool is_kicad_pid(std::uint32_t pid);
bool is_kicad_process_name(std::string_view lower_exe);
// The visible top-level windows of KiCad's executables, in z order.
std::vector<Hwnd> kicad_top_windows(ExeNameCache& cache);
std::unordered_set<Hwnd> window_handle_set(const std::vector<Hwnd>& handles);
// The taskbar, the desktop, the start menu and search.
bool is_shell_window(Hwnd window, ExeNameCache& cache);
std::optional<Hwnd> window_under_cursor();
bool cursor_over_shell();
std::uint32_t foreground_lock_timeout_ms();  // 0 when unreadable
// To the bottom of the z order without activation; refuses a window that
// does not answer within 300 ms.
desktop::Done push_to_background(Hwnd window);
bool set_foreground(Hwnd window);
void stop_flashing(Hwnd window);
// {USERPROFILE, else the home folder, else the working folder}/.zelk/
// kicad-trelvo-owned.json; the folder is created (a failure is ignored).
std::filesystem::path owned_ledger_path();
// The whole file; none when it is missing or cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kplat::etiquette
