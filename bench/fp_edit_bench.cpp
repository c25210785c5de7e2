// One pad edit on each footprint of KiCad's largest stock footprint library
// (read the file, turn its first numbered pad by 90 degrees, write it back atomically
// with its backup) against kicad-cli 10 upgrading that library into a
// scratch folder (KiCad reading and saving every footprint), timed in the
// same run. Reports the ratio.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-platform/files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFootprints = "/usr/share/kicad/footprints";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

using bench::seconds_since;

fs::path largest_library() {
  fs::path best;
  std::size_t most = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kFootprints, ec)) {
    if (entry.path().extension() != ".pretty") continue;
    std::size_t n = 0;
    for (const auto& file : fs::directory_iterator(entry.path(), ec)) n += file.path().extension() == ".kicad_mod";
    if (n > most) most = n, best = entry.path();
  }
  return best;
}

// The number of the first numbered pad, or empty.
std::string first_pad_number(const std::string& text) {
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  if (!doc) return "";
  for (const kcore::SexprNode& child : kcore::sexpr_children(doc->root))
    if (kcore::sexpr_head_is(child, "pad"))
      if (auto number = kcore::sexpr_arg(child, 0); number && !number->empty()) return *number;
  return "";
}

void BM_PadEditEveryFootprintVsKicadUpgrade(benchmark::State& state) {
  const fs::path library = largest_library();
  const fs::path scratch = fs::temp_directory_path() / "zelk-fp-edit-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const auto k0 = std::chrono::steady_clock::now();
  const kcore::CliRun run = kcore::run_kicad_cli(
      kCli10, {"fp", "upgrade", "--force", "-o", (scratch / "upgraded.pretty").string(), library.string()},
      std::chrono::minutes(20));
  const double kicad = seconds_since(k0);
  if (library.empty() || run.exitCode != 0) {
    state.SkipWithError("kicad-cli 10 or KiCad's footprint library (kicad-footprints) is missing");
    return;
  }
  const fs::path work = scratch / "edited.pretty";
  double total = 0;
  std::int64_t n = 0, edited = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::copy(library, work);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    edited = 0;
    for (const auto& entry : fs::directory_iterator(work)) {
      if (entry.path().extension() != ".kicad_mod") continue;
      std::string text;
      if (kplat::read_file(entry.path(), text)) continue;
      const std::string number = first_pad_number(text);
      if (number.empty()) continue;
      const nlohmann::json pads = {{{"number", number}, {"set", {{"rotation", 90}}}}};
      kcore::Result<kcore::FootprintEdited> result = kcore::edit_footprint_text(text, {.pads = &pads});
      if (!result) continue;
      if (kcore::write_checked_with_backup(entry.path(), result->text)) ++edited;
    }
    total += seconds_since(t0);
    ++n;
  }
  fs::remove_all(scratch);
  state.counters["footprints"] = static_cast<double>(edited);
  state.counters["kicadUpgradeSeconds"] = kicad;
  state.counters["timesFasterThanKicadUpgrade"] = kicad / (total / static_cast<double>(n));
}
BENCHMARK(BM_PadEditEveryFootprintVsKicadUpgrade)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
