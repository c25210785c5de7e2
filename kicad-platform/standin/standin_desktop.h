#pragma once
// An in-memory desktop in place of Windows: top-level and child windows with
// their facts, menus, UI Automation elements, pixels, monitors, input state
// and processes, and scripted reactions to what the server sends. Tests
// script it and read back every call the window layer made; the Linux server
// runs on it empty, as a desktop on which KiCad shows no window, while its
// process queries see the machine's real processes until a test scripts some.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

class StandinDesktop;

// A window as a test creates it. A window with a parent is a child window
// (a control); one without is top-level and goes on top of the z order.
struct WindowSpec {
  Hwnd handle = 0;  // a chosen handle; 0 takes the next free one
  std::string title;
  std::string className;
  std::uint32_t pid = 0;
  std::uint32_t thread = 0;  // 0: one thread per process
  Hwnd owner = 0;
  Hwnd parent = 0;
  OsRect rect{0, 0, 800, 600};
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool restoreToMaximized = false;  // minimized from the maximized state
  std::uint64_t style = 0;
  std::uint64_t exstyle = 0;
  std::uint32_t controlId = 0;  // the WM_COMMAND id a control sends its parent
  // What UI Automation shows of the window: its name (default: the title) and
  // control type (default: from the class); hidden windows show nothing.
  std::optional<std::string> uiaName;
  std::int32_t uiaControlType = 0;
  bool uiaHidden = false;
};

// One item of a scripted menu: the text as the OS holds it ("&Save\tCtrl+S",
// empty for a separator), its command id, and the items of its submenu when
// it opens one.
struct StandinMenuItem {
  std::string text;
  std::uint32_t id = 0;
  std::vector<StandinMenuItem> submenu;
  bool popup = false;  // opens `submenu` (which may be empty)
};
inline StandinMenuItem menu_command(std::string text, std::uint32_t id) { return {std::move(text), id, {}, false}; }
inline StandinMenuItem menu_popup(std::string text, std::vector<StandinMenuItem> items) {
  return {std::move(text), 0, std::move(items), true};
}
inline StandinMenuItem menu_separator() { return {"", 0, {}, false}; }

// An element only UI Automation sees (a custom-drawn control).
struct UiaNodeSpec {
  std::string name;
  std::int32_t controlType = kUiaButtonControlType;
  bool invokable = true;
  bool selectable = false;
  bool toggleable = false;
  bool hasValue = false;
  bool nameUnreadable = false;
};

// A message as the scripted window procedure receives it.
struct StandinMessage {
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  bool posted = false;
};

// One recorded call of the window layer. `op` is one of: "send", "post",
// "get_text", "send_input", "set_foreground", "bring_to_top", "show_window",
// "set_window_pos", "attach_input", "detach_input", "set_placement",
// "uia_open", "uia_close", "uia_find", "uia_invoke", "uia_select",
// "uia_toggle", "uia_set_value", "print_window", "mci", "set_exstyle" (wparam:
// the new style), "flash" (wparam: the flags, lparam: the count).
struct StandinCall {
  std::string op;
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::string detail;
  bool operator==(const StandinCall&) const = default;
};

struct ProcessSpec {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::string exe;   // as the snapshot names it: "pcbnew.exe"
  std::string path;  // the image path, "C:\\Program Files\\KiCad\\9.0\\bin\\pcbnew.exe"
  std::optional<std::uint64_t> startUnix;  // none: the start time cannot be read
};

using StandinScript = std::function<void(StandinDesktop&)>;
using MessageScript = std::function<void(StandinDesktop&, const StandinMessage&)>;

class StandinDesktop final : public OsDesktop {
 public:
  StandinDesktop();
  ~StandinDesktop() override;

