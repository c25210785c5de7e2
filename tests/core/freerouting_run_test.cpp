#include "kicad-core/freerouting/freerouting_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/server_state/progress.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

// An install or uninstall of the private copy holds the folder alone: a run
// meanwhile is refused before anything starts, and leaves no work folder.
TEST(FreeroutingRunHold, ARunIsRefusedWhileAnInstallHoldsTheFolder) {
  trelvo_test::TempDir dir("zelk-run-hold-");
  const fs::path board = dir.path / "ecc83-pp.kicad_pcb";
  fs::copy_file("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb", board);
  kcore::Result<kcore::LoadedBoard> loaded = kcore::load_board_for_copper(board.string());
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::string holder;
  std::optional<kcore::FreeroutingFolderHold> install =
      kcore::hold_freerouting_folder(kcore::FreeroutingUse::Install, &holder);
  ASSERT_TRUE(install) << holder;

  kcore::FreeroutingRunArgs args;
  args.board = std::move(*loaded);
  args.exe = "/bin/false";
  args.dryRun = true;
  kcore::ProgressGuard progress("autoroute", "a run beside an install", "freerouting-run-test");
  const kcore::FreeroutingRunReport report = kcore::run_freerouting(args, progress, {});
  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->code, "freerouting_busy");
  EXPECT_TRUE(report.freerouting.is_null()) << "the router was started";
  EXPECT_FALSE(report.workDir);

  // Once the install has let go, runs hold the folder together.
  install.reset();
  std::optional<kcore::FreeroutingFolderHold> run1 = kcore::hold_freerouting_folder(kcore::FreeroutingUse::Run, &holder);
  std::optional<kcore::FreeroutingFolderHold> run2 = kcore::hold_freerouting_folder(kcore::FreeroutingUse::Run, &holder);
  EXPECT_TRUE(run1 && run2);
  EXPECT_FALSE(kcore::hold_freerouting_folder(kcore::FreeroutingUse::Install, &holder));
}

}  // namespace
