// One symbol merged into a maker's library of about 2,000 of KiCad's stock
// symbols (KiCad judging the upload alone, then the whole merged library, the
// whole text checked by us, the backup and the atomic write), against kicad-cli 10's
// `sym export svg` of that same library, timed in the same run. Reports the
// ratio. Runs in a private KiCad home made for the run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "bench/bench_kicad_home.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace {

namespace fs = std::filesystem;

const fs::path kStockSymbols = "/usr/share/kicad/symbols";
constexpr std::size_t kWanted = 2000;

using bench::seconds_since;

// Whole stock libraries in name order until about 2,000 symbols (a derived
// symbol's parent comes from its own library); names seen before are skipped.
std::string big_library(std::size_t& count) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(kStockSymbols))
    if (e.path().extension() == ".kicad_sym") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
  std::set<std::string> seen;
  count = 0;
  for (const fs::path& file : files) {
    if (count >= kWanted) break;
    std::string body;
    if (kplat::read_file(file, body)) continue;
    kcore::Result<std::vector<kcore::SymbolBlock>> blocks = kcore::check_symbol_library(body);
    if (!blocks) continue;
    for (const kcore::SymbolBlock& block : *blocks)
      if (seen.insert(block.name).second) {
        text += "\t" + block.text + "\n";
        ++count;
      }
  }
  return text + ")\n";
}

void BM_MergeOneSymbolVsKicadPlot(benchmark::State& state) {
  const fs::path home = kplat::make_temp_dir("zelk-merge-bench-");
  const std::optional<kcore::KicadPaths> home_paths = bench::kicad10_home(home);
  if (!home_paths) {
    state.SkipWithError("kicad-cli 10 (the /var/cache/kicad-trelvo/bin shim) is missing");
    return;
  }
  const kcore::KicadPaths& paths = *home_paths;
  std::size_t symbols = 0;
  const std::string library = big_library(symbols);
  const fs::path zelk = *paths.documentsDir / "symbols" / "Zelk.kicad_sym";
  fs::create_directories(zelk.parent_path());
  if (kplat::replace_file_atomic(zelk, library)) {
    state.SkipWithError("cannot write the library");
    return;
  }

  const std::optional<double> plot_seconds = bench::timed_symbol_plot(paths, zelk, home / "plots");
  if (!plot_seconds) {
    state.SkipWithError("kicad-cli 10 refused the stock library");
    return;
  }
  const double kicad = *plot_seconds;

  kcore::Result<std::vector<kcore::SymbolBlock>> ne = kcore::validate_symbol_library_text(
      *kplat::read_file(kStockSymbols / "Amplifier_Operational.kicad_sym"));
  std::string upload = "(kicad_symbol_lib (version 20241209) (generator \"bench\")\n";
  for (const kcore::SymbolBlock& block : *ne)
    if (block.name == "OPA1641") upload += block.text + "\n";
  upload += ")\n";

  double merged = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)kplat::replace_file_atomic(zelk, library);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<kcore::SymbolMerge> result = kcore::merge_symbol_into_library(paths, true, upload);
    merged += seconds_since(t0);
    ++n;
    if (!result || result->verdict.ok != std::optional<bool>(true)) {
      state.SkipWithError("the merge did not go through with KiCad's yes");
      break;
    }
  }
  state.counters["librarySymbols"] = static_cast<double>(symbols);
  state.counters["kicadPlotSeconds"] = kicad;
  state.counters["mergeSeconds"] = merged / static_cast<double>(n);
  state.counters["timesFasterThanKicadPlot"] = kicad / (merged / static_cast<double>(n));
  fs::remove_all(home);
}
BENCHMARK(BM_MergeOneSymbolVsKicadPlot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
