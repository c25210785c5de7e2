#pragma once
// The operating system's window primitives behind one interface. The Windows
// side (kicad-platform/win/) calls user32, gdi32, kernel32, winmm and UI
// Automation; the stand-in (kicad-platform/standin/) is an in-memory desktop
// that tests script. Every window operation of this folder (enumerate.h,
// processes.h, tour_input.h, menu.h, uia.h, windows.h) is written once over
// these primitives, so the same code runs on Windows and in the tests.
//
// A primitive mirrors one OS call and adds no policy: no probing, no waiting,
// no error wording beyond the OS's own text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kplat::desktop {

// A window handle, as every message of the layer prints it: in decimal.
using Hwnd = std::uint64_t;

struct Failure {
  std::string text;
};
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// A value or an error text; the texts are the verbs' error texts.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure.text)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};
using Done = Outcome<std::monostate>;
inline Done done() { return Done(std::monostate{}); }

// Window messages and codes the layer sends or understands.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmSetText = 0x000C;
inline constexpr std::uint32_t kWmGetText = 0x000D;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmChar = 0x0102;
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmSysCommand = 0x0112;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kBmClick = 0x00F5;
inline constexpr std::uint64_t kScMaximize = 0xF030;
inline constexpr std::uint64_t kMkLButton = 0x0001;
// ShowWindow commands and the placement's show states.
inline constexpr int kSwShowMinimized = 2;
inline constexpr int kSwShowMaximized = 3;
inline constexpr int kSwShowNoActivate = 4;
inline constexpr int kSwShow = 5;
inline constexpr int kSwRestore = 9;
inline constexpr std::uint32_t kWpfRestoreToMaximized = 0x0002;
// WinEvent ids delivered to event hooks.
inline constexpr std::uint32_t kEventSystemForeground = 0x0003;
inline constexpr std::uint32_t kEventObjectShow = 0x8002;

struct OsRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const OsRect&) const = default;
};

struct OsPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// SendMessageTimeoutW with SMTO_ABORTIFHUNG.
enum class SendStatus { Delivered, TimedOut, Failed };
struct SendOutcome {
  SendStatus status = SendStatus::Failed;
  std::uint64_t result = 0;  // the message's result when delivered
};
// WM_GETTEXT through SendMessageTimeoutW: the units copied when delivered.
struct TextOutcome {
  SendStatus status = SendStatus::Failed;
  std::u16string text;
};

// WINDOWPLACEMENT without its length field.
struct OsPlacement {
  std::uint32_t flags = 0;
  std::uint32_t show_cmd = 0;
  OsPoint min_position;
  OsPoint max_position;
  OsRect normal;
};

struct MonitorInfo {
  OsRect monitor;  // the whole screen area
  OsRect work;     // without the taskbar and docked bars
  bool primary = false;
  std::string device;  // "\\.\DISPLAY1"
};

// One INPUT record; time, extra info and the scan code always go out as 0.
struct InputEvent {
  enum class Kind : std::uint32_t { Mouse = 0, Keyboard = 1 };
  Kind kind = Kind::Keyboard;
  std::int32_t dx = 0;  // mouse
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint16_t vk = 0;  // keyboard
  std::uint32_t flags = 0;  // dwFlags of either kind
  bool operator==(const InputEvent&) const = default;
};

// PrintWindow into a 32-bit top-down DIB of the asked size.
struct RawCapture {
  bool printed = false;          // PrintWindow's own result
  std::int32_t lines = 0;        // scan lines GetDIBits copied
  std::vector<std::uint8_t> bgra;  // width * height * 4 bytes: blue, green, red, unused
};

// One process of the OS's process snapshot.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::string exe;  // the executable file name, ASCII lower-cased
  bool operator==(const ProcessEntry&) const = default;
};

