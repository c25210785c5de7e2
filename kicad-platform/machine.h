#pragma once
// Small facts about this process and machine that the layers above need
// without system headers: the process id, random bytes, the host name, IP
// address literals and the owner of a local socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kplat {

std::uint32_t process_id();

// The CPUs this process may run on (its affinity, not the machine's count);
// at least 1.
std::size_t usable_cpus();

// Fills the buffer from the system's random source. False when there is none
// (the buffer is then unchanged).
bool fill_random(void* out, std::size_t size);

// The machine's network name, as KiCad writes it into its lock files; empty
// when unknown.
std::string host_name();

// A numeric IPv4 or IPv6 address; IPv4 in the first four bytes.
struct IpLiteral {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};
// None when the text is no address literal (a name such as "localhost").
std::optional<IpLiteral> parse_ip_literal(std::string_view text);

// Why no window can open in this session: on Linux and the other X11 or
// Wayland systems, neither DISPLAY nor WAYLAND_DISPLAY is set (a headless
// session). None on Windows and macOS, which always have a desktop.
std::optional<std::string> missing_display();

enum class LocalSocket { Missing, Ours, NotSocket, OtherUser };
// What a socket path names. A link is not followed: a link is NotSocket.
LocalSocket local_socket_state(const std::filesystem::path& path);

}  // namespace kplat
