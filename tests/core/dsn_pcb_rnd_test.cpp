// An independent reader of our design files: pcb-rnd (its Specctra DSN
// importer) loads ours and KiCad 9's own of the same demo board in batch mode;
// ours may raise no error line that KiCad's does not, and it must find the
// components and pins we wrote.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/routing/dsn_export.h"
#include "kicad-platform/process.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

struct RndLoad {
  std::set<std::string> errors;  // "E:" lines
  std::size_t components = 0, pins = 0;
};

// pcb-rnd loads the design file and saves it as lihata, whose subcircuits
// and terminals are counted.
RndLoad pcb_rnd_load(const fs::path& dsn, const fs::path& dir) {
  RndLoad out;
  const fs::path saved = dir / (dsn.stem().string() + ".lht");
  kplat::ChildSpec spec;
  spec.program = "/usr/bin/pcb-rnd";
  spec.args = {"--gui", "batch"};
  spec.stdin_text = "LoadFrom(Layout, " + dsn.string() + ")\nSaveTo(LayoutAs, " + saved.string() + ", lihata)\n";
  spec.env = {{"HOME", dir.string()}};
  spec.working_dir = dir;
  spec.time_limit = std::chrono::seconds(120);
  const kplat::ChildRun run = kplat::run_child(spec);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::istringstream lines(run.stdout_text + "\n" + run.stderr_text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E:")) out.errors.insert(line);
  std::ifstream in(saved);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    if (line.compare(at, 8, "ha:subc.") == 0) ++out.components;
    if (line.compare(at, 5, "term=") == 0) ++out.pins;
  }
  return out;
}

}  // namespace

TEST(DsnPcbRnd, AnotherReaderLoadsOurDesignFileAsWellAsKicads) {
  ASSERT_TRUE(fs::exists("/usr/bin/pcb-rnd")) << "pcb-rnd is missing: scripts/install-deps.sh installs pcb-rnd-core and "
                                                 "pcb-rnd-io-alien";
  const fs::path board = trelvo_test::kDemos9 / "sonde xilinx/sonde xilinx.kicad_pcb";
  ASSERT_TRUE(fs::exists(board)) << "KiCad 9's demos are missing: scripts/install-deps.sh installs kicad-demos";
  trelvo_test::TempDir tmp("zelk-rnd-");
  auto ours = kcore::export_board_dsn(board, {});
  ASSERT_TRUE(ours) << ours.error().message;
  const fs::path our_file = tmp.path / "ours.dsn";
  std::ofstream(our_file, std::ios::binary) << ours->text;

  const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad9, trelvo_test::source_dir() / "tests/support/dsn_pcbnew.py",
      {tmp.path.string(), board.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path kicad_file = nlohmann::json::parse(run.out).at(board.string()).at("dsn").get<std::string>();

  const RndLoad mine = pcb_rnd_load(our_file, tmp.path);
  const RndLoad theirs = pcb_rnd_load(kicad_file, tmp.path);
  std::vector<std::string> extra;
  std::set_difference(mine.errors.begin(), mine.errors.end(), theirs.errors.begin(), theirs.errors.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(extra.empty()) << extra.front();
  EXPECT_EQ(mine.components, ours->components);
  EXPECT_EQ(mine.pins, ours->pins);
  EXPECT_EQ(mine.components, theirs.components);
  EXPECT_EQ(mine.pins, theirs.pins);
}
