#include "kicad-core/host/direct_api.h"
#include "kicad-platform/child_output.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/util.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kBackoff = std::chrono::seconds(3);
constexpr long kConnectLimitMs = 1500;
constexpr std::size_t kMaxReplyBytes = 67'108'864;

// Commands that must go out even while backing off (they end something the
// user can see).
constexpr std::string_view kBackoffExempt[] = {
    "desktop_record_stop", "desktop_record_window_stop", "desktop_caption_hide",
    "notify_dismiss",      "desktop_demo_panel",         "desktop_set_window_bounds"};

std::mutex g_backoff_mutex;
std::optional<std::chrono::steady_clock::time_point> g_last_failure;

bool backing_off() {
  std::lock_guard lock(g_backoff_mutex);
  return g_last_failure && std::chrono::steady_clock::now() - *g_last_failure < kBackoff;
}
void note_failure() {
  std::lock_guard lock(g_backoff_mutex);
  g_last_failure = std::chrono::steady_clock::now();
}
void clear_failure() {
  std::lock_guard lock(g_backoff_mutex);
  g_last_failure.reset();
}

void log_once_line(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  if (!seen.insert(text).second) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The host part of an http(s) URL ("[::1]" gives "::1"), or none.
std::optional<std::string> url_host(std::string_view url) {
  std::size_t start;
  if (starts_with(url, "http://")) start = 7;
  else if (starts_with(url, "https://")) start = 8;
  else return std::nullopt;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) rest = rest.substr(rest.rfind('@') + 1);
  if (starts_with(rest, "[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> port_file_url() {
  std::optional<std::string> home = env_value("HOME");
  if (!home) home = env_value("USERPROFILE");
  if (!home) return std::nullopt;
  std::optional<std::string> text = read_state_file(fs::path(*home) / ".zelk" / "direct-api-port");
  if (!text) return std::nullopt;
  const std::string t = trim_ws(*text);
  if (t.empty()) return std::nullopt;
  if (starts_with(t, "http://") || starts_with(t, "https://")) return trim_trailing_slashes(t);
  if (t.find(':') != std::string::npos) return "http://" + t;
  std::string_view digits = t;
  if (starts_with(digits, "+")) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port);
}

// The configured URL before the loopback rule.
std::optional<std::string> configured_url() {
  if (std::optional<std::string> env = env_value("ZELK_DIRECT_API_URL")) {
    std::string t = trim_trailing_slashes(trim_ws(*env));
    if (!t.empty()) return t;
  }
  return port_file_url();
}

bool header_value_allowed(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  if (body->size() + bytes > kMaxReplyBytes) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

ZqError zq_unavailable(std::string text) {
  return ZqError{ZqError::Kind::Unavailable, std::move(text), {}, {}};
}

std::string zq_error_text(const ZqError& e) {
  switch (e.kind) {
    case ZqError::Kind::Unavailable: return "zq unavailable: " + e.text;
    case ZqError::Kind::Shape: return "zq reply unreadable: " + e.text;
    case ZqError::Kind::Refused:
      if (e.code.empty()) return "zq refused: " + e.error;
      return "zq refused (" + e.code + "): " + e.error;
  }
  return e.text;
}

std::string zq_error_debug(const ZqError& e) {
  switch (e.kind) {
    case ZqError::Kind::Unavailable: return "Unavailable(" + debug_quote(e.text) + ")";
    case ZqError::Kind::Shape: return "Shape(" + debug_quote(e.text) + ")";
    case ZqError::Kind::Refused:
      return "Refused { code: " + debug_quote(e.code) + ", error: " + debug_quote(e.error) + " }";
  }
  return e.text;
}

bool is_loopback_url(std::string_view url) {
  const std::optional<std::string> host = url_host(url);
  if (!host || host->empty()) return false;
  if (ascii_lower(*host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host->c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host->c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::string> zq_base_url() {
  std::optional<std::string> url = configured_url();
  if (!url) return std::nullopt;
  if (!is_loopback_url(*url)) {
    // The token and the caller's identity must never leave the machine.
    const std::optional<std::string> host = url_host(*url);
    log_once_line("[zq] refusing the desktop API at host '" + host.value_or("?") +
                  "': only a loopback address (127.0.0.0/8, ::1, localhost) is used");
    return std::nullopt;
  }
  return url;
}

bool zq_available() { return zq_base_url().has_value() && !backing_off(); }

void zq_reset_backoff() { clear_failure(); }

std::optional<ZqError> zq_call(std::string_view command, const json& payload,
                               std::chrono::milliseconds time_limit, json* reply_out) {
  const std::optional<std::string> base = zq_base_url();
  if (!base) {
    if (configured_url())
      return zq_unavailable("the configured desktop API address is not a loopback address");
    return zq_unavailable(
        "ZELK_DIRECT_API_URL is not set and ~/.zelk/direct-api-port is missing (inbound-only spawn?)");
  }
  const bool exempt =
      std::find(std::begin(kBackoffExempt), std::end(kBackoffExempt), command) != std::end(kBackoffExempt);
  if (!exempt && backing_off()) return zq_unavailable("direct API failed a moment ago; backing off");

  json sent_args = payload.is_object() ? payload : json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  const std::optional<CallerInfo> caller = current_caller();
  if (caller && !trim_ws(caller->thread).empty()) {
    headers = {{"X-Zelk-Caller-Thread", caller->thread},
               {"X-Zelk-Caller-Container", caller->container},
               {"X-Zelk-Caller-Reason", caller->reason},
               {"X-Zelk-Caller-Delegate", "kicad"}};
  } else if (!sent_args.contains("caller")) {
    sent_args["caller"] = {{"aiThread", "kicad trelvo (self)"}, {"containerName", "local"}};
  }
  if (std::optional<std::string> token = env_value("ZELK_BRIDGE_TOKEN");
      token && !token->empty() && kplat::is_valid_utf8(*token))
    headers.emplace_back("X-Zelk-Bridge-Token", *token);

  for (const auto& [name, value] : headers) {
    // A caller name with a line break would otherwise inject headers.
    if (!header_value_allowed(value))
      return zq_unavailable(name + " holds a character that HTTP headers do not allow");
  }

  const std::string body =
      json_text(json{{"command", std::string(command)}, {"args", std::move(sent_args)}});

  ensure_curl_global();
  CURL* curl = curl_easy_init();
  if (!curl) return zq_unavailable("could not start an HTTP request");
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Accept: application/json");
  list = curl_slist_append(list, "Expect:");
  for (const auto& [name, value] : headers)
    if (!value.empty()) list = curl_slist_append(list, (name + ": " + value).c_str());

  const std::string url = *base + "/command";
  std::string reply_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  std::optional<std::string> failure;
  if (rc != CURLE_OK) {
    failure = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_WRITE_ERROR) failure = "reply body larger than 64 MiB";
  } else if (!kplat::is_valid_utf8(reply_body)) {
    failure = "reply body is not UTF-8";
  }
  if (failure) {
    const std::string lower = ascii_lower(*failure);
    // A slow host is not a dead one: try again at once next time.
    if (lower.find("timeout") == std::string::npos && lower.find("timed out") == std::string::npos)
      note_failure();
    return zq_unavailable(*failure);
  }
  clear_failure();

  json reply = json::parse(reply_body, nullptr, false);
  if (reply.is_discarded()) {
    std::string msg = "syntax error while parsing the reply";
    try {
      const json reparsed = json::parse(reply_body);
      (void)reparsed;
    } catch (const json::exception& e) {
      msg = e.what();
    }
    return ZqError{ZqError::Kind::Shape, msg + ": " + truncate_chars(reply_body, 200), {}, {}};
  }
  bool accepted = false;
  const json* success = arg_ptr(reply, "success");
  const json* ok = arg_ptr(reply, "ok");
  if (success && success->is_boolean()) accepted = success->get<bool>();
  else if (ok && ok->is_boolean()) accepted = ok->get<bool>();
  if (!accepted) {
    const json* code = arg_ptr(reply, "errorCode");
    const json* error = arg_ptr(reply, "error");
    return ZqError{ZqError::Kind::Refused, {},
                   code && code->is_string() ? code->get<std::string>() : "",
                   error && error->is_string() ? error->get<std::string>() : "no error text"};
  }
  if (reply_out) *reply_out = std::move(reply);
  return std::nullopt;
}

std::optional<ZqError> zq_desktop_taskbar(std::uint64_t hwnd, const json& payload) {
  json args = {{"hwnd", hwnd}};
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) args[it.key()] = it.value();
  return zq_call("desktop_taskbar", args, std::chrono::seconds(8));
}

}  // namespace kcore
