// The library lint over KiCad's whole stock footprint library (every .pretty
// folder: read each file, build its record, run "lint_library" once) against
// kicad-cli 10 upgrading the same libraries into a scratch folder, a full
// parse and save by KiCad, timed in the same run. Reports the ratio.
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "tests/support/library_lint_records.h"
#include "zelk-eda-checks/engine.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFootprints = "/usr/share/kicad/footprints";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

using bench::seconds_since;

// kicad-cli 10's upgrade of every library, one run per .pretty folder
// (wall seconds); 0 when a run fails.
double kicad_upgrade_seconds(const std::vector<fs::path>& libraries) {
  const fs::path scratch = fs::temp_directory_path() / "zelk-lint-bench-upgrade";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const auto t0 = std::chrono::steady_clock::now();
  for (const fs::path& lib : libraries) {
    const kcore::CliRun run = kcore::run_kicad_cli(
        kCli10, {"fp", "upgrade", "--force", "-o", (scratch / lib.filename()).string(), lib.string()},
        std::chrono::minutes(10));
    if (run.exitCode != 0) return 0;
  }
  const double s = seconds_since(t0);
  fs::remove_all(scratch);
  return s;
}

void BM_LintStockFootprintsVsKicadUpgrade(benchmark::State& state) {
  const std::vector<fs::path> libraries = trelvo_test::library_entries(kFootprints, ".pretty");
  const double kicad = libraries.empty() ? 0 : kicad_upgrade_seconds(libraries);
  if (kicad == 0) {
    state.SkipWithError("kicad-cli 10 or KiCad's footprint library (kicad-footprints) is missing");
    return;
  }
  double total = 0, lint_only = 0;
  std::int64_t n = 0, parts = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    trelvo_test::LibraryRecords records;
    for (const fs::path& lib : libraries) trelvo_test::add_footprint_library(lib, records);
    parts = static_cast<std::int64_t>(records.footprints.size());
    const nlohmann::json input = {{"library", {{"footprints", std::move(records.footprints)}}}};
    const auto t1 = std::chrono::steady_clock::now();
    nlohmann::json r = edachecks::engine::run("lint_library", input);
    benchmark::DoNotOptimize(r);
    lint_only += seconds_since(t1);
    total += seconds_since(t0);
    ++n;
  }
  state.counters["footprints"] = static_cast<double>(parts);
  state.counters["kicadUpgradeSeconds"] = kicad;
  state.counters["lintOnlySeconds"] = lint_only / static_cast<double>(n);
  state.counters["timesFasterThanKicadUpgrade"] = kicad / (total / static_cast<double>(n));
}
BENCHMARK(BM_LintStockFootprintsVsKicadUpgrade)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
