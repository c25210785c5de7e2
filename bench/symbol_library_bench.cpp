// Our symbol library check and split over every library KiCad ships, next to
// kicad-cli 10's plot of one symbol of each library in the same run (KiCad
// reads the whole file for it). The peer's time is measured once, one
// library after the other; `peer_over_ours` is the ratio of the two totals.
// Counters say how many libraries each side accepts. ZELK_BENCH_LIBRARIES=N
// takes the first N libraries only (a quick look; the full peer pass takes
// minutes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kShipped = "/usr/share/kicad/symbols";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

struct Library {
  fs::path path;
  std::string text;
};

std::vector<Library> shipped_libraries() {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(kShipped, ec))
    if (e.path().extension() == ".kicad_sym") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  if (const char* limit = std::getenv("ZELK_BENCH_LIBRARIES"))
    paths.resize(std::min<std::size_t>(paths.size(), std::strtoul(limit, nullptr, 10)));
  std::vector<Library> out;
  for (const fs::path& p : paths) out.push_back({p, kplat::read_file(p).value_or("")});
  return out;
}

void BM_CheckAndSplitEveryShippedLibraryVsKicadCli(benchmark::State& state) {
  const std::vector<Library> libraries = shipped_libraries();
  if (libraries.empty() || !fs::is_regular_file(kCli10)) {
    state.SkipWithError("missing kicad-cli 10 or KiCad's symbol libraries (run scripts/install-deps.sh)");
    return;
  }
  std::size_t bytes = 0, ours_ok = 0;
  std::vector<std::string> first_symbol(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    bytes += libraries[i].text.size();
    kcore::Result<std::vector<kcore::SymbolBlock>> blocks = kcore::check_symbol_library(libraries[i].text);
    if (!blocks) continue;
    ++ours_ok;
    if (!blocks->empty()) first_symbol[i] = blocks->front().name;
  }

  std::size_t kicad_ok = 0, kicad_refused = 0, kicad_unknown = 0;
  const auto peer_start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    kcore::ParserCheckOptions options;
    if (!first_symbol[i].empty()) options.symbol = first_symbol[i];
    const kcore::ParserVerdict v = kcore::kicad_parser_check(kCli10, libraries[i].path, options);
    if (!v.ok) ++kicad_unknown;
    else if (*v.ok) ++kicad_ok;
    else ++kicad_refused;
  }
  const double peer_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - peer_start).count();

  const auto loop_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Library& lib : libraries) {
      kcore::Result<std::vector<kcore::SymbolBlock>> blocks = kcore::check_symbol_library(lib.text);
      kcore::SymbolLibrarySplit split = kcore::split_symbol_library_text(lib.text);
      benchmark::DoNotOptimize(blocks);
      benchmark::DoNotOptimize(split);
    }
  }
  const double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loop_start).count();
  const double ours_ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["libraries"] = static_cast<double>(libraries.size());
  state.counters["ours_accept"] = static_cast<double>(ours_ok);
  state.counters["kicad_accept"] = static_cast<double>(kicad_ok);
  state.counters["kicad_refuse"] = static_cast<double>(kicad_refused);
  state.counters["kicad_unknown"] = static_cast<double>(kicad_unknown);
  state.counters["ours_ms"] = ours_ms;
  state.counters["peer_ms"] = peer_ms;
  state.counters["peer_over_ours"] = ours_ms > 0 ? peer_ms / ours_ms : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CheckAndSplitEveryShippedLibraryVsKicadCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
