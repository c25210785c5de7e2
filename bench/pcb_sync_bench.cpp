// The board-to-schematic comparison on the largest KiCad 10 demo against
// kicad-cli 10's netlist export of the same schematic, in the same run: the
// comparison (and the board read before it) as a share of KiCad's export.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-platform/folders.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kDemo = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren";

struct Inputs {
  double export_seconds = 0;
  kcore::KicadNetlist netlist;
  std::string board_text;
  kcore::Pcb board;
  bool ok = false;
};

// One export, timed: the peer's figure of this run.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<std::string> xml = kcore::export_netlist_cli(kCli10, kDemo / "vme-wren.kicad_sch", "kicadxml");
    out.export_seconds = bench::seconds_since(t0);
    if (!xml) return out;
    kcore::Result<kcore::KicadNetlist> netlist = kcore::parse_kicadxml_netlist(*xml);
    out.board_text = bench::read_file(kDemo / "vme-wren.kicad_pcb");
    kcore::Result<kcore::Pcb> board = kcore::parse_pcb(out.board_text, "vme-wren");
    if (!netlist || !board) return out;
    out.netlist = std::move(*netlist);
    out.board = std::move(*board);
    out.ok = true;
    return out;
  }();
  return in;
}

// The comparison's share of KiCad's export, with the board parsed as the
// verb parses it first when `read_board`.
void run_compare(benchmark::State& state, bool read_board) {
  const Inputs& in = inputs();
  if (!in.ok) {
    state.SkipWithError("kicad-cli 10 or the vme-wren demo is missing");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<kcore::Result<kcore::Pcb>> parsed;
    if (read_board) parsed.emplace(kcore::parse_pcb(in.board_text, "vme-wren"));
    nlohmann::json plan = kcore::compare_schematic_to_board(parsed ? **parsed : in.board, in.netlist);
    total += bench::seconds_since(t0);
    benchmark::DoNotOptimize(plan);
  }
  if (!read_board) state.counters["kicadExportSeconds"] = in.export_seconds;
  state.counters["shareOfExport"] = total / static_cast<double>(state.iterations()) / in.export_seconds;
}

void BM_Compare(benchmark::State& state) { run_compare(state, false); }
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadBoardAndCompare(benchmark::State& state) { run_compare(state, true); }
BENCHMARK(BM_ReadBoardAndCompare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
