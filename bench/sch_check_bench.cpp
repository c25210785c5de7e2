// The file-level sheet check of a whole hierarchy against kicad-cli 10's ERC
// of the same design, on the largest KiCad demo project (most sheet bytes),
// both timed in the same run; `ratio` is ours over KiCad's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCheckDemos = "/usr/share/kicad/demos";
const fs::path kCheckCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

// The demo project whose sheet files hold the most bytes.
fs::path largest_demo() {
  fs::path best;
  std::uintmax_t best_bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(kCheckDemos, ec)) {
    if (e.path().extension() != ".kicad_pro") continue;
    const fs::path root = fs::path(e.path()).replace_extension("kicad_sch");
    auto tree = kcore::load_sheet_tree(root);
    if (!tree) continue;
    std::uintmax_t bytes = 0;
    for (const kcore::LoadedSheetFile& f : tree->files) bytes += fs::file_size(f.path, ec);
    if (bytes > best_bytes) best_bytes = bytes, best = root;
  }
  return best;
}

void BM_HierarchyCheckAgainstKicadErc(benchmark::State& state) {
  const fs::path root = largest_demo();
  if (root.empty() || !fs::exists(kCheckCli10)) {
    state.SkipWithError("KiCad's demos and kicad-cli 10 are needed (scripts/install-deps.sh)");
    return;
  }
  const nlohmann::json args = {{"filePath", root.string()}, {"hierarchy", true}, {"overlaps", true}};
  double ours = 0, kicad = 0;
  std::size_t findings = 0, sheets = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json reply = trelvo::verbs_sch_hier::sch_check(args);
    auto t1 = std::chrono::steady_clock::now();
    const kcore::CheckRun erc =
        kcore::run_check_report(kCheckCli10, kcore::CheckKind::Erc, root, {}, std::chrono::seconds(300));
    auto t2 = std::chrono::steady_clock::now();
    if (!reply.value("success", false) || !erc.report) {
      state.SkipWithError("a run failed");
      return;
    }
    findings = reply["findings"].size();
    sheets = reply["sheetsChecked"].get<std::size_t>();
    ours += std::chrono::duration<double>(t1 - t0).count();
    kicad += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["sheets"] = static_cast<double>(sheets);
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["kicad_ms"] = 1000 * kicad / static_cast<double>(state.iterations());
  state.counters["ratio"] = kicad > 0 ? ours / kicad : 0;
  state.SetLabel(root.filename().string());
}
BENCHMARK(BM_HierarchyCheckAgainstKicadErc)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
