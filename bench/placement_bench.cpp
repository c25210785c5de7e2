// Placement on the largest demo (vme-wren, KiCad 10): the placement state and
// validation of the board against kicad-cli 10's DRC of the same board in the
// same run, and the courtyard-overlap sweep against the plain all-pairs scan.
// Each benchmark reports its ratio as a counter.
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/placement/records.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWren = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// kicad-cli 10's DRC of the board, timed once (wall seconds); 0 when it fails.
double kicad_drc_seconds(const fs::path& board) {
  const fs::path out = fs::temp_directory_path() / "zelk-placement-bench-drc.json";
  const auto t0 = std::chrono::steady_clock::now();
  const kcore::CliRun run =
      kcore::run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "-o", out.string(), board.string()}, std::chrono::minutes(10));
  const double s = seconds_since(t0);
  fs::remove(out);
  return run.exitCode == 0 || run.exitCode == 5 ? s : 0;
}

// What the state and validate verbs do on the file: read it once, parse, and
// build both records (the view, overlaps, ratsnest).
void BM_PlacementStateVsKicadDrc(benchmark::State& state) {
  const double drc = kicad_drc_seconds(kWren);
  if (drc == 0) {
    state.SkipWithError("kicad-cli 10 or the vme-wren demo is missing");
    return;
  }
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = bench::read_file(kWren);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kWren.string());
    nlohmann::json s = kcore::placement_state_record(*pcb, false);
    nlohmann::json v = kcore::placement_validation_record(*pcb);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(v);
    total += seconds_since(t0);
    ++n;
  }
  state.counters["kicadDrcSeconds"] = drc;
  state.counters["timesFasterThanKicadDrc"] = drc / (total / static_cast<double>(n));
}
BENCHMARK(BM_PlacementStateVsKicadDrc)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OverlapSweepVsAllPairs(benchmark::State& state) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(bench::read_file(kWren), kWren.string());
  if (!pcb || pcb->footprints.empty()) {
    state.SkipWithError("the vme-wren demo is missing");
    return;
  }
  const kcore::PlacementView view = kcore::placement_view(*pcb);
  auto t0 = std::chrono::steady_clock::now();
  const auto plain = kcore::find_courtyard_overlaps_all_pairs(view.footprints);
  const double all_pairs = seconds_since(t0);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    auto pairs = kcore::find_courtyard_overlaps(view.footprints);
    benchmark::DoNotOptimize(pairs);
    total += seconds_since(t0);
    ++n;
    if (pairs.size() != plain.size()) state.SkipWithError("the sweep and the scan disagree");
  }
  state.counters["footprints"] = static_cast<double>(view.footprints.size());
  state.counters["pairs"] = static_cast<double>(plain.size());
  state.counters["allPairsMs"] = all_pairs * 1000;
  state.counters["timesFasterThanAllPairs"] = all_pairs / (total / static_cast<double>(n));
}
BENCHMARK(BM_OverlapSweepVsAllPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
