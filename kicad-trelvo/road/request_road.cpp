#include "kicad-trelvo/road/request_road.h"
#include "kicad-platform/child_output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-platform/speed_machinery.h"
#include "kicad-platform/secret_compare.h"
#include "kicad-platform/version.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/shared/desktop/neighbours_kicad.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"
#include "kicad-platform/machine.h"

namespace trelvo {
namespace {

using nlohmann::json;

constexpr std::string_view kRepository = "zelk-labs/kicad-trelvo";
constexpr std::string_view kHostRepository = "zelk-labs/zelk-bridge";

void log_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

HttpReply json_reply(unsigned status, const json& body) { return {status, reply_text(body)}; }

// A verb's spliced texts this large leave in the reply where they stand
// instead of being copied into its text (a pour's fills run to tens of MB).
constexpr std::size_t kInsertedFrom = 256 * 1024;

// The reply of `body`, taking its largest spliced texts out of it.
HttpReply json_reply_taking(unsigned status, json& body) {
  kcore::JsonTextParts parts = kcore::json_text_parts(body, kInsertedFrom);
  HttpReply out{status, std::move(parts.text)};
  out.inserts.reserve(parts.taken.size());
  for (kcore::JsonTextParts::Taken& taken : parts.taken) out.inserts.push_back({taken.at, std::move(taken.bytes)});
  return out;
}

// A verb's reply tree, freed by its worker once the reply's text is on its
// way out: a large reply holds millions of nodes, and the caller need not
// wait while they are given back.
thread_local json reply_tree_after_send;

std::string lower_ascii(std::string_view s) { return kcore::ascii_lower(s); }

// The host part of a Host header or an origin's authority.
std::string host_part(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority);
    return std::string(authority.substr(1, close - 1));
  }
  const auto first = authority.find(':');
  if (first != std::string_view::npos && authority.find(':', first + 1) == std::string_view::npos)
    return std::string(authority.substr(0, first));
  return std::string(authority);
}

bool is_loopback_name(const std::string& host) {
  const std::string h = lower_ascii(host);
  if (h == "localhost") return true;
  const std::optional<kplat::IpLiteral> ip = kplat::parse_ip_literal(h);
  if (!ip) return false;
  const unsigned char* buf = ip->bytes.data();
  if (!ip->v6) return buf[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 16, kLoop6)) return true;
  return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
}

// Only a page of this server's own origin may call it: any other page on this
// machine (another loopback port, another loopback address, a name like
// localhost that may lead elsewhere) could otherwise run code through
// kicad_eval. Programs send no Origin at all.
bool is_own_origin(std::string_view origin, const AccessPolicy& policy) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null", opaque origins
  if (lower_ascii(origin.substr(0, sep)) != "http") return false;  // we serve no TLS
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/@?#") != std::string_view::npos) return false;
  if (authority.front() == '[' && authority.find(']') == std::string_view::npos) return false;
  const std::string host = host_part(authority);
  const std::string_view rest = authority.substr(authority.front() == '[' ? host.size() + 2 : host.size());
  const std::string port = rest.empty() ? "80" : rest.front() == ':' ? std::string(rest.substr(1)) : "";
  if (port != std::to_string(policy.bound_port)) return false;
  const std::string name = lower_ascii(host);
  return name == lower_ascii(policy.bound_address) || name == lower_ascii(policy.bind_host);
}

bool bearer_matches(const std::optional<std::string>& header, const std::string& token) {
  if (!header) return false;
  constexpr std::string_view kScheme = "bearer ";
  if (header->size() < kScheme.size() || lower_ascii(header->substr(0, kScheme.size())) != kScheme)
    return false;
  return kplat::secret_equals(std::string_view(*header).substr(kScheme.size()), token);
}

}  // namespace

