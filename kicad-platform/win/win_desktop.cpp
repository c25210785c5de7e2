// The Win32 primitives of the window layer: user32 windows, messages, menus,
// input and WinEvent hooks, kernel32 processes, winmm MCI.
#include "kicad-platform/win/win_desktop.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>

#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

HWND win_hwnd(Hwnd h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }
Hwnd win_handle_value(HWND h) { return static_cast<Hwnd>(reinterpret_cast<std::uintptr_t>(h)); }
HMENU win_hmenu(std::uint64_t m) { return reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(m)); }

std::u16string win_units(const wchar_t* text, int count) {
  if (count <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(count));
}

std::wstring win_wide_text(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string win_last_error_text() { return win32_error_text(GetLastError()); }

OsRect win_to_os_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
RECT os_to_win_rect(const OsRect& r) { return {r.left, r.top, r.right, r.bottom}; }

BOOL CALLBACK win_collect_window(HWND h, LPARAM into) {
  reinterpret_cast<std::vector<Hwnd>*>(into)->push_back(win_handle_value(h));
  return TRUE;
}

BOOL CALLBACK win_collect_monitor(HMONITOR m, HDC, LPRECT, LPARAM into) {
  reinterpret_cast<std::vector<std::uint64_t>*>(into)->push_back(
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m)));
  return TRUE;
}

// WinEvent hooks belong to the thread that set them; the OS calls back on
// that thread while it pumps messages.
struct WinEventHookEntry {
  EventHook fn;
  HWINEVENTHOOK foreground = nullptr;
  HWINEVENTHOOK shown = nullptr;
};
std::mutex g_win_hooks_mutex;
std::map<std::uint64_t, WinEventHookEntry> g_win_hooks;
std::uint64_t g_win_next_hook = 1;
thread_local std::size_t t_win_events_delivered = 0;

void CALLBACK on_win_event(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG object_id, LONG child_id, DWORD,
                           DWORD) {
  EventHook fn;
  {
    std::lock_guard lock(g_win_hooks_mutex);
    for (const auto& [id, h] : g_win_hooks) {
      if (h.foreground == hook || h.shown == hook) fn = h.fn;
    }
  }
  if (!fn) return;
  ++t_win_events_delivered;
  fn(DesktopEvent{event, win_handle_value(hwnd), object_id, child_id});
}

class Win32Desktop final : public OsDesktop {
 public:
  bool is_window(Hwnd h) override { return IsWindow(win_hwnd(h)) != FALSE; }

  std::u16string window_text(Hwnd h, std::size_t capacity) override {
    std::wstring buf(capacity, L'\0');
    return win_units(buf.data(), InternalGetWindowText(win_hwnd(h), buf.data(), static_cast<int>(capacity)));
  }

  std::u16string class_name(Hwnd h, std::size_t capacity) override {
    std::wstring buf(capacity, L'\0');
    return win_units(buf.data(), GetClassNameW(win_hwnd(h), buf.data(), static_cast<int>(capacity)));
  }

  std::uint32_t window_pid(Hwnd h) override {
    DWORD pid = 0;
    GetWindowThreadProcessId(win_hwnd(h), &pid);
    return pid;
  }

  std::uint32_t window_thread(Hwnd h) override { return GetWindowThreadProcessId(win_hwnd(h), nullptr); }
  bool is_visible(Hwnd h) override { return IsWindowVisible(win_hwnd(h)) != FALSE; }
  bool is_minimized(Hwnd h) override { return IsIconic(win_hwnd(h)) != FALSE; }
  bool is_maximized(Hwnd h) override { return IsZoomed(win_hwnd(h)) != FALSE; }
  Hwnd owner_of(Hwnd h) override { return win_handle_value(GetWindow(win_hwnd(h), GW_OWNER)); }
  Hwnd parent_of(Hwnd h) override { return win_handle_value(GetParent(win_hwnd(h))); }

  std::optional<OsRect> window_rect(Hwnd h) override {
    RECT r{};
    if (!GetWindowRect(win_hwnd(h), &r)) return std::nullopt;
    return win_to_os_rect(r);
  }

  std::uint64_t window_style(Hwnd h) override {
    return static_cast<std::uint64_t>(GetWindowLongPtrW(win_hwnd(h), GWL_STYLE));
  }
  std::uint64_t window_exstyle(Hwnd h) override {
    return static_cast<std::uint64_t>(GetWindowLongPtrW(win_hwnd(h), GWL_EXSTYLE));
  }

