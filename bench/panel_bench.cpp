// A 10 x 10 panel written by the panel verb (read, copy, frame, atomic write;
// no DRC) against one kicad-cli load and DRC of the source board, in the same
// run. Run with kicad-cli on PATH (/var/cache/kicad-trelvo/bin first for KiCad
// 10); PANEL_BENCH_BOARD names the board (default: the largest rectangular
// KiCad 10 demo whose 100 copies stay under the panel text cap).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/families/fab/handlers.h"

namespace {

namespace fs = std::filesystem;

fs::path panel_bench_board() {
  if (const char* b = std::getenv("PANEL_BENCH_BOARD")) return b;
  return "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/multichannel/multichannel_mixer.kicad_pcb";
}

void BM_Panel10x10VsKicadCliDrc(benchmark::State& state) {
  const fs::path tmp = fs::temp_directory_path() / "zelk-panel-bench";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const fs::path board = tmp / panel_bench_board().filename();
  fs::copy_file(panel_bench_board(), board);
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) {
    state.SkipWithError("no kicad-cli on PATH");
    return;
  }
  const std::string cli = d.installs.front().kicadCli;
  double panel_s = 0, cli_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json r = trelvo::verbs_fab::panelize({{"pcbPath", board.string()}, {"rows", 10}, {"cols", 10},
                                                          {"overwrite", true}, {"validate", false}});
    panel_s += bench::seconds_since(t0);
    if (!r.value("success", false)) state.SkipWithError(r.dump().c_str());
    t0 = std::chrono::steady_clock::now();
    kcore::run_kicad_cli(cli, {"pcb", "drc", "--format", "json", "--output", (tmp / "drc.json").string(), board.string()},
                         std::chrono::seconds(900));
    cli_s += bench::seconds_since(t0);
  }
  state.counters["panelSeconds"] = panel_s / static_cast<double>(state.iterations());
  state.counters["kicadCliDrcSeconds"] = cli_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = cli_s > 0 ? panel_s / cli_s : 0;
  fs::remove_all(tmp);
}

}  // namespace

BENCHMARK(BM_Panel10x10VsKicadCliDrc)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
