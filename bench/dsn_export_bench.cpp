// The Specctra design file of the largest demo (vme-wren, 70 MB) next to
// KiCad 9's own pcbnew.ExportSpecctraDSN of the same board, measured in the
// same run. KiCad's figure is its export alone (the board already loaded);
// ours is the writer alone (the board already parsed, the writer reading
// the text into its own tree), and, as a second figure, the whole road from
// the file's text. Counters: kicad_export_ms, ours_ms, ratio = ours / KiCad's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/dsn_export.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-platform/process.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kDsnBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

struct KicadExport {
  double export_ms = 0;
  std::string error;
};

const KicadExport& kicad_export() {
  static const KicadExport once = [] {
    KicadExport out;
    const fs::path tmp = trelvo_test::make_temp_dir("zelk-bench-");
    kplat::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {(trelvo_test::source_dir() / "tests/support/dsn_pcbnew.py").string(), tmp.string(), kDsnBoard.string()};
    spec.env = {{"HOME", tmp.string()}};
    spec.time_limit = std::chrono::minutes(10);
    const kplat::ChildRun run = kplat::run_child(spec);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (run.exit_code != 0) {
      out.error = "pcbnew could not export vme-wren: " + run.stderr_text.substr(0, 400);
      return out;
    }
    const json got = json::parse(run.stdout_text).at(kDsnBoard.string());
    if (!got.at("ok").get<bool>()) out.error = "pcbnew refused to export vme-wren";
    out.export_ms = got.at("exportMs").get<double>();
    return out;
  }();
  return once;
}

void BM_ExportDsn_VmeWren(benchmark::State& state) {
  const KicadExport& kicad = kicad_export();
  if (!kicad.error.empty()) {
    state.SkipWithError(kicad.error.c_str());
    return;
  }
  const std::string text = bench::read_file(kDsnBoard);
  auto pcb = kcore::parse_pcb(text, kDsnBoard.string());
  if (!pcb) {
    state.SkipWithError("vme-wren does not parse");
    return;
  }
  const kcore::RouteRules rules = kcore::load_route_rules(kDsnBoard, *pcb);
  double total_ms = 0;
  std::size_t bytes = 0, pins = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kcore::DsnRequest request;
    request.designName = "vme-wren";
    auto out = kcore::export_dsn(*pcb, text, rules, request);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    bytes = out->text.size();
    pins = out->pins;
    benchmark::DoNotOptimize(out);
  }
  const double ours_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["kicad_export_ms"] = kicad.export_ms;
  state.counters["ours_ms"] = ours_ms;
  state.counters["ratio"] = ours_ms / kicad.export_ms;
  std::printf("vme-wren: export_dsn %.1f ms, KiCad 9 ExportSpecctraDSN %.1f ms, ratio %.3f (%zu pins, %zu bytes)\n",
              ours_ms, kicad.export_ms, ours_ms / kicad.export_ms, pins, bytes);
}
BENCHMARK(BM_ExportDsn_VmeWren)->Unit(benchmark::kMillisecond)->Iterations(5);

// From the board file's text: the board read, the rules loaded, the file written in memory.
void BM_ExportBoardDsn_VmeWren(benchmark::State& state) {
  for (auto _ : state) {
    auto out = kcore::export_board_dsn(kDsnBoard, {});
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExportBoardDsn_VmeWren)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
