#include "kicad-core/demo/demo_panel.h"

#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_files.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/secret_compare.h"

namespace kcore::demo {
namespace {

using nlohmann::json;

constexpr std::string_view kPanelId = "kicad-demo";
constexpr std::string_view kNoteId = "kicad-demo-note";
constexpr std::string_view kToastId = "kicad-demo-ctl";
constexpr std::size_t kCaptionRecordChars = 60;
constexpr std::size_t kTokenBytes = 24;

struct PanelState {
  std::mutex mutex;
  std::optional<std::string> last_state;
  std::set<std::string> seen;
  bool shown = false;
  std::uint8_t availability = 0;
  std::optional<bool> callback_accepted;
  std::string token;
  std::chrono::milliseconds retry_wait{2000};
  // The server's own address, once it listens.
  std::optional<std::string> bound_address;
  std::vector<std::string> args;
  std::string access_token;  // never recorded, logged or written
};

PanelState& panel() {
  static PanelState* p = new PanelState;
  return *p;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  const std::string t = trim_ws(text);
  if (t.empty() || t.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> command_line_port(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) return port_number(args[i + 1]);
    if (args[i].rfind("--port=", 0) == 0) return port_number(std::string_view(args[i]).substr(7));
  }
  return std::nullopt;
}

bool is_loopback_host_name(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string url_host(std::string host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

json host_reply_members(const ZqReply& reply) {
  json members = json::object();
  for (const char* key : {"shown", "id", "state", "stage", "callbackAccepted", "error"})
    if (const json* v = zq_reply_field(reply, key)) members[key] = *v;
  return members;
}

void record_caption(const DemoRecorder& recorder, std::string_view text, const char* flag,
                    const ZqResult<json>& result) {
  json item = {{"text", first_characters(text, kCaptionRecordChars)},
               {"ok", static_cast<bool>(result)},
               {"error", result ? json() : json(zq_error_text(result.error()))}};
  if (flag) item[flag] = true;
  if (recorder.push) recorder.push("captions", item);
}

std::string demo_access_token() {
  std::lock_guard lock(panel().mutex);
  return panel().access_token;
}

}  // namespace

std::optional<std::string> demo_callback_url(const CallbackSources& sources, std::string_view token) {
  std::optional<std::uint16_t> port;
  if (sources.envPort) port = port_number(*sources.envPort);
  if (!port) port = command_line_port(sources.args);
  if (!port || *port == 0 || token.empty()) return std::nullopt;
  std::string host = "127.0.0.1";
  for (const std::optional<std::string>* candidate : {&sources.envHost, &sources.bindHost, &sources.boundAddress}) {
    if (!*candidate) continue;
    const std::string trimmed = trim_ws(**candidate);
    if (trimmed.empty()) continue;
    // The route serves loopback callers only; a wildcard or outside address
    // would hand the host a URL that either fails or leaves the machine.
    if (is_loopback_host_name(trimmed)) host = trimmed;
    break;
  }
  return "http://" + url_host(host) + ":" + std::to_string(*port) + "/demo/event?key=" + std::string(token);
}

CallbackSources process_callback_sources() {
  CallbackSources sources;
  sources.envHost = env_value("ZELK_KICAD_TRELVO_HOST");
  sources.bindHost = env_value("ZELK_BIND_HOST");
  sources.envPort = env_value("ZELK_KICAD_TRELVO_PORT");
  std::lock_guard lock(panel().mutex);
  sources.boundAddress = panel().bound_address;
  sources.args = panel().args;
  return sources;
}

void set_demo_server_address(std::string address, std::vector<std::string> args, std::string access_token) {
  std::lock_guard lock(panel().mutex);
  panel().bound_address = std::move(address);
  panel().args = std::move(args);
  panel().access_token = std::move(access_token);
}

std::string mint_demo_callback_token() {
  unsigned char bytes[kTokenBytes];
  std::string token;
  if (kplat::fill_random(bytes, sizeof bytes)) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      token += kHex[b >> 4];
      token += kHex[b & 0xF];
    }
  }
  std::lock_guard lock(panel().mutex);
  panel().token = token;
  return token;
}

std::string demo_callback_token() {
  std::lock_guard lock(panel().mutex);
  return panel().token;
}

bool demo_callback_key_matches(std::string_view given) { return kplat::secret_equals(given, demo_callback_token()); }

bool note_demo_event_key(const std::string& key) {
  std::lock_guard lock(panel().mutex);
  return !panel().seen.insert(key).second;
}

void reset_demo_panel_for_tour() {
  {
    std::lock_guard lock(panel().mutex);
    panel().shown = false;
    panel().availability = 2;
    panel().last_state.reset();
    panel().callback_accepted.reset();
    panel().seen.clear();
  }
  mint_demo_callback_token();
}

std::uint8_t demo_panel_availability() {
  std::lock_guard lock(panel().mutex);
  return panel().availability;
}

void mark_demo_panel_not_shown() {
  std::lock_guard lock(panel().mutex);
  panel().shown = false;
}

void set_demo_panel_retry_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(panel().mutex);
  panel().retry_wait = wait;
}

