// Snapshot and revision of real KiCad boards from their text: the largest
// demo (vme-wren, 70 MB) and a mid-size one. bench/snapshot_vs_kicad.sh
// times kicad-cli loading the same boards in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/token_tree.h"

namespace {

void BM_SnapshotAndRevision(benchmark::State& state, const char* path) {
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  for (auto _ : state) {
    // One parse serves both the revision and the snapshot.
    const kcore::TokenDoc doc = kcore::parse_token_tree(std::string_view(text));
    const kcore::BoardModel model = kcore::parse_board_model(doc.root());
    const std::string rev = kcore::standard_revision(model);
    nlohmann::json snap = kcore::build_board_snapshot(model, std::string(path), rev, true);
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_SnapshotAndRevision, vme_wren, "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb")
    ->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_SnapshotAndRevision, video, "/usr/share/kicad/demos/video/video.kicad_pcb")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotAndRevision, pic_programmer,
                  "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb")
    ->Unit(benchmark::kMillisecond);

void BM_Connectivity(benchmark::State& state, const char* path) {
  const std::string text = bench::read_file(path);
  const kcore::TokenDoc doc = kcore::parse_token_tree(std::string_view(text));
  const kcore::BoardModel model = kcore::parse_board_model(doc.root());
  for (auto _ : state) {
    nlohmann::json snap = kcore::build_board_snapshot(model, std::nullopt, "", true);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK_CAPTURE(BM_Connectivity, vme_wren_model_to_snapshot, "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb")
    ->Unit(benchmark::kMillisecond)->Iterations(2);

// The standard revision of vme-wren against one token parse of the same
// text, timed in the same iterations: the revision must cost at most a third
// of a parse (counter revision_per_parse, best of the iterations).
void BM_RevisionVsTokenParse(benchmark::State& state, const char* path) {
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  double best_parse = 1e300, best_revision = 1e300;
  for (auto _ : state) {
    const auto t0 = clock::now();
    const kcore::TokenDoc doc = kcore::parse_token_tree(std::string_view(text));
    const auto t1 = clock::now();
    state.PauseTiming();
    const kcore::BoardModel model = kcore::parse_board_model(doc.root());
    state.ResumeTiming();
    const auto t2 = clock::now();
    const std::string rev = kcore::standard_revision(model);
    const auto t3 = clock::now();
    benchmark::DoNotOptimize(rev);
    best_parse = std::min(best_parse, ms(t0, t1));
    best_revision = std::min(best_revision, ms(t2, t3));
  }
  state.counters["parse_ms"] = best_parse;
  state.counters["revision_ms"] = best_revision;
  state.counters["revision_per_parse"] = best_revision / best_parse;
}
BENCHMARK_CAPTURE(BM_RevisionVsTokenParse, vme_wren, "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb")
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
