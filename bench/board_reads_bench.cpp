// The stack-up, layer table and silkscreen reads of real KiCad boards, from
// their text: a mid-size demo and the largest one (vme-wren, 70 MB).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/fpedit.h"

namespace {

constexpr const char* kVideo = "/usr/share/kicad/demos/video/video.kicad_pcb";
constexpr const char* kWren = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

template <class Read>
void run(benchmark::State& state, const char* path, Read read) {
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  for (auto _ : state) {
    auto result = read(text);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LayerStack(benchmark::State& state, const char* path) {
  run(state, path, [](const std::string& t) { return kcore::read_layer_stack(t); });
}
void BM_LayerTable(benchmark::State& state, const char* path) {
  run(state, path, [](const std::string& t) { return kcore::read_layer_table(t, std::nullopt); });
}
void BM_SilkState(benchmark::State& state, const char* path) {
  run(state, path, [](const std::string& t) { return kcore::read_silk_state(t, true); });
}
void BM_FootprintFile(benchmark::State& state, const char* path) {
  run(state, path, [](const std::string& t) { return kcore::read_footprint_file(t); });
}

BENCHMARK_CAPTURE(BM_LayerStack, video, kVideo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LayerStack, vme_wren, kWren)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_LayerTable, video, kVideo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SilkState, video, kVideo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SilkState, vme_wren, kWren)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FootprintFile, qfp100,
                  "/usr/share/kicad/footprints/Package_QFP.pretty/LQFP-100_14x14mm_P0.5mm.kicad_mod")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
