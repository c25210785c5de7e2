#include "kicad-core/host/direct_api.h"
#include "kicad-platform/json_read.h"
#include "kicad-platform/child_output.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/folders.h"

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
std::optional<kplat::desktop::SteadyTime> g_last_failure;

std::mutex g_observer_mutex;
ZqSendObserver g_send_observer;

// Every wrapper's limit and those of the other senders of these commands.
struct CommandLimit {
  std::string_view command;
  std::chrono::milliseconds limit;
};
constexpr CommandLimit kCommandLimits[] = {
    {"desktop_list_windows", std::chrono::seconds(6)},
    {"desktop_list_monitors", std::chrono::seconds(6)},
    {"desktop_bring_to_front", std::chrono::seconds(10)},
    {"desktop_close_window", std::chrono::seconds(15)},
    {"desktop_screenshot_window", std::chrono::seconds(30)},
    {"desktop_taskbar", std::chrono::seconds(8)},
    {"desktop_caption", std::chrono::seconds(6)},
    {"desktop_demo_panel", std::chrono::seconds(8)},
    {"desktop_set_window_identity", std::chrono::seconds(8)},
    {"desktop_set_window_bounds", std::chrono::seconds(8)},
    {"notify_user", std::chrono::seconds(8)},  // the tour sends it with 6 s
    {"notify_dismiss", std::chrono::seconds(4)},
    {"notify_events", std::chrono::seconds(6)},
    {"desktop_record_start", std::chrono::seconds(20)},
    {"desktop_record_stop", std::chrono::seconds(60)},
    {"process_list", std::chrono::seconds(15)},
};

