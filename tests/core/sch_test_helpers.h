#pragma once
// Small helpers shared by the schematic model tests: fixtures, peers that must
// exist, and the demo sheets.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/sexpr/lossless_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace sch_test {

namespace fs = std::filesystem;

using trelvo_test::kCli10;
using trelvo_test::kCli9;
using trelvo_test::kDemos10;
using trelvo_test::kDemos9;
using trelvo_test::read_file;
using trelvo_test::run_kicad_cli;
using trelvo_test::write_file;
inline const fs::path kSymbols9 = "/usr/share/kicad/symbols";

inline fs::path fixture(const std::string& name) { return trelvo_test::fixtures_dir() / "sch" / name; }

// A tree parsed from a snippet of text; a parse failure fails the test.
inline kcore::SexprNode snippet(std::string_view text) {
  auto n = kcore::parse_sexpr_snippet(text);
  EXPECT_TRUE(n);
  return *n;
}

// A peer the test cannot do without: its absence fails the test loudly.
#define SCH_REQUIRE_PEER(path)                                                                        \
  do {                                                                                               \
    if (!std::filesystem::exists(path))                                                              \
      FAIL() << "missing KiCad peer " << (path) << " (run scripts/install-deps.sh to install it)";   \
  } while (0)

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
  trelvo_test::copy_project(project_dir, dst);
  return dst;
}

// A kicad-cli that logs each run, one line, then runs KiCad 10's.
inline fs::path logging_kicad_cli(const fs::path& dir, const fs::path& log) {
  const fs::path real = kCli10;
  EXPECT_TRUE(fs::exists(real)) << real << " is missing: scripts/install-deps.sh builds KiCad 10's shim";
  const fs::path wrapper = dir / "kicad-cli";
  write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// A logging kicad-cli at `wrapper` that runs the shell lines `before`, then
// KiCad 10's, then, a while after that one ended, `after`, and exits as it
// did; $out names the file its --output gave.
inline fs::path wrapped_kicad_cli(const fs::path& wrapper, const fs::path& log, const std::string& before,
                                  const std::string& after) {
  write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                          "'\nprev=\nfor a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n" + before +
                          "\n'" + kCli10.string() + "' \"$@\"\nrc=$?\nsleep 0.3\n" + after + "\nexit $rc\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// The runs a logging_kicad_cli has logged.
inline std::size_t runs_logged(const fs::path& log) {
  if (!fs::exists(log)) return 0;
  const std::string text = read_file(log);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace sch_test
