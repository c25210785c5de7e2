#pragma once
// Small helpers shared by the schematic model tests: reading files, the demo
// folders, and running kicad-cli on sheets we wrote.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-platform/process.h"
#include "tests/support/test_paths.h"

namespace sch_test {

namespace fs = std::filesystem;

inline const fs::path kDemos9 = "/usr/share/kicad/demos";
inline const fs::path kDemos10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos";
inline const fs::path kCli9 = "/usr/bin/kicad-cli";
inline const fs::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
inline const fs::path kSymbols9 = "/usr/share/kicad/symbols";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline fs::path fixture(const std::string& name) { return trelvo_test::fixtures_dir() / "sch" / name; }

// A peer the test cannot do without: its absence fails the test loudly.
#define SCH_REQUIRE_PEER(path)                                                                        \
  do {                                                                                               \
    if (!std::filesystem::exists(path))                                                              \
      FAIL() << "missing KiCad peer " << (path) << " (run scripts/install-deps.sh to install it)";   \
  } while (0)

inline kplat::ChildRun run_cli(const fs::path& cli, std::vector<std::string> args, int seconds = 120) {
  kplat::ChildSpec spec;
  spec.program = cli;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(seconds);
  return kplat::run_child(spec);
}

// Every .kicad_sch below a folder, sorted.
inline std::vector<fs::path> sheets_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".kicad_sch") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A private copy of a demo project folder.
inline fs::path copy_demo(const fs::path& project_dir, const fs::path& into) {
  const fs::path dst = into / project_dir.filename();
  fs::copy(project_dir, dst, fs::copy_options::recursive);
  return dst;
}

}  // namespace sch_test