// One process that a name query matched.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string exe;   // ASCII lower-cased file name
  std::string path;  // full image path with '/' separators; empty when unreadable
  bool started = false;       // the start time could be read
  std::uint64_t startUnix = 0;  // seconds since 1970, meaningful when started
  bool operator==(const ProcessInfo&) const = default;
};

// A program to start in the background, shown without activation, detached
// from the server (KiCad's project manager or one of its editors).
struct DetachedStart {
  std::string exe;  // full path
  std::vector<std::string> args;
  // Set over the server's environment (a name of another case is replaced).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> log;  // standard output and error appended here
};

// An mciSendStringW result: 0 and the reply text, or the error code.
struct MciReply {
  std::uint32_t code = 0;
  std::string reply;
};

// A WinEvent delivered to a hook.
struct DesktopEvent {
  std::uint32_t event = 0;
  Hwnd hwnd = 0;
  std::int32_t object_id = 0;
  std::int32_t child_id = 0;
  bool operator==(const DesktopEvent&) const = default;
};
using EventHook = std::function<void(const DesktopEvent&)>;
// An added hook: its id, and which of the two WinEvent hooks the OS installed.
struct HookArming {
  std::uint64_t id = 0;
  bool foreground = false;  // EVENT_SYSTEM_FOREGROUND
  bool show = false;        // EVENT_OBJECT_SHOW
};

// UI Automation property, pattern and control-type ids the layer uses.
inline constexpr std::int32_t kUiaButtonControlType = 50000;
inline constexpr std::int32_t kUiaCheckBoxControlType = 50002;
inline constexpr std::int32_t kUiaEditControlType = 50004;
inline constexpr std::int32_t kUiaTextControlType = 50020;

// One element of a cached UI Automation search.
struct UiaElement {
  std::uint64_t ref = 0;  // names the element to the session that found it
  std::optional<std::string> name;  // none when the cached name cannot be read
  std::int32_t controlType = 0;
  bool invokable = false;    // cached IsInvokePatternAvailable
  bool selectable = false;   // cached IsSelectionItemPatternAvailable
  bool hasValue = false;     // cached IsValuePatternAvailable
};

// The step of a search that failed, for the caller's error prefix.
enum class UiaStep { Condition, FindAll };
struct UiaFound {
  std::vector<UiaElement> elements;
  std::optional<std::pair<UiaStep, std::string>> failure;
};

// What a pattern call did: the element lacks the pattern, the call worked,
// or it failed with the client's error text.
struct PatternCall {
  enum class Kind { NoPattern, Done, Failed };
  Kind kind = Kind::NoPattern;
  std::string error;
};

// One UI Automation client on one window: COM is entered for the session's
// life on the opening thread and left by its destructor, with every COM object.
class UiaSession {
 public:
  virtual ~UiaSession() = default;
  // The window element's current name, empty when unreadable.
  virtual std::string window_name() = 0;
  // Descendants named exactly `name` (case-sensitive), with the cached
  // properties; none when the search failed.
  virtual std::optional<std::vector<UiaElement>> find_named(std::string_view name) = 0;
  // Every descendant, or those of one control type.
  virtual UiaFound find_all() = 0;
  virtual UiaFound find_of_type(std::int32_t control_type) = 0;
  virtual PatternCall invoke(std::uint64_t ref) = 0;
  virtual PatternCall select(std::uint64_t ref) = 0;
  virtual PatternCall toggle(std::uint64_t ref) = 0;
  // 0 off, 1 on, 2 indeterminate; a failure as PatternCall.
  virtual std::pair<PatternCall, int> toggle_state(std::uint64_t ref) = 0;
  // Ref 0 names the window the session was opened on (an edit control).
  virtual PatternCall set_value(std::uint64_t ref, std::string_view value) = 0;
};

class OsDesktop {
 public:
  virtual ~OsDesktop() = default;

