// The process entry: the simulator worker role, or the command server.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/base/util.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/sim/ngspice_worker.h"
#include "kicad-platform/child_reaper.h"
#include "kicad-platform/speed_machinery.h"
#include "kicad-platform/process.h"
#include "kicad-platform/thread_names.h"
#include "kicad-platform/version.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/http_front.h"
#include "kicad-trelvo/road/test_hooks.h"
#include "kicad-trelvo/shared/desktop/neighbours_kicad.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"
#include "kicad-trelvo/road/request_road.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/server_state.h"
#include "kicad-trelvo/shared/desktop/shortcut_repair.h"
#include "kicad-platform/utf8.h"

namespace {

using trelvo::eprint_line;

// What a request freed serves the next one; it goes back to the system once
// the server has been idle this long. An agent's next call mostly comes
// within seconds, and a call after a give-back faults its whole working set
// in again (a third slower on a 66 MB board 3.5 s after the last call), so
// the wait is long; after long requests (large boards) it grows, never past
// the longest, which leaves the give-back done within ten seconds of the
// last call.
constexpr std::chrono::seconds kHeapIdleBeforeTrim{7};
constexpr std::chrono::seconds kHeapLongestIdleBeforeTrim{8};

// An unsigned 16-bit decimal with an optional leading "+"; anything else is 0.
std::uint16_t parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

std::uint16_t port_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) return parse_port_text(args[i + 1]);
    if (args[i].rfind("--port=", 0) == 0) return parse_port_text(std::string_view(args[i]).substr(7));
  }
  return 0;
}

std::string bind_host_from_env() {
  const char* value = std::getenv("ZELK_BIND_HOST");
  if (!value) return "127.0.0.1";
  const std::string text = value;
  // A value that is not valid Unicode falls back to the default.
  if (!kplat::is_valid_utf8(text)) return "127.0.0.1";
  return text;
}

[[noreturn]] void fail_start(const std::string& what) {
  eprint_line("[kicad-trelvo] " + what);
  std::fflush(stderr);
  std::_Exit(1);
}

void boot_thread_body() {
  const trelvo::KicadDetection kicad = trelvo::cached_kicad_install();
  trelvo::boot_taskbar_repair(kicad.found ? kicad.version : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // A simulation worker lives for one run: none of the server's heap
  // tuning (an idle watcher) is for it.
  for (const std::string& arg : args) {
    if (arg == "--ngspice-worker") kcore::run_ngspice_worker();  // ends the process
  }
  // An arena for this thread, one for the HTTP front's I/O thread and one per
  // request worker: calls on different workers never wait for each other's
  // allocations, and an arena a worker freed serves that worker's next call.
  kplat::keep_heap_between_requests(kHeapIdleBeforeTrim, kHeapLongestIdleBeforeTrim,
                                    static_cast<std::size_t>(trelvo::kWorkerCount) + 2);
  // A log pipe whose reader went away must not end the server; children get
  // the default back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  kplat::hand_user_home_to_kicad10();

  // A verb table naming a verb twice, or one that is not catalogued, is a
  // build fault: refuse to serve rather than answer with the wrong verb.
  if (const std::vector<std::string> faults = trelvo::verb_table_faults(); !faults.empty())
    fail_start("verb tables are inconsistent: " + faults.front() + " (and " +
               std::to_string(faults.size() - 1) + " more)");

  // Forked while the process is still small: the reaper keeps a copy of it.
  kplat::start_child_reaper();
  trelvo::apply_start_up_test_hooks();
  // Board edits go live through KiCad's IPC API when its PCB editor serves the board.
  kcore::ipc::install_ipc_live_road();
  const std::uint16_t port = port_from_args(args);
  const std::string host = bind_host_from_env();
  const char* token_env = std::getenv("ZELK_SERVER_TOKEN");
  const std::string token = token_env ? token_env : "";
  // A token that shows nothing (blanks, a zero-width space) guards nothing:
  // it is refused like a missing one.
  const bool blank_token = token_env && kplat::is_invisible_text(token);

  auto* state = new trelvo::ServerState;  // shared with the workers for the life of the process

  trelvo::BindOptions options;
  options.host = host;
  options.port = port;
  options.allow_non_loopback = !token.empty() && !blank_token;
  options.non_loopback_refusal =
      std::string("ZELK_BIND_HOST is not a loopback address and ZELK_SERVER_TOKEN is ") +
      (blank_token ? "empty or only white space and invisible characters" : "not set") +
      "; set a token (every request must then send it as Authorization: Bearer <token>) or bind "
      "to 127.0.0.1";
  options.express = trelvo::is_status_request;
  options.refusal_body = trelvo::front_refusal_body;
  trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
  if (!bound.server)
    fail_start("bind " + host + ":" + std::to_string(port) + " failed: " + bound.error);
  trelvo::HttpServer& server = *bound.server.release();  // lives as long as the process

  // The workers start here and claim their arenas before any other thread
  // allocates (the arenas left over go to the first comers); they serve once
  // the state below is complete.
  std::latch arenas_claimed(trelvo::kWorkerCount);
  std::latch may_serve(1);
  std::vector<std::thread> workers;
  for (int i = 0; i < trelvo::kWorkerCount; ++i) {
    auto worker = kplat::start_named_thread("kicad-worker-" + std::to_string(i + 1),
                                            [&server, state, &arenas_claimed, &may_serve] {
                                              kplat::claim_thread_heap();
                                              arenas_claimed.count_down();
                                              may_serve.wait();
                                              trelvo::serve_worker(server, *state);
                                            });
    if (worker.error)
      fail_start("request worker " + std::to_string(i + 1) +
                 " could not start: " + worker.error.message());
    workers.push_back(std::move(worker.thread));
  }
  arenas_claimed.wait();

  const trelvo::ListenAddress& local = server.local_address();
  state->access.bind_host = host;
  state->access.bound_address = local.address;
  state->access.bound_port = local.port;
  // From here the status routes answer on the I/O thread, without a hop.
  server.answer_express_inline(
      [state](const trelvo::HttpRequest& request) { return trelvo::answer_status_inline(request, *state); });
  if (!local.loopback) {
    state->access.token = token;
    state->access.any_host = local.unspecified;
  }
  // The tour's remote panel posts its presses back to this address, through
  // the same token gate as every other request.
  kcore::demo::set_demo_server_address(local.address, args, state->access.token);

  eprint_line("[kicad-trelvo] v" + std::string(kplat::kTrelvoVersion) + " listening on " + host +
              ":" + std::to_string(local.port) + " (" + std::to_string(trelvo::kWorkerCount) +
              " workers)");
  std::fflush(stderr);

  // No DPI awareness to set outside Windows.
  trelvo::start_focus_threads();
  trelvo::apply_runtime_settings();

  auto taskbar_boot = kplat::start_named_thread("kicad-taskbar-boot", trelvo::taskbar_boot_task);
  if (!taskbar_boot.error) taskbar_boot.thread.detach();

  auto boot = kplat::start_named_thread("kicad-boot", boot_thread_body);
  if (boot.error) fail_start("boot thread could not start: " + boot.error.message());
  boot.thread.detach();

  // The status routes answer while all six workers are busy.
  auto status_worker = kplat::start_named_thread("kicad-status-worker", [&server, state] {
    trelvo::serve_worker(server, *state, trelvo::Lane::Express);
  });
  if (status_worker.error)
    fail_start("status worker could not start: " + status_worker.error.message());
  status_worker.thread.detach();

  may_serve.count_down();
  for (std::thread& worker : workers) worker.join();
  return 0;
}
