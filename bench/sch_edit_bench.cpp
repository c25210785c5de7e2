// Sheet edit speed against KiCad, in one run: a dry-run edit and the pins
// verb on KiCad's largest demo sheet beside kicad-cli 10's ERC of the same
// sheet (the ERC pair is what every written edit pays on top), and both on
// synthetic sheets of growing wire counts (their complexity figures show
// they are not cubic in the wiring).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/road/families.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kLargest[] = "/usr/share/kicad/demos/vme-wren/fpga-power.kicad_sch";  // the most bytes
const char kShim[] = "/var/cache/kicad-trelvo/bin/kicad-cli";

bool have(benchmark::State& state, const char* path) {
  if (fs::exists(path)) return true;
  state.SkipWithError((std::string("missing ") + path + " (run scripts/install-deps.sh)").c_str());
  return false;
}

// A dry run of a stretched symbol move: read, parse, edit, parse the edited
// text again; no kicad-cli.
void BM_DryRunMoveOnLargestDemoSheet(benchmark::State& state) {
  if (!have(state, kLargest)) return;
  const json args = {{"filePath", kLargest}, {"reference", "IC14"}, {"by", {2.54, 0}}, {"stretch", true}, {"dryRun", true}};
  for (auto _ : state) {
    const auto reply = trelvo::run_row("kicad_sch_move", args);
    if (!reply || !(*reply)["success"].get<bool>()) state.SkipWithError(reply ? reply->dump().c_str() : "no reply");
  }
}
BENCHMARK(BM_DryRunMoveOnLargestDemoSheet)->Unit(benchmark::kMillisecond);

void BM_PinsVerbOnLargestDemoSheet(benchmark::State& state) {
  if (!have(state, kLargest)) return;
  const json args = {{"filePath", kLargest}};
  std::size_t symbols = 0;
  for (auto _ : state) {
    const auto reply = trelvo::run_row("kicad_sch_pins", args);
    symbols = reply ? (*reply)["symbols"].size() : 0;
  }
  state.counters["symbols"] = static_cast<double>(symbols);
}
BENCHMARK(BM_PinsVerbOnLargestDemoSheet)->Unit(benchmark::kMillisecond);

// The peer: one ERC of the same sheet by kicad-cli 10.
void BM_KicadCliErcOfLargestDemoSheet(benchmark::State& state) {
  if (!have(state, kLargest) || !have(state, kShim)) return;
  for (auto _ : state) {
    const kcore::ErcRun run = kcore::run_sheet_erc(fs::path(kShim), kLargest);
    if (!run.ran) state.SkipWithError(run.reason.value_or("ERC did not run").c_str());
  }
}
BENCHMARK(BM_KicadCliErcOfLargestDemoSheet)->Unit(benchmark::kMillisecond)->Iterations(3);

// Written edits against KiCad's ERC, in one run: five moves of a part on a
// copy of the ecc83 demo project (each edit reads, edits, writes with its
// .bak and checks the project by ERC before and after), then five kicad-cli
// ERC runs of the same project. A run of edits takes each ERC before from
// the last edit's after, so `ratio` (edits' time over ERC runs' time) is near
// 1; two ERC runs per edit would put it near 2.
const char kEcc83Sheet[] = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_sch";

