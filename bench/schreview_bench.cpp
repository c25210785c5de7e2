// The checks engine's schematic review, drawing checks included, on the
// largest demo project (vme-wren: 21 MB of sheets) against kicad-cli 10's ERC
// of the same project, timed in the same run. Counters: review_ms (best
// iteration of the engine tool), erc_ms (one kicad-cli ERC run),
// review_per_erc (their ratio); input_ms is the one-time assembly of the
// review's input (kicad-cli's netlist export and the sheets' drawing), as the
// review verb would pay it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/review_input.h"
#include "kicad-core/schematic/sch_hier.h"
#include "zelk-eda-checks/engine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using review_clock = std::chrono::steady_clock;

const fs::path kWrenRoot = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch";
const fs::path kKicadCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

double ms_between(review_clock::time_point a, review_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_SchematicReviewVsErc(benchmark::State& state) {
  if (!fs::exists(kWrenRoot) || !fs::exists(kKicadCli10)) {
    state.SkipWithError("vme-wren or kicad-cli 10 missing: run scripts/install-deps.sh");
    return;
  }
  const auto t0 = review_clock::now();
  auto netlist = kcore::netlist_from_schematic(kKicadCli10, kWrenRoot, std::chrono::seconds(600));
  auto tree = kcore::load_sheet_tree(kWrenRoot);
  if (!netlist || !tree) {
    state.SkipWithError("the design does not read");
    return;
  }
  auto [parts, nets] = kcore::netlist_standard_json(*netlist);
  json drawing = kcore::review_drawing_json(*tree);
  nets["names"] = std::move(drawing["names"]);
  const json input = {{"sheetParts", std::move(parts)}, {"netlist", std::move(nets)},
                      {"sheetDrawing", std::move(drawing["sheetDrawing"])}};
  const double input_ms = ms_between(t0, review_clock::now());

  // kicad-cli's ERC of the same project, once: it takes seconds.
  const fs::path out = fs::temp_directory_path() / ("zelk-review-bench-erc-" + std::to_string(review_clock::now().time_since_epoch().count()) + ".json");
  const auto e0 = review_clock::now();
  const kcore::CliRun erc = kcore::run_kicad_cli(
      kKicadCli10, {"sch", "erc", "--format", "json", "--severity-all", "-o", out.string(), kWrenRoot.string()},
      std::chrono::seconds(900));
  const double erc_ms = ms_between(e0, review_clock::now());
  std::error_code ec;
  fs::remove(out, ec);
  if (erc.exitCode != 0 && erc.exitCode != 5) {
    state.SkipWithError(("kicad-cli erc failed: " + erc.stderr_text).c_str());
    return;
  }

  double best = 1e300;
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto r0 = review_clock::now();
    json report = edachecks::engine::run("schematic_review", input);
    best = std::min(best, ms_between(r0, review_clock::now()));
    findings = report["errors"].size() + report["warnings"].size() + report["infos"].size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["input_ms"] = input_ms;
  state.counters["review_ms"] = best;
  state.counters["erc_ms"] = erc_ms;
  state.counters["review_per_erc"] = best / erc_ms;
  state.counters["parts"] = static_cast<double>(input["sheetParts"]["components"].size());
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_SchematicReviewVsErc)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
