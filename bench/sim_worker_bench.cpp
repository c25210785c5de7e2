// A transient of about a million samples: what the server spends on the
// worker's reply (parsing it and shaping its traces) against the ngspice
// program running the same circuit.cir and writing its raw file, measured in
// the same run. The whole worker run (start, library load, simulation,
// reply) is timed beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-core/sim/result_shaping.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The step is also the largest internal step: a million samples.
const std::vector<std::string> kCircuit = {"million samples", "V1 in 0 SIN(0 1 1k)", "R1 in out 1k",
                                           "C1 out 0 100n", ".tran 1u 1 0 1u", ".end"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Fixture {
  std::optional<kcore::RunFolder> folder;
  std::string reply_text;  // the worker's standard output
  std::size_t samples = 0;
  double worker_ms = 0;
  double ngspice_ms = 0;
  std::string error;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    auto folder = kcore::RunFolder::make();
    auto where = kcore::locate_ngspice("/usr/bin/kicad-cli");
    if (!folder || !where) {
      out.error = "no run folder or no ngspice library";
      return out;
    }
    out.folder.emplace(std::move(*folder));
    std::string text;
    for (const std::string& l : kCircuit) text += l + "\n";
    const fs::path cir = out.folder->circuit_file();
    if (kplat::replace_file_atomic(cir, text)) {
      out.error = "cannot write circuit.cir";
      return out;
    }
    kcore::NgspiceJob job;
    job.dll = where->dll.string();
    job.cwd = out.folder->path().string();
    job.codemodels = where->codemodels;
    job.lines = kCircuit;
    job.packed_samples = true;  // as kicad_simulate asks

    kplat::ChildSpec worker;
    worker.program = bench::server_exe();
    worker.args = {"--ngspice-worker"};
    worker.stdin_text = kcore::ngspice_job_text(job);
    worker.time_limit = std::chrono::minutes(5);
    worker.env = {{"HOME", job.cwd}};
    kplat::ChildSpec peer;
    peer.program = "/usr/bin/ngspice";
    peer.args = {"-b", "-r", (out.folder->path() / "peer.raw").string(), cir.string()};
    peer.working_dir = out.folder->path();
    peer.time_limit = std::chrono::minutes(5);
    peer.env = {{"HOME", job.cwd}};
    // Best of three each, alternating, so both see the same machine.
    out.worker_ms = out.ngspice_ms = 1e300;
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      kplat::ChildRun run = kplat::run_child(worker);
      out.worker_ms = std::min(out.worker_ms, ms_since(t0));
      if (run.exit_code != 0) {
        out.error = "the worker failed: " + run.stderr_text;
        return out;
      }
      out.reply_text = std::move(run.stdout_text);
      t0 = Clock::now();
      const kplat::ChildRun oracle = kplat::run_child(peer);
      out.ngspice_ms = std::min(out.ngspice_ms, ms_since(t0));
      if (oracle.exit_code != 0) {
        out.error = "the ngspice program failed (is Debian's ngspice installed?)";
        return out;
      }
    }
    auto reply = kcore::worker_reply_from_output(out.reply_text);
    if (!reply || reply->contains("error")) {
      out.error = "the worker gave no vectors";
      return out;
    }
    out.samples = kcore::vector_sample_count((*reply)["vectors"][0]);
    return out;
  }();
  return f;
}

void BM_ReplyParseAndShape(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::optional<nlohmann::json> reply = kcore::worker_reply_from_output(f.reply_text);
    kcore::ShapedTraces traces = kcore::shape_traces(*reply, {}, 200);
    benchmark::DoNotOptimize(traces);
    best = std::min(best, ms_since(t0));
  }
  state.counters["samples"] = static_cast<double>(f.samples);
  state.counters["reply_MB"] = static_cast<double>(f.reply_text.size()) / 1e6;
  state.counters["parse_shape_ms"] = best;
  state.counters["ngspice_b_ms"] = f.ngspice_ms;
  state.counters["worker_run_ms"] = f.worker_ms;
  // The ratios this bench is for: below 1 means cheaper than the peer's run.
  state.counters["parse_shape_per_ngspice_b"] = best / f.ngspice_ms;
  state.counters["worker_run_per_ngspice_b"] = f.worker_ms / f.ngspice_ms;
}
BENCHMARK(BM_ReplyParseAndShape)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