StatusPieces status_pieces(const KicadDetection& kicad) {
  // The keys in the order the JSON writer sorts them; the counters go
  // between the pieces, and text pieces are escaped by the JSON writer itself.
  const std::string version = kplat::kTrelvoVersion;
  std::string tail = " requests\n";
  if (kicad.found && !kicad.installs.empty()) {
    const KicadInstall& primary = kicad.installs.front();
    tail += "KiCad " + primary.cliVersion + " at " + primary.baseDir + " (" + primary.source + ")";
  } else {
    tail += "KiCad: not found";
  }
  std::string head = kcore::json_text(json("kicad-trelvo v" + version + " (native)\nup "));
  head.pop_back();  // the string goes on after the uptime
  std::string rest = kcore::json_text(json(tail));
  rest.erase(0, 1);
  StatusPieces out;
  out.beforeCount = std::string("{\"bridge\":\"kicad\",\"led\":") + (kicad.found ? "\"green\"" : "\"yellow\"") +
                    ",\"ok\":true,\"requestCount\":";
  out.beforeSummaryUptime = ",\"runtime\":\"native\",\"summary\":" +
                            kcore::json_text(json(kicad.found ? "KiCad " + kicad.version : std::string("KiCad not found"))) +
                            ",\"tooltip\":" + head;
  out.afterTooltipCount = rest + ",\"uptimeSec\":";
  out.afterUptime = ",\"version\":" + kcore::json_text(json(version)) + "}";
  return out;
}

std::string status_text(const StatusPieces& pieces, const StatusCounters& now) {
  const std::string count = std::to_string(now.requestNumber);
  const std::string uptime = std::to_string(now.uptimeSec);
  std::string out;
  out.reserve(pieces.beforeCount.size() + pieces.beforeSummaryUptime.size() + pieces.afterTooltipCount.size() +
              pieces.afterUptime.size() + 64);
  out += pieces.beforeCount;
  out += count;
  out += pieces.beforeSummaryUptime;
  out += uptime;
  out += "s, ";
  out += count;
  out += pieces.afterTooltipCount;
  out += uptime;
  out += pieces.afterUptime;
  return out;
}

namespace {

StatusCounters status_counters(ServerState& state, std::uint64_t request_number) {
  StatusCounters now;
  now.requestNumber = request_number;
  now.uptimeSec = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at).count());
  return now;
}

HttpReply status_reply(ServerState& state, std::uint64_t request_number) {
  // Never waits for a detection another request has started.
  return {200, status_text(status_pieces(kcore::latest_kicad_install()), status_counters(state, request_number))};
}

struct Command {
  std::string command;
  json args;
};

// Empty or only white space, without copying a large body to trim it.
bool is_blank_body(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return true;
  return static_cast<unsigned char>(body[first]) >= 0x80 && kcore::trim_ws(body.substr(first)).empty();
}

// The body as a Command: an object whose `command` (a text) and `args` (any
// value) are each given at most once; other keys are ignored.
std::variant<Command, std::string> read_command(std::string_view body) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  std::variant<json, std::string> read = kplat::read_outside_json(body, [&](int depth, const std::string& key) {
    if (depth == 1 && (key == "command" || key == "args") && !seen.insert(key).second && !duplicate)
      duplicate = key;
  });
  if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
  json& parsed = std::get<json>(read);
  if (duplicate) return "duplicate field `" + *duplicate + "`";
  if (!parsed.is_object())
    return std::string("invalid type: ") + parsed.type_name() + ", expected a Command object";
  Command out;
  if (const auto it = parsed.find("command"); it != parsed.end()) {
    if (!it->is_string())
      return std::string("invalid type: ") + it->type_name() + ", expected a string for `command`";
    out.command = it->get<std::string>();
  }
  if (const auto it = parsed.find("args"); it != parsed.end()) out.args = std::move(*it);
  return out;
}

std::string header_or(const HttpRequest& request, std::string_view name, std::string fallback) {
  auto value = request.header(name);
  return value ? std::move(*value) : std::move(fallback);
}

void add_report_issues_when_due(json& reply, bool first_command) {
  const auto success = reply.find("success");
  const bool succeeded = success != reply.end() && success->is_boolean() && success->get<bool>();
  if (first_command || (!succeeded && !is_user_failure(reply))) reply["_reportIssues"] = report_issues_text();
}

