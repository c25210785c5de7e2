// Planning 1024 track changes (a new width for each) on vme-wren, the
// largest demo board, next to one bare kicad-cli 10 DRC of the same board in
// the same run (planOverOneDrc, target below 0.05).
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "bench/bench_kicad_home.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/routing/track_plan.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPlanCli = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kPlanBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

double g_plan_seconds = 0;

void BM_PlanTrackChangesVmeWren(benchmark::State& state) {
  const std::string text = bench::read_file(kPlanBoard);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kPlanBoard.string());
  if (!pcb) return state.SkipWithError("vme-wren demo missing or unreadable");
  kcore::TrackEditRequest request;
  for (const kcore::PcbSegment& s : pcb->segments) {
    if (request.asks.size() == kcore::kMaxTrackChanges) break;
    if (!s.uuid || !s.width) continue;
    kcore::TrackEditAsk ask;
    ask.id = *s.uuid;
    ask.width = *s.width + 0.05;
    request.asks.push_back(std::move(ask));
  }
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(*pcb, text, request);
    total += bench::seconds_since(t0);
    ++runs;
    if (!plan) return state.SkipWithError(plan.error().message.c_str());
    benchmark::DoNotOptimize(plan->candidateText.size());
  }
  g_plan_seconds = total / runs;
  state.counters["changes"] = static_cast<double>(request.asks.size());
}
BENCHMARK(BM_PlanTrackChangesVmeWren)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneBareDrcVmeWrenForPlan(benchmark::State& state) {
  if (!fs::exists(kPlanCli)) return state.SkipWithError("kicad-cli 10 missing");
  const fs::path board = bench::copy_board_with_project(kPlanBoard, "zelk-track-plan-bench");
  const fs::path dir = board.parent_path();
  const fs::path out = dir / "drc.json";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const kcore::CliRun run = kcore::run_kicad_cli(
        kPlanCli, {"pcb", "drc", "--format", "json", "--severity-all", "--output", out.string(), board.string()},
        std::chrono::seconds(900));
    total += bench::seconds_since(t0);
    ++runs;
    if (run.exitCode != 0) return state.SkipWithError("kicad-cli 10 DRC failed");
  }
  fs::remove_all(dir);
  if (g_plan_seconds > 0) state.counters["planOverOneDrc"] = g_plan_seconds / (total / runs);
}
BENCHMARK(BM_OneBareDrcVmeWrenForPlan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
