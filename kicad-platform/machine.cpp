// The parts of machine.h every system shares.
#include "kicad-platform/machine.h"

#include <cstdlib>

#if defined(_WIN32)
#include "kicad-platform/win/win_text.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace kplat {

std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
  const std::string z(text);  // inet_pton needs a terminated string
  IpLiteral ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<std::string> missing_display() {
#if defined(_WIN32) || defined(__APPLE__)
  return std::nullopt;
#else
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::nullopt;
  }
  return "neither DISPLAY nor WAYLAND_DISPLAY is set (a session without a desktop)";
#endif
}

}  // namespace kplat
