// The box of a generated STEP body (a BGA of 8x8, 20x20 and 50x50 balls:
// about 1, 8 and 49 MB) measured by the server's reader, against
// OpenCascade's Draw reading the same file and taking its bounding box, in the
// same run. Counters: MB, the reader's seconds, Draw's seconds and their ratio.
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/models3d.h"
#include "tests/support/files.h"
#include "tests/support/occt_draw.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path generated_bga(const fs::path& dir, int side) {
  const fs::path file = dir / ("bga" + std::to_string(side) + ".step");
  if (fs::exists(file)) return file;
  const json dims = {{"rows", side}, {"cols", side}, {"D", side + 2}, {"E", side + 2}, {"e", 0.8}};
  const json made = edachecks::engine::run("generate_body", {{"args", {{"family", "bga"}, {"dimensionsMm", dims}}}});
  trelvo_test::write_file(file, made.value("text", std::string()));
  return file;
}

void BM_StepBodyBoxAgainstOcct(benchmark::State& state) {
  static trelvo_test::TempDir dir{"model-box-bench-"};
  const fs::path file = generated_bga(dir.path, static_cast<int>(state.range(0)));
  double ours = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<kcore::Box3> box = kcore::step_body_box(file);
    ours += bench::seconds_since(t0);
    ++runs;
    if (!box) state.SkipWithError(box.error().message.c_str());
    benchmark::DoNotOptimize(box);
  }
  const trelvo_test::OcctDraw draw;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = draw.run("testreadstep " + file.string() + " b\nputs \"BOX [bounding -optimal b]\"\n");
  const double occt = bench::seconds_since(t0);
  if (out.find("BOX ") == std::string::npos) state.SkipWithError("occt-draw gave no box");
  state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["ours_s"] = ours / static_cast<double>(runs);
  state.counters["occt_s"] = occt;
  state.counters["ratio"] = ours / static_cast<double>(runs) / occt;
}
BENCHMARK(BM_StepBodyBoxAgainstOcct)->Arg(8)->Arg(20)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