void BM_FiveWrittenEditsAgainstFiveKicadErcRuns(benchmark::State& state) {
  if (!have(state, kEcc83Sheet)) return;
  const kcore::KicadDetection kicad = kcore::cached_kicad_install();
  if (kicad.installs.empty()) {
    state.SkipWithError("no kicad-cli detected (put /var/cache/kicad-trelvo/bin first on PATH)");
    return;
  }
  const fs::path cli = kicad.installs.front().kicadCli;
  const fs::path dir = fs::temp_directory_path() / "zelk-sch-edit-bench-written";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* ext : {".kicad_sch", ".kicad_pro", ".kicad_sym"})
    fs::copy_file(fs::path(kEcc83Sheet).replace_extension(ext), dir / ("ecc83-pp" + std::string(ext)));
  fs::copy_file(fs::path(kEcc83Sheet).parent_path() / "sym-lib-table", dir / "sym-lib-table");
  const fs::path sheet = dir / "ecc83-pp.kicad_sch";
  const json move = {{"filePath", sheet.string()}, {"reference", "C1"}, {"by", {2.54, 0}}};
  // The first edit of the copy checks before and after; the timed runs start
  // from there, as an agent's edits after its first do.
  if (const auto first = trelvo::run_row("kicad_sch_move", move); !first || !(*first)["success"].get<bool>()) {
    state.SkipWithError(first ? first->dump().c_str() : "no reply");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double edits_s = 0, erc_s = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < 5; ++i) {
      const auto reply = trelvo::run_row("kicad_sch_move", move);
      if (!reply || !(*reply)["success"].get<bool>() || (*reply)["erc"]["ran"] != true) {
        state.SkipWithError(reply ? reply->dump().c_str() : "no reply");
        return;
      }
    }
    const auto b = Clock::now();
    for (int i = 0; i < 5; ++i)
      if (const kcore::ErcRun run = kcore::run_sheet_erc(cli, sheet); !run.ran) {
        state.SkipWithError(run.reason.value_or("ERC did not run").c_str());
        return;
      }
    const auto c = Clock::now();
    edits_s += std::chrono::duration<double>(b - a).count();
    erc_s += std::chrono::duration<double>(c - b).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["edits_s"] = edits_s / n;
  state.counters["kicad_erc_s"] = erc_s / n;
  state.counters["ratio"] = erc_s > 0 ? edits_s / erc_s : 0;
  fs::remove_all(dir);
}
BENCHMARK(BM_FiveWrittenEditsAgainstFiveKicadErcRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

// A dry-run annotation of one sheet of the largest hierarchical demo: it
// reads and parses every sheet of the project for the numbers in use.
const char kHierarchyRoot[] = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch";

void BM_DryRunAnnotateAcrossLargestProject(benchmark::State& state) {
  if (!have(state, kLargest) || !have(state, kHierarchyRoot)) return;
  const json args = {{"filePath", kLargest}, {"dryRun", true}};
  std::size_t sheets = 0;
  for (auto _ : state) {
    const auto reply = trelvo::run_row("kicad_sch_annotate", args);
    if (!reply || !(*reply)["success"].get<bool>()) {
      state.SkipWithError(reply ? reply->dump().c_str() : "no reply");
      return;
    }
    sheets = (*reply)["sheetsScanned"].size();
  }
  state.counters["sheets"] = static_cast<double>(sheets);
}
BENCHMARK(BM_DryRunAnnotateAcrossLargestProject)->Unit(benchmark::kMillisecond);

// The peer: kicad-cli 10's ERC of the whole project from its root.
void BM_KicadCliErcOfLargestProject(benchmark::State& state) {
  if (!have(state, kHierarchyRoot) || !have(state, kShim)) return;
  for (auto _ : state) {
    const kcore::ErcRun run = kcore::run_sheet_erc(fs::path(kShim), kHierarchyRoot);
    if (!run.ran) state.SkipWithError(run.reason.value_or("ERC did not run").c_str());
  }
}
BENCHMARK(BM_KicadCliErcOfLargestProject)->Unit(benchmark::kMillisecond)->Iterations(2);

// n resistors in a row, pin 2 of each wired to pin 1 of the next, with a
// label on every wire: n wires, 2n pins.
std::string resistor_chain(std::size_t n) {
  // KiCad's own resistor, embedded under its library id.
  const std::string lib = bench::read_file("/usr/share/kicad/symbols/Device.kicad_sym");
  const std::size_t start = lib.find("(symbol \"R\"");
  std::string def;
  if (start != std::string::npos) {
    int depth = 0;
    std::size_t i = start;
    for (; i < lib.size(); ++i) {
      if (lib[i] == '(') ++depth;
      if (lib[i] == ')' && --depth == 0) break;
    }
    def = "(symbol \"Device:R\"" + lib.substr(start + 11, i + 1 - start - 11);
  }
  std::string out = "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"00000000-0000-0000-0000-000000000001\")"
                    " (paper \"A0\") (lib_symbols " + def;
  out += ")\n";
  for (std::size_t k = 0; k < n; ++k) {
    const double x = 25.4 + static_cast<double>(k % 200) * 10.16, y = 25.4 + static_cast<double>(k / 200) * 15.24;
    const std::string id = std::to_string(k + 2);
    out += "(symbol (lib_id \"Device:R\") (at " + kcore::format_decimal4(x) + " " + kcore::format_decimal4(y) +
           " 90) (unit 1) (uuid \"r-" + id + "\") (property \"Reference\" \"R" + id + "\" (at 0 0 0)))\n";
    out += "(wire (pts (xy " + kcore::format_decimal4(x + 3.81) + " " + kcore::format_decimal4(y) + ") (xy " +
           kcore::format_decimal4(x + 6.35) + " " + kcore::format_decimal4(y) + ")) (uuid \"w-" + id + "\"))\n";
    out += "(label \"N" + id + "\" (at " + kcore::format_decimal4(x + 5.08) + " " + kcore::format_decimal4(y) +
           " 0) (uuid \"l-" + id + "\"))\n";
  }
  return out + ")\n";
}

void scaled(benchmark::State& state, const char* verb, json args) {
  if (!have(state, kLargest)) return;
  const fs::path dir = fs::temp_directory_path() / ("zelk-sch-edit-bench-" + std::to_string(state.range(0)));
  fs::create_directories(dir);
  const fs::path sheet = dir / "chain.kicad_sch";
  std::ofstream(sheet) << resistor_chain(static_cast<std::size_t>(state.range(0)));
  args["filePath"] = sheet.string();
  for (auto _ : state) {
    const auto reply = trelvo::run_row(verb, args);
    if (!reply || !(*reply)["success"].get<bool>()) state.SkipWithError(reply ? reply->dump().c_str() : "no reply");
  }
  state.SetComplexityN(state.range(0));
  fs::remove_all(dir);
}

void BM_PinsVerbScaling(benchmark::State& state) { scaled(state, "kicad_sch_pins", json::object()); }
BENCHMARK(BM_PinsVerbScaling)->RangeMultiplier(4)->Range(64, 4096)->Complexity()->Unit(benchmark::kMillisecond);

void BM_DryRunWireScaling(benchmark::State& state) {
  scaled(state, "kicad_sch_wire", {{"points", {{20.32, 12.7}, {20.32, 2000}}}, {"dryRun", true}});
}
BENCHMARK(BM_DryRunWireScaling)->RangeMultiplier(4)->Range(64, 4096)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