  std::optional<std::string> set_window_exstyle(Hwnd h, std::uint64_t exstyle) override {
    // 0 is also a valid previous style: only the cleared last error tells a failure.
    SetLastError(0);
    if (SetWindowLongPtrW(win_hwnd(h), GWL_EXSTYLE, static_cast<LONG_PTR>(exstyle)) == 0 && GetLastError() != 0)
      return win_last_error_text();
    return std::nullopt;
  }

  std::vector<Hwnd> top_level_windows() override {
    std::vector<Hwnd> out;
    out.reserve(256);
    EnumWindows(win_collect_window, reinterpret_cast<LPARAM>(&out));  // a failure keeps what was gathered
    return out;
  }

  std::vector<Hwnd> child_windows(Hwnd h) override {
    std::vector<Hwnd> out;
    out.reserve(64);
    EnumChildWindows(win_hwnd(h), win_collect_window, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  SendOutcome send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                                   std::uint32_t timeout_ms) override {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(win_hwnd(h), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam),
                            SMTO_ABORTIFHUNG, timeout_ms, &result))
      return {SendStatus::Delivered, static_cast<std::uint64_t>(result)};
    return {GetLastError() == ERROR_TIMEOUT ? SendStatus::TimedOut : SendStatus::Failed, 0};
  }

  TextOutcome get_text_timeout(Hwnd h, std::size_t capacity, std::uint32_t timeout_ms) override {
    std::wstring buf(capacity, L'\0');
    DWORD_PTR copied = 0;
    if (SendMessageTimeoutW(win_hwnd(h), WM_GETTEXT, static_cast<WPARAM>(capacity),
                            reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, timeout_ms, &copied)) {
      const int count = static_cast<int>(std::min<DWORD_PTR>(copied, capacity ? capacity - 1 : 0));
      return {SendStatus::Delivered, win_units(buf.data(), count)};
    }
    return {GetLastError() == ERROR_TIMEOUT ? SendStatus::TimedOut : SendStatus::Failed, {}};
  }

  std::optional<std::string> post_message(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                          std::int64_t lparam) override {
    if (PostMessageW(win_hwnd(h), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)))
      return std::nullopt;
    return win_last_error_text();
  }

  Hwnd foreground_window() override { return win_handle_value(GetForegroundWindow()); }

  std::optional<std::uint32_t> foreground_lock_timeout() override {
    DWORD ms = 0;
    if (!SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &ms, 0)) return std::nullopt;
    return ms;
  }

  bool flash_window(Hwnd h, std::uint32_t flags, std::uint32_t count, std::uint32_t timeout_ms) override {
    FLASHWINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = win_hwnd(h);
    info.dwFlags = flags;
    info.uCount = count;
    info.dwTimeout = timeout_ms;
    return FlashWindowEx(&info) != FALSE;
  }
  bool set_foreground_window(Hwnd h) override { return SetForegroundWindow(win_hwnd(h)) != FALSE; }
  bool bring_window_to_top(Hwnd h) override { return BringWindowToTop(win_hwnd(h)) != FALSE; }
  bool show_window(Hwnd h, int command) override { return ShowWindow(win_hwnd(h), command) != FALSE; }

  std::optional<std::string> set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x, std::int32_t y,
                                            std::int32_t width, std::int32_t height, std::uint32_t flags) override {
    if (SetWindowPos(win_hwnd(h), win_hwnd(insert_after), x, y, width, height, flags)) return std::nullopt;
    return win_last_error_text();
  }

  std::uint32_t current_thread_id() override { return GetCurrentThreadId(); }
  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override {
    return AttachThreadInput(from, to, attach ? TRUE : FALSE) != FALSE;
  }

  Outcome<OsPlacement> get_placement(Hwnd h) override {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (!GetWindowPlacement(win_hwnd(h), &wp)) return fail(win_last_error_text());
    OsPlacement p;
    p.flags = wp.flags;
    p.show_cmd = wp.showCmd;
    p.min_position = {wp.ptMinPosition.x, wp.ptMinPosition.y};
    p.max_position = {wp.ptMaxPosition.x, wp.ptMaxPosition.y};
    p.normal = win_to_os_rect(wp.rcNormalPosition);
    return p;
  }

  std::optional<std::string> set_placement(Hwnd h, const OsPlacement& p) override {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.flags = p.flags;
    wp.showCmd = p.show_cmd;
    wp.ptMinPosition = {p.min_position.x, p.min_position.y};
    wp.ptMaxPosition = {p.max_position.x, p.max_position.y};
    wp.rcNormalPosition = os_to_win_rect(p.normal);
    if (SetWindowPlacement(win_hwnd(h), &wp)) return std::nullopt;
    return win_last_error_text();
  }

  std::uint64_t monitor_from_rect(const OsRect& rect) override {
    const RECT r = os_to_win_rect(rect);
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(MonitorFromRect(&r, MONITOR_DEFAULTTONULL)));
  }

  std::optional<MonitorInfo> monitor_info(std::uint64_t monitor) override {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(monitor)), &info))
      return std::nullopt;
    return MonitorInfo{win_to_os_rect(info.rcMonitor), win_to_os_rect(info.rcWork), (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
                       wide_to_string(win_units(info.szDevice, static_cast<int>(wcslen(info.szDevice))))};
  }

  std::vector<std::uint64_t> monitors() override {
    std::vector<std::uint64_t> out;
    EnumDisplayMonitors(nullptr, nullptr, win_collect_monitor, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  OsRect virtual_screen() override {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return {left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  std::uint32_t send_input(const std::vector<InputEvent>& events) override {
    std::vector<INPUT> inputs(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const InputEvent& e = events[i];
      INPUT& in = inputs[i];
      if (e.kind == InputEvent::Kind::Mouse) {
        in.type = INPUT_MOUSE;
        in.mi.dx = e.dx;
        in.mi.dy = e.dy;
        in.mi.mouseData = e.mouse_data;
        in.mi.dwFlags = e.flags;
      } else {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = e.vk;
        in.ki.dwFlags = e.flags;
      }
    }
    if (inputs.empty()) return 0;
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  std::optional<std::uint32_t> last_input_tick() override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) return std::nullopt;
    return info.dwTime;
  }

  std::uint32_t tick_count() override { return GetTickCount(); }

  std::optional<OsPoint> cursor_pos() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return OsPoint{p.x, p.y};
  }

  Hwnd window_from_point(OsPoint at) override { return win_handle_value(WindowFromPoint(POINT{at.x, at.y})); }
  Hwnd root_window(Hwnd h) override { return win_handle_value(GetAncestor(win_hwnd(h), GA_ROOT)); }

  bool key_down(std::uint16_t vk) override { return (GetAsyncKeyState(vk) & 0x8000) != 0; }
  std::uint16_t async_key_state(std::uint16_t vk) override { return static_cast<std::uint16_t>(GetAsyncKeyState(vk)); }

  std::uint64_t menu_bar(Hwnd h) override {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(GetMenu(win_hwnd(h))));
  }
  int menu_item_count(std::uint64_t menu) override { return GetMenuItemCount(win_hmenu(menu)); }
  std::u16string menu_string(std::uint64_t menu, int position, std::size_t capacity) override {
    std::wstring buf(capacity, L'\0');
    return win_units(buf.data(), GetMenuStringW(win_hmenu(menu), static_cast<UINT>(position), buf.data(),
                                               static_cast<int>(capacity), MF_BYPOSITION));
  }
  std::uint64_t sub_menu(std::uint64_t menu, int position) override {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(GetSubMenu(win_hmenu(menu), position)));
  }
  std::uint32_t menu_item_id(std::uint64_t menu, int position) override {
    return GetMenuItemID(win_hmenu(menu), position);
  }

  Outcome<std::unique_ptr<UiaSession>> open_uia(Hwnd h) override { return open_win32_uia(h); }

  Outcome<RawCapture> print_window(Hwnd h, std::int32_t width, std::int32_t height) override {
    return win32_print_window(h, width, height);
  }

  std::optional<std::vector<ProcessEntry>> process_snapshot() override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<ProcessEntry> out;
    out.reserve(256);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
      const int length = static_cast<int>(wcsnlen(entry.szExeFile, MAX_PATH));
      out.push_back({entry.th32ProcessID, entry.th32ParentProcessID,
                     wide_to_string(win_units(entry.szExeFile, length))});
    }
    CloseHandle(snap);
    return out;
  }

  std::string process_image_path(std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return "";
    std::wstring buf(1024, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    std::string path;
    if (QueryFullProcessImageNameW(process, 0, buf.data(), &size))
      path = wide_to_string(win_units(buf.data(), static_cast<int>(size)));
    CloseHandle(process);
    return path;
  }

  std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    std::optional<std::uint64_t> out;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user))
      out = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(process);
    return out;
  }

  bool terminate_process(std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!process) return false;
    const bool ended = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return ended;
  }

  Outcome<std::uint32_t> start_detached(const DetachedStart& start) override {
    // The environment block: ours with the asked names replaced (any case),
    // sorted by upper-cased name, each entry NUL-ended, then a final NUL.
    std::map<std::wstring, std::wstring> entries;
    auto upper = [](std::wstring s) {
      for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
      return s;
    };
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
        const std::wstring entry(e);
        const std::size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        entries[upper(entry.substr(0, eq))] = entry;
      }
      FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : start.env)
      entries[upper(win_wide_text(name))] = win_wide_text(name) + L"=" + win_wide_text(value);
    std::wstring env_block;
    for (const auto& [key, entry] : entries) {
      env_block += entry;
      env_block.push_back(L'\0');
    }
    env_block.push_back(L'\0');
    std::string command = quote_windows_arg(start.exe);
    for (const std::string& a : start.args) command += " " + quote_windows_arg(a);
    std::wstring wide_command = win_wide_text(command);
    const std::wstring exe = win_wide_text(start.exe);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESHOWWINDOW;
    info.wShowWindow = SW_SHOWNOACTIVATE;
    HANDLE log = nullptr;
    if (start.log) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      log = CreateFileW(win_wide_text(*start.log).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (log == INVALID_HANDLE_VALUE) return fail("open log " + *start.log + ": " + win_last_error_text());
      info.dwFlags |= STARTF_USESTDHANDLES;
      info.hStdInput = nullptr;
      info.hStdOutput = log;
      info.hStdError = log;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), wide_command.data(), nullptr, nullptr, log ? TRUE : FALSE,
                                   DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, env_block.data(), nullptr, &info,
                                   &pi);
    const std::string error = ok ? std::string() : win_last_error_text();
    if (log) CloseHandle(log);
    if (!ok) return fail("CreateProcessW(" + start.exe + "): " + error);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<std::uint32_t>(pi.dwProcessId);
  }

  MciReply mci_send(std::string_view command) override {
    const std::wstring wide = win_wide_text(command);
    wchar_t reply[256] = {0};
    const MCIERROR code = mciSendStringW(wide.c_str(), reply, 256, nullptr);
    if (code != 0) return {static_cast<std::uint32_t>(code), ""};
    return {0, wide_to_string(win_units(reply, static_cast<int>(wcsnlen(reply, 256))))};
  }

  std::optional<std::string> mci_error_text(std::uint32_t code) override {
    wchar_t text[256] = {0};
    if (!mciGetErrorStringW(code, text, 256)) return std::nullopt;
    return wide_to_string(win_units(text, static_cast<int>(wcsnlen(text, 256))));
  }

  HookArming add_event_hook(EventHook hook) override {
    WinEventHookEntry h;
    h.fn = std::move(hook);
    // Out of context, so the callbacks come to this thread's message loop;
    // the server's own windows are never judged.
    constexpr DWORD kFlags = WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS;
    h.foreground = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, on_win_event, 0, 0,
                                   kFlags);
    h.shown = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, on_win_event, 0, 0, kFlags);
    HookArming armed{0, h.foreground != nullptr, h.shown != nullptr};
    if (!armed.foreground && !armed.show) return armed;
    std::lock_guard lock(g_win_hooks_mutex);
    armed.id = g_win_next_hook++;
    g_win_hooks.emplace(armed.id, std::move(h));
    return armed;
  }

  void remove_event_hook(std::uint64_t id) override {
    WinEventHookEntry h;
    {
      std::lock_guard lock(g_win_hooks_mutex);
      auto it = g_win_hooks.find(id);
      if (it == g_win_hooks.end()) return;
      h = std::move(it->second);
      g_win_hooks.erase(it);
    }
    if (h.foreground) UnhookWinEvent(h.foreground);
    if (h.shown) UnhookWinEvent(h.shown);
  }

  std::size_t pump_events(std::chrono::milliseconds max_wait) override {
    const std::size_t before = t_win_events_delivered;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::max<std::int64_t>(max_wait.count(), 0)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return t_win_events_delivered - before;
  }
};

}  // namespace

std::string win32_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length ? trim_ws(wide_to_string(win_units(text, static_cast<int>(length))))
                           : "OS error " + std::to_string(code);
  if (text) LocalFree(text);
  return out;
}

OsDesktop& win32_desktop() {
  static Win32Desktop* desktop = new Win32Desktop();
  return *desktop;
}

}  // namespace kplat::desktop
