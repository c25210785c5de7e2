// A Windows program over the window layer, built by the MinGW cross compiler
// in the test run (scripts/mingw-win-build.sh) so that the Win32 side links.
// Run on Windows (or Wine) it makes a window with a menu and a button and
// drives it through the layer; it exits 0 when every step answers as the
// stand-in tests expect of the layer.
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/install_folders.h"
#include "kicad-platform/shortcut_store.h"

namespace {

namespace kd = kplat::desktop;

int g_failures = 0;
int g_ok_presses = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

LRESULT CALLBACK smoke_procedure(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && LOWORD(wparam) == IDOK) ++g_ok_presses;
  return DefWindowProcW(h, message, wparam, lparam);
}

// A shortcut as KiCad's installer leaves it: a target and no AUMID.
bool make_shortcut(const std::filesystem::path& lnk) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  IPersistFile* file = nullptr;
  bool ok = SUCCEEDED(link->SetPath(L"C:\\Windows\\notepad.exe")) &&
            SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
            SUCCEEDED(file->Save(lnk.c_str(), TRUE));
  if (file) file->Release();
  link->Release();
  return ok;
}

std::string read_back(kplat::ShortcutStore& store, const std::filesystem::path& lnk) {
  kplat::OpenedShortcut opened = store.open(lnk);
  if (!opened.link) return "open failed: " + opened.fault->step + ": " + opened.fault->text;
  const kplat::AumidRead read = opened.link->read_aumid();
  return read.fault ? "read failed: " + read.fault->text : read.aumid;
}

