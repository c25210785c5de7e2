// Unpacking a 50 MB deflated library bundle the way the bundle installer
// does (the whole directory checked, then each data entry streamed into the
// staging folder, capped at its declared size), against Python's zipfile
// extracting the same archive, in the same run. Counters: ours_s, python_s
// and ratio (ours / python).
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "kicad-core/kicad_env/library_bundle.h"
#include "kicad-platform/process.h"

namespace {

namespace fs = std::filesystem;

// 200 footprint-like texts of 200 kB and 24 models of 2 MB of noise: about
// 50 MB once deflated, as a vendor's bundle with its 3D bodies is.
const char* kMakeBundle =
    "import sys, os, random, zipfile\n"
    "random.seed(7)\n"
    "line = '  (pad \"1\" smd roundrect (at -0.825 0) (size 0.8 0.95) (layers \"F.Cu\" \"F.Paste\"))\\n'\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    z.writestr('Bench/Bench.kicad_sym', '(kicad_symbol_lib (version 20241209))\\n')\n"
    "    for i in range(200):\n"
    "        body = ''.join(line.replace('1', str(random.randint(1, 99))) for _ in range(2400))\n"
    "        z.writestr('Bench/Bench.pretty/FP_%d.kicad_mod' % i, body)\n"
    "    for i in range(24):\n"
    "        z.writestr('Bench/3dmodels/FP_%d.step' % i, random.randbytes(2 << 20))\n";

const char* kPythonExtract =
    "import sys, time, zipfile\n"
    "t = time.perf_counter()\n"
    "with zipfile.ZipFile(sys.argv[1]) as z: z.extractall(sys.argv[2])\n"
    "print(time.perf_counter() - t)\n";

kplat::ChildRun bundle_python(const std::vector<std::string>& args) {
  kplat::ChildSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = args;
  return kplat::run_child(spec);
}

void BM_LibraryBundleUnpackVsPythonZipfile(benchmark::State& state) {
  const fs::path work = fs::temp_directory_path() / ("zelk-bundle-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path zip = work / "Bench.zip";
  const kplat::ChildRun made = bundle_python({"-c", kMakeBundle, zip.string()});
  if (made.exit_code != 0) {
    state.SkipWithError(("python3 could not make the bundle: " + made.stderr_text).c_str());
    return;
  }
  double ours = 0, python = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(work / "ours", ec);
    fs::remove_all(work / "python", ec);
    fs::create_directories(work / "ours");
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<std::size_t> unpacked = kcore::unpack_bundle(zip, work / "ours");
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!unpacked) {
      state.SkipWithError(unpacked.error().message.c_str());
      break;
    }
    files = *unpacked;
    const kplat::ChildRun run = bundle_python({"-c", kPythonExtract, zip.string(), (work / "python").string()});
    if (run.exit_code != 0) {
      state.SkipWithError(("python3 failed: " + run.stderr_text).c_str());
      break;
    }
    python = std::stod(run.stdout_text);
  }
  std::error_code ec;
  state.counters["zip_mb"] = static_cast<double>(fs::file_size(zip, ec)) / 1e6;
  state.counters["files"] = static_cast<double>(files);
  state.counters["ours_s"] = ours;
  state.counters["python_s"] = python;
  state.counters["ratio"] = python > 0 ? ours / python : 0;
  fs::remove_all(work, ec);
}
BENCHMARK(BM_LibraryBundleUnpackVsPythonZipfile)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