void show_demo_panel(const DemoRecorder& recorder, std::uint32_t stage, const std::optional<std::string>& state,
                     const std::vector<std::string>& stops) {
  bool shown_before = false;
  std::optional<std::string> last_state;
  std::chrono::milliseconds retry_wait{0};
  {
    std::lock_guard lock(panel().mutex);
    if (panel().availability == 0) return;
    shown_before = panel().shown;
    last_state = panel().last_state;
    retry_wait = panel().retry_wait;
  }
  json args = {{"action", "show"},
               {"id", kPanelId},
               {"stage", stage},
               {"reason", "Transport for the KiCad tour the user started: play, pause, next, back, mute, stop"}};
  std::optional<std::string> callback;
  if (!shown_before) {
    args["title"] = "KiCad trelvo tour";
    args["stops"] = stops;
    args["state"] = state.value_or("playing");
    args["position"] = "bottom-right";
    args["muted"] = recorder.muted ? recorder.muted() : false;
    callback = demo_callback_url(process_callback_sources(), demo_callback_token());
    if (callback) args["eventCallbackUrl"] = *callback;
    // A server off loopback refuses every request without its token, the
    // panel's presses too: the host sends these headers with each press.
    if (const std::string token = demo_access_token(); callback && !token.empty())
      args["eventCallbackHeaders"] = {{"Authorization", "Bearer " + token}};
  } else if (state && (*state == "playing" || *state == "paused") && state != last_state) {
    args["state"] = *state;
  }
  ZqResult<ZqReply> result = zq_demo_panel(args);
  if (!result && result.error().kind == ZqError::Kind::Unavailable) {
    std::this_thread::sleep_for(retry_wait);
    result = zq_demo_panel(args);
  }
  bool shown = false;
  std::optional<std::string> failure;
  if (result) {
    const std::optional<bool> said = zq_reply_bool(*result, "shown");
    shown = !(said && !*said);
    failure = zq_reply_str(*result, "error");
  } else {
    failure = zq_error_text(result.error());
  }
  if (failure && ascii_lower(*failure).find("unknown verb") != std::string::npos) {
    std::lock_guard lock(panel().mutex);
    panel().availability = 0;
    return;
  }
  if (recorder.merge) {
    // The record is shown to agents: the address without its secret.
    json url = callback ? json(callback->substr(0, callback->find('?'))) : json();
    if (!callback && recorder.value) {
      // Keep the address the panel was given before.
      const json previous = recorder.value("panel");
      if (previous.is_object() && previous.contains("callbackUrl")) url = previous["callbackUrl"];
    }
    json record = {{"shown", shown},
                   {"stage", stage},
                   {"callbackUrl", url},
                   {"error", failure ? json(*failure) : json()},
                   {"reply", result ? host_reply_members(*result) : json()}};
    recorder.merge({{"panel", record}});
  }
  if (shown) {
    std::lock_guard lock(panel().mutex);
    panel().shown = true;
    panel().availability = 1;
    if (state && (*state == "playing" || *state == "paused")) panel().last_state = *state;
    if (result)
      if (const std::optional<bool> accepted = zq_reply_bool(*result, "callbackAccepted"))
        panel().callback_accepted = *accepted;
  }
}

void hide_demo_panel() {
  if (demo_panel_availability() != 1) return;
  (void)zq_demo_panel({{"action", "hide"}, {"id", kPanelId}});
}

void show_control_toast(std::string_view text, bool paused) {
  if (demo_panel_availability() == 1) return;
  const json buttons = json::array(
      {{{"label", paused ? "Play" : "Pause"}}, {{"label", "Prev"}}, {{"label", "Next"}}, {{"label", "Exit"}}});
  (void)zq_call("notify_user",
                {{"id", kToastId}, {"title", "KiCad demo"}, {"body", text}, {"message", text},
                 {"buttons", buttons}, {"durationLong", true}},
                std::chrono::seconds(6));
}

void demo_caption_note(const DemoRecorder& recorder, std::string_view text) {
  const ZqResult<json> result = zq_caption(kNoteId, text, 3500, "small", "top",
                                           "Acknowledge a press on the KiCad tour remote the instant it arrives");
  record_caption(recorder, text, "ack", result);
}

void demo_window_caption(const DemoRecorder& recorder, std::string_view text, std::uint64_t duration_ms) {
  const ZqResult<json> result = zq_caption(kNoteId, text, duration_ms, "small", "top",
                                           "Tell the user which KiCad window the tour is bringing forward");
  record_caption(recorder, text, "note", result);
}

void narration_caption(const DemoRecorder& recorder, std::string_view text, std::uint64_t duration_ms) {
  if (recorder.stopped && recorder.stopped()) return;
  const ZqResult<json> result = zq_caption(kPanelId, text, duration_ms, "medium", "bottom-left",
                                           "Narrate the KiCad tour the user started, one line per beat");
  record_caption(recorder, text, nullptr, result);
}

void hide_demo_caption() {
  (void)zq_call("desktop_caption",
                {{"action", "hide"}, {"id", kPanelId}, {"reason", "The user stopped the KiCad tour; clear its caption"}},
                std::chrono::seconds(6));
}

}  // namespace kcore::demo
