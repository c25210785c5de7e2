#include "kicad-platform/kicad_windows.h"

#include <mutex>

namespace kplat {

namespace {
std::mutex g_mutex;
std::vector<std::uint64_t>& stand_in_windows() {
  static std::vector<std::uint64_t>* windows = new std::vector<std::uint64_t>();
  return *windows;
}
}  // namespace

#ifndef _WIN32
std::vector<std::uint64_t> kicad_window_handles() {
  std::lock_guard lock(g_mutex);
  return stand_in_windows();
}
#endif

void stand_in_set_kicad_windows(std::vector<std::uint64_t> handles) {
  std::lock_guard lock(g_mutex);
  stand_in_windows() = std::move(handles);
}

}  // namespace kplat
