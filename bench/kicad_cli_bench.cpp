// The kicad-cli road's own overhead: summarising a large DRC report, the
// cached detection read that nearly every verb makes, and one runner call
// around a trivial child (the floor under every kicad-cli run).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"

namespace {

nlohmann::json big_report(int violations) {
  nlohmann::json report = {{"kicad_version", "10.0.6"}, {"source", "b.kicad_pcb"}};
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < violations; ++i)
    list.push_back({{"type", i % 3 ? "clearance" : "silk_overlap"},
                    {"severity", i % 2 ? "error" : "warning"},
                    {"description", "Clearance violation (netclass 'Default' clearance 0.2000 mm; actual 0.1000 mm)"},
                    {"items", {{{"description", "Track [GND] on F.Cu"}, {"pos", {{"x", 1.5}, {"y", 2.5}}}},
                               {{"description", "Pad 1 [VCC] of U1"}, {"pos", {{"x", 3.5}, {"y", 4.5}}}}}}});
  report["violations"] = list;
  report["unconnected_items"] = nlohmann::json::array();
  return report;
}

void BM_SummarizeAndCollect(benchmark::State& state) {
  const nlohmann::json report = big_report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json s = kcore::summarize_drc_erc_report(report);
    nlohmann::json all = kcore::collect_report_violations(report);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummarizeAndCollect)->Arg(100)->Arg(10000);

void BM_CachedDetectionRead(benchmark::State& state) {
  kcore::DetectionCache cache([] {
    kcore::KicadDetection d;
    d.found = true;
    d.version = "10.0.6";
    d.installs.resize(2);
    return d;
  });
  for (auto _ : state) benchmark::DoNotOptimize(cache.cached());
}
BENCHMARK(BM_CachedDetectionRead);

void BM_RunnerTrueChild(benchmark::State& state) {
  for (auto _ : state) {
    kcore::CliRun run = kcore::run_kicad_cli("/bin/true", {}, std::chrono::seconds(10));
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_RunnerTrueChild)->Unit(benchmark::kMillisecond);

}  // namespace