  // ---- scripting ----
  // An empty desktop, no scripted processes (the machine's are seen), no
  // hooks' events waiting, nothing recorded.
  void reset();
  Hwnd add_window(WindowSpec spec);
  // A child control of `parent` with the parent's process.
  Hwnd add_control(Hwnd parent, std::string className, std::string text, OsRect rect = {0, 0, 80, 24},
                   std::uint32_t control_id = 0);
  // Destroys the window with its children and the windows it owns.
  void destroy_window(Hwnd h);
  void set_title(Hwnd h, std::string title);
  void set_title_units(Hwnd h, std::u16string units);  // any UTF-16, unpaired surrogates included
  // A hung window fails SMTO_ABORTIFHUNG sends at once and queues posts; a
  // busy one answers sends after `busy_ms` (or times out at the limit).
  void set_hung(Hwnd h, bool hung);
  void set_busy(Hwnd h, std::uint32_t busy_ms);
  // Every message to it fails as if blocked by a higher integrity level.
  void set_refuses_messages(Hwnd h, bool refuses);
  void set_visible(Hwnd h, bool visible);
  void set_minimized(Hwnd h, bool minimized);
  void set_rect(Hwnd h, OsRect rect);
  void set_menu(Hwnd h, std::vector<StandinMenuItem> bar);
  // The user (or another program) brings a window forward: hooks hear it.
  void inject_foreground(Hwnd h);
  // SetForegroundWindow fails while this holds, as under the OS's foreground lock.
  void set_foreground_locked(bool locked);
  void on_message(Hwnd h, std::uint32_t message, MessageScript script);
  void on_command(Hwnd h, std::uint32_t id, StandinScript script);
  void on_close(Hwnd h, StandinScript script);
  // A button's press by BM_CLICK or UI Automation; without one the press
  // sends WM_COMMAND with the control id to the parent.
  void on_press(Hwnd button, StandinScript script);
  // WM_CLOSE raises a save prompt owned by the window: "Save", "Discard
  // Changes" (closes both) and "Cancel" (closes the prompt). Gives nothing;
  // the prompt appears on close.
  void raise_save_prompt_on_close(Hwnd h, std::string prompt_title, std::string body);
  // UI Automation elements that are not windows, after the window's own.
  std::uint64_t add_uia_node(Hwnd h, UiaNodeSpec node, StandinScript on_action = {});
  void fail_uia_open(std::optional<std::string> error);  // the finished message
  void fail_uia_find(std::optional<std::pair<UiaStep, std::string>> failure);
  void fail_uia_invoke(std::optional<std::string> error);
  // Pixels of the window's capture (rows from the top, red, green, blue); a
  // window without them captures as one colour.
  void set_pixels(Hwnd h, std::vector<std::uint8_t> rgb);
  void set_fill(Hwnd h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  void set_print_fails(Hwnd h, bool fails);
  std::uint64_t add_monitor(OsRect monitor, OsRect work, bool primary = false);
  void add_process(ProcessSpec process);
  void set_snapshot_fails(bool fails);
  void set_cursor(std::optional<OsPoint> at);
  // A key or mouse button goes down or up; going down also counts as pressed
  // for the next async_key_state query of that key.
  void set_key_down(std::uint16_t vk, bool down);
  // SPI_GETFOREGROUNDLOCKTIMEOUT's answer (the OS's default is 200000 ms);
  // none makes the call fail.
  void set_foreground_lock_timeout(std::optional<std::uint32_t> ms);
  // add_event_hook installs only the hooks that are not told to fail.
  void set_hooks_fail(bool foreground, bool show);
  // Called on the calling thread before any primitive or scripting call takes
  // the desktop's lock, so a test can check what the caller holds meanwhile.
  void set_call_observer(std::function<void()> observer);
  void set_user_idle(std::chrono::milliseconds idle);
  void set_last_input_fails(bool fails);
  // SendInput takes only this many events of the next calls (UIPI).
  void set_input_budget(std::optional<std::uint32_t> events);
  // mci_send of a command that starts with `prefix` answers this.
  void script_mci(std::string prefix, MciReply reply, std::optional<std::string> error_text = {});
  // Queues an event for every hook.
  void emit_event(DesktopEvent event);
  // Runs after start_detached started a real process, with its id: a test
  // binds stand-in windows to the real program this way.
  using SpawnScript = std::function<void(StandinDesktop&, std::uint32_t pid, const DetachedStart&)>;
  void on_spawn(SpawnScript script);
  // start_detached fails with this message instead of starting anything.
  void fail_spawn(std::optional<std::string> error);
  // The starts asked of start_detached, in order.
  std::vector<DetachedStart> spawns() const;

  // ---- inspection ----
  std::vector<StandinCall> calls() const;
  std::vector<StandinCall> calls_of(std::string_view op) const;
  void clear_calls();
  std::vector<InputEvent> injected_input() const;
  bool exists(Hwnd h) const;
  bool hung(Hwnd h) const;
  std::optional<WindowSpec> window(Hwnd h) const;  // the current facts
  std::optional<bool> toggled(std::uint64_t uia_ref) const;
  std::optional<std::string> uia_value(std::uint64_t uia_ref) const;
  std::vector<MonitorInfo> monitor_list() const;

  // ---- OsDesktop ----
  bool is_window(Hwnd h) override;
  std::u16string window_text(Hwnd h, std::size_t capacity) override;
  std::u16string class_name(Hwnd h, std::size_t capacity) override;
  std::uint32_t window_pid(Hwnd h) override;
  std::uint32_t window_thread(Hwnd h) override;
  bool is_visible(Hwnd h) override;
  bool is_minimized(Hwnd h) override;
  bool is_maximized(Hwnd h) override;
  Hwnd owner_of(Hwnd h) override;
  Hwnd parent_of(Hwnd h) override;
  std::optional<OsRect> window_rect(Hwnd h) override;
  std::uint64_t window_style(Hwnd h) override;
  std::uint64_t window_exstyle(Hwnd h) override;
  std::optional<std::string> set_window_exstyle(Hwnd h, std::uint64_t exstyle) override;
  std::vector<Hwnd> top_level_windows() override;
  std::vector<Hwnd> child_windows(Hwnd h) override;
  SendOutcome send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                                   std::uint32_t timeout_ms) override;
  TextOutcome get_text_timeout(Hwnd h, std::size_t capacity, std::uint32_t timeout_ms) override;
  std::optional<std::string> post_message(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                          std::int64_t lparam) override;
  Hwnd foreground_window() override;
  std::optional<std::uint32_t> foreground_lock_timeout() override;
  bool flash_window(Hwnd h, std::uint32_t flags, std::uint32_t count, std::uint32_t timeout_ms) override;
  bool set_foreground_window(Hwnd h) override;
  bool bring_window_to_top(Hwnd h) override;
  bool show_window(Hwnd h, int command) override;
  std::optional<std::string> set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x, std::int32_t y,
                                            std::int32_t width, std::int32_t height, std::uint32_t flags) override;
  std::uint32_t current_thread_id() override;
  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override;
  Outcome<OsPlacement> get_placement(Hwnd h) override;
  std::optional<std::string> set_placement(Hwnd h, const OsPlacement& placement) override;
  std::uint64_t monitor_from_rect(const OsRect& rect) override;
  std::optional<MonitorInfo> monitor_info(std::uint64_t monitor) override;
  std::vector<std::uint64_t> monitors() override;
  OsRect virtual_screen() override;
  std::uint32_t send_input(const std::vector<InputEvent>& events) override;
  std::optional<std::uint32_t> last_input_tick() override;
  std::uint32_t tick_count() override;
  std::optional<OsPoint> cursor_pos() override;
  // The topmost visible top-level window whose rectangle holds the point.
  Hwnd window_from_point(OsPoint at) override;
  Hwnd root_window(Hwnd h) override;
  bool key_down(std::uint16_t vk) override;
  std::uint16_t async_key_state(std::uint16_t vk) override;
  std::uint64_t menu_bar(Hwnd h) override;
  int menu_item_count(std::uint64_t menu) override;
  std::u16string menu_string(std::uint64_t menu, int position, std::size_t capacity) override;
  std::uint64_t sub_menu(std::uint64_t menu, int position) override;
  std::uint32_t menu_item_id(std::uint64_t menu, int position) override;
  Outcome<std::unique_ptr<UiaSession>> open_uia(Hwnd h) override;
  Outcome<RawCapture> print_window(Hwnd h, std::int32_t width, std::int32_t height) override;
  std::optional<std::vector<ProcessEntry>> process_snapshot() override;
  std::string process_image_path(std::uint32_t pid) override;
  std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) override;
  std::vector<ProcessInfo> list_processes(const std::vector<std::string>& names) override;
  // A scripted process leaves the list with its windows; of the machine's own
  // processes only those the server started itself can be ended, so a test
  // never touches a KiCad someone else runs.
  bool terminate_process(std::uint32_t pid) override;
  // A real process, started detached; the spawn script then runs.
  Outcome<std::uint32_t> start_detached(const DetachedStart& start) override;
  MciReply mci_send(std::string_view command) override;
  std::optional<std::string> mci_error_text(std::uint32_t code) override;
  HookArming add_event_hook(EventHook hook) override;
  void remove_event_hook(std::uint64_t id) override;
  std::size_t pump_events(std::chrono::milliseconds max_wait) override;

  // The machine's own processes, for the unscripted desktop.
  static std::vector<ProcessInfo> system_processes(const std::vector<std::string>& names);
  static std::string system_image_path(std::uint32_t pid);
  static std::optional<std::uint64_t> system_creation_time(std::uint32_t pid);
  // Only a process the server started itself with start_system_process.
  static bool kill_system_process(std::uint32_t pid);
  static Outcome<std::uint32_t> start_system_process(const DetachedStart& start);

 private:
  struct Win;
  struct UiaNode;
  struct Hook;
  struct MenuLevel;
  class Session;
  friend class Session;

  Win* find(Hwnd h);
  const Win* find(Hwnd h) const;
  // One fact of a window under the lock, or `absent` when there is none.
  template <class T, class Read>
  T fact(Hwnd h, T absent, Read read) const;
  template <class Change>
  void change(Hwnd h, Change fn);
  void record(StandinCall call);
  void deliver(Hwnd h, const StandinMessage& m);
  void default_procedure(Hwnd h, const StandinMessage& m);
  void press(Hwnd button);
  void flush_queued(Hwnd h);
  void change_foreground(Hwnd h);
  void add_menu_level(const std::vector<StandinMenuItem>& items, std::uint64_t id);
  std::vector<UiaElement> uia_elements(Hwnd root);

  // The desktop's one lock; it tells the call observer before each lock.
  class CallMutex {
   public:
    void lock();
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void set_observer(std::function<void()> observer);

   private:
    std::recursive_mutex mutex_;
    std::mutex observer_mutex_;
    std::function<void()> observer_;
  };

  mutable CallMutex mutex_;
  std::condition_variable_any events_ready_;
  std::map<Hwnd, std::unique_ptr<Win>> windows_;
  std::vector<Hwnd> z_order_;  // top-level windows, topmost first
  Hwnd next_hwnd_ = 0x20010;
  Hwnd foreground_ = 0;
  bool foreground_locked_ = false;
  std::map<std::uint64_t, std::unique_ptr<MenuLevel>> menus_;
  std::uint64_t next_menu_ = 0x7000;
  std::map<std::uint64_t, std::unique_ptr<UiaNode>> uia_nodes_;
  std::uint64_t next_uia_ref_ = 1ULL << 48;
  std::optional<std::string> uia_open_error_;
  std::optional<std::pair<UiaStep, std::string>> uia_find_error_;
  std::optional<std::string> uia_invoke_error_;
  std::vector<std::pair<std::uint64_t, MonitorInfo>> monitors_;
  std::uint64_t next_monitor_ = 0x10001;
  bool processes_scripted_ = false;
  std::vector<ProcessSpec> processes_;
  bool snapshot_fails_ = false;
  std::optional<OsPoint> cursor_;
  std::map<std::uint16_t, bool> keys_down_;
  std::map<std::uint16_t, bool> keys_pressed_;  // since the last async_key_state query
  std::optional<std::uint32_t> foreground_lock_timeout_;
  bool foreground_hook_fails_ = false;
  bool show_hook_fails_ = false;
  SteadyTime last_input_;
  bool last_input_fails_ = false;
  std::optional<std::uint32_t> input_budget_;
  std::vector<InputEvent> injected_;
  struct MciScript {
    std::string prefix;
    MciReply reply;
    std::optional<std::string> error_text;
  };
  std::vector<MciScript> mci_scripts_;
  std::map<std::uint64_t, std::unique_ptr<Hook>> hooks_;
  std::uint64_t next_hook_ = 1;
  std::vector<StandinCall> calls_;
  SpawnScript spawn_script_;
  std::optional<std::string> spawn_error_;
  std::vector<DetachedStart> spawns_;
};

// The process's stand-in desktop (never freed: threads may outlive main).
StandinDesktop& standin_desktop();

// The stand-in in its starting state before and after one scope (a test).
class ScopedStandinDesktop {
 public:
  ScopedStandinDesktop() { standin_desktop().reset(); set_os_desktop(&standin_desktop()); }
  ~ScopedStandinDesktop() {
    set_os_desktop(nullptr);
    standin_desktop().reset();
  }
  ScopedStandinDesktop(const ScopedStandinDesktop&) = delete;
  ScopedStandinDesktop& operator=(const ScopedStandinDesktop&) = delete;
  StandinDesktop& operator*() const { return standin_desktop(); }
  StandinDesktop* operator->() const { return &standin_desktop(); }
};

}  // namespace kplat::desktop
