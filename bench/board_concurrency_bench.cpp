// Board reads at once on the real server, its threads on four CPUs: 1, 2, 4
// and 8 concurrent kicad_board_summary calls on vme-wren (four copies, one
// per call in turn, or all on one file), each round against one call alone
// timed just before it in the same run. `x_one_call` is the round's wall
// time over the lone call's: with six workers and four CPUs the ideal is 1
// up to four calls and 2 at eight; calls answered one at a time give the
// concurrency itself. Target: four at once within 1.5 times one.
//
// The four CPUs are the first four the bench may use, or TRELVO_BENCH_CPUS
// ("8,9,10,11"); the server inherits them when it starts, the bench's own
// client threads then go back to every CPU it had.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServerCpus = 4;
constexpr int kCopies = 4;

cpu_set_t server_cpus(const cpu_set_t& allowed) {
  cpu_set_t out;
  CPU_ZERO(&out);
  if (const char* listed = std::getenv("TRELVO_BENCH_CPUS")) {
    std::stringstream in(listed);
    for (std::string cpu; std::getline(in, cpu, ',');) CPU_SET(std::stoi(cpu), &out);
    return out;
  }
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kServerCpus; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  return out;
}

struct ConcurrencyFixture {
  std::unique_ptr<trelvo_test::TempDir> tmp;
  std::unique_ptr<trelvo_test::ServerProcess> server;
  std::vector<std::string> boards;
  std::string error;
};

ConcurrencyFixture& concurrency_fixture() {
  static ConcurrencyFixture* f = [] {
    auto* out = new ConcurrencyFixture;
    const fs::path demo = trelvo_test::kDemos9 / "vme-wren" / "vme-wren.kicad_pcb";
    if (!fs::exists(demo)) {
      out->error = demo.string() + " is missing (kicad-demos)";
      return out;
    }
    out->tmp = std::make_unique<trelvo_test::TempDir>("board-concurrency-");
    for (int i = 0; i < kCopies; ++i) {
      const fs::path copy = out->tmp->path / ("vme-wren-" + std::to_string(i) + ".kicad_pcb");
      fs::copy_file(demo, copy);
      out->boards.push_back(copy.string());
    }
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    const cpu_set_t pinned = server_cpus(allowed);
    sched_setaffinity(0, sizeof pinned, &pinned);
    out->server = std::make_unique<trelvo_test::ServerProcess>();
    sched_setaffinity(0, sizeof allowed, &allowed);
    return out;
  }();
  return *f;
}

// One call's wall seconds; false when it failed.
bool summary_call(std::uint16_t port, const std::string& board, double& seconds) {
  const auto t0 = Clock::now();
  const trelvo_test::HttpResult r =
      trelvo_test::post_command(port, {{"command", "kicad_board_summary"}, {"args", {{"filePath", board}}}});
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r.status == 200 && r.json().value("success", false);
}

// state.range(0) calls at once; state.range(1) 1: all on one file.
void BM_ConcurrentBoardSummaries(benchmark::State& state) {
  ConcurrencyFixture& f = concurrency_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto calls = static_cast<int>(state.range(0));
  const bool one_file = state.range(1) == 1;
  const std::uint16_t port = f.server->port();
  double warm = 0;
  if (!summary_call(port, f.boards.front(), warm)) return state.SkipWithError("kicad_board_summary failed");
  double lone_total = 0, round_total = 0;
  for (auto _ : state) {
    double lone = 0;
    if (!summary_call(port, f.boards.front(), lone)) return state.SkipWithError("kicad_board_summary failed");
    std::vector<std::thread> callers;
    std::vector<char> ok(calls, 0);
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      callers.emplace_back([&, i] {
        double ignored = 0;
        ok[i] = summary_call(port, f.boards[one_file ? 0 : i % kCopies], ignored);
      });
    for (std::thread& t : callers) t.join();
    const double round = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const char good : ok)
      if (!good) return state.SkipWithError("a concurrent kicad_board_summary failed");
    state.SetIterationTime(round);
    lone_total += lone;
    round_total += round;
  }
  const double ratio = round_total / lone_total;
  state.counters["x_one_call"] = ratio;
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()) / round_total);
  if (calls == 4) state.SetLabel(ratio <= 1.5 ? "target met (<= 1.5x)" : "target NOT met (<= 1.5x)");
}
BENCHMARK(BM_ConcurrentBoardSummaries)
    ->ArgNames({"calls", "oneFile"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
