// pour_state of the largest KiCad demo board against kicad-cli 10 loading the
// same board (pcb export pos: a load and a small write), in one run. The
// second benchmark reports cliOverPourState: how many times faster we are.
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/kicad_env/cli.h"

namespace {

const std::filesystem::path kBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const std::filesystem::path kCli = "/var/cache/kicad-trelvo/bin/kicad-cli";
double g_pour_state_seconds = 0;

void BM_PourStateLargestDemo(benchmark::State& state) {
  const std::string text = bench::read_file(kBoard);
  if (text.empty()) {
    state.SkipWithError("vme-wren demo missing (kicad-demos)");
    return;
  }
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = kcore::pour_state(text, true, false);
    benchmark::DoNotOptimize(result);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  g_pour_state_seconds = total / static_cast<double>(runs);
}
BENCHMARK(BM_PourStateLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KicadCliLoadLargestDemo(benchmark::State& state) {
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "zelk-pours-bench-pos.csv";
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kcore::CliRun run =
        kcore::run_kicad_cli(kCli, {"pcb", "export", "pos", "--format", "csv", "-o", out.string(), kBoard.string()},
                             std::chrono::seconds(600));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (run.exitCode != 0) state.SkipWithError(("kicad-cli 10 failed: " + run.stderr_text).c_str());
  }
  std::filesystem::remove(out);
  if (g_pour_state_seconds > 0)
    state.counters["cliOverPourState"] = total / static_cast<double>(runs) / g_pour_state_seconds;
}
BENCHMARK(BM_KicadCliLoadLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
