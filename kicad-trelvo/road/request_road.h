#pragma once
// The request handler: the routes, the access checks, the status object and
// the road of POST /command from the body to the reply envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/road/http_front.h"
#include "kicad-trelvo/road/server_state.h"

namespace trelvo {

HttpReply handle_request(const HttpRequest& request, ServerState& state,
                         std::uint64_t request_number);

// A request worker: takes requests from the lane's queue and answers each
// until the server reports a receive failure, which it writes to standard error.
void serve_worker(HttpServer& server, ServerState& state, Lane lane = Lane::Workers);

// GET /status and GET /health: answered in the express lane, never behind
// the commands that keep the workers busy.
bool is_status_request(const HttpRequest& request);
// The same answer on the front's I/O thread, when it cannot block there:
// none while the KiCad detection it shows would have to run again.
std::optional<HttpReply> answer_status_inline(const HttpRequest& request, ServerState& state);

// The status reply's text around its counters, for one KiCad detection: what
// the JSON writer gives for the status object, without building one each time.
struct StatusPieces {
  std::string beforeCount, beforeSummaryUptime, afterTooltipCount, afterUptime;
};
struct StatusCounters {
  std::uint64_t requestNumber = 0, uptimeSec = 0;
};
StatusPieces status_pieces(const kcore::KicadDetection& kicad);
std::string status_text(const StatusPieces& pieces, const StatusCounters& now);

// The body of a refusal the HTTP front makes itself (a request that is not
// HTTP/1.1 as it must be, a body past the waiting budget), in the error shape.
std::string front_refusal_body(const FrontRefusal& refusal);

// An errorCode the agent caused and can fix; such failures get no _reportIssues.
bool is_user_error(std::string_view code);
// A failure reply the agent caused and can fix: its errorCode is a user error.
bool is_user_failure(const nlohmann::json& reply);

// The text that asks an agent to report a fault of the server.
const std::string& report_issues_text();

// A refusal (401, 403 or 413) when the request may not be served, else status 0.
HttpReply check_access(const HttpRequest& request, const AccessPolicy& policy);

// True for localhost, 127.0.0.0/8 and ::1 (IPv4-mapped too), with or without
// a port and IPv6 brackets.
bool is_loopback_host(std::string_view host_header);

// Compact JSON, keys sorted, invalid UTF-8 replaced.
std::string reply_text(const nlohmann::json& reply);

}  // namespace trelvo
