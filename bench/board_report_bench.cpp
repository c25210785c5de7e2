// The board report against the kicad-cli runs it contains, in the same run:
// KiCad's DRC with a JSON report and the top-side render, run directly. The
// report adds ERC, the schematic comparison, the native and engine checks and
// the page. Run with kicad-cli on PATH (/var/cache/kicad-trelvo/bin first for
// KiCad 10); REPORT_BENCH_PROJECT names the project folder and
// REPORT_BENCH_BOARD the board's file name in it (default: the largest
// KiCad 10 demo, vme-wren).
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/families/report/handlers.h"

namespace {

namespace fs = std::filesystem;

fs::path report_bench_project() {
  if (const char* p = std::getenv("REPORT_BENCH_PROJECT")) return p;
  return "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren";
}

std::string report_bench_board() {
  if (const char* b = std::getenv("REPORT_BENCH_BOARD")) return b;
  return "vme-wren.kicad_pcb";
}

void BM_BoardReportVsKicadCliDrcAndRender(benchmark::State& state) {
  const fs::path tmp = fs::temp_directory_path() / "zelk-report-bench";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  fs::copy(report_bench_project(), tmp / "project", fs::copy_options::recursive);
  const fs::path board = tmp / "project" / report_bench_board();
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) {
    state.SkipWithError("no kicad-cli on PATH");
    return;
  }
  const std::string cli = d.installs.front().kicadCli;
  double report_s = 0, cli_s = 0;
  nlohmann::json last;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    last = trelvo::verbs_report::board_report({{"filePath", board.string()}, {"out", (tmp / "report.html").string()}});
    report_s += bench::seconds_since(t0);
    if (!last.value("success", false)) state.SkipWithError(last.dump().c_str());
    t0 = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(900);
    kcore::run_kicad_cli(cli, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors", "--output",
                               (tmp / "drc.json").string(), board.string()}, limit);
    kcore::run_kicad_cli(cli, {"pcb", "render", "--side", "top", "--background", "transparent", "--output",
                               (tmp / "top.png").string(), "--width", "1400", "--height", "900", board.string()}, limit);
    cli_s += bench::seconds_since(t0);
  }
  state.counters["reportSeconds"] = report_s / static_cast<double>(state.iterations());
  state.counters["kicadCliDrcRenderSeconds"] = cli_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = cli_s > 0 ? report_s / cli_s : 0;
  state.counters["sectionsRun"] = static_cast<double>(last.value("sections", nlohmann::json::array()).size());
  fs::remove_all(tmp);
}
BENCHMARK(BM_BoardReportVsKicadCliDrcAndRender)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
