#pragma once
// What the process entry sets up once and every request worker shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace trelvo {

inline constexpr int kWorkerCount = 6;

// Who may talk to the server. On loopback nobody needs a token; off loopback
// every request carries ZELK_SERVER_TOKEN as a bearer token.
struct AccessPolicy {
  std::string bind_host;      // the host text the server was told to use
  std::string bound_address;  // the numeric address it listens on
  std::uint16_t bound_port = 0;
  // Bound to 0.0.0.0 or ::: any Host header is accepted (the token guards).
  bool any_host = false;
  std::string token;  // required on every request when not empty; never logged
};

struct ServerState {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> request_count{0};
  std::atomic<std::uint64_t> command_count{0};
  AccessPolicy access;
};

}  // namespace trelvo
