// The engine's route and via planners on real KiCad boards:
// - quality: planned length of a demo net, its tracks taken out, against the
//   length the demo's designer routed (median and worst ratio);
// - scale: a route across vme-wren (the largest demo) with all its pads and
//   tracks as blockers, a via fence round its whole outline and a thermal grid
//   in its largest pour, each through the bucket index and through a plain
//   scan of every obstacle, in the same run.
// Run: build/bench/trelvo_bench --benchmark_filter=route_planner_bench (about a minute;
// vme-wren is 70 MB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/snapshot.h"
#include "tests/support/planner_boards.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/routing_tools.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace planners = edachecks::planners;

const fs::path kDemos = "/usr/share/kicad/demos";

json snapshot_of(const std::string& text, const fs::path& file) {
  auto snap = kcore::read_board_snapshot(text, file.string(), true);
  return std::holds_alternative<json>(snap) ? std::get<json>(snap) : json();
}

struct TwoPadNet {
  std::string net, from, to;
  double routed = 0;
};

std::vector<TwoPadNet> two_pad_nets(const json& snap) {
  std::map<std::string, std::vector<std::string>> pads;
  for (const json& p : snap["pads"])
    if (!p["net"].get<std::string>().empty())
      pads[p["net"]].push_back(p["ref"].get<std::string>() + "." + p["name"].get<std::string>());
  const json lengths = edachecks::engine::run("net_lengths", {{"board", snap}});
  std::map<std::string, double> routed;
  for (const json& row : lengths["nets"]) routed[row["net"]] = row["lengthMm"];
  std::vector<TwoPadNet> out;
  for (const auto& [net, list] : pads)
    if (list.size() == 2 && routed[net] > 5) out.push_back({net, list[0], list[1], routed[net]});
  return out;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Planned length over routed length for up to `limit` two-pad nets of a demo,
// each planned with only its own copper taken out.
void BM_RouteQuality(benchmark::State& state, const char* rel, std::size_t limit) {
  const fs::path board = kDemos / rel;
  const std::string text = bench::read_file(board);
  if (text.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  std::vector<double> ratios;
  std::size_t tried = 0, found = 0;
  for (auto _ : state) {
    ratios.clear();
    tried = found = 0;
    const json snap = snapshot_of(text, board);
    std::vector<TwoPadNet> nets = two_pad_nets(snap);
    // Spread the picks over the board's nets, deterministically.
    std::vector<TwoPadNet> picks;
    for (std::size_t i = 0; i < nets.size() && picks.size() < limit; i += std::max<std::size_t>(1, nets.size() / limit))
      picks.push_back(nets[i]);
    const double clearance = trelvo_test::project_max_clearance(board);
    for (const TwoPadNet& n : picks) {
      const std::string cut = trelvo_test::without_net_copper(text, snap, n.net);
      json input = trelvo_test::planner_input(board, cut);
      input["args"] = {{"net", n.net}, {"from", n.from}, {"to", n.to}, {"gridMm", 0.25},
                       {"clearanceMm", clearance}, {"maxNodes", 500000}};
      const json plan = edachecks::engine::run("plan_route", input);
      ++tried;
      if (plan["found"] != true) continue;
      ++found;
      ratios.push_back(plan["lengthMm"].get<double>() / n.routed);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? NAN : ratios[ratios.size() / 2];
  const double worst = ratios.empty() ? NAN : ratios.back();
  state.counters["nets"] = static_cast<double>(tried);
  state.counters["found"] = static_cast<double>(found);
  state.counters["median_ratio"] = median;
  state.counters["worst_ratio"] = worst;
  std::printf("quality %s: %zu nets tried, %zu found, planned/routed median %.3f worst %.3f\n", rel, tried, found,
              median, worst);
}
BENCHMARK_CAPTURE(BM_RouteQuality, pic_programmer, "pic_programmer/pic_programmer.kicad_pcb", 12)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RouteQuality, video, "video/video.kicad_pcb", 12)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RouteQuality, ecc83, "ecc83/ecc83-pp.kicad_pcb", 12)->Unit(benchmark::kMillisecond)->Iterations(1);

// vme-wren is read once for the scale runs.
const json& wren_input() {
  static const json input = [] {
    const fs::path board = kDemos / "vme-wren/vme-wren.kicad_pcb";
    const std::string text = bench::read_file(board);
    if (text.empty()) return json();
    return trelvo_test::planner_input(board, text);
  }();
  return input;
}

void report_ratio(benchmark::State& state, const char* what, double indexed, double linear, bool same) {
  state.counters["indexed_s"] = indexed;
  state.counters["linear_s"] = linear;
  state.counters["speedup"] = linear / indexed;
  state.counters["same_answer"] = same ? 1 : 0;
  std::printf("scale %s: indexed %.3f s, plain scan %.3f s, speedup %.1fx, same answer: %s\n", what, indexed, linear,
              linear / indexed, same ? "yes" : "NO");
}

void BM_WrenRoute(benchmark::State& state) {
  if (wren_input().is_null()) {
    state.SkipWithError("vme-wren missing: install the KiCad demos");
    return;
  }
  json input = wren_input();
  // A two-pad routed net whose pads lie about 25 mm apart: long enough to
  // cross the dense middle, short enough for the plain scan to finish.
  std::map<std::string, std::pair<double, double>> at;
  for (const json& p : input["board"]["pads"])
    at[p["ref"].get<std::string>() + "." + p["name"].get<std::string>()] = {p["x"], p["y"]};
  const std::vector<TwoPadNet> nets = two_pad_nets(input["board"]);
  const TwoPadNet* pick = nullptr;
  double pick_gap = INFINITY;
  for (const TwoPadNet& n : nets) {
    const auto a = at[n.from], b = at[n.to];
    const double gap = std::fabs(std::hypot(a.first - b.first, a.second - b.second) - 25);
    if (gap < pick_gap) pick_gap = gap, pick = &n;
  }
  const json box = input["board"]["outline"];
  double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
  for (const json& p : box) {
    minx = std::min(minx, p[0].get<double>()), maxx = std::max(maxx, p[0].get<double>());
    miny = std::min(miny, p[1].get<double>()), maxy = std::max(maxy, p[1].get<double>());
  }
  // The finest grid within the cell budget, on two layers.
  const double grid = std::max(0.25, std::ceil(std::sqrt((maxx - minx) * (maxy - miny) * 2 / 1.9e6) * 100) / 100);
  input["args"] = {{"net", pick->net}, {"from", pick->from}, {"to", pick->to}, {"gridMm", grid}, {"maxNodes", 500000}};
  json indexed, linear;
  double ti = 0, tl = 0;
  for (auto _ : state) {
    ti = seconds_of([&] { indexed = planners::plan_route_with(input, planners::ObstacleScan::Indexed); });
    tl = seconds_of([&] { linear = planners::plan_route_with(input, planners::ObstacleScan::Linear); });
  }
  std::printf("vme-wren route %s %s -> %s on grid %.2f: found %s, %s nodes, length %s (routed %.3f)\n",
              pick->net.c_str(), pick->from.c_str(), pick->to.c_str(), grid, indexed["found"].dump().c_str(),
              (indexed["found"] == true ? indexed["planner"]["expandedNodes"] : indexed["expandedNodes"]).dump().c_str(),
              indexed.value("lengthMm", json()).dump().c_str(), pick->routed);
  report_ratio(state, "route", ti, tl, indexed == linear);
}
BENCHMARK(BM_WrenRoute)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WrenFenceAndThermal(benchmark::State& state) {
  if (wren_input().is_null()) {
    state.SkipWithError("vme-wren missing: install the KiCad demos");
    return;
  }
  json fence = wren_input(), thermal = wren_input();
  fence["args"] = {{"viaNet", "GND"}, {"edge", true}, {"pitchMm", 1.0}};
  // The largest pour of the board, by its outline's area.
  std::string net, layer;
  double best = -1;
  for (const json& poly : thermal["board"]["polygons"]) {
    const json& pts = poly["points"];
    double area = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const json &a = pts[i], &b = pts[(i + 1) % pts.size()];
      area += a[0].get<double>() * b[1].get<double>() - b[0].get<double>() * a[1].get<double>();
    }
    if (std::fabs(area) / 2 > best && !poly["net"].get<std::string>().empty())
      best = std::fabs(area) / 2, net = poly["net"], layer = poly["layer"];
  }
  thermal["args"] = {{"pour", {{"net", net}, {"layer", layer}}}, {"pitchMm", 2.5}};
  json fi, fl, ti_, tl_;
  double a = 0, b = 0, c = 0, d = 0;
  for (auto _ : state) {
    a = seconds_of([&] { fi = planners::via_fence_with(fence, planners::ObstacleScan::Indexed); });
    b = seconds_of([&] { fl = planners::via_fence_with(fence, planners::ObstacleScan::Linear); });
    c = seconds_of([&] { ti_ = planners::thermal_vias_with(thermal, planners::ObstacleScan::Indexed); });
    d = seconds_of([&] { tl_ = planners::thermal_vias_with(thermal, planners::ObstacleScan::Linear); });
  }
  std::printf("vme-wren fence: %s vias of %s candidates; thermal in %s %s: %s vias of %s candidates\n",
              fi["planned"]["vias"].dump().c_str(), fi["planned"]["candidates"].dump().c_str(), net.c_str(),
              layer.c_str(), ti_["planned"]["vias"].dump().c_str(), ti_["planned"]["candidates"].dump().c_str());
  report_ratio(state, "fence", a, b, fi == fl);
  std::printf("scale thermal: indexed %.3f s, plain scan %.3f s, speedup %.1fx, same answer: %s\n", c, d, d / c,
              ti_ == tl_ ? "yes" : "NO");
  state.counters["thermal_speedup"] = d / c;
}
BENCHMARK(BM_WrenFenceAndThermal)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
