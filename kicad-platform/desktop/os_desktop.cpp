#include "kicad-platform/desktop/os_desktop.h"

#include <atomic>
#include <string>

#ifdef _WIN32
#include "kicad-platform/win/win_desktop.h"
#else
#include "kicad-platform/standin/standin_desktop.h"
#endif

namespace kplat::desktop {

namespace {
std::atomic<OsDesktop*> g_installed_desktop{nullptr};
}  // namespace

OsDesktop& os_desktop() {
  if (OsDesktop* installed = g_installed_desktop.load(std::memory_order_acquire)) return *installed;
#ifdef _WIN32
  return win32_desktop();
#else
  return standin_desktop();
#endif
}

bool OsDesktop::terminate_process(std::uint32_t) { return false; }

Outcome<std::uint32_t> OsDesktop::start_detached(const DetachedStart&) {
  return fail("start_detached: not implemented on " + std::string(platform_name()));
}

void set_os_desktop(OsDesktop* desktop) { g_installed_desktop.store(desktop, std::memory_order_release); }

bool os_desktop_drives_windows() {
#ifdef _WIN32
  return true;
#else
  return g_installed_desktop.load(std::memory_order_acquire) != nullptr;
#endif
}

std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace kplat::desktop
