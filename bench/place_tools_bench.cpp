// The place tools on real demos: clearance pairs in pads mode on vme-wren
// (KiCad 10's largest demo) by the x sweep against the plain all-pairs scan
// of the same pads in the same run; and the decoupling planner's quality as
// the spanning-tree ratsnest of the decoupled supply nets, against the demo's
// own placement and a start with the IC's caps pushed into a board corner.
// Each benchmark reports its ratios as counters.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/place_tools.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kDemos = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos";

using bench::seconds_since;

void BM_ClearancePadsSweepVsAllPairs(benchmark::State& state) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(bench::read_file(kDemos / "vme-wren/vme-wren.kicad_pcb"), "vme-wren");
  if (!pcb) {
    state.SkipWithError("the vme-wren demo is missing or unreadable");
    return;
  }
  kcore::ClearanceRequest request{.mode = "pads", .maxPairs = 1000000};
  request.indexed = false;
  auto t0 = std::chrono::steady_clock::now();
  const json plain = *kcore::clearance_pairs(*pcb, request);
  const double plain_s = seconds_since(t0);
  request.indexed = true;
  double swept_s = 0;
  std::int64_t n = 0;
  json swept;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    swept = *kcore::clearance_pairs(*pcb, request);
    swept_s += seconds_since(t0);
    ++n;
  }
  if (swept != plain) state.SkipWithError("the sweep and the plain scan disagree");
  state.counters["pads"] = static_cast<double>(kcore::pad_shapes(*pcb).size());
  state.counters["pairsChecked"] = plain["pairsChecked"].get<double>();
  state.counters["violations"] = plain["violationCount"].get<double>();
  state.counters["plain_s"] = plain_s;
  state.counters["sweep_s"] = swept_s / static_cast<double>(n);
  state.counters["speedup_x"] = plain_s / (swept_s / static_cast<double>(n));  // target >= 10
}
BENCHMARK(BM_ClearancePadsSweepVsAllPairs)->Unit(benchmark::kMillisecond)->Iterations(5);

// The spanning-tree length over each net's pads, summed over `nets`.
double ratsnest_of(const kcore::Pcb& pcb, const std::set<std::string>& nets) {
  std::map<std::string, std::vector<kcore::geo::Pt>> by_net;
  for (const kcore::PlacedPad& p : kcore::collect_board_pads(pcb))
    if (nets.count(p.net_name)) by_net[p.net_name].push_back({p.x, p.y});
  double total = 0;
  for (const auto& [net, pts] : by_net) total += kcore::geo::mst_length(pts);
  return total;
}

kcore::PcbFootprint* footprint(kcore::Pcb& pcb, const std::string& ref) {
  for (kcore::PcbFootprint& f : pcb.footprints)
    if (f.reference == ref) return &f;
  return nullptr;
}

// One demo IC: its caps as the planner picks them on the demo, then pushed
// into the corner of the board's outline box, planned again and moved.
void BM_DecouplingRatsnest(benchmark::State& state, const char* board, const char* ic) {
  kcore::Result<kcore::Pcb> original = kcore::parse_pcb(bench::read_file(kDemos / board), board);
  if (!original || !original->outline) {
    state.SkipWithError("the demo is missing or has no outline");
    return;
  }
  const kcore::Result<kcore::DecouplingPlan> chosen = kcore::plan_decoupling(*original, {.ic = ic});
  if (!chosen) {
    state.SkipWithError(chosen.error().message.c_str());
    return;
  }
  std::vector<std::string> caps;
  std::set<std::string> nets;
  for (const kcore::DecouplingPlacement& p : chosen->placements) {
    caps.push_back(p.ref);
    nets.insert(p.net);
  }
  kcore::Pcb scattered = *original;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    kcore::PcbFootprint* f = footprint(scattered, caps[i]);
    f->at->x = original->outline->min_x + 3 + 3.0 * static_cast<double>(i % 6);
    f->at->y = original->outline->min_y + 3 + 3.0 * static_cast<double>(i / 6);
  }
  kcore::DecouplingPlan plan;
  for (auto _ : state) plan = *kcore::plan_decoupling(scattered, {.ic = ic, .caps = caps});
  kcore::Pcb planned = scattered;
  for (const kcore::DecouplingPlacement& m : plan.placements) {
    kcore::PcbFootprint* f = footprint(planned, m.ref);
    f->at = kcore::PcbAt{m.x, m.y, m.rotation};
  }
  const double before = ratsnest_of(*original, nets), start = ratsnest_of(scattered, nets),
               after = ratsnest_of(planned, nets);
  state.counters["caps"] = static_cast<double>(caps.size());
  state.counters["placed"] = static_cast<double>(plan.placements.size());
  state.counters["valid"] = plan.refusal ? 0 : 1;
  state.counters["original_mm"] = before;
  state.counters["scattered_mm"] = start;
  state.counters["planned_mm"] = after;
  state.counters["planned_vs_original"] = after / before;    // target <= 1.25
  state.counters["planned_vs_scattered"] = after / start;    // target < 1
}
BENCHMARK_CAPTURE(BM_DecouplingRatsnest, coldfire_U102, "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb",
                  "U102")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DecouplingRatsnest, pic_programmer_U1, "pic_programmer/pic_programmer.kicad_pcb", "U1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DecouplingRatsnest, video_U7, "video/video.kicad_pcb", "U7")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
