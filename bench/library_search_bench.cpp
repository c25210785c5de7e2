// The library search over every stock symbol and footprint library: the
// first (cold) search reads each library, a second (warm) one copies items
// out of the cache. Both against kicad-cli 10 plotting one symbol of Device
// (KiCad's own load of that library), timed in the same run; reports ratios.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/libsearch.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSymbols = "/usr/share/kicad/symbols";
const fs::path kFootprints = "/usr/share/kicad/footprints";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

using bench::seconds_since;

std::vector<kcore::ResolvedLibrary> stock_rows() {
  std::vector<kcore::ResolvedLibrary> rows;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kSymbols, ec))
    if (e.path().extension() == ".kicad_sym")
      rows.push_back({e.path().stem().string(), e.path().string(), "symbol", "global"});
  for (const auto& e : fs::directory_iterator(kFootprints, ec))
    if (e.path().extension() == ".pretty")
      rows.push_back({e.path().stem().string(), e.path().string(), "footprint", "global"});
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return rows;
}

void BM_SearchStockLibrariesColdThenWarmVsKicadSymbolPlot(benchmark::State& state) {
  const std::vector<kcore::ResolvedLibrary> rows = stock_rows();
  const fs::path out = fs::temp_directory_path() / "zelk-search-bench-svg";
  for (auto _ : state) {
    fs::remove_all(out);
    const auto k0 = std::chrono::steady_clock::now();
    const kcore::CliRun plot = kcore::run_kicad_cli(
        kCli10, {"sym", "export", "svg", "-s", "R", "-o", out.string(), (kSymbols / "Device.kicad_sym").string()},
        std::chrono::minutes(5));
    const double kicad = seconds_since(k0);
    if (plot.exitCode != 0 || rows.empty()) {
      state.SkipWithError("kicad-cli 10 or KiCad's stock libraries are missing");
      return;
    }
    const auto c0 = std::chrono::steady_clock::now();
    const kcore::LibrarySearchResult cold = kcore::search_libraries(rows, "LM358", 25);
    const double cold_s = seconds_since(c0);
    const auto w0 = std::chrono::steady_clock::now();
    const kcore::LibrarySearchResult warm = kcore::search_libraries(rows, "0603 resistor", 25);
    const double warm_s = seconds_since(w0);
    benchmark::DoNotOptimize(warm.hits.size());
    state.counters["items"] = static_cast<double>(cold.itemsSearched);
    state.counters["libraries"] = static_cast<double>(cold.librariesSearched);
    state.counters["cold_s"] = cold_s;
    state.counters["warm_s"] = warm_s;
    state.counters["kicad_plot_s"] = kicad;
    state.counters["cold_over_kicad"] = cold_s / kicad;
    state.counters["warm_over_kicad"] = warm_s / kicad;
  }
  fs::remove_all(out);
}
// The cache lives for the process: one iteration is the cold search.
BENCHMARK(BM_SearchStockLibrariesColdThenWarmVsKicadSymbolPlot)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
