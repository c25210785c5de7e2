#pragma once
// A process's peak resident memory as the kernel counts it, for tests that
// show an input cannot grow the server past a bound.
#include <cstdint>
#include <fstream>
#include <string>

namespace trelvo_test {

// VmHWM of the process, in bytes (0 when it cannot be read).
inline std::uint64_t peak_resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Under AddressSanitizer resident memory also holds the shadow and up to
// 256 MiB of freed blocks in quarantine, so a bound on it says nothing of
// where our data went: the plain build checks those bounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentBoundsHold = false;
#else
inline constexpr bool kResidentBoundsHold = true;
#endif

// Starts a new peak: the kernel counts VmHWM from here.
inline void reset_peak_resident(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace trelvo_test
