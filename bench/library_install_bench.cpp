// A whole 200-symbol library installed (KiCad's verdict on the file, the
// copy written with its backup, the sym-lib-table row), against kicad-cli
// 10's `sym export svg` of that same library, timed in the same run. Reports
// the ratio. Runs in a private KiCad home made for the run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "bench/bench_kicad_home.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInstallBenchSymbols = 200;

// The first 200 symbols of KiCad's Device library, in file order (a derived
// symbol's parent comes before it there).
std::string device_library_head(std::size_t& count) {
  const std::optional<std::string> body = kplat::read_file("/usr/share/kicad/symbols/Device.kicad_sym");
  std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
  count = 0;
  if (!body) return text + ")\n";
  kcore::Result<std::vector<kcore::SymbolBlock>> blocks = kcore::validate_symbol_library_text(*body);
  if (!blocks) return text + ")\n";
  for (const kcore::SymbolBlock& block : *blocks) {
    if (count == kInstallBenchSymbols) break;
    text += "\t" + block.text + "\n";
    ++count;
  }
  return text + ")\n";
}

void BM_InstallLibraryVsKicadPlot(benchmark::State& state) {
  const fs::path home = kplat::make_temp_dir("zelk-install-bench-");
  const std::optional<kcore::KicadPaths> home_paths = bench::kicad10_home(home);
  if (!home_paths) {
    state.SkipWithError("kicad-cli 10 (the /var/cache/kicad-trelvo/bin shim) is missing");
    return;
  }
  const kcore::KicadPaths& paths = *home_paths;
  std::size_t symbols = 0;
  const fs::path source = home / "parts" / "Bench200.kicad_sym";
  kplat::ReplaceOptions create;
  create.create_folder = true;
  if (kplat::replace_file_atomic(source, device_library_head(symbols), create) || symbols != kInstallBenchSymbols) {
    state.SkipWithError("cannot build the 200-symbol library from KiCad's Device library");
    return;
  }

  const std::optional<double> plot_seconds = bench::timed_symbol_plot(paths, source, home / "plots");
  if (!plot_seconds) {
    state.SkipWithError("kicad-cli 10 refused the library");
    return;
  }
  const double kicad = *plot_seconds;

  double installed = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home / "config");
    fs::remove_all(home / "profile");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const kcore::ParserVerdict verdict = kcore::kicad_parser_check(paths.kicadCli, source);
    kcore::SymbolLibraryRequest request;
    request.source = source;
    kcore::Result<kcore::LibraryInstall> done = kcore::install_symbol_library(paths, request);
    installed += bench::seconds_since(t0);
    ++n;
    if (verdict.ok != std::optional<bool>(true) || !done || done->alreadyRegistered) {
      state.SkipWithError("the install did not go through with KiCad's yes");
      break;
    }
  }
  state.counters["librarySymbols"] = static_cast<double>(symbols);
  state.counters["kicadPlotSeconds"] = kicad;
  state.counters["installSeconds"] = installed / static_cast<double>(n);
  state.counters["installOverKicadPlot"] = (installed / static_cast<double>(n)) / kicad;
  fs::remove_all(home);
}
BENCHMARK(BM_InstallLibraryVsKicadPlot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
