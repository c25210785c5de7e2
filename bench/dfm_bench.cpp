// The design-for-manufacture scan against KiCad's own DRC of the same board
// in the same run (read_fab_board + dfm_check with a profile as strict as
// the board's Board Setup, against kicad-cli pcb drc), and the copper-gap
// scan at 1.0 mm against a naive every-pair scan on a cut-down board, to
// show the grid keeps it from growing with the square of the items.
// Run with kicad-cli on PATH (/var/cache/kicad-trelvo/bin first for KiCad 10);
// DFM_BENCH_BOARD names the board (default: vme-wren, KiCad 10's largest demo).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/fab/dfm_check.h"
#include "kicad-core/fab/fab_board.h"
#include "kicad-core/fab/fab_scans.h"
#include "kicad-core/kicad_env/cli.h"

namespace {

namespace fs = std::filesystem;
using bench::seconds_since;

fs::path dfm_bench_board() {
  if (const char* b = std::getenv("DFM_BENCH_BOARD")) return b;
  return "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
}

kcore::FabProfile bench_profile() {
  kcore::FabProfile p;
  p.name = "bench";
  p.layerCounts = {2, 4, 6, 8, 10, 12};
  p.minTrackMm = 0.09;
  p.minSpaceMm = 0.09;
  p.minDrillMm = 0.15;
  p.minAnnularMm = 0.05;
  p.minEdgeClearanceMm = 0.2;
  return p;
}

void BM_DfmScanVsKicadDrc(benchmark::State& state) {
  const fs::path tmp = fs::temp_directory_path() / "zelk-dfm-bench";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const fs::path board = tmp / dfm_bench_board().filename();
  fs::copy_file(dfm_bench_board(), board);
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) {
    state.SkipWithError("no kicad-cli on PATH");
    return;
  }
  const std::string cli = d.installs.front().kicadCli;
  double ours_s = 0, drc_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kcore::CheckRun run = kcore::run_check_report(cli, kcore::CheckKind::Drc, board, {}, std::chrono::seconds(1800));
    drc_s += seconds_since(t0);
    if (!run.report) {
      state.SkipWithError("kicad-cli wrote no DRC report");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    auto fab = kcore::read_fab_board(bench::read_file(board));
    if (!fab) {
      state.SkipWithError(fab.error().message.c_str());
      return;
    }
    auto result = kcore::dfm_check(*fab, bench_profile(), 20, true,
                                   {kcore::DrcOutcome::Kind::Report, "", run.report.get()});
    ours_s += seconds_since(t0);
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["dfmSeconds"] = ours_s / n;
  state.counters["kicadDrcSeconds"] = drc_s / n;
  state.counters["ratio"] = drc_s > 0 ? ours_s / drc_s : 0;
  fs::remove_all(tmp);
}

// Every pair measured: what the grid saves.
std::size_t naive_gaps(const kcore::FabBoard& board, double limit) {
  const std::vector<const kcore::FabSegment*> items = kcore::fab_copper_items(board);
  std::size_t found = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      const kcore::FabSegment& a = *items[i];
      const kcore::FabSegment& b = *items[j];
      if (a.net.empty() || b.net.empty() || a.net == b.net) continue;
      if (!a.owner.empty() && a.owner == b.owner) continue;
      const double gap = kcore::segment_closest_approach(a.start, a.end, b.start, b.end).distance - a.radius - b.radius;
      if (gap < limit) ++found;
    }
  return found;
}

// The board cut to its first `keep` tracks (vias and pads kept).
kcore::FabBoard cut_down(kcore::FabBoard board, std::size_t keep) {
  if (board.tracks.size() > keep) board.tracks.resize(keep);
  return board;
}

void BM_MinSpaceGridVsNaive(benchmark::State& state) {
  auto fab = kcore::read_fab_board(bench::read_file(dfm_bench_board()));
  if (!fab) {
    state.SkipWithError(fab.error().message.c_str());
    return;
  }
  const kcore::FabBoard small = cut_down(*fab, static_cast<std::size_t>(state.range(0)));
  double grid_s = 0, naive_s = 0, whole_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto gaps = kcore::min_space_scan(small, 1.0);
    grid_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(naive_gaps(small, 1.0));
    naive_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto all = kcore::smallest_copper_gap(*fab, 1.0);
    whole_s += seconds_since(t0);
    if (!gaps || !all) state.SkipWithError("scan refused");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(kcore::fab_copper_items(small).size());
  state.counters["gridSeconds"] = grid_s / n;
  state.counters["naiveSeconds"] = naive_s / n;
  state.counters["naiveOverGrid"] = grid_s > 0 ? naive_s / grid_s : 0;
  state.counters["wholeBoardItems"] = static_cast<double>(kcore::fab_copper_items(*fab).size());
  state.counters["wholeBoardSmallestGapSeconds"] = whole_s / n;
}

}  // namespace

BENCHMARK(BM_DfmScanVsKicadDrc)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MinSpaceGridVsNaive)->Arg(2000)->Arg(8000)->Iterations(1)->Unit(benchmark::kSecond);
