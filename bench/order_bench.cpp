// The bill of materials with its order files against the kicad-cli runs an
// agent would otherwise make for the same facts, in the same run: the
// schematic's BOM and the board's placement file. kicad_bom also exports the
// netlist through kicad-cli, reads the board twice and writes six files.
// Run with kicad-cli on PATH (/var/cache/kicad-trelvo/bin first for KiCad 10);
// ORDER_BENCH_PROJECT names the project folder (default: the largest KiCad 10
// demo, vme-wren).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/families/order/handlers.h"

namespace {

namespace fs = std::filesystem;
using bench::seconds_since;

fs::path bench_project() {
  if (const char* p = std::getenv("ORDER_BENCH_PROJECT")) return p;
  return "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren";
}

void BM_BomVsKicadCli(benchmark::State& state) {
  const fs::path tmp = fs::temp_directory_path() / "zelk-order-bench";
  fs::remove_all(tmp);
  const fs::path project = tmp / "project";
  fs::create_directories(tmp);
  fs::copy(bench_project(), project, fs::copy_options::recursive);
  fs::path board, sheet;
  for (const auto& e : fs::directory_iterator(project))
    if (e.path().extension() == ".kicad_pro") {
      board = fs::path(e.path()).replace_extension(".kicad_pcb");
      sheet = fs::path(e.path()).replace_extension(".kicad_sch");
    }
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty() || board.empty()) {
    state.SkipWithError("no kicad-cli on PATH, or no project");
    return;
  }
  const std::string cli = d.installs.front().kicadCli;
  double bom_s = 0, cli_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json r = trelvo::verbs_order::bom(
        {{"filePath", board.string()}, {"source", "file"}, {"outputDir", (tmp / "BOM").string()}});
    bom_s += seconds_since(t0);
    if (!r.value("success", false)) state.SkipWithError(r.dump().c_str());
    t0 = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(900);
    kcore::run_kicad_cli(cli, {"sch", "export", "bom", "--output", (tmp / "kicad-bom.csv").string(), sheet.string()},
                         limit);
    kcore::run_kicad_cli(cli, {"pcb", "export", "pos", "--output", (tmp / "kicad-pos.csv").string(), "--format", "csv",
                               "--units", "mm", board.string()},
                         limit);
    cli_s += seconds_since(t0);
  }
  state.counters["bomSeconds"] = bom_s / static_cast<double>(state.iterations());
  state.counters["kicadCliSeconds"] = cli_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = cli_s > 0 ? bom_s / cli_s : 0;
  fs::remove_all(tmp);
}
BENCHMARK(BM_BomVsKicadCli)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
