// Board reads at once on the real server, its threads on four CPUs: 1, 2, 4
// and 8 concurrent kicad_board_summary (or kicad_placement_state) calls on
// vme-wren (four copies, one per call in turn, or all on one file), each
// round against the calls alone timed just before and just after it in the
// same run. `x_one_call` is the median over fifteen rounds of the round's
// wall time over the mean of its two lone calls' (`x_worst` and `x_best` the
// extremes): with six workers and
// four CPUs the ideal is 1 up to four calls and 2 at eight; calls answered
// one at a time give the concurrency itself. Target: four at once within 1.5
// times one.
//
// The four CPUs are the first four the bench may use, or TRELVO_BENCH_CPUS
// ("8,9,10,11"); the server inherits them when it starts, the bench's own
// client threads then go back to every CPU it had. `server_cpus_busy` is the
// server's CPU time over the rounds' wall time: calls served one at a time
// keep it at 1 or under, also on a machine whose load spoils the ratio.
//
// `machine_x` is what the same four CPUs give any work at once: after each
// round, the median of as many token-tree parses of the board at once, on
// threads of this process held to those CPUs, over one alone. Four CPUs of
// a virtual machine that share their cores with each other or with other
// guests give four parses more than the time of one; a round's ratio then
// holds that share too.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/sexpr/token_tree.h"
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
  std::string text;  // the board's, parsed for machine_x
  cpu_set_t cpus;    // the server's
  std::string error;
};

// Made once; the server is stopped and the copies removed at exit.
ConcurrencyFixture& concurrency_fixture() {
  static const std::unique_ptr<ConcurrencyFixture> f = [] {
    auto out = std::make_unique<ConcurrencyFixture>();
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
    out->text = bench::read_file(demo);
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    const cpu_set_t pinned = server_cpus(allowed);
    out->cpus = pinned;
    sched_setaffinity(0, sizeof pinned, &pinned);
    out->server = std::make_unique<trelvo_test::ServerProcess>();
    sched_setaffinity(0, sizeof allowed, &allowed);
    return out;
  }();
  return *f;
}

// The process's CPU seconds so far, all its threads.
double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i)
    if (i == 11 || i == 12) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Wall seconds of `copies` parses of the text at once, each on a thread of
// its own held to the server's CPUs.
double parses_at_once(const ConcurrencyFixture& f, int copies) {
  std::vector<std::thread> parsers;
  const auto t0 = Clock::now();
  for (int i = 0; i < copies; ++i)
    parsers.emplace_back([&f] {
      sched_setaffinity(0, sizeof f.cpus, &f.cpus);
      const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(f.text);
      benchmark::DoNotOptimize(doc.root());
    });
  for (std::thread& t : parsers) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr const char* kVerbs[] = {"kicad_board_summary", "kicad_placement_state"};

// One call's reply, and when its last byte came; its parse waits for
// succeeded(), after the clock (a lone call's parse was never timed either).
trelvo_test::HttpResult call(std::uint16_t port, const char* verb, const std::string& board, Clock::time_point& done) {
  trelvo_test::HttpResult r = trelvo_test::post_command(port, {{"command", verb}, {"args", {{"filePath", board}}}});
  done = Clock::now();
  return r;
}

bool succeeded(const trelvo_test::HttpResult& r) { return r.status == 200 && r.json().value("success", false); }

// One call's wall seconds; false when it failed.
bool read_call(std::uint16_t port, const char* verb, const std::string& board, double& seconds) {
  const auto t0 = Clock::now();
  Clock::time_point done;
  const trelvo_test::HttpResult r = call(port, verb, board, done);
  seconds = std::chrono::duration<double>(done - t0).count();
  return succeeded(r);
}

// state.range(0) calls at once; state.range(1) 1: all on one file;
// state.range(2) the verb (kVerbs).
void BM_ConcurrentBoardSummaries(benchmark::State& state) {
  ConcurrencyFixture& f = concurrency_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto calls = static_cast<int>(state.range(0));
  const bool one_file = state.range(1) == 1;
  const char* verb = kVerbs[state.range(2)];
  const std::uint16_t port = f.server->port();
  double warm = 0;
  if (!read_call(port, verb, f.boards.front(), warm)) return state.SkipWithError("the lone read failed");
  double round_total = 0, round_cpu = 0;
  std::vector<double> rounds, lones, machine;
  double lone = 0;
  if (!read_call(port, verb, f.boards.front(), lone)) return state.SkipWithError("the lone read failed");
  lones.push_back(lone);
  for (auto _ : state) {
    std::vector<std::thread> callers;
    std::vector<trelvo_test::HttpResult> replies(calls);
    std::vector<Clock::time_point> done(calls);
    const double cpu0 = process_cpu_seconds(f.server->pid());
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      callers.emplace_back([&, i] { replies[i] = call(port, verb, f.boards[one_file ? 0 : i % kCopies], done[i]); });
    for (std::thread& t : callers) t.join();
    // Until the last reply's last byte, as the lone call is timed.
    const double round = std::chrono::duration<double>(*std::max_element(done.begin(), done.end()) - t0).count();
    round_cpu += process_cpu_seconds(f.server->pid()) - cpu0;
    for (const trelvo_test::HttpResult& r : replies)
      if (!succeeded(r)) return state.SkipWithError("a concurrent read failed");
    state.SetIterationTime(round);
    rounds.push_back(round);
    round_total += round;
    if (!read_call(port, verb, f.boards.front(), lone)) return state.SkipWithError("the lone read failed");
    lones.push_back(lone);
    if (calls > 1) {
      const double alone = parses_at_once(f, 1);
      machine.push_back(parses_at_once(f, calls) / alone);
    }
  }
  // Each round against the lone calls either side of it: one lone call the
  // machine slowed or sped would move its round's ratio alone.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rounds.size(); ++i) ratios.push_back(rounds[i] * 2 / (lones[i] + lones[i + 1]));
  const double ratio = median(ratios);
  state.counters["x_one_call"] = ratio;
  state.counters["x_worst"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["x_best"] = *std::min_element(ratios.begin(), ratios.end());
  if (!machine.empty()) state.counters["machine_x"] = median(machine);
  // The server's CPUs busy over the rounds: at most 1 when calls wait for
  // each other, whatever else loads the machine.
  state.counters["server_cpus_busy"] = round_cpu / round_total;
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()) / round_total);
  if (calls == 4) state.SetLabel(ratio <= 1.5 ? "target met (<= 1.5x)" : "target NOT met (<= 1.5x)");
}
BENCHMARK(BM_ConcurrentBoardSummaries)
    ->ArgNames({"calls", "oneFile", "placementState"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}, {0, 1}})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