bool backing_off() {
  const auto now = kplat::desktop::desktop_clock().steady_now();
  std::lock_guard lock(g_backoff_mutex);
  return g_last_failure && now - *g_last_failure < kBackoff;
}
void note_failure() {
  const auto now = kplat::desktop::desktop_clock().steady_now();
  std::lock_guard lock(g_backoff_mutex);
  g_last_failure = now;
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
  const std::optional<kplat::IpLiteral> ip = kplat::parse_ip_literal(*host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoop6;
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

ZqResult<ZqReply> zq_call(std::string_view command, const json& args, std::chrono::milliseconds time_limit) {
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

  json sent_args = args.is_object() ? args : json::object();
  {
    std::lock_guard lock(g_observer_mutex);
    if (g_send_observer) g_send_observer(command, json_text(sent_args), time_limit);
  }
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

  std::variant<json, std::string> read = kplat::read_outside_json(reply_body);
  if (const std::string* why = std::get_if<std::string>(&read))
    return ZqError{ZqError::Kind::Shape, *why + ": " + truncate_chars(reply_body, 200), {}, {}};
  json reply = std::move(std::get<json>(read));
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
  ZqReply accepted_reply;
  accepted_reply.output = std::make_shared<const json>(zq_reply_output(reply));
  accepted_reply.reply = std::make_shared<const json>(std::move(reply));
  return accepted_reply;
}

json zq_reply_output(const json& reply) {
  const json* output = arg_ptr(reply, "output");
  if (output && output->is_object()) return *output;
  if (output && output->is_string()) {
    json parsed = kplat::outside_json_or_discarded(output->get_ref<const std::string&>());
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return reply;
}

const json* zq_reply_field(const ZqReply& reply, std::string_view key) {
  if (reply.output) {
    const json* data = arg_ptr(*reply.output, "data");
    if (data && data->is_object()) {
      if (const json* v = arg_ptr(*data, key)) return v;
    }
    if (const json* v = arg_ptr(*reply.output, key)) return v;
  }
  return reply.reply ? arg_ptr(*reply.reply, key) : nullptr;
}

std::optional<std::string> zq_reply_str(const ZqReply& reply, std::string_view key) {
  const json* v = zq_reply_field(reply, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> zq_reply_u64(const ZqReply& reply, std::string_view key) {
  return json_as_u64(zq_reply_field(reply, key));
}

std::optional<bool> zq_reply_bool(const ZqReply& reply, std::string_view key) {
  const json* v = zq_reply_field(reply, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::chrono::milliseconds zq_command_limit(std::string_view command) {
  for (const CommandLimit& c : kCommandLimits) {
    if (c.command == command) return c.limit;
  }
  return std::chrono::milliseconds(0);
}

namespace {

ZqResult<ZqReply> zq_send(std::string_view command, const json& args) {
  return zq_call(command, args, zq_command_limit(command));
}

std::string text_of(const json& entry, std::string_view key) {
  const json* v = arg_ptr(entry, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_of(const json& entry, std::string_view key) {
  const json* v = arg_ptr(entry, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::int32_t cut_to_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The first of the keys that reads as a number, cut to 32 bits; else 0.
std::int32_t rect_coordinate(const json& rect, std::string_view key, std::string_view other) {
  for (std::string_view k : {key, other}) {
    if (std::optional<std::int64_t> v = json_as_i64(arg_ptr(rect, k))) return cut_to_i32(*v);
  }
  return 0;
}

kplat::desktop::WindowInfo window_info_of(const json& entry, std::uint64_t hwnd) {
  kplat::desktop::WindowInfo w;
  w.hwnd = hwnd;
  w.title = text_of(entry, "title");
  w.className = text_of(entry, "className");
  w.kind = text_of(entry, "kind");
  w.z = json_as_i64(arg_ptr(entry, "z"));
  w.owner = json_as_u64(arg_ptr(entry, "owner")).value_or(0);
  w.pid = static_cast<std::uint32_t>(json_as_u64(arg_ptr(entry, "pid")).value_or(0));
  w.image = ascii_lower(text_of(entry, "image"));
  w.minimized = bool_of(entry, "minimized");
  w.maximized = bool_of(entry, "maximized");
  w.hung = bool_of(entry, "hung");
  const json* rect = arg_ptr(entry, "rect");
  if (rect && rect->is_object()) {
    w.rect.x = rect_coordinate(*rect, "x", "left");
    w.rect.y = rect_coordinate(*rect, "y", "top");
    w.rect.width = rect_coordinate(*rect, "width", "w");
    w.rect.height = rect_coordinate(*rect, "height", "h");
    if (w.rect.width == 0 && rect->contains("right"))
      w.rect.width = cut_to_i32(json_as_i64(arg_ptr(*rect, "right")).value_or(0) - w.rect.x);
    if (w.rect.height == 0 && rect->contains("bottom"))
      w.rect.height = cut_to_i32(json_as_i64(arg_ptr(*rect, "bottom")).value_or(0) - w.rect.y);
  }
  return w;
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::shared_ptr<const json> shared_or_null(const json* value) {
  return value ? std::make_shared<const json>(*value) : nullptr;
}

// The shot id of an entry, else of its coordMap.
std::string shot_id_of(const json& entry) {
  std::string id = text_of(entry, "shotId");
  if (!id.empty()) return id;
  const json* map = arg_ptr(entry, "coordMap");
  return map ? text_of(*map, "shotId") : std::string();
}

bool path_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

ZqResult<ZqWindowList> zq_list_windows() {
  ZqResult<ZqReply> r = zq_send("desktop_list_windows", json::object());
  if (!r) return r.error();
  const json* windows = zq_reply_field(*r, "windows");
  if (!windows || !windows->is_array())
    return ZqError{ZqError::Kind::Shape, "desktop_list_windows reply has no windows[]", {}, {}};
  ZqWindowList list;
  list.degraded = zq_reply_bool(*r, "degraded").value_or(false);
  for (const json& entry : *windows) {
    const std::uint64_t hwnd = json_as_u64(arg_ptr(entry, "hwnd")).value_or(0);
    if (hwnd == 0) continue;
    list.windows.push_back(window_info_of(entry, hwnd));
  }
  return list;
}

ZqResult<json> zq_list_monitors(std::string_view reason) {
  ZqResult<ZqReply> r = zq_send("desktop_list_monitors", {{"reason", reason}});
  if (!r) return r.error();
  const json* monitors = zq_reply_field(*r, "monitors");
  return monitors ? *monitors : json(nullptr);
}

ZqResult<json> zq_bring_to_front(std::uint64_t hwnd, std::string_view reason) {
  ZqResult<ZqReply> r = zq_send("desktop_bring_to_front", {{"hwnd", hwnd}, {"state", "restore"}, {"reason", reason}});
  if (!r) return r.error();
  return *r->output;
}

ZqResult<ZqCloseResult> zq_close_window(std::uint64_t hwnd, std::string_view reason) {
  ZqResult<ZqReply> r = zq_send("desktop_close_window", {{"hwnd", hwnd}, {"reason", reason}});
  if (!r) return r.error();
  return ZqCloseResult{zq_reply_bool(*r, "closed").value_or(false), zq_reply_bool(*r, "forced").value_or(false)};
}

ZqResult<ZqScreenshot> zq_screenshot_window(std::uint64_t hwnd, std::string_view reason,
                                            std::optional<std::uint32_t> resize_max) {
  json args = {{"hwnd", hwnd}, {"reason", reason}};
  if (resize_max) args["resizeMax"] = *resize_max;
  ZqResult<ZqReply> r = zq_send("desktop_screenshot_window", args);
  if (!r) return r.error();
  const ZqReply& reply = *r;
  std::optional<std::string> full;
  for (std::string_view key : {"fullPath", "fullPathHost", "savedTo", "path"}) {
    if ((full = zq_reply_str(reply, key))) break;
  }
  if (!full)
    return ZqError{ZqError::Kind::Shape,
                   "desktop_screenshot_window reply carries no fullPath/savedTo (base64-only form?)", {}, {}};
  ZqScreenshot shot;
  shot.hwnd = hwnd;
  shot.fullPath = forward_slashes(*full);
  shot.safePath = forward_slashes(zq_reply_str(reply, "safePath").value_or(""));
  shot.coordMap = shared_or_null(zq_reply_field(reply, "coordMap"));
  shot.shotId = zq_reply_str(reply, "shotId").value_or(shot.coordMap ? text_of(*shot.coordMap, "shotId") : "");
  shot.localFullPath = zq_reply_str(reply, "localFullPath");
  shot.source = zq_reply_str(reply, "source").value_or("");
  shot.fullWidth = zq_reply_u64(reply, "fullWidth").value_or(0);
  shot.fullHeight = zq_reply_u64(reply, "fullHeight").value_or(0);
  shot.safeWidth = zq_reply_u64(reply, "safeWidth").value_or(0);
  shot.safeHeight = zq_reply_u64(reply, "safeHeight").value_or(0);
  shot.fullBytes = zq_reply_u64(reply, "fullBytes").value_or(0);
  shot.safeBytes = zq_reply_u64(reply, "safeBytes").value_or(0);
  shot.screenshots = shared_or_null(zq_reply_field(reply, "screenshots"));
  if (shot.screenshots && shot.screenshots->is_array()) {
    for (const json& entry : *shot.screenshots) {
      ZqShot s;
      s.hwnd = json_as_u64(arg_ptr(entry, "hwnd")).value_or(0);
      s.title = text_of(entry, "title");
      s.fullPath = forward_slashes(text_of(entry, "fullPath"));
      s.safePath = forward_slashes(text_of(entry, "safePath"));
      s.shotId = shot_id_of(entry);
      s.coordMap = shared_or_null(arg_ptr(entry, "coordMap"));
      s.rect = shared_or_null(arg_ptr(entry, "rect"));
      shot.shots.push_back(std::move(s));
    }
  }
  // Without the host's count, the popups are the listed shots other than the window itself.
  shot.ownedPopupCount = zq_reply_u64(reply, "ownedPopupCount")
                             .value_or(static_cast<std::uint64_t>(std::count_if(
                                 shot.shots.begin(), shot.shots.end(), [&](const ZqShot& s) { return s.hwnd != hwnd; })));
  return shot;
}

ZqResult<json> zq_desktop_taskbar(std::uint64_t hwnd, const json& extra) {
  json args = {{"hwnd", hwnd}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  ZqResult<ZqReply> r = zq_send("desktop_taskbar", args);
  if (!r) return r.error();
  return *r->output;
}

ZqResult<json> zq_caption(std::string_view id, std::string_view text, std::uint64_t duration, std::string_view size,
                          std::string_view position, std::string_view reason) {
  ZqResult<ZqReply> r = zq_send("desktop_caption", {{"id", id},
                                                    {"text", text},
                                                    {"duration", duration},
                                                    {"size", size},
                                                    {"position", position},
                                                    {"reason", reason}});
  if (!r) return r.error();
  return *r->output;
}

ZqResult<ZqReply> zq_demo_panel(const json& args) { return zq_send("desktop_demo_panel", args); }

bool zq_host_path_readable(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // Links are resolved first, so a link in the temporary folder that points
  // elsewhere is judged by where it points.
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec || !real.is_absolute()) return false;
  std::vector<fs::path> roots;
  if (fs::path tmp = fs::temp_directory_path(ec); !ec) roots.push_back(tmp);
  roots.push_back(kplat::zelk_state_dir());
  for (const fs::path& root : roots) {
    std::error_code rec;
    const fs::path canonical_root = fs::weakly_canonical(root, rec);
    if (!rec && path_under(real, canonical_root)) return true;
  }
  return false;
}

void zq_observe_sends(ZqSendObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_send_observer = std::move(observer);
}

}  // namespace kcore
