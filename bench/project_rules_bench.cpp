// The net class report of the largest demo (vme-wren: its project's 72
// patterns over every net of a 70 MB board), from reading the two files to
// the finished report, next to KiCad 9's own pcbnew.LoadBoard of the same
// board measured in the same run. The KiCad run also says which class KiCad
// gives each net; the report must agree before its time means anything.
// Counters: kicad_load_ms, and ratio = our report's time / KiCad's load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-platform/process.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kWrenBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kWrenProject = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pro";

struct KicadLoad {
  double load_ms = 0;
  json classes;
  std::string error;
};

// KiCad 9's load of the board and its classes, once per run.
const KicadLoad& kicad_load() {
  static const KicadLoad load = [] {
    KicadLoad out;
    const fs::path tmp = trelvo_test::make_temp_dir("zelk-bench-");
    kplat::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {(trelvo_test::source_dir() / "tests/support/netclass_pcbnew.py").string(), (tmp / "o.json").string(),
                 kWrenBoard.string()};
    spec.env = {{"HOME", tmp.string()}};
    spec.time_limit = std::chrono::minutes(10);
    const kplat::ChildRun run = kplat::run_child(spec);
    const std::string text = bench::read_file(tmp / "o.json");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (run.exit_code != 0 || text.empty()) {
      out.error = "pcbnew could not load vme-wren: " + run.stderr_text.substr(0, 400);
      return out;
    }
    const json got = json::parse(text).at(kWrenBoard.string());
    out.load_ms = got.at("loadMs").get<double>();
    out.classes = got.at("classes");
    return out;
  }();
  return load;
}

void BM_NetclassReport_VmeWren(benchmark::State& state) {
  const KicadLoad& kicad = kicad_load();
  if (!kicad.error.empty()) {
    state.SkipWithError(kicad.error.c_str());
    return;
  }
  // Agreement first: every net KiCad classed, ours the same.
  const json project = json::parse(bench::read_file(kWrenProject));
  const kcore::NetclassResolver resolver(project);
  std::size_t differ = 0;
  for (const auto& [net, cls] : kicad.classes.items())
    if (resolver.class_for(net)["name"] != cls) ++differ;
  if (differ != 0) {
    const std::string why = std::to_string(differ) + " nets differ from KiCad's classes";
    state.SkipWithError(why.c_str());
    return;
  }
  double total_ms = 0;
  std::size_t nets = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const json read = json::parse(bench::read_file(kWrenProject));
    const std::vector<std::string> board_nets = kcore::board_net_names(kWrenBoard);
    json report = kcore::netclass_report(read, board_nets);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    nets = board_nets.size();
    benchmark::DoNotOptimize(report);
  }
  const double ours_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["nets"] = static_cast<double>(nets);
  state.counters["kicad_load_ms"] = kicad.load_ms;
  state.counters["ours_ms"] = ours_ms;
  state.counters["ratio"] = ours_ms / kicad.load_ms;
  std::printf("vme-wren: netclass report %.1f ms, KiCad 9 pcbnew.LoadBoard %.1f ms, ratio %.4f (%zu nets, all %zu "
              "of KiCad's classes agree)\n",
              ours_ms, kicad.load_ms, ours_ms / kicad.load_ms, nets, kicad.classes.size());
}
BENCHMARK(BM_NetclassReport_VmeWren)->Unit(benchmark::kMillisecond)->Iterations(3);

// The class lookups alone, the part that grows with nets times patterns.
void BM_NetclassResolve_VmeWren(benchmark::State& state) {
  const json project = json::parse(bench::read_file(kWrenProject));
  const std::vector<std::string> nets = kcore::board_net_names(kWrenBoard);
  if (nets.empty()) {
    state.SkipWithError("vme-wren is missing: install the KiCad demos");
    return;
  }
  for (auto _ : state) {
    json report = kcore::netclass_report(project, nets);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nets.size()));
}
BENCHMARK(BM_NetclassResolve_VmeWren)->Unit(benchmark::kMillisecond);

}  // namespace