HttpReply handle_command(const HttpRequest& request, ServerState& state) {
  CallerInfo header_caller{header_or(request, "X-Zelk-Caller-Thread", "?"),
                           header_or(request, "X-Zelk-Caller-Container", "?"),
                           header_or(request, "X-Zelk-Caller-Reason", "")};

  // Read where it lies: a body may be 64 MiB.
  std::string_view body = kplat::is_valid_utf8(request.body) ? std::string_view(request.body) : std::string_view();
  if (is_blank_body(body)) body = "{}";
  auto read = read_command(body);
  if (auto* error = std::get_if<std::string>(&read)) {
    return json_reply(400, {{"success", false},
                            {"error", "bad JSON: " + *error},
                            {"_reportIssues", report_issues_text()}});
  }
  Command cmd = std::move(std::get<Command>(read));

  const bool first_command = state.command_count.fetch_add(1) == 0;
  log_line("[kicad-trelvo] " + cmd.command + " <- thread=" + header_caller.thread +
           " container=" + header_caller.container + " reason=" + header_caller.reason);
  const auto started = std::chrono::steady_clock::now();

  const std::string sent = cmd.command.rfind("kicad_", 0) == 0 ? cmd.command : "kicad_" + cmd.command;
  std::string resolved = sent;
  if (auto current = resolve_alias(sent)) resolved = std::string(*current);

  json reply;
  StandardCallOutcome standard = normalize_standard_call(sent, resolved, cmd.args);
  switch (standard.kind) {
    case StandardCallOutcome::Kind::Reply:
      reply = standard.reply ? std::move(*standard.reply) : json::object();
      break;
    case StandardCallOutcome::Kind::Rewrite: {
      const StandardRewrite& rewrite = *standard.rewrite;
      // The caller is the one the agent named: a rewrite into one batch keeps
      // only the file and the ops.
      CallContext context = make_call_context(header_caller, rewrite.verb, cmd.args);
      context.refuse_existing = rewrite.refuseExisting;
      reply = run_verb_for_caller(context, *rewrite.args);
      rewrite_standard_reply(rewrite, reply);
      break;
    }
    case StandardCallOutcome::Kind::Pass: {
      CallContext context = make_call_context(header_caller, resolved, cmd.args);
      reply = run_verb_for_caller(context, cmd.args);
      break;
    }
  }

  if (reply.is_object()) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    reply["elapsedMs"] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    reply["bridgeVersion"] = kplat::kTrelvoVersion;
    add_report_issues_when_due(reply, first_command);
  }
  HttpReply out = json_reply_taking(200, reply);
  reply_tree_after_send = std::move(reply);
  return out;
}

// The value of one query parameter of the target, undecoded; none when absent.
std::optional<std::string_view> demo_query_value(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

HttpReply handle_demo_event(const HttpRequest& request) {
  // Only the tour's own panel may steer it: the press must come to a
  // loopback name and carry the key of the callback address the panel was
  // given. The key is never echoed or logged.
  const std::optional<std::string> host = request.header("Host");
  if (!host || !is_loopback_host(*host))
    return json_reply(403, error_reply("forbidden_host", "Remote panel presses are taken on loopback only.",
                                       "The tour's panel posts to the callback address it was given."));
  const std::optional<std::string_view> key = demo_query_value(request.target, "key");
  if (!key || !kcore::demo::demo_callback_key_matches(*key))
    return json_reply(403, error_reply("forbidden_demo_event",
                                       "This press does not carry the key of the running tour's panel.",
                                       "Presses reach the tour through the callback address its panel was "
                                       "given; start the tour with kicad_demo to get one."));

  const std::string_view body =
      kplat::is_valid_utf8(request.body) ? std::string_view(request.body) : std::string_view();
  restore_demo_caller();
  // Any text that is no JSON within the nesting bound counts as null.
  std::variant<json, std::string> read = kplat::read_outside_json(body);
  const json event = std::holds_alternative<json>(read) ? std::move(std::get<json>(read)) : json();
  if (!event.is_object() || (event.contains("id") && event["id"].is_string() &&
                             event["id"].get_ref<const std::string&>() != "kicad-demo"))
    return json_reply(200, {{"ok", true}, {"ignored", true}});

  const json* at = kcore::arg_ptr(event, "at");
  const std::string button =
      event.contains("button") && event["button"].is_string()
          ? kcore::ascii_lower(event["button"].get_ref<const std::string&>())
          : std::string();
  if (at) {
    set_remote_press_stamp(at->dump());
    // A press the host delivers again (a retry, or one the poll already
    // took) acts once: a second "next" would skip a beat.
    if (kcore::demo::note_demo_event_key(at->dump()))
      return json_reply(200, {{"ok", true}, {"ignored", button}, {"duplicate", true}});
  }
  record_demo_press(button, at, "callback");
  if (auto notice = remote_notice_text(button)) demo_caption_note(*notice);

  if (button == "mute" || button == "unmute") {
    set_demo_muted(button == "mute", "panel");
    return json_reply(200, {{"ok", true}, {"applied", button}});
  }
  if (const json* muted = kcore::arg_ptr(event, "muted");
      muted && muted->is_boolean() && muted->get<bool>() != demo_is_muted())
    set_demo_muted(muted->get<bool>(), "panel");

  const auto action = parse_remote_button(button);
  if (!action) return json_reply(200, {{"ok", true}, {"ignored", button}});
  if (*action != RemoteAction::Play) stop_narration();
  if (*action == RemoteAction::Stop) {
    tour_stop_requested().store(true);
    hide_demo_caption();
    merge_demo_state({{"stopping", true}, {"stepLabel", "Closing the demo tour"}});
  }
  queue_remote_press(*action);
  merge_demo_state(
      {{"lastPress", {{"button", button}, {"at", at ? *at : json()}, {"via", "callback"}}}});
  return json_reply(200, {{"ok", true}, {"queued", std::string(remote_action_word(*action))}});
}

HttpReply refusal(unsigned status, std::string_view code, const std::string& message,
                  std::string_view hint) {
  return json_reply(status, error_reply(code, message, hint));
}

}  // namespace

