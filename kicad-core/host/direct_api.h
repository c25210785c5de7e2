#pragma once
// The client of the host application's (Zelk Bridge's) desktop API: one
// JSON command per HTTP POST to "/command", on loopback only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct ZqError {
  enum class Kind { Unavailable, Refused, Shape };
  Kind kind = Kind::Unavailable;
  std::string text;   // Unavailable and Shape
  std::string code;   // Refused
  std::string error;  // Refused
};

ZqError zq_unavailable(std::string text);
// "zq unavailable: …", "zq refused (code): …", "zq reply unreadable: …".
std::string zq_error_text(const ZqError& error);
// The debug notation the log lines use: Unavailable("…"), Refused { code: "…", error: "…" }.
std::string zq_error_debug(const ZqError& error);

// The base URL from ZELK_DIRECT_API_URL or ~/.zelk/direct-api-port, or none.
std::optional<std::string> zq_base_url();
// True when the URL's host is a loopback address or "localhost".
bool is_loopback_url(std::string_view url);

// True when a loopback base URL is known and no call failed in the last 3 s.
bool zq_available();

// Sends {command, args: payload}; on success `reply` (when given) receives
// the host's reply. The caller headers come from this thread's current caller.
std::optional<ZqError> zq_call(std::string_view command, const nlohmann::json& payload,
                               std::chrono::milliseconds time_limit,
                               nlohmann::json* reply = nullptr);

// "desktop_taskbar" with {hwnd} merged with the payload's keys, 8 s limit.
std::optional<ZqError> zq_desktop_taskbar(std::uint64_t hwnd, const nlohmann::json& payload);

// Forgets a failed call, so tests can start from a clear back-off.
void zq_reset_backoff();

}  // namespace kcore
