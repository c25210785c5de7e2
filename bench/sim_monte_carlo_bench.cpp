// A 50-run Monte Carlo of KiCad's rectifier demo (one diode, two resistors,
// a capacitor) as the simulate verb runs it: the plan drawn from the seed,
// one worker child per run, the reply shaped; against the ngspice program
// run 50 times on the same circuits with the drawn values written in, in
// the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-core/sim/run_plan.h"
#include "kicad-core/sim/sim_reply.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const fs::path kDemo = "/usr/share/kicad/demos/simulation/rectifier";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The run's circuit with every "alter NAME = VALUE" written into NAME's line.
std::vector<std::string> edited(std::vector<std::string> lines, const std::vector<std::string>& commands) {
  for (const std::string& c : commands) {
    const std::vector<std::string> w = kcore::spice_words(c);  // alter NAME = VALUE
    for (std::string& line : lines) {
      std::vector<std::string> words = kcore::spice_words(line);
      if (words.size() < 4 || words[0] != w[1]) continue;
      words[3] = w[3];
      line.clear();
      for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    }
  }
  return lines;
}

void BM_MonteCarloFiftyRuns(benchmark::State& state) {
  auto netlist = kcore::export_netlist_cli("/usr/bin/kicad-cli", kDemo / "rectifier.kicad_sch", "spice");
  auto folder = kcore::RunFolder::make();
  auto where = kcore::locate_ngspice("/usr/bin/kicad-cli");
  if (!netlist || !folder || !where) {
    state.SkipWithError("needs KiCad 9's kicad-cli and demos, and ngspice");
    return;
  }
  const json mc = {{"runs", 50}, {"seed", 1}, {"tolerances", {{"resistor", 5}, {"capacitor", 10}}}};
  auto circuit = kcore::assemble_circuit_lines(*netlist, {".tran 10u 2m"}, kDemo, folder->path());
  if (!circuit) {
    state.SkipWithError(circuit.error().message.c_str());
    return;
  }
  double ours = 1e300, peer = 1e300;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto plan = kcore::plan_sim_runs(nullptr, nullptr, &mc, *netlist, kDemo);
    std::vector<kcore::SimRunResult> results;
    kcore::NgspiceJob job;
    job.dll = where->dll.string();
    job.cwd = folder->path().string();
    job.codemodels = where->codemodels;
    for (const kcore::SimRun& run : *plan) {
      job.commands = run.commands;
      job.lines = circuit->lines;
      kcore::WorkerRunOptions options;
      options.executable = bench::server_exe();
      auto reply = kcore::NgspiceWorker(job, options).run(job, options);
      if (!reply) {
        state.SkipWithError(reply.error().message.c_str());
        return;
      }
      results.push_back({run.label, std::move(*reply)});
    }
    auto shaped = kcore::shape_sim_result(results, {"/rect_out"}, 200, false);
    benchmark::DoNotOptimize(shaped);
    ours = std::min(ours, ms_since(t0));

    t0 = Clock::now();
    for (const kcore::SimRun& run : *plan) {
      const fs::path cir = folder->path() / "peer.cir";
      if (kplat::replace_file_atomic(cir, text_of(edited(circuit->lines, run.commands)))) return;
      kplat::ChildSpec spec;
      spec.program = "/usr/bin/ngspice";
      spec.args = {"-b", "-r", (folder->path() / "peer.raw").string(), cir.string()};
      spec.working_dir = folder->path();
      spec.env = {{"HOME", folder->path().string()}};
      spec.time_limit = std::chrono::minutes(2);
      if (kplat::run_child(spec).exit_code != 0) {
        state.SkipWithError("the ngspice program failed (is Debian's ngspice installed?)");
        return;
      }
    }
    peer = std::min(peer, ms_since(t0));
  }
  state.counters["runs"] = 50;
  state.counters["ours_ms"] = ours;
  state.counters["ngspice_b_ms"] = peer;
  state.counters["ours_per_ngspice_b"] = ours / peer;
}
BENCHMARK(BM_MonteCarloFiftyRuns)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