bool is_user_error(std::string_view code) {
  auto ends_with = [&](std::string_view tail) {
    return code.size() >= tail.size() && code.substr(code.size() - tail.size()) == tail;
  };
  return code == "bad_arg" || code == "bad_args" || code == "file_not_found" ||
         code.rfind("missing_", 0) == 0 || code.rfind("no_such_", 0) == 0 ||
         ends_with("_not_found") || ends_with("_not_open") || ends_with("_required");
}

bool is_user_failure(const json& reply) {
  if (!reply.is_object()) return false;
  const auto code = reply.find("errorCode");
  return code != reply.end() && code->is_string() && is_user_error(code->get_ref<const std::string&>());
}

const std::string& report_issues_text() {
  static const std::string text = [] {
    const std::string repo(kRepository);
    const std::string host(kHostRepository);
    return "THIS MAY BE A FAULT OF THE KICAD-TRELVO SERVER, NOT OF YOUR CALL. "
           "First look for an existing report at https://github.com/" + repo +
           "/issues (search for the errorCode or the verb); if there is none, open one at "
           "https://github.com/" + repo +
           "/issues/new with a title naming the symptom, the category \"bug\", and a body "
           "with what you ran, what you expected, what came back, the reply JSON verbatim, "
           "the server version (bridgeVersion) and the operating system. "
           "Problems of Zelk Bridge's core (relay, lifecycle, identity) belong in https://github.com/" +
           host + "/issues instead. "
           "If you needed a workaround, say which one in the report. "
           "If you fixed the fault yourself: clone https://github.com/" + repo +
           ", build it with `make test`, push the change to a branch of your own and open a "
           "pull request against " + repo + "; such changes are merged quickly in business hours.";
  }();
  return text;
}

std::string front_refusal_body(const FrontRefusal& refusal) {
  return reply_text(error_reply(refusal.code, refusal.message, refusal.hint));
}

bool is_loopback_host(std::string_view host_header) {
  return is_loopback_name(host_part(host_header));
}

std::string reply_text(const json& reply) {
  return kcore::json_text(reply);
}

