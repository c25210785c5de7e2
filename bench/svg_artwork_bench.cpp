// Reading and flattening SVG artwork against librsvg rasterising the same
// file at 1000 px, measured in the same run: the import must stay a small
// part of what drawing the artwork costs (target: at most a fifth).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kicad-core/artwork/svg_artwork.h"
#include "kicad-platform/process.h"

namespace {

namespace art = kcore::artwork;
namespace fs = std::filesystem;

// A 50 x 50 grid of curved blobs (four cubics each) on a 640 mm sheet: at the
// import's default tolerance it flattens to about 200,000 vertices.
const std::string& blob_grid() {
  static const std::string text = [] {
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640mm\" height=\"640mm\" viewBox=\"0 0 1000 1000\">";
    for (int i = 0; i < 50; ++i)
      for (int j = 0; j < 50; ++j) {
        const int x = 20 * i + 10, y = 20 * j + 10;
        char d[256];
        std::snprintf(d, sizeof d, "<path d=\"M%d %d C%d %d %d %d %d %d C%d %d %d %d %d %d C%d %d %d %d %d %d C%d %d %d %d %d %dZ\"/>",
                      x - 8, y, x - 8, y - 6, x - 3, y - 9, x, y - 8, x + 4, y - 8, x + 9, y - 4, x + 8, y, x + 8, y + 5,
                      x + 4, y + 9, x, y + 8, x - 4, y + 8, x - 8, y + 4, x - 8, y);
        s += d;
      }
    return s + "</svg>";
  }();
  return text;
}

art::SvgReadOptions bench_options() { return {}; }  // the board import's own

std::size_t flattened_vertices() {
  auto r = art::read_svg_artwork(blob_grid(), bench_options());
  return std::holds_alternative<art::SvgArtwork>(r) ? std::get<art::SvgArtwork>(r).vertices : 0;
}

const fs::path& grid_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "zelk-svg-bench-grid.svg";
    std::ofstream(p, std::ios::binary) << blob_grid();
    return p;
  }();
  return path;
}

double rsvg_seconds() {
  const fs::path png = fs::temp_directory_path() / "zelk-svg-bench-grid.png";
  kplat::ChildSpec spec;
  spec.program = "rsvg-convert";
  spec.args = {"-w", "1000", "-f", "png", "-o", png.string(), grid_file().string()};
  spec.time_limit = std::chrono::seconds(120);
  const auto t0 = std::chrono::steady_clock::now();
  const kplat::ChildRun run = kplat::run_child(spec);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return run.exit_code == 0 ? s : -1;
}

void BM_SvgReadAndFlatten(benchmark::State& state) {
  const std::string& text = blob_grid();
  for (auto _ : state) {
    auto r = art::read_svg_artwork(text, bench_options());
    benchmark::DoNotOptimize(r);
  }
  state.counters["vertices"] = static_cast<double>(flattened_vertices());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SvgReadAndFlatten)->Unit(benchmark::kMillisecond);

void BM_RsvgConvert1000px(benchmark::State& state) {
  for (auto _ : state) {
    const double s = rsvg_seconds();
    if (s < 0) {
      state.SkipWithError("rsvg-convert (librsvg2-bin) failed or is missing");
      return;
    }
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_RsvgConvert1000px)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both in one loop: the ratio of our reading to librsvg's raster.
void BM_SvgReadVsRsvg(benchmark::State& state) {
  const std::string& text = blob_grid();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = art::read_svg_artwork(text, bench_options());
    benchmark::DoNotOptimize(r);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double p = rsvg_seconds();
    if (p < 0) {
      state.SkipWithError("rsvg-convert (librsvg2-bin) failed or is missing");
      return;
    }
    ours += s;
    peer += p;
    state.SetIterationTime(s);
  }
  state.counters["oursMs"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["rsvgMs"] = 1000 * peer / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / peer;  // target: <= 0.2
  state.counters["vertices"] = static_cast<double>(flattened_vertices());
}
BENCHMARK(BM_SvgReadVsRsvg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
