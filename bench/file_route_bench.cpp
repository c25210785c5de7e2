// kicad_route on the largest demo board (jetson-agx-thor, KiCad 10, 85 MB):
// a 1024-item route of one net (read, plan, check, atomic write with its
// backup) against one kicad-cli 10 load of the same board (a position
// export, which reads the board and writes a few kB), in the same run. The
// route must cost less than a tenth of the load (counter routeOverCliLoad).
// Run: build/bench/trelvo_bench --benchmark_filter=file_route_bench (about a minute).
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/road/families.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kLargest = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/jetson-agx-thor-baseboard/"
                          "jetson-agx-thor-baseboard.kicad_pcb";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

using bench::seconds_since;

struct FileRouteTimes {
  double route = 0, load = 0;
} g_times;

// 128 paths of 9 points, off the board's outline where no pad or track of
// another net lies: 1024 segments of the board's first named net.
json route_args(const fs::path& board, const std::string& net) {
  json paths = json::array();
  for (int p = 0; p < 128; ++p) {
    json path = json::array();
    for (int i = 0; i < 9; ++i) path.push_back({-200 + i * 0.5, -200 + p * 0.5});
    paths.push_back(path);
  }
  return {{"filePath", board.string()}, {"net", net}, {"width", 0.2}, {"paths", paths}};
}

void BM_FileRoute1024Items(benchmark::State& state) {
  const std::string text = bench::read_file(kLargest);
  if (text.empty()) {
    state.SkipWithError("board missing: install KiCad 10's demos (scripts/install-deps.sh)");
    return;
  }
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kLargest.string());
  std::string net;
  for (const kcore::PcbNet& n : pcb ? pcb->nets : std::vector<kcore::PcbNet>{})
    if (!n.name.empty()) {
      net = n.name;
      break;
    }
  const fs::path dir = fs::temp_directory_path() / "zelk-file-route-bench";
  fs::create_directories(dir);
  const fs::path board = dir / kLargest.filename();
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(kLargest, board, fs::copy_options::overwrite_existing);
    fs::remove(board.string() + ".zelk-bak");
    const json args = route_args(board, net);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<json> reply = trelvo::run_row("kicad_route", args);
    best = std::min(best, seconds_since(t0));
    if (!reply || (*reply)["success"] != true) state.SkipWithError(reply ? reply->dump().substr(0, 300).c_str() : "no reply");
    else if ((*reply)["segmentCount"] != 1024) state.SkipWithError("the route did not plan 1024 items");
  }
  fs::remove_all(dir);
  g_times.route = best;
  state.counters["routeSeconds"] = best;
}
BENCHMARK(BM_FileRoute1024Items)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KicadCliLoadLargest(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "zelk-file-route-bench.pos";
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const kcore::CliRun run = kcore::run_kicad_cli(
        kCli10, {"pcb", "export", "pos", "--format", "csv", "-o", out.string(), kLargest.string()},
        std::chrono::seconds(900));
    best = std::min(best, seconds_since(t0));
    if (run.exitCode != 0) state.SkipWithError(("kicad-cli 10 failed: " + run.stderr_text).c_str());
  }
  fs::remove(out);
  g_times.load = best;
  state.counters["loadSeconds"] = best;
  if (g_times.route > 0) {
    state.counters["routeOverCliLoad"] = g_times.route / best;
    std::printf("kicad_route 1024 items: %.3f s; kicad-cli 10 load: %.3f s; ratio %.4f (target below 0.1)\n",
                g_times.route, best, g_times.route / best);
  }
}
BENCHMARK(BM_KicadCliLoadLargest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
