// kicad_net_lengths and kicad_review_board on the largest KiCad demo board,
// whole verbs (board read, snapshot, measure or review, reply), against
// kicad-cli 10 loading the same board (pcb export pos, a fresh process) in
// the same run. The peer's benchmark reports how many times faster each
// verb is (cliOverNetLengths, cliOverReview).
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/road/families.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kNativeBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kNativeCli = "/var/cache/kicad-trelvo/bin/kicad-cli";

struct NativeSeconds {
  double lengths = 0, review = 0;
} g_native;

double native_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_verb(benchmark::State& state, const char* verb, const json& extra) {
  if (!fs::exists(kNativeBoard)) {
    state.SkipWithError("vme-wren demo missing (kicad-demos)");
    return 0;
  }
  json args = {{"filePath", kNativeBoard.string()}, {"source", "file"}};
  for (const auto& [k, v] : extra.items()) args[k] = v;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<json> r = trelvo::run_row(verb, args);
    total += native_since(start);
    ++runs;
    if (!r || (*r)["success"] != true) state.SkipWithError(r ? r->dump().substr(0, 300).c_str() : "no row");
    benchmark::DoNotOptimize(r);
  }
  return total / static_cast<double>(runs);
}

void BM_NetLengthsVerbLargestDemo(benchmark::State& state) {
  g_native.lengths = run_verb(state, "kicad_net_lengths", json::object());
}
BENCHMARK(BM_NetLengthsVerbLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

// The board side of the review (the netlist export is kicad-cli's own run).
void BM_ReviewBoardVerbLargestDemo(benchmark::State& state) {
  g_native.review = run_verb(state, "kicad_review_board", {{"includeSchematic", false}});
}
BENCHMARK(BM_ReviewBoardVerbLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KicadCliLoadLargestDemo(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "zelk-native-bench.pos";
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kcore::CliRun run = kcore::run_kicad_cli(
        kNativeCli, {"pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o", out.string(), kNativeBoard.string()},
        std::chrono::seconds(900));
    total += native_since(start);
    ++runs;
    if (run.exitCode != 0) state.SkipWithError(("kicad-cli 10 failed: " + run.stderr_text).c_str());
  }
  fs::remove(out);
  const double cli = total / static_cast<double>(runs);
  if (g_native.lengths > 0) state.counters["cliOverNetLengths"] = cli / g_native.lengths;
  if (g_native.review > 0) state.counters["cliOverReview"] = cli / g_native.review;
}
BENCHMARK(BM_KicadCliLoadLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
