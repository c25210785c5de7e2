// The library lint's structural checks over every symbol library and every
// footprint file KiCad 9 ships, against our lossless s-expression parser on
// the same texts in the same run (`parser_over_checks`, target at least 5),
// with the whole structural stage (checks and inventory, files read from
// disk, no kicad-cli) beside them. Then KiCad's own verdict (kicad-cli 10
// plotting every symbol) on the biggest MCU symbol libraries, each against
// the 60 s limit a verdict run has: `slowest_s` is the slowest library.
// ZELK_BENCH_MCU=N takes the N biggest MCU libraries (default 4).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/base/structure_checks.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/library_lint.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace {

namespace fs = std::filesystem;
using bench::seconds_since;

const fs::path kStockSymbolLibraries = "/usr/share/kicad/symbols";
const fs::path kStockFootprintLibraries = "/usr/share/kicad/footprints";
const fs::path kKicad10Cli = "/var/cache/kicad-trelvo/bin/kicad-cli";

struct LibraryText {
  bool symbol;
  std::string text;
};

std::vector<fs::path> entries_with(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == extension) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void BM_StructuralChecksVsLosslessParser(benchmark::State& state) {
  const std::vector<fs::path> symbol_files = entries_with(kStockSymbolLibraries, ".kicad_sym");
  const std::vector<fs::path> pretty = entries_with(kStockFootprintLibraries, ".pretty");
  if (symbol_files.empty() || pretty.empty()) {
    state.SkipWithError("KiCad 9's symbol and footprint libraries are missing (run scripts/install-deps.sh)");
    return;
  }
  std::vector<LibraryText> texts;
  std::size_t bytes = 0;
  for (const fs::path& f : symbol_files) texts.push_back({true, bench::read_file(f)});
  for (const fs::path& p : pretty)
    for (const fs::path& f : entries_with(p, ".kicad_mod")) texts.push_back({false, bench::read_file(f)});
  for (const LibraryText& t : texts) bytes += t.text.size();

  std::size_t failed = 0;
  double checks_s = 0, parser_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const LibraryText& t : texts) {
      const auto why = t.symbol ? kcore::check_symbol_library_text(t.text) : kcore::check_footprint_text(t.text);
      failed += why.has_value();
      benchmark::DoNotOptimize(why);
    }
    checks_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const LibraryText& t : texts) {
      kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(t.text);
      benchmark::DoNotOptimize(doc);
    }
    parser_s += seconds_since(t0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t stage_files = 0;
  for (const fs::path& p : pretty) {
    kcore::Result<nlohmann::json> r = kcore::lint_library_files(p, std::nullopt);
    stage_files += r ? (*r)["footprints"].size() : 0;
  }
  kcore::Result<nlohmann::json> symbols = kcore::lint_library_files(kStockSymbolLibraries, std::nullopt);
  stage_files += symbols ? (*symbols)["symbols"].size() : 0;
  const double stage_s = seconds_since(t0);

  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(texts.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["refused_per_pass"] = static_cast<double>(failed) / n;
  state.counters["checks_ms"] = checks_s * 1000 / n;
  state.counters["parser_ms"] = parser_s * 1000 / n;
  state.counters["parser_over_checks"] = checks_s > 0 ? parser_s / checks_s : 0;
  state.counters["stage_ms"] = stage_s * 1000;
  state.counters["stage_files"] = static_cast<double>(stage_files);
}
BENCHMARK(BM_StructuralChecksVsLosslessParser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KicadVerdictOnBigMcuLibraries(benchmark::State& state) {
  std::vector<fs::path> mcu;
  for (const fs::path& f : entries_with(kStockSymbolLibraries, ".kicad_sym"))
    if (f.filename().string().starts_with("MCU_")) mcu.push_back(f);
  if (mcu.empty() || !fs::is_regular_file(kKicad10Cli)) {
    state.SkipWithError("kicad-cli 10 or KiCad's symbol libraries are missing (run scripts/install-deps.sh)");
    return;
  }
  std::sort(mcu.begin(), mcu.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) > fs::file_size(b);
  });
  const char* want = std::getenv("ZELK_BENCH_MCU");
  mcu.resize(std::min<std::size_t>(mcu.size(), want ? std::strtoul(want, nullptr, 10) : 4));
  double slowest = 0, total = 0;
  std::size_t accepted = 0, symbols = 0;
  for (auto _ : state) {
    for (const fs::path& lib : mcu) {
      const auto t0 = std::chrono::steady_clock::now();
      const kcore::ParserVerdict v = kcore::kicad_parser_check(kKicad10Cli, lib);
      const double s = seconds_since(t0);
      std::cerr << lib.filename().string() << ": " << fs::file_size(lib) / 1000000.0 << " MB, " << v.symbols.size()
                << " symbols, " << s << " s, ok " << (v.ok ? (*v.ok ? "true" : "false") : "unknown")
                << (v.timedOut ? " (timed out)" : "") << "\n";
      slowest = std::max(slowest, s);
      total += s;
      accepted += v.ok && *v.ok;
      symbols += v.symbols.size();
    }
  }
  state.counters["libraries"] = static_cast<double>(mcu.size());
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["symbols_plotted"] = static_cast<double>(symbols);
  state.counters["slowest_s"] = slowest;
  state.counters["limit_over_slowest"] = slowest > 0 ? 60.0 / slowest : 0;
  state.counters["total_s"] = total;
}
BENCHMARK(BM_KicadVerdictOnBigMcuLibraries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
