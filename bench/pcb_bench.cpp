// Typed board reading and board text validation on KiCad's largest demo
// boards (70 MB KiCad 9, 85 MB KiCad 10) and a mid-size one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "bench/bench_files.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/pcb.h"

namespace {

const char* const kBoards[] = {
    "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb",
    "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/jetson-agx-thor-baseboard/"
    "jetson-agx-thor-baseboard.kicad_pcb",
    "/usr/share/kicad/demos/video/video.kicad_pcb",
};

void BM_ParsePcb(benchmark::State& state) {
  const std::string path = kBoards[state.range(0)];
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError(("missing demo board " + path).c_str());
    return;
  }
  std::size_t footprints = 0;
  for (auto _ : state) {
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, path);
    if (!pcb) {
      state.SkipWithError(pcb.error().message.c_str());
      return;
    }
    footprints = pcb->footprints.size();
    benchmark::DoNotOptimize(footprints);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::filesystem::path(path).filename().string() + ", " +
                 std::to_string(footprints) + " footprints");
}
BENCHMARK(BM_ParsePcb)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ValidateBoardText(benchmark::State& state) {
  const std::string path = kBoards[state.range(0)];
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    state.SkipWithError(("missing demo board " + path).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = kcore::validate_board_text(text);
    if (!std::holds_alternative<kcore::ValidatedBoard>(r)) {
      state.SkipWithError(std::get<std::string>(r).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::filesystem::path(path).filename().string());
}
BENCHMARK(BM_ValidateBoardText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
