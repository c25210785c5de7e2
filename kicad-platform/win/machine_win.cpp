// The Windows side of machine.h.
#if defined(_WIN32)

#define _CRT_RAND_S  // rand_s: the system's random source without another library
#include <stdlib.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "kicad-platform/machine.h"

#include <cstring>

namespace kplat {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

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
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
  const std::string z(text);
  IpLiteral ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

LocalSocket local_socket_state(const std::filesystem::path& path) {
  // KiCad's IPC socket is a named pipe on Windows: no file to inspect, and
  // the pipe's own security admits only the user who made it.
  (void)path;
  return LocalSocket::Ours;
}

}  // namespace kplat

#endif  // _WIN32
