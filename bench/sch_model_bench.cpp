// Schematic model speed: parse + review model + net model of KiCad's largest
// demo sheet, the compiled netlist of a whole demo hierarchy, and the net
// model and junction rule on synthetic sheets of growing wire counts (their
// complexity figures show they are not cubic, nor quadratic, in the wiring).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_files.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_model.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/wiring.h"

namespace {

const char kLargest[] = "/usr/share/kicad/demos/vme-wren/fpga-power.kicad_sch";  // the most bytes
const char kMostWires[] = "/usr/share/kicad/demos/tiny_tapeout/tinytapeout-demo.kicad_sch";
const char kHierarchy[] = "/usr/share/kicad/demos/kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_sch";

void parse_and_net_model(benchmark::State& state, const char* path) {
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError("missing KiCad demo sheet (install kicad-demos)");
    return;
  }
  std::size_t nets = 0;
  for (auto _ : state) {
    auto sheet = kcore::parse_schematic(text);
    const auto review = kcore::read_review_model(sheet->doc.root);
    const auto model = kcore::build_net_model(review);
    nets = model.nets.size();
    benchmark::DoNotOptimize(nets);
  }
  state.counters["nets"] = static_cast<double>(nets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ParseAndNetModelOfLargestDemoSheet(benchmark::State& state) { parse_and_net_model(state, kLargest); }
BENCHMARK(BM_ParseAndNetModelOfLargestDemoSheet)->Unit(benchmark::kMillisecond);
void BM_ParseAndNetModelOfMostWiredDemoSheet(benchmark::State& state) { parse_and_net_model(state, kMostWires); }
BENCHMARK(BM_ParseAndNetModelOfMostWiredDemoSheet)->Unit(benchmark::kMillisecond);

void BM_CompiledNetlistOfDemoHierarchy(benchmark::State& state) {
  auto tree = kcore::load_sheet_tree(kHierarchy);
  if (!tree) {
    state.SkipWithError("missing KiCad demo project (install kicad-demos)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kcore::compile_netlist_from_files(*tree).nets.size());
}
BENCHMARK(BM_CompiledNetlistOfDemoHierarchy)->Unit(benchmark::kMillisecond);

// A comb of n wires: a long spine with n teeth hanging from junctions, each
// tooth ending on a label. Every tooth joins the spine, so the model has to
// find n T connections.
kcore::SchReviewModel comb(std::size_t n) {
  kcore::SchReviewModel r;
  const double pitch = 2.54;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) * pitch;
    r.wires.push_back({"s" + std::to_string(i), x, 0, x + pitch, 0});
    r.wires.push_back({"t" + std::to_string(i), x, 0, x, 10});
    r.junctions.push_back({"j" + std::to_string(i), x, 0});
    r.labels.push_back({"l" + std::to_string(i), "N" + std::to_string(i % 64), "local", std::nullopt, x, 10, 0, 1.27});
  }
  return r;
}

void BM_NetModelScaling(benchmark::State& state) {
  const auto review = comb(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kcore::build_net_model(review).nets.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NetModelScaling)->RangeMultiplier(4)->Range(256, 16384)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
