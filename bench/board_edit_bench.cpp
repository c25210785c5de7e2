// Closed-board edits on real demo boards: an edit routine costs one parse and
// one copy of the text; the write road adds the re-read, backup, atomic
// replace and read-back of the file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"

namespace {

namespace fs = std::filesystem;

const char* kPic = "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb";
const char* kWren = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

// The first footprint's reference, so the benchmark needs no knowledge of the board.
std::string first_reference(const std::string& text) {
  auto root = kcore::parse_board_spans(text);
  if (!root) return {};
  auto refs = kcore::board_references(root->children());
  return refs.empty() ? std::string() : refs.front();
}

void BM_Routine(benchmark::State& state, const char* path, int which) {
  const std::string text = bench::read_file(path);
  const std::string ref = first_reference(text);
  if (ref.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  const nlohmann::json args = {{"ref", ref}, {"allowLocked", true}, {"value", "X"}};
  const kcore::DeleteFootprintsRequest deletion = *trelvo::delete_footprints_request(args);
  const kcore::FlipRequest flip = *trelvo::flip_request(args);
  const kcore::FootprintFieldsRequest fields = *trelvo::footprint_fields_request(args);
  for (auto _ : state) {
    auto r = which == 0   ? kcore::delete_footprints_routine(deletion, text)
             : which == 1 ? kcore::flip_footprints(text, flip)
                          : kcore::edit_footprint_fields(text, fields);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Routine, delete_pic_programmer, kPic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Routine, flip_pic_programmer, kPic, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Routine, edit_value_pic_programmer, kPic, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Routine, delete_vme_wren_70MB, kWren, 0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole file road, edit and write, alternating two values so each
// iteration really writes.
void BM_WriteRoad(benchmark::State& state, const char* path) {
  const std::string text = bench::read_file(path);
  const std::string ref = first_reference(text);
  if (ref.empty()) {
    state.SkipWithError("board missing: install the KiCad demos");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / "zelk-board-edit-bench";
  fs::create_directories(dir);
  const fs::path board = dir / fs::path(path).filename();
  fs::copy_file(path, board, fs::copy_options::overwrite_existing);
  int n = 0;
  for (auto _ : state) {
    const nlohmann::json args = {{"filePath", board.string()}, {"ref", ref}, {"value", "V" + std::to_string(n++ % 2)}};
    const kcore::FootprintFieldsRequest fields = *trelvo::footprint_fields_request(args);
    const kcore::BoardEditRoutine routine = [&fields](const kcore::BoardToEdit& t) {
      return kcore::edit_footprint_fields(t, fields);
    };
    const kcore::BoardEditOutcome out =
        kcore::write_board_edit(std::get<kcore::BoardEditRequest>(trelvo::board_edit_request(args)), routine);
    if (!out.ok()) state.SkipWithError(out.error->message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK_CAPTURE(BM_WriteRoad, pic_programmer, kPic)->Unit(benchmark::kMillisecond);

}  // namespace
