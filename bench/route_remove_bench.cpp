// The dry-run candidate of kicad_remove_route (the board text without 1024
// tracks, cut in one pass) on the largest KiCad demo board, against one
// kicad-cli 10 DRC of that board, in one run. The second benchmark reports
// drcOverCandidate: how many candidates fit in one DRC (the target is >= 20).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-core/kicad_env/cli.h"

namespace {

const std::filesystem::path kBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const std::filesystem::path kCli = "/var/cache/kicad-trelvo/bin/kicad-cli";
double g_candidate_seconds = 0;

// The uuids of the first 1024 segments, as a caller would list them.
std::vector<std::string> first_track_ids(const std::string& text) {
  std::vector<std::string> ids;
  for (std::size_t at = text.find("(segment"); at != std::string::npos && ids.size() < 1024;
       at = text.find("(segment", at + 1)) {
    const std::size_t u = text.find("(uuid \"", at);
    if (u == std::string::npos) break;
    const std::size_t from = u + 7;
    ids.push_back(text.substr(from, text.find('"', from) - from));
  }
  return ids;
}

void BM_RemoveCandidateLargestDemo(benchmark::State& state) {
  const std::string text = bench::read_file(kBoard);
  if (text.empty()) {
    state.SkipWithError("vme-wren demo missing (kicad-demos)");
    return;
  }
  const std::vector<std::string> ids = first_track_ids(text);
  double total = 0;
  std::int64_t runs = 0;
  std::size_t cut = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kcore::ipc::CutBoard candidate = kcore::ipc::cut_copper_items(text, ids);
    benchmark::DoNotOptimize(candidate);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cut = candidate.cut;
    ++runs;
  }
  g_candidate_seconds = total / static_cast<double>(runs);
  state.counters["ids"] = static_cast<double>(ids.size());
  state.counters["cut"] = static_cast<double>(cut);
}
BENCHMARK(BM_RemoveCandidateLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KicadCliDrcLargestDemo(benchmark::State& state) {
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "zelk-route-remove-bench-drc.json";
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kcore::CliRun run = kcore::run_kicad_cli(
        kCli, {"pcb", "drc", "--format", "json", "--severity-all", "-o", out.string(), kBoard.string()},
        std::chrono::seconds(1800));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (run.timedOut) state.SkipWithError("kicad-cli 10 DRC timed out");
  }
  std::filesystem::remove(out);
  if (g_candidate_seconds > 0)
    state.counters["drcOverCandidate"] = total / static_cast<double>(runs) / g_candidate_seconds;
}
BENCHMARK(BM_KicadCliDrcLargestDemo)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
