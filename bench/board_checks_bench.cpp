// The engine's board checks on the largest KiCad demo board against KiCad
// doing the matching work, in one run: copper_balance against kicad-cli 10
// plotting every copper layer to SVG, and measure_board against KiCad 9's
// pcbnew loading the board. The peers' benchmarks report how many times
// faster we are (cliOverBalance, pcbnewOverMeasure), with and without
// reading the board into the engine's input first (...OverReadAnd...).
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/process.h"
#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kCli = "/var/cache/kicad-trelvo/bin/kicad-cli";

struct Seconds {
  double read = 0, balance = 0, measure = 0;
} g;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The input a board-check verb builds from the file, and how long that took.
json engine_input(const std::string& text, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  auto snap = kcore::read_board_snapshot(text, kBoard.string(), true);
  auto stack = kcore::read_layer_stack(text);
  auto pours = kcore::pour_state(text, false, true);
  json input = {{"board", std::get<json>(snap)}, {"stack", *stack}, {"pours", *pours}};
  seconds = since(start);
  return input;
}

void BM_CopperBalanceLargestDemo(benchmark::State& state) {
  const std::string text = bench::read_file(kBoard);
  if (text.empty()) {
    state.SkipWithError("vme-wren demo missing (kicad-demos)");
    return;
  }
  double read = 0, total = 0;
  std::int64_t runs = 0;
  const json input = engine_input(text, read);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    json r = edachecks::engine::run("copper_balance", input);
    benchmark::DoNotOptimize(r);
    total += since(start);
    ++runs;
    if (r["success"] != true) state.SkipWithError(r.dump().c_str());
  }
  g.read = read;
  g.balance = total / static_cast<double>(runs);
  state.counters["readSeconds"] = read;
}
BENCHMARK(BM_CopperBalanceLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KicadCliSvgCopperLayersLargestDemo(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "zelk-balance-bench-svg";
  fs::create_directories(out);
  const std::string layers = "F.Cu,In1.Cu,In2.Cu,In3.Cu,In4.Cu,In5.Cu,In6.Cu,In7.Cu,In8.Cu,In9.Cu,In10.Cu,B.Cu";
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kcore::CliRun run = kcore::run_kicad_cli(
        kCli,
        {"pcb", "export", "svg", "--mode-multi", "-l", layers, "--exclude-drawing-sheet", "--page-size-mode", "2",
         "--black-and-white", "--drill-shape-opt", "0", "-o", out.string(), kBoard.string()},
        std::chrono::seconds(900));
    total += since(start);
    ++runs;
    if (run.exitCode != 0) state.SkipWithError(("kicad-cli 10 failed: " + run.stderr_text).c_str());
  }
  fs::remove_all(out);
  const double cli = total / static_cast<double>(runs);
  if (g.balance > 0) {
    state.counters["cliOverBalance"] = cli / g.balance;
    state.counters["cliOverReadAndBalance"] = cli / (g.read + g.balance);
  }
}
BENCHMARK(BM_KicadCliSvgCopperLayersLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MeasureBoardLargestDemo(benchmark::State& state) {
  const std::string text = bench::read_file(kBoard);
  if (text.empty()) {
    state.SkipWithError("vme-wren demo missing (kicad-demos)");
    return;
  }
  const auto read_start = std::chrono::steady_clock::now();
  const json board = std::get<json>(kcore::read_board_snapshot(text, kBoard.string(), true));
  const double read = since(read_start);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    json m = edachecks::measure_board(board);
    benchmark::DoNotOptimize(m);
    total += since(start);
    ++runs;
  }
  g.measure = total / static_cast<double>(runs);
  g.read = read;
  state.counters["readSeconds"] = read;
}
BENCHMARK(BM_MeasureBoardLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PcbnewLoadLargestDemo(benchmark::State& state) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    kplat::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-c", "import sys, pcbnew; pcbnew.LoadBoard(sys.argv[1])", kBoard.string()};
    spec.time_limit = std::chrono::seconds(900);
    const auto start = std::chrono::steady_clock::now();
    const kplat::ChildRun run = kplat::run_child(spec);
    total += since(start);
    ++runs;
    if (run.exit_code != 0) state.SkipWithError(("KiCad 9's pcbnew failed: " + run.stderr_text).c_str());
  }
  const double load = total / static_cast<double>(runs);
  if (g.measure > 0) {
    state.counters["pcbnewOverMeasure"] = load / g.measure;
    state.counters["pcbnewOverReadAndMeasure"] = load / (g.read + g.measure);
  }
}
BENCHMARK(BM_PcbnewLoadLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
