// Placement on the largest demo (vme-wren, KiCad 10): the placement state and
// validation of the board against kicad-cli 10's DRC of the same board in the
// same run, and the courtyard-overlap sweep against the plain all-pairs scan.
// The native board checks on the same board: the free-space search against
// a naive scan of every footprint and every piece of copper per candidate,
// and the net lengths against kicad-cli 10's own load of the board.
// Each benchmark reports its ratio as a counter.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/placement/records.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWren = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

using bench::seconds_since;

// kicad-cli 10's DRC of the board, timed once (wall seconds); 0 when it fails.
double kicad_drc_seconds(const fs::path& board) {
  const fs::path out = fs::temp_directory_path() / "zelk-placement-bench-drc.json";
  const auto t0 = std::chrono::steady_clock::now();
  const kcore::CliRun run =
      kcore::run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "-o", out.string(), board.string()}, std::chrono::minutes(10));
  const double s = seconds_since(t0);
  fs::remove(out);
  return run.exitCode == 0 || run.exitCode == 5 ? s : 0;
}

// What the state and validate verbs do on the file: read it once, parse, and
// build both records (the view, overlaps, ratsnest).
void BM_PlacementStateVsKicadDrc(benchmark::State& state) {
  const double drc = kicad_drc_seconds(kWren);
  if (drc == 0) {
    state.SkipWithError("kicad-cli 10 or the vme-wren demo is missing");
    return;
  }
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = bench::read_file(kWren);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kWren.string());
    nlohmann::json s = kcore::placement_state_record(*pcb, false);
    nlohmann::json v = kcore::placement_validation_record(*pcb);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(v);
    total += seconds_since(t0);
    ++n;
  }
  state.counters["kicadDrcSeconds"] = drc;
  state.counters["timesFasterThanKicadDrc"] = drc / (total / static_cast<double>(n));
}
BENCHMARK(BM_PlacementStateVsKicadDrc)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OverlapSweepVsAllPairs(benchmark::State& state) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(bench::read_file(kWren), kWren.string());
  if (!pcb || pcb->footprints.empty()) {
    state.SkipWithError("the vme-wren demo is missing");
    return;
  }
  const kcore::PlacementView view = kcore::placement_view(*pcb);
  auto t0 = std::chrono::steady_clock::now();
  const auto plain = kcore::find_courtyard_overlaps_all_pairs(view.footprints);
  const double all_pairs = seconds_since(t0);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    auto pairs = kcore::find_courtyard_overlaps(view.footprints);
    benchmark::DoNotOptimize(pairs);
    total += seconds_since(t0);
    ++n;
    if (pairs.size() != plain.size()) state.SkipWithError("the sweep and the scan disagree");
  }
  state.counters["footprints"] = static_cast<double>(view.footprints.size());
  state.counters["pairs"] = static_cast<double>(plain.size());
  state.counters["allPairsMs"] = all_pairs * 1000;
  state.counters["timesFasterThanAllPairs"] = all_pairs / (total / static_cast<double>(n));
}
BENCHMARK(BM_OverlapSweepVsAllPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search as a naive scan: every candidate tested against every
// same-side footprint, every track of the side and every via.
std::size_t naive_find_space(const kcore::Pcb& pcb, const std::vector<kcore::geo::Pt>& outline, kcore::geo::Pt centre,
                             double w, double h) {
  namespace geo = kcore::geo;
  const kcore::PlacementView view = kcore::placement_view(pcb);
  const double step = std::clamp(std::min(w, h) * 0.25, 0.1, 0.5), radius = 10, clearance = 0.25, edge = 0.3;
  const auto n = static_cast<int>(std::ceil(radius / step));
  const std::vector<geo::Segment> edges = geo::ring_edges(outline);
  std::size_t fits_count = 0;
  for (int i = -n; i <= n; ++i)
    for (int j = -n; j <= n; ++j) {
      const double x = centre.x + i * step, y = centre.y + j * step;
      if (std::hypot(x - centre.x, y - centre.y) > radius) continue;
      const geo::Box box{x - w / 2, y - h / 2, x + w / 2, y + h / 2};
      bool fits = geo::point_in_polygon(box.min_x, box.min_y, outline) && geo::point_in_polygon(box.max_x, box.max_y, outline);
      for (const auto& e : edges) fits = fits && kcore::geo::segment_box_distance(e.first, e.second, box) >= edge;
      const geo::Box wide{box.min_x - clearance, box.min_y - clearance, box.max_x + clearance, box.max_y + clearance};
      for (const kcore::PlacementFootprint& f : view.footprints)
        fits = fits && (f.side != "F.Cu" || !geo::boxes_overlap(wide, kcore::to_geo_box(f.courtyard)));
      for (const kcore::PcbSegment& s : pcb.segments)
        if (fits && s.layer == "F.Cu" && s.start && s.end)
          fits = kcore::geo::segment_box_distance({s.start->x, s.start->y}, {s.end->x, s.end->y}, box) > s.width.value_or(0.2) / 2 + clearance;
      for (const kcore::PcbVia& v : pcb.vias)
        if (fits && v.at)
          fits = kcore::geo::segment_box_distance({v.at->x, v.at->y}, {v.at->x, v.at->y}, box) > v.size.value_or(0.6) / 2 + clearance;
      fits_count += fits;
    }
  return fits_count;
}

std::vector<kcore::geo::Pt> outline_points(const std::string& text) {
  auto snap = kcore::read_board_snapshot(text, std::nullopt, false);
  std::vector<kcore::geo::Pt> out;
  if (auto* j = std::get_if<nlohmann::json>(&snap))
    for (const auto& p : (*j)["outline"]) out.push_back({p[0].get<double>(), p[1].get<double>()});
  return out;
}

void BM_FindSpaceVsNaiveScan(benchmark::State& state) {
  const std::string text = bench::read_file(kWren);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kWren.string());
  if (!pcb || pcb->footprints.empty()) {
    state.SkipWithError("the vme-wren demo is missing");
    return;
  }
  const std::vector<kcore::geo::Pt> outline = outline_points(text);
  const kcore::PcbFootprint& near = pcb->footprints[pcb->footprints.size() / 2];
  kcore::FindSpaceRequest req;
  req.size = std::pair{2.0, 1.25};
  req.near = near.reference;
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(naive_find_space(*pcb, outline, {near.at->x, near.at->y}, 2.0, 1.25));
  const double naive = seconds_since(t0);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    kcore::Result<nlohmann::json> r = kcore::board_find_space(*pcb, outline, req);
    benchmark::DoNotOptimize(r);
    total += seconds_since(t0);
    ++n;
  }
  state.counters["naiveMs"] = naive * 1000;
  state.counters["timesFasterThanNaive"] = naive / (total / static_cast<double>(n));
}
BENCHMARK(BM_FindSpaceVsNaiveScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read, snapshot once and measure every net, against kicad-cli 10 loading
// the board (a position export, its cheapest full load).
void BM_NetLengthsVsKicadLoad(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "zelk-placement-bench.pos";
  auto t0 = std::chrono::steady_clock::now();
  const kcore::CliRun run = kcore::run_kicad_cli(
      kCli10, {"pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o", out.string(), kWren.string()},
      std::chrono::minutes(10));
  const double kicad = seconds_since(t0);
  fs::remove(out);
  if (run.exitCode != 0) {
    state.SkipWithError("kicad-cli 10 or the vme-wren demo is missing");
    return;
  }
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    auto snap = kcore::read_board_snapshot(bench::read_file(kWren), std::nullopt, false);
    nlohmann::json r = kcore::board_net_lengths(std::get<nlohmann::json>(snap), {}, {});
    benchmark::DoNotOptimize(r);
    total += seconds_since(t0);
    ++n;
  }
  state.counters["kicadLoadSeconds"] = kicad;
  state.counters["timesFasterThanKicadLoad"] = kicad / (total / static_cast<double>(n));
}
BENCHMARK(BM_NetLengthsVsKicadLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