  // Windows and their facts. Text comes back as the OS gave it: at most
  // capacity - 1 units.
  virtual bool is_window(Hwnd h) = 0;
  virtual std::u16string window_text(Hwnd h, std::size_t capacity) = 0;  // sends no message
  virtual std::u16string class_name(Hwnd h, std::size_t capacity) = 0;
  virtual std::uint32_t window_pid(Hwnd h) = 0;  // 0 when the window is gone
  virtual std::uint32_t window_thread(Hwnd h) = 0;
  virtual bool is_visible(Hwnd h) = 0;
  virtual bool is_minimized(Hwnd h) = 0;
  virtual bool is_maximized(Hwnd h) = 0;
  virtual Hwnd owner_of(Hwnd h) = 0;   // GW_OWNER; 0 for none
  virtual Hwnd parent_of(Hwnd h) = 0;  // GetParent; 0 for none
  virtual std::optional<OsRect> window_rect(Hwnd h) = 0;
  virtual std::uint64_t window_style(Hwnd h) = 0;
  virtual std::uint64_t window_exstyle(Hwnd h) = 0;
  // SetWindowLongPtrW(GWL_EXSTYLE); the OS's error text on failure.
  virtual std::optional<std::string> set_window_exstyle(Hwnd h, std::uint64_t exstyle) = 0;
  // EnumWindows order: the z order, topmost first.
  virtual std::vector<Hwnd> top_level_windows() = 0;
  // EnumChildWindows: children, grandchildren and deeper.
  virtual std::vector<Hwnd> child_windows(Hwnd h) = 0;

