#pragma once
// The client of the host application's (Zelk Bridge's) desktop API: one
// JSON command per HTTP POST to "/command", on loopback only, a 3 s back-off
// after a call that found no host, and typed calls for the desktop commands
// that window control uses. The host's reply JSON is read here; what the
// agent sees is shaped by the verbs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"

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

// A call's failure, or its value.
template <class T>
class [[nodiscard]] ZqResult {
 public:
  ZqResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ZqResult(ZqError error) : v_(std::in_place_index<1>, std::move(error)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const ZqError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ZqError> v_;
};

// An accepted reply: the whole object as received and the part that carries
// the command's result (zq_reply_output). Shared, never changed.
struct ZqReply {
  std::shared_ptr<const nlohmann::json> reply;
  std::shared_ptr<const nlohmann::json> output;
};

// Sends {command, args} (only an object's entries; anything else sends {})
// with this thread's caller headers and the host's token; the host's reply is
// judged by `success`, then `ok`.
ZqResult<ZqReply> zq_call(std::string_view command, const nlohmann::json& args,
                          std::chrono::milliseconds time_limit);

// The reply's `output` when it is an object, or a text holding a JSON object;
// else the whole reply.
nlohmann::json zq_reply_output(const nlohmann::json& reply);
// The key from the output's `data` object, else the output, else the reply:
// the first place holding it decides. Null when none holds it.
const nlohmann::json* zq_reply_field(const ZqReply& reply, std::string_view key);
std::optional<std::string> zq_reply_str(const ZqReply& reply, std::string_view key);  // non-empty texts only
std::optional<std::uint64_t> zq_reply_u64(const ZqReply& reply, std::string_view key);
std::optional<bool> zq_reply_bool(const ZqReply& reply, std::string_view key);

// ---- typed desktop commands ----

struct ZqWindowList {
  std::vector<kplat::desktop::WindowInfo> windows;
  bool degraded = false;  // the host could not read every window
};

struct ZqCloseResult {
  bool closed = false;
  bool forced = false;
};

// One entry of a screenshot's `screenshots` list (the window and its owned
// popups). Paths use forward slashes.
struct ZqShot {
  std::uint64_t hwnd = 0;
  std::string title;
  std::string fullPath;
  std::string safePath;
  std::string shotId;
  std::shared_ptr<const nlohmann::json> coordMap;  // null when absent
  std::shared_ptr<const nlohmann::json> rect;      // null when absent
};

struct ZqScreenshot {
  std::uint64_t hwnd = 0;  // the window asked for
  std::string fullPath;    // forward slashes
  std::string safePath;    // forward slashes, empty when absent
  std::string shotId;
  std::shared_ptr<const nlohmann::json> coordMap;     // null when absent
  std::optional<std::string> localFullPath;
  std::string source;
  std::shared_ptr<const nlohmann::json> screenshots;  // as received, null when absent
  std::vector<ZqShot> shots;
  std::uint64_t fullWidth = 0;
  std::uint64_t fullHeight = 0;
  std::uint64_t safeWidth = 0;
  std::uint64_t safeHeight = 0;
  std::uint64_t fullBytes = 0;
  std::uint64_t safeBytes = 0;
  std::uint64_t ownedPopupCount = 0;
};

// The time limit of a desktop command, for the wrappers below and for every
// other sender of these commands (zero for one the client does not know).
std::chrono::milliseconds zq_command_limit(std::string_view command);

// "desktop_list_windows", 6 s.
ZqResult<ZqWindowList> zq_list_windows();
// "desktop_list_monitors", 6 s: the reply's `monitors` (null when absent).
ZqResult<nlohmann::json> zq_list_monitors(std::string_view reason);
// "desktop_bring_to_front" with state "restore", 10 s: the output.
ZqResult<nlohmann::json> zq_bring_to_front(std::uint64_t hwnd, std::string_view reason);
// "desktop_close_window", 15 s.
ZqResult<ZqCloseResult> zq_close_window(std::uint64_t hwnd, std::string_view reason);
// "desktop_screenshot_window", 30 s; `resizeMax` only when a limit is given.
ZqResult<ZqScreenshot> zq_screenshot_window(std::uint64_t hwnd, std::string_view reason,
                                            std::optional<std::uint32_t> resize_max);
// "desktop_taskbar" with {hwnd} and then the entries of `extra` (its own hwnd
// wins), 8 s: the output.
ZqResult<nlohmann::json> zq_desktop_taskbar(std::uint64_t hwnd, const nlohmann::json& extra);
// "desktop_caption", 6 s: the output.
ZqResult<nlohmann::json> zq_caption(std::string_view id, std::string_view text, std::uint64_t duration,
                                    std::string_view size, std::string_view position, std::string_view reason);
// "desktop_demo_panel" with the caller's object unchanged, 8 s.
ZqResult<ZqReply> zq_demo_panel(const nlohmann::json& args);

// True when a file path from a host reply may be read: it lies, links
// resolved, under the system's temporary folder or the host's own folder
// (.zelk in the user's profile). Anything else in a reply is not opened.
bool zq_host_path_readable(const std::string& path);

// Sees every call as it goes out (tests check commands, arguments and limits).
// `args_text` is the arguments object as compact JSON text, before the
// server's own caller object is added.
using ZqSendObserver =
    std::function<void(std::string_view command, std::string_view args_text, std::chrono::milliseconds limit)>;
void zq_observe_sends(ZqSendObserver observer);

// Forgets a failed call, so tests can start from a clear back-off.
void zq_reset_backoff();

}  // namespace kcore