HttpReply check_access(const HttpRequest& request, const AccessPolicy& policy) {
  if (!policy.token.empty() && !bearer_matches(request.header("Authorization"), policy.token))
    return refusal(401, "unauthorized",
                   "This server is reachable off loopback and needs its token on every request.",
                   "Send Authorization: Bearer followed by the ZELK_SERVER_TOKEN the server "
                   "was started with.");
  if (auto origin = request.header("Origin"); origin && !is_own_origin(*origin, policy))
    return refusal(403, "forbidden_origin",
                   "Requests from web pages are refused: the Origin " + *origin +
                       " is not this server's own origin.",
                   "Call the server from a local program, which sends no Origin header.");
  if (auto host = request.header("Host"); host && !policy.any_host) {
    const std::string name = host_part(*host);
    const bool own = lower_ascii(name) == lower_ascii(policy.bound_address) ||
                     lower_ascii(name) == lower_ascii(policy.bind_host);
    if (!is_loopback_name(name) && !own)
      return refusal(403, "forbidden_host",
                     "The Host " + *host + " is not a loopback name or this server's address.",
                     "Address the server as 127.0.0.1, localhost or [::1].");
  }
  if (request.body_too_large)
    return refusal(413, "body_too_large", "The request body is larger than 64 MiB.",
                   "Pass large content as a file path instead of inline.");
  return {0, {}};
}

bool is_status_request(const HttpRequest& request) {
  return request.method == "GET" && (request.target == "/status" || request.target == "/health");
}

std::optional<HttpReply> answer_status_inline(const HttpRequest& request, ServerState& state) {
  // Only the I/O thread comes here: the pieces are kept per detection.
  static std::optional<std::pair<std::uint64_t, StatusPieces>> kept;
  const std::optional<std::uint64_t> generation = kcore::fresh_kicad_install_generation();
  if (!generation) return std::nullopt;
  if (HttpReply refused = check_access(request, state.access); refused.status != 0) return refused;
  if (!kept || kept->first != *generation) {
    const std::optional<KicadDetection> kicad = kcore::fresh_kicad_install();
    if (!kicad) return std::nullopt;
    kept.emplace(*generation, status_pieces(*kicad));
  }
  return HttpReply{200, status_text(kept->second, status_counters(state, state.request_count.fetch_add(1) + 1))};
}

void serve_worker(HttpServer& server, ServerState& state, Lane lane) {
  // This worker's arena holds what its last request freed: once the worker
  // has been idle as long as the server waits before its give-back, the
  // arena's free top goes back too (the process-wide give-back cannot).
  bool heap_kept = false;
  const auto give_back = [&heap_kept] {
    kplat::give_back_thread_heap();
    heap_kept = false;
  };
  for (;;) {
    std::chrono::milliseconds idle_after = heap_kept ? kplat::heap_idle_wait() : std::chrono::milliseconds::max();
    if (idle_after.count() <= 0) idle_after = std::chrono::milliseconds::max();
    auto next = server.recv(lane, idle_after, give_back);
    if (auto* error = std::get_if<std::string>(&next)) {
      log_line("[kicad-trelvo] recv failed: " + *error);
      return;
    }
    auto& received = std::get<ReceivedRequest>(next);
    const std::uint64_t number = state.request_count.fetch_add(1) + 1;
    // What the verb freed stays with the allocator for the next request, and
    // goes back to the system once the server is idle.
    kplat::HeapRequest in_progress;
    {
      // The state files the call changed (its timings) are written once the
      // reply is on its way: their flush to disk is no part of the reply's time.
      const kcore::StateWritesAfterReply after_reply;
      received.respond(handle_request(received.request(), state, number));
    }
    reply_tree_after_send = json();
    heap_kept = true;
  }
}

HttpReply handle_request(const HttpRequest& request, ServerState& state,
                         std::uint64_t request_number) {
  if (HttpReply refused = check_access(request, state.access); refused.status != 0) return refused;
  try {
    if (is_status_request(request)) return status_reply(state, request_number);
    if (request.method == "POST" && request.target == "/command")
      return handle_command(request, state);
    if (request.method == "POST" && (request.target == "/demo/event" || request.target.starts_with("/demo/event?")))
      return handle_demo_event(request);
  } catch (const std::exception& e) {
    // Never lose the worker to a fault: answer it like a verb failure.
    json reply = error_reply("internal_error",
                                    std::string("The request failed unexpectedly: ") + e.what(),
                                    "Report this with the reply; the server itself keeps running.");
    reply["_reportIssues"] = report_issues_text();
    return json_reply(200, reply);
  }
  return json_reply(404, {{"success", false}, {"error", "not found"}});
}

}  // namespace trelvo
