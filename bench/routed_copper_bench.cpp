// Planning an autorouter's copper against the board it lands on, next to one
// kicad-cli 10 DRC of the same board in the same run: vme-wren's own routing,
// every track and via as a session, planned against vme-wren itself (so every
// item is looked up and found existing, the slowest case). Counter
// planOverOneDrc, target below 0.05.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "bench/bench_kicad_home.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/freerouting/routed_copper.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/routing/route_rules.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoutedCli = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kRoutedBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

double g_plan_seconds = 0;

// The board's tracks and vias as the session a router would write of them.
kcore::SessionRoutes own_routing(const kcore::Pcb& pcb) {
  kcore::SessionRoutes out;
  for (const kcore::PcbSegment& s : pcb.segments)
    if (s.start && s.end && s.layer && s.width)
      out.wires.push_back({.net = s.net_name, .layer = *s.layer,
                           .points = {{s.start->x, s.start->y}, {s.end->x, s.end->y}}, .width = *s.width});
  for (const kcore::PcbVia& v : pcb.vias)
    if (v.at) out.vias.push_back({.net = v.net_name, .padstack = "via", .x = v.at->x, .y = v.at->y, .size = v.size,
                                  .drill = v.drill});
  return out;
}

void BM_PlanRoutedCopperVmeWren(benchmark::State& state) {
  const std::string text = bench::read_file(kRoutedBoard);
  if (text.empty()) return state.SkipWithError("vme-wren demo missing");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kRoutedBoard.string());
  if (!pcb) return state.SkipWithError("vme-wren does not read");
  const kcore::RouteRules rules = kcore::load_route_rules(kRoutedBoard, *pcb);
  const kcore::SessionRoutes session = own_routing(*pcb);
  const std::optional<std::vector<std::string>> every_net;
  double total = 0;
  int runs = 0;
  std::size_t skipped = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::RoutedPlan plan = kcore::plan_routed_copper(session, *pcb, rules, {.nets = &every_net});
    total += bench::seconds_since(t0);
    ++runs;
    skipped = plan.segments() + plan.vias();
    benchmark::DoNotOptimize(plan);
  }
  g_plan_seconds = total / runs;
  state.counters["sessionItems"] = static_cast<double>(session.wires.size() + session.vias.size());
  state.counters["newItems"] = static_cast<double>(skipped);
}
BENCHMARK(BM_PlanRoutedCopperVmeWren)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneDrcVmeWren(benchmark::State& state) {
  if (!fs::exists(kRoutedCli)) return state.SkipWithError("kicad-cli 10 missing");
  const fs::path board = bench::copy_board_with_project(kRoutedBoard, "zelk-routed-bench");
  const fs::path dir = board.parent_path();
  const fs::path out = dir / "drc.json";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const kcore::CliRun run =
        kcore::run_kicad_cli(kRoutedCli, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors",
                                          "--output", out.string(), board.string()},
                             std::chrono::seconds(900));
    total += bench::seconds_since(t0);
    ++runs;
    if (run.exitCode != 0) return state.SkipWithError("kicad-cli 10 DRC of vme-wren failed");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (g_plan_seconds > 0) state.counters["planOverOneDrc"] = g_plan_seconds / (total / runs);
}
BENCHMARK(BM_OneDrcVmeWren)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
