// Load on the command server over loopback: thousands of concurrent GET /status
// and POST /command requests against the six request workers. Reports
// requests/s and the 99th-percentile latency; any failed or dropped reply
// fails the run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kicad-trelvo/road/http_front.h"
#include "kicad-trelvo/road/request_road.h"
#include "kicad-trelvo/road/server_state.h"

namespace {

constexpr int kRequests = 20000;

struct RunningServer {
  std::unique_ptr<trelvo::HttpServer> server;
  trelvo::ServerState state;
  std::vector<std::thread> workers;

  RunningServer() {
    trelvo::BindOptions options;
    options.host = "127.0.0.1";
    trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
    if (!bound.server) throw std::runtime_error("bind failed: " + bound.error);
    server = std::move(bound.server);
    state.access.bind_host = "127.0.0.1";
    state.access.bound_address = server->local_address().address;
    for (int i = 0; i < trelvo::kWorkerCount; ++i)
      workers.emplace_back([this] { trelvo::serve_worker(*server, state); });
  }
  ~RunningServer() {
    server->close();
    for (auto& w : workers) w.join();
  }
};

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool post = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// Silences the server's per-command log line while the load runs.
struct QuietStderr {
  int saved = dup(2);
  QuietStderr() {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
  }
  ~QuietStderr() {
    dup2(saved, 2);
    close(saved);
  }
};

void BM_HttpLoad(benchmark::State& state) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const long concurrency =
      std::min<long>(state.range(0), static_cast<long>(lim.rlim_cur / 3));  // client + server ends

  RunningServer running;
  const std::string base = "http://127.0.0.1:" + std::to_string(running.server->local_address().port);
  const std::string command = R"({"command":"kicad_window_info","args":{}})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");

  std::int64_t failed = 0;
  double rps = 0, p50 = 0, p99 = 0;
  for (auto _ : state) {
    QuietStderr quiet;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, concurrency);
    std::vector<Transfer> transfers(kRequests);
    std::vector<double> latencies;
    latencies.reserve(kRequests);
    int next = 0, running_count = 0;
    auto add = [&](int i) {
      Transfer& t = transfers[i];
      t.post = i % 2 == 1;
      t.easy = curl_easy_init();
      curl_easy_setopt(t.easy, CURLOPT_URL, (base + (t.post ? "/command" : "/status")).c_str());
      if (t.post) {
        curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, command.c_str());
        curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
      }
      curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
      curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 60L);
      curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);  // every request a new connection
      curl_multi_add_handle(multi, t.easy);
    };
    const auto started = std::chrono::steady_clock::now();
    while (next < kRequests && next < concurrency) add(next++);
    do {
      curl_multi_perform(multi, &running_count);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        long code = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t micros = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_TOTAL_TIME_T, &micros);
        const bool ok = msg->data.result == CURLE_OK && code == 200 &&
                        t->body.find(t->post ? "\"bridgeVersion\"" : "\"requestCount\"") != std::string::npos;
        failed += ok ? 0 : 1;
        latencies.push_back(static_cast<double>(micros) / 1000.0);
        curl_multi_remove_handle(multi, msg->easy_handle);
        curl_easy_cleanup(msg->easy_handle);
        if (next < kRequests) add(next++);
      }
      if (running_count > 0 || next < kRequests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (running_count > 0 || next < kRequests ||
             static_cast<int>(latencies.size()) < kRequests);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    curl_multi_cleanup(multi);
    std::sort(latencies.begin(), latencies.end());
    rps = kRequests / seconds;
    p50 = latencies[latencies.size() / 2];
    p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.SetIterationTime(seconds);
  }
  curl_slist_free_all(headers);
  state.counters["requests_per_s"] = rps;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["concurrency"] = static_cast<double>(concurrency);
  if (failed > 0) state.SkipWithError("some requests failed or were dropped");
}
// Few clients show the road's own latency; 2000 show queueing under a burst.
BENCHMARK(BM_HttpLoad)->Arg(64)->Arg(2000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
