// The fabrication package against the kicad-cli runs it contains, in the
// same run: Gerbers, drill files with maps and the placement list, run
// directly. The package adds the board scan, facts, BOM, README and ZIP.
// Run with kicad-cli on PATH (/var/cache/kicad-trelvo/bin first for KiCad 10);
// FAB_BENCH_BOARD names the board (default: the largest KiCad 10 demo).
// The fab verbs' one reading of a board (the model and the fab board from one
// parse) is timed against the model and the fab board each parsed alone.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/fab_board.h"
#include "kicad-core/fab/fab_parts.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/families/fab/handlers.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_board() {
  if (const char* b = std::getenv("FAB_BENCH_BOARD")) return b;
  return "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
}

using bench::seconds_since;

void BM_FabPackageVsKicadCli(benchmark::State& state) {
  const fs::path tmp = fs::temp_directory_path() / "zelk-fab-bench";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const fs::path board = tmp / bench_board().filename();
  fs::copy_file(bench_board(), board);
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) {
    state.SkipWithError("no kicad-cli on PATH");
    return;
  }
  const std::string cli = d.installs.front().kicadCli;
  double package_s = 0, cli_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json r = trelvo::verbs_fab::export_fab_package({{"filePath", board.string()}, {"outputDir", (tmp / "pkg").string()}});
    package_s += seconds_since(t0);
    if (!r.value("success", false)) state.SkipWithError(r.dump().c_str());
    const std::string out = (tmp / "cli").string() + "/";
    t0 = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(900);
    kcore::run_kicad_cli(cli, {"pcb", "export", "gerbers", "--output", out, board.string()}, limit);
    kcore::run_kicad_cli(cli, {"pcb", "export", "drill", "--output", out, "--format", "excellon", "--excellon-separate-th",
                               "--generate-map", "--map-format", "gerberx2", board.string()}, limit);
    kcore::run_kicad_cli(cli, {"pcb", "export", "pos", "--output", out + "pos.csv", "--format", "csv", "--units", "mm",
                               "--exclude-dnp", board.string()}, limit);
    cli_s += seconds_since(t0);
  }
  state.counters["packageSeconds"] = package_s / static_cast<double>(state.iterations());
  state.counters["kicadCliSeconds"] = cli_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = cli_s > 0 ? package_s / cli_s : 0;
  fs::remove_all(tmp);
}
BENCHMARK(BM_FabPackageVsKicadCli)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FabReadingVsTwoParses(benchmark::State& state) {
  const fs::path board = bench_board();
  const std::string text = bench::read_file(board);
  double one_s = 0, two_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      kcore::Result<kcore::FabReading> reading = kcore::read_fab_reading(text, board.string());
      if (!reading) state.SkipWithError(reading.error().message.c_str());
      benchmark::DoNotOptimize(reading);
    }
    one_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    {
      kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, board.string(), kcore::PcbDetail::Geometry);
      kcore::Result<kcore::FabBoard> fab = kcore::read_fab_board(text);
      benchmark::DoNotOptimize(pcb);
      benchmark::DoNotOptimize(fab);
    }
    two_s += seconds_since(t0);
  }
  state.counters["oneParseSeconds"] = one_s / static_cast<double>(state.iterations());
  state.counters["twoParsesSeconds"] = two_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = two_s > 0 ? one_s / two_s : 0;
}
BENCHMARK(BM_FabReadingVsTwoParses)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
