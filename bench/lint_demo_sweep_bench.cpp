// Board and schematic lint on every KiCad 9 demo (each board and each root
// sheet, copied to a scratch folder), once with kicad-cli 10 and once with
// kicad-cli 9 as the primary KiCad, against kicad-cli's own JSON report of
// the same check in the same run: the counts by severity must be equal
// (`mismatches` 0) and `lint_over_kicad` is the time of the verb over the time
// of kicad-cli alone. Each row is printed with its verdict sign. vme-wren
// (a 70 MB board, minutes of DRC) runs only with ZELK_BENCH_ALL=1.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/families/lint/handlers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bench::seconds_since;

const fs::path kSweepDemos = "/usr/share/kicad/demos";

struct Design {
  fs::path file;
  bool board;
};

// Every board, and every sheet named like its project (the root sheet).
std::vector<Design> demo_designs(const fs::path& root) {
  std::vector<Design> out;
  const bool all = std::getenv("ZELK_BENCH_ALL") != nullptr;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const fs::path& p = e.path();
    if (!all && p.string().find("vme-wren") != std::string::npos) continue;
    if (p.extension() == ".kicad_pcb") out.push_back({p, true});
    if (p.extension() == ".kicad_sch" && fs::exists(fs::path(p).replace_extension(".kicad_pro")))
      out.push_back({p, false});
  }
  std::sort(out.begin(), out.end(), [](const Design& a, const Design& b) { return a.file < b.file; });
  return out;
}

std::map<std::string, std::size_t> own_severities(const json& report) {
  std::map<std::string, std::size_t> counts;
  auto add = [&](const json& list) {
    if (!list.is_array()) return;
    for (const json& v : list) ++counts[v.value("severity", std::string("warning"))];
  };
  add(report.value("violations", json()));
  add(report.value("unconnected_items", json()));
  add(report.value("schematic_parity", json()));
  for (const json& sheet : report.value("sheets", json::array())) add(sheet.value("violations", json()));
  return counts;
}

void sweep(benchmark::State& state, const char* path_value, const char* label) {
  if (!fs::is_directory(kSweepDemos)) {
    state.SkipWithError("KiCad 9's demos are missing (run scripts/install-deps.sh)");
    return;
  }
  setenv("PATH", path_value, 1);
  const kcore::KicadDetection detection = kcore::refresh_kicad_install_cache();
  if (detection.installs.empty()) {
    state.SkipWithError("no kicad-cli found");
    return;
  }
  const fs::path cli = detection.installs.front().kicadCli;
  const fs::path scratch = fs::temp_directory_path() / ("zelk-lint-sweep-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::copy(kSweepDemos, scratch, fs::copy_options::recursive);
  std::size_t designs = 0, mismatches = 0;
  double lint_s = 0, kicad_s = 0;
  for (auto _ : state) {
    for (const Design& d : demo_designs(scratch)) {
      ++designs;
      auto t0 = std::chrono::steady_clock::now();
      const json reply = d.board ? trelvo::verbs_lint::lint_board({{"filePath", d.file.string()}})
                                 : trelvo::verbs_lint::lint_schematic({{"filePath", d.file.string()}});
      lint_s += seconds_since(t0);
      const fs::path report = scratch / "own-report.json";
      std::vector<std::string> args = d.board ? std::vector<std::string>{"pcb", "drc", "--format", "json",
                                                                         "--severity-all", "--all-track-errors",
                                                                         "--schematic-parity"}
                                              : std::vector<std::string>{"sch", "erc", "--format", "json",
                                                                         "--severity-all"};
      args.insert(args.end(), {d.file.string(), "--output", report.string()});
      t0 = std::chrono::steady_clock::now();
      const kcore::CliRun run = kcore::run_kicad_cli(cli, args, std::chrono::minutes(10));
      kicad_s += seconds_since(t0);
      const std::string text = bench::read_file(report);
      fs::remove(report);
      std::map<std::string, std::size_t> own;
      if (!text.empty()) own = own_severities(json::parse(text, nullptr, false));
      const json summary = reply.contains("data") ? reply["data"]["summary"] : json::object();
      std::size_t own_total = 0;
      for (const auto& [severity, n] : own) own_total += n;
      const bool same = reply.value("success", false) && summary.value("errors", 0u) == own["error"] &&
                        summary.value("warnings", 0u) == own["warning"] && summary.value("info", 0u) == own["info"] &&
                        summary.value("total", 0u) == own_total;
      mismatches += !same;
      const std::string hint = reply.value("_hint", std::string());
      std::cerr << label << " " << fs::relative(d.file, scratch).string() << ": "
                << (reply.value("success", false) ? hint.substr(0, hint.find(' ')) : reply.value("errorCode", "?"))
                << " errors " << summary.value("errors", 0u) << "/" << own["error"] << " warnings "
                << summary.value("warnings", 0u) << "/" << own["warning"] << " exit " << run.exitCode
                << (same ? "" : "  MISMATCH") << "\n";
    }
  }
  fs::remove_all(scratch);
  state.counters["designs"] = static_cast<double>(designs);
  state.counters["mismatches"] = static_cast<double>(mismatches);
  state.counters["lint_s"] = lint_s;
  state.counters["kicad_s"] = kicad_s;
  state.counters["lint_over_kicad"] = kicad_s > 0 ? lint_s / kicad_s : 0;
}

void BM_LintEveryDemoKicad10(benchmark::State& state) {
  sweep(state, "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin", "kicad-cli 10");
}
void BM_LintEveryDemoKicad9(benchmark::State& state) { sweep(state, "/usr/sbin:/usr/bin:/sbin:/bin", "kicad-cli 9"); }
BENCHMARK(BM_LintEveryDemoKicad10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LintEveryDemoKicad9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
