// The Windows side of machine.h.
#if defined(_WIN32)

#define _CRT_RAND_S  // rand_s: the system's random source without another library
#include <stdlib.h>

#include "kicad-platform/win/win_text.h"

#include "kicad-platform/machine.h"

#include <algorithm>
#include <cstring>

namespace kplat {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::size_t usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  std::size_t n = 0;
  for (; process; process &= process - 1) ++n;
  return n > 0 ? n : 1;
}

bool fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < size;) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return false;
    const std::size_t n = std::min<std::size_t>(sizeof word, size - i);
    std::memcpy(p + i, &word, n);
    i += n;
  }
  return true;
}

std::string host_name() {
  // The NetBIOS name, which KiCad writes into its lock files on Windows.
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n) || n == 0) return {};
  return win::utf8_of_wide(std::wstring_view(buf, n));
}

LocalSocket local_socket_state(const std::filesystem::path& path) {
  // KiCad's IPC socket is a named pipe on Windows: no file to inspect, and
  // the pipe's own security admits only the user who made it.
  (void)path;
  return LocalSocket::Ours;
}

}  // namespace kplat

#endif  // _WIN32
