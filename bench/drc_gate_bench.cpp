// The DRC gate's cost next to kicad-cli 10 itself in the same run: the gate
// on KiCad 9's ecc83 demo (two DRC runs on private copies) against two bare
// `pcb drc` runs of the same board (gateOverTwoBareRuns, target below 1.10);
// and the serpentine plan on vme-wren's longest net against one bare DRC of
// that board (planOverOneDrc, target below 0.1).
#include <chrono>
#include <filesystem>
#include <set>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/routing/serpentine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kGateCli = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kGateBoard = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb";
const fs::path kWrenBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

struct GateSeconds {
  double gate = 0, plan = 0;
} g_gate;

// The board and its project copied under the system temporary folder: the
// KiCad 10 shim reads /usr/share as its own (KiCad 10's demos), /tmp as ours.
fs::path bench_copy(const fs::path& board) {
  const fs::path dir = fs::temp_directory_path() / "zelk-gate-bench";
  fs::create_directories(dir);
  for (const char* ext : {".kicad_pcb", ".kicad_pro"}) {
    fs::path from = board;
    from.replace_extension(ext);
    std::error_code ec;
    fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing, ec);
  }
  return dir / board.filename();
}

double bare_drc(const fs::path& original) {
  const fs::path board = bench_copy(original);
  const fs::path out = fs::temp_directory_path() / "zelk-gate-bench-drc.json";
  const auto t0 = std::chrono::steady_clock::now();
  const kcore::CliRun run =
      kcore::run_kicad_cli(kGateCli, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors",
                                      "--refill-zones", "--output", out.string(), board.string()},
                           std::chrono::seconds(900));
  const double s = bench::seconds_since(t0);
  fs::remove(out);
  return run.exitCode == 0 ? s : -1;
}

void BM_DrcGateEcc83(benchmark::State& state) {
  const std::string text = bench::read_file(kGateBoard);
  if (text.empty() || !fs::exists(kGateCli)) return state.SkipWithError("ecc83 demo or kicad-cli 10 missing");
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<json> r = kcore::ipc::drc_gate({kGateCli, kGateBoard.string(), text, text, "the vias add"});
    total += bench::seconds_since(t0);
    ++runs;
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  g_gate.gate = total / runs;
}
BENCHMARK(BM_DrcGateEcc83)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TwoBareDrcRunsEcc83(benchmark::State& state) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double a = bare_drc(kGateBoard), b = bare_drc(kGateBoard);
    if (a < 0 || b < 0) return state.SkipWithError("kicad-cli 10 DRC failed");
    total += a + b;
    ++runs;
  }
  if (g_gate.gate > 0) state.counters["gateOverTwoBareRuns"] = g_gate.gate / (total / runs);
}
BENCHMARK(BM_TwoBareDrcRunsEcc83)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SerpentinePlanVmeWren(benchmark::State& state) {
  const std::string text = bench::read_file(kWrenBoard);
  if (text.empty()) return state.SkipWithError("vme-wren demo missing");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kWrenBoard.string());
  auto snapshot = kcore::read_board_snapshot(text, kWrenBoard.string(), false);
  if (!pcb || !std::holds_alternative<json>(snapshot)) return state.SkipWithError("vme-wren does not read");
  const json& s = std::get<json>(snapshot);
  // The net with the longest routed length.
  std::string longest;
  double length = 0;
  std::set<std::string> nets;
  for (const kcore::PcbSegment& seg : pcb->segments)
    if (!seg.net_name.empty()) nets.insert(seg.net_name);
  for (const std::string& net : nets)
    if (std::optional<double> l = kcore::routed_net_length(s, net); l && *l > length) {
      length = *l;
      longest = net;
    }
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<kcore::SerpentinePlan> plan = kcore::plan_serpentine(*pcb, s, {longest, 3, 0.2, 3, std::nullopt});
    total += bench::seconds_since(t0);
    ++runs;
    benchmark::DoNotOptimize(plan);
  }
  g_gate.plan = total / runs;
  state.SetLabel(longest);
}
BENCHMARK(BM_SerpentinePlanVmeWren)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneBareDrcVmeWren(benchmark::State& state) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double a = bare_drc(kWrenBoard);
    if (a < 0) return state.SkipWithError("kicad-cli 10 DRC of vme-wren failed");
    total += a;
    ++runs;
  }
  if (g_gate.plan > 0) state.counters["planOverOneDrc"] = g_gate.plan / (total / runs);
}
BENCHMARK(BM_OneBareDrcVmeWren)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
