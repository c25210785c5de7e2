// kicad_netlist on the largest demo against kicad-cli 10's bare netlist
// export of the same root, in the same run: the ratio of the two is what the
// verb's reading of the XML and its reply add to KiCad's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-trelvo/families/netlist/handlers.h"
#include "kicad-platform/folders.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kRoot =
    "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch";

void BM_KicadCliBareExport(benchmark::State& state) {
  const fs::path out = kplat::make_temp_file("zelk-netlist-bench-", ".xml");
  for (auto _ : state) {
    kcore::CliRun run = kcore::run_kicad_cli(
        kCli10, {"sch", "export", "netlist", "--format", "kicadxml", "--output", out.string(), kRoot.string()},
        std::chrono::seconds(300));
    if (run.exitCode != 0) state.SkipWithError("kicad-cli 10 failed");
  }
  std::error_code ec;
  fs::remove(out, ec);
}
BENCHMARK(BM_KicadCliBareExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KicadNetlistVerb(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json reply = trelvo::verbs_netlist_compiled::netlist({{"filePath", kRoot.string()}, {"parts", true}});
    if (reply.value("success", false) != true) state.SkipWithError(reply.dump().substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_KicadNetlistVerb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
