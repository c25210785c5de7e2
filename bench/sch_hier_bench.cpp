// The sheet tree verb against kicad-cli 10's netlist export of the same
// design (the only other way to learn the sheet list), on the deepest KiCad
// demo hierarchy, both timed in the same run; `ratio` is ours over KiCad's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDemoRoot = "/usr/share/kicad/demos";
const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

// The demo root sheet whose tree is deepest (then largest).
fs::path deepest_demo() {
  fs::path best;
  std::pair<std::size_t, std::size_t> best_size{0, 0};
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(kDemoRoot, ec)) {
    const fs::path root = dir.path() / (dir.path().filename().string() + ".kicad_sch");
    auto tree = kcore::load_sheet_tree(root);
    if (!tree) continue;
    std::size_t depth = 0;
    for (const kcore::SheetEntry& e : tree->entries) depth = std::max(depth, e.depth);
    const std::pair<std::size_t, std::size_t> size{depth, tree->entries.size()};
    if (size > best_size) best_size = size, best = root;
  }
  return best;
}

void BM_HierarchyAgainstKicadCliNetlist(benchmark::State& state) {
  const fs::path root = deepest_demo();
  if (root.empty() || !fs::exists(kCli10)) {
    state.SkipWithError("KiCad's demos and kicad-cli 10 are needed (scripts/install-deps.sh)");
    return;
  }
  const nlohmann::json args = {{"filePath", root.string()}};
  double ours = 0, kicad = 0;
  std::size_t sheets = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json reply = trelvo::verbs_sch_hier::sch_hierarchy(args);
    auto t1 = std::chrono::steady_clock::now();
    auto netlist = kcore::netlist_from_schematic(kCli10, root);
    auto t2 = std::chrono::steady_clock::now();
    if (!reply.value("success", false) || !netlist) {
      state.SkipWithError("a run failed");
      return;
    }
    sheets = netlist->sheets.size();
    ours += std::chrono::duration<double>(t1 - t0).count();
    kicad += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["sheets"] = static_cast<double>(sheets);
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["kicad_ms"] = 1000 * kicad / static_cast<double>(state.iterations());
  state.counters["ratio"] = kicad > 0 ? ours / kicad : 0;
  state.SetLabel(root.filename().string());
}
BENCHMARK(BM_HierarchyAgainstKicadCliNetlist)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
