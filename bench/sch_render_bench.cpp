// KiCad's netlist and render pictures, each next to its peer in the same run:
// - reading kicad-cli's XML netlist of the largest demo (vme-wren, KiCad 10)
//   against kicad-cli's own export of it;
// - the baseline comparison of two 8000 px pictures of a KiCad plot (decode
//   both PNGs, compare, encode the diff picture) against ImageMagick's
//   `compare -metric AE -fuzz 10%` on the same pair writing its diff picture.
// Each benchmark times the peer too (best of three) and reports `peer_ms`
// and `peer_over_ours`, the ratio of the two in this run.
// Usage: build/bench/trelvo_bench --benchmark_filter=sch_render_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench/bench_files.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kDemos10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos";

// Best of three wall times of `step`, in milliseconds.
template <class F>
double best_of_three_ms(F&& step) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!step()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

struct Folder {
  fs::path path = kplat::make_temp_dir("zelk-bench-render-");
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Our mean wall time per iteration from the loop's own clock, next to the peer's.
void report_ratio(benchmark::State& state, double peer_ms, std::chrono::steady_clock::time_point loop_start) {
  const double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loop_start).count();
  const double ours_ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["peer_ms"] = peer_ms;
  state.counters["ours_ms"] = ours_ms;
  state.counters["peer_over_ours"] = ours_ms > 0 ? peer_ms / ours_ms : 0;
}

void BM_NetlistXmlReadVsKicadExport(benchmark::State& state) {
  const fs::path root = kDemos10 / "vme-wren" / "vme-wren.kicad_sch";
  if (!fs::exists(kCli10) || !fs::exists(root)) {
    state.SkipWithError("missing kicad-cli 10 or its vme-wren demo (run scripts/install-deps.sh)");
    return;
  }
  std::string xml;
  const double peer_ms = best_of_three_ms([&] {
    auto text = kcore::export_netlist_cli(kCli10, root, "kicadxml");
    if (text) xml = std::move(*text);
    return static_cast<bool>(text);
  });
  if (peer_ms < 0) {
    state.SkipWithError("kicad-cli could not export the netlist");
    return;
  }
  std::size_t nodes = 0;
  const auto loop_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto netlist = kcore::parse_kicadxml_netlist(xml);
    nodes = 0;
    for (const auto& n : netlist->nets) nodes += n.nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  report_ratio(state, peer_ms, loop_start);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_NetlistXmlReadVsKicadExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineCompare8000VsImageMagick(benchmark::State& state) {
  const fs::path root = kDemos10 / "complex_hierarchy" / "complex_hierarchy.kicad_sch";
  const std::string compare = "/usr/bin/compare";
  if (!fs::exists(kCli10) || !fs::exists(root) || !fs::exists(compare)) {
    state.SkipWithError("missing kicad-cli 10, its complex_hierarchy demo or ImageMagick (run scripts/install-deps.sh)");
    return;
  }
  Folder dir;
  const kcore::CliRun plot = kcore::run_kicad_cli(
      kCli10, {"sch", "export", "svg", "--output", dir.path.string(), root.string()}, std::chrono::seconds(240));
  const std::string svg = bench::read_file(dir.path / "complex_hierarchy.svg");
  auto image = kcore::rasterize_svg(svg, 8000);
  if (!image) {
    state.SkipWithError(("cannot rasterise KiCad's plot: " + plot.stderr_text).c_str());
    return;
  }
  // The second picture: a 400 px square painted over, as an edit would.
  kcore::RasterImage edited = *image;
  for (std::uint32_t r = 2000; r < 2400; ++r)
    for (std::uint32_t c = 3000; c < 3400; ++c) edited.pixels[(static_cast<std::size_t>(r) * edited.width + c) * 4] ^= 0xff;
  const fs::path a = dir.path / "baseline.png", b = dir.path / "now.png", diff = dir.path / "diff.png";
  if (!kcore::write_png(*image, a) || !kcore::write_png(edited, b)) {
    state.SkipWithError("cannot write the pictures");
    return;
  }
  // Debian's ImageMagick policy caps a picture's pixel cache at 1 GiB of
  // disk, too little for this pair: a policy of the run's own lifts the caps.
  (void)kplat::replace_file_atomic(dir.path / "policy.xml", R"(<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="disk" value="8GiB"/>
</policymap>
)");
  std::string magick_said;
  const double peer_ms = best_of_three_ms([&] {
    kplat::ChildSpec spec;
    spec.program = compare;
    spec.env = {{"MAGICK_CONFIGURE_PATH", dir.path.string()}};
    spec.args = {"-limit", "memory", "4GiB", "-limit", "map",    "8GiB", "-limit", "disk",
                 "8GiB",   "-limit", "area", "4GP",  "-metric", "AE",   "-fuzz",  "10%",
                 a.string(), b.string(), (dir.path / "magick-diff.png").string()};
    const kplat::ChildRun run = kplat::run_child(spec);
    magick_said = run.stderr_text;
    // compare answers 1 when the pictures differ, with the count on stderr.
    return (run.exit_code == 0 || run.exit_code == 1) && !magick_said.empty() &&
           magick_said.find_first_not_of("0123456789.e+ \n") == std::string::npos;
  });
  if (peer_ms < 0) {
    state.SkipWithError(("ImageMagick's compare failed: " + magick_said).c_str());
    return;
  }
  state.counters["peer_changed_px"] = std::stod(magick_said);
  std::uint64_t changed = 0;
  const auto loop_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string bytes_a, bytes_b;
    (void)kplat::read_file(a, bytes_a);
    (void)kplat::read_file(b, bytes_b);
    auto old = kcore::decode_png_rgba(bytes_a, true);
    auto now = kcore::decode_png_rgba(bytes_b, true);
    kcore::PixelComparison cmp = kcore::compare_pixels(now->pixels, old->pixels, now->width, now->height, true);
    changed = cmp.changed;
    kcore::RasterImage d;
    d.width = now->width;
    d.height = now->height;
    d.pixels = std::move(cmp.diff);
    (void)kcore::write_png(d, diff);
  }
  report_ratio(state, peer_ms, loop_start);
  state.counters["changed_px"] = static_cast<double>(changed);
  state.counters["pixels"] = static_cast<double>(image->width) * image->height;
}
BENCHMARK(BM_BaselineCompare8000VsImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