// The shell link road of the shortcut store: a fresh shortcut reads empty,
// takes the AUMID, and a second load reads it back; a missing file fails on
// Load with the system's text.
void check_shortcut_store() {
  kplat::ShortcutStore& store = kplat::shortcut_store();
  check(kplat::stand_in_shortcut_store() == nullptr, "shortcut_store is the shell's, not the stand-in");
  const kplat::ShortcutSession session = store.begin_session();
  check(!session.refused && session.initialised, "begin_session initialises COM in its own apartment");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zelk-smoke-lnk";
  std::filesystem::create_directories(dir);
  const std::filesystem::path lnk = dir / "PCB Editor 9.0 (standalone).lnk";
  std::filesystem::remove(lnk);
  check(!store.exists(lnk), "exists is false before the shortcut is made");
  check(make_shortcut(lnk) && store.exists(lnk), "a shortcut made by the shell exists");
  const std::string fresh = read_back(store, lnk);
  // Wine's shell link answers GetValue with E_NOTIMPL: there the read-back
  // cannot be judged, only that the failure names its step.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const bool judged = !(wine && fresh.starts_with("read failed: "));
  if (!judged) std::printf("info Wine's property store: %s; read-back not judged\n", fresh.c_str());
  check(!judged || fresh.empty(), "a fresh shortcut carries no AUMID" + (fresh.empty() ? "" : ": " + fresh));
  {
    kplat::OpenedShortcut opened = store.open(lnk);
    const auto wrote = opened.link ? opened.link->write_aumid("Kicad.Kicad.pcbnew.9.0")
                                   : std::optional<kplat::ShortcutFault>(opened.fault);
    check(!wrote, "write_aumid sets, commits and saves" + (wrote ? ": " + wrote->step + ": " + wrote->text : ""));
  }
  const std::string saved = read_back(store, lnk);
  check(!judged || saved == "Kicad.Kicad.pcbnew.9.0", "the AUMID reads back from the saved file: " + saved);
  const kplat::OpenedShortcut missing = store.open(dir / "Gerber Viewer 9.0.lnk");
  check(!missing.link && missing.fault && missing.fault->step == "Load" && !missing.fault->text.empty(),
        "a missing shortcut fails on Load with the system's text");
  store.end_session(session);
  // A thread whose COM runs multithreaded keeps it: no refusal, nothing to undo.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const kplat::ShortcutSession other = store.begin_session();
    check(!other.refused && !other.initialised, "begin_session uses COM set up otherwise on the thread");
    const std::string again = read_back(store, lnk);
    check(!judged || again == "Kicad.Kicad.pcbnew.9.0", "the AUMID reads back under that apartment: " + again);
    store.end_session(other);
    CoUninitialize();
  }).join();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  check_shortcut_store();

  // The system drive is fixed, and the drive sweep finds it among the mask's letters.
  wchar_t system_dir[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(system_dir, MAX_PATH);
  const std::string system_root = n >= 3 ? std::string{static_cast<char>(system_dir[0]), ':', '\\'} : std::string();
  check(kplat::drive_type(system_root) == kplat::DriveType::Fixed, "GetDriveTypeW calls the system drive fixed");
  bool swept = false;
  for (const auto& root : kplat::fixed_drive_roots()) swept = swept || root.string() == system_root;
  check(swept, "fixed_drive_roots walks GetLogicalDrives' mask to the system drive");
  check(kd::quote_windows_arg("C:\\Program Files\\KiCad\\") == "\"C:\\Program Files\\KiCad\\\\\"",
        "quote_windows_arg doubles a trailing backslash inside quotes");

  WNDCLASSW cls{};
  cls.lpfnWndProc = smoke_procedure;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TrelvoSmoke";
  RegisterClassW(&cls);
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, 101, L"&Save\tCtrl+S");
  AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(file, MF_STRING, 102, L"&Quit");
  AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&File");
  HWND window = CreateWindowExW(0, L"TrelvoSmoke", L"Trelvo smoke", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300,
                                nullptr, bar, cls.hInstance, nullptr);
  CreateWindowExW(0, L"Button", L"&OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 80, 24, window,
                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(IDOK)), cls.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  const kd::Hwnd h = static_cast<kd::Hwnd>(reinterpret_cast<UINT_PTR>(window));

  const std::optional<kd::WindowRecord> record = kd::probe_window_record(h);
  check(record && record->title == "Trelvo smoke" && !record->hung, "probe_window_record reads the title");
  const auto children = kd::list_child_windows(h);
  check(children && children->size() == 1 && (*children)[0].className == "Button", "list_child_windows");
  const auto menu = kd::menu_tree(h);
  check(menu && menu->size() == 2 && (*menu)[0].accelerator == std::optional<std::string>("Ctrl+S"),
        "menu_tree walks File > Save, Quit");
  const auto pressed = kd::click_button(h, {"ok"});
  check(pressed && *pressed == "bm_click:&OK" && g_ok_presses == 1, "click_button presses OK by BM_CLICK");
  const auto placement = kd::window_placement(h);
  check(placement && placement->width == 400, "window_placement reads the normal rectangle");
  check(static_cast<bool>(kd::set_placement(h, {120, 120, 420, 320, false})), "set_placement restores");
  const auto shot = kd::capture_window(h);
  check(shot && shot->rgb.size() == static_cast<std::size_t>(shot->width) * shot->height * 3, "capture_window");
  check(static_cast<bool>(kd::post_menu_command(h, 101)), "post_menu_command posts WM_COMMAND");
  check(!kd::list_kicad_windows().empty(), "list_kicad_windows lists the smoke window");
  const auto self = kd::list_kicad_processes({"SMOKE.EXE"});
  check(self.size() == 1 && self[0].pid == GetCurrentProcessId() && self[0].started && self[0].path.ends_with("/smoke.exe"),
        "list_kicad_processes finds this process with its image and start time");
  check(static_cast<bool>(kd::user_idle_seconds()), "user_idle_seconds");
  const auto sound = kd::mci_play("open no-such-file.wav type waveaudio alias chime");
  check(!sound && sound.error().starts_with("mci open: "), "mci_play reports MCI's own error");
  // UI Automation depends on the system's client; its answer is shown, not judged.
  const auto invoked = kd::uia_invoke(h, "OK");
  std::printf("info uia_invoke: %s\n", invoked ? invoked->c_str() : invoked.error().c_str());
  DestroyWindow(window);
  check(!kd::probe_window_record(h), "a destroyed window has no record");
  std::printf("%s\n", g_failures ? "smoke FAILED" : "smoke ok");
  return g_failures ? 1 : 0;
}