  // Messages.
  virtual SendOutcome send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                           std::int64_t lparam, std::uint32_t timeout_ms) = 0;
  virtual TextOutcome get_text_timeout(Hwnd h, std::size_t capacity, std::uint32_t timeout_ms) = 0;
  // PostMessageW; the OS's error text on failure.
  virtual std::optional<std::string> post_message(Hwnd h, std::uint32_t message,
                                                  std::uint64_t wparam, std::int64_t lparam) = 0;

  // Foreground, z order, showing.
  virtual Hwnd foreground_window() = 0;
  // SPI_GETFOREGROUNDLOCKTIMEOUT in milliseconds; none when the call fails.
  virtual std::optional<std::uint32_t> foreground_lock_timeout() = 0;
  // FlashWindowEx; FLASHW_STOP is flags 0.
  virtual bool flash_window(Hwnd h, std::uint32_t flags, std::uint32_t count, std::uint32_t timeout_ms) = 0;
  virtual bool set_foreground_window(Hwnd h) = 0;
  virtual bool bring_window_to_top(Hwnd h) = 0;
  virtual bool show_window(Hwnd h, int command) = 0;  // whether it was visible before
  virtual std::optional<std::string> set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x,
                                                    std::int32_t y, std::int32_t width,
                                                    std::int32_t height, std::uint32_t flags) = 0;
  virtual std::uint32_t current_thread_id() = 0;
  virtual bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) = 0;

  // Placement and monitors.
  virtual Outcome<OsPlacement> get_placement(Hwnd h) = 0;
  virtual std::optional<std::string> set_placement(Hwnd h, const OsPlacement& placement) = 0;
  // MonitorFromRect with MONITOR_DEFAULTTONULL: 0 when the rectangle is on none.
  virtual std::uint64_t monitor_from_rect(const OsRect& rect) = 0;
  virtual std::optional<MonitorInfo> monitor_info(std::uint64_t monitor) = 0;
  virtual std::vector<std::uint64_t> monitors() = 0;
  // SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN and the two sizes, as a rectangle.
  virtual OsRect virtual_screen() = 0;

  // Input.
  virtual std::uint32_t send_input(const std::vector<InputEvent>& events) = 0;  // events injected
  virtual std::optional<std::uint32_t> last_input_tick() = 0;  // none: GetLastInputInfo failed
  virtual std::uint32_t tick_count() = 0;
  virtual std::optional<OsPoint> cursor_pos() = 0;
  // WindowFromPoint, then GetAncestor(GA_ROOT); 0 for none.
  virtual Hwnd window_from_point(OsPoint at) = 0;
  virtual Hwnd root_window(Hwnd h) = 0;
  virtual bool key_down(std::uint16_t vk) = 0;
  // GetAsyncKeyState: bit 0x8000 while the key is down, bit 0x0001 when it
  // was pressed since the previous query.
  virtual std::uint16_t async_key_state(std::uint16_t vk) = 0;

  // Menus; a menu is named by an opaque number, 0 for none.
  virtual std::uint64_t menu_bar(Hwnd h) = 0;
  virtual int menu_item_count(std::uint64_t menu) = 0;
  virtual std::u16string menu_string(std::uint64_t menu, int position, std::size_t capacity) = 0;
  virtual std::uint64_t sub_menu(std::uint64_t menu, int position) = 0;
  virtual std::uint32_t menu_item_id(std::uint64_t menu, int position) = 0;

  // UI Automation: COM, the client, the window's element and the cache
  // request; a failure is the finished message ("CoInitializeEx: 0x…",
  // "UIA init: …", "UIA ElementFromHandle(…): …", "UIA cache request: …").
  virtual Outcome<std::unique_ptr<UiaSession>> open_uia(Hwnd h) = 0;

  // GetDC, a compatible bitmap, PrintWindow(PW_RENDERFULLCONTENT), GetDIBits;
  // fails with "GetDC failed" or "CreateCompatibleDC/Bitmap failed".
  virtual Outcome<RawCapture> print_window(Hwnd h, std::int32_t width, std::int32_t height) = 0;

  // Processes.
  virtual std::optional<std::vector<ProcessEntry>> process_snapshot() = 0;  // none: no snapshot
  virtual std::string process_image_path(std::uint32_t pid) = 0;  // empty when unreadable
  // The creation time as a FILETIME (100 ns units since 1601), when readable.
  virtual std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) = 0;
  // The processes named like one of `names` (KiCad's executables for an empty
  // list); by default filter_processes_by_name over process_snapshot.
  virtual std::vector<ProcessInfo> list_processes(const std::vector<std::string>& names);
  // Ends a process with exit code 1 (OpenProcess with terminate access, then
  // TerminateProcess); false when it could not be opened or ended.
  virtual bool terminate_process(std::uint32_t pid);
  // Starts the program and gives its process id without waiting for it; the
  // OS's message on failure ("open log <path>: …", "CreateProcessW(<exe>): …").
  virtual Outcome<std::uint32_t> start_detached(const DetachedStart& start);

  // Sound: one MCI command string.
  virtual MciReply mci_send(std::string_view command) = 0;
  virtual std::optional<std::string> mci_error_text(std::uint32_t code) = 0;

  // WinEvent hooks (foreground changes and windows shown), out of context and
  // deaf to the server's own process. Events reach a hook on the thread that
  // added it, while that thread pumps. An id of 0: neither hook was installed.
  virtual HookArming add_event_hook(EventHook hook) = 0;
  virtual void remove_event_hook(std::uint64_t id) = 0;
  // Delivers the events waiting for this thread's hooks, waiting up to
  // max_wait for one; gives the number delivered.
  virtual std::size_t pump_events(std::chrono::milliseconds max_wait) = 0;
};

// The desktop in use: the Windows one on Windows, elsewhere the process's
// stand-in (empty unless a test scripts it).
OsDesktop& os_desktop();
// Installs another desktop (not owned); nullptr restores the default.
void set_os_desktop(OsDesktop* desktop);
// True where the desktop layer drives real windows (Windows), or where a
// desktop was installed (the stand-in of a test or tool); false for the
// process's default stand-in on a desktop this build cannot drive yet.
bool os_desktop_drives_windows();

// The build's operating system: "windows", "linux" or "macos".
std::string_view platform_name();

}  // namespace kplat::desktop
