// KiCad 10 as the server runs it reads the user's own settings and library
// tables: a footprint library the server installs into the user's global
// fp-lib-table is known to the DRC the server runs next, with nothing handed
// to KiCad 10 but the server's own environment.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct UserHomeServer {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-k10-home-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / ".config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA")
        .without_env("TRELVO_KICAD10_HOME")
        .without_env("TRELVO_KICAD10_CONFIG_HOME");
  }
  static constexpr bool kWarmUp = true;
};

using Kicad10UserHome = trelvo_test::SharedServerTest<UserHomeServer>;

TEST_F(Kicad10UserHome, AnInstalledLibraryIsKnownToTheDrcTheServerRuns) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 shim missing (scripts/install-deps.sh)";
  const fs::path stock = "/usr/share/kicad/footprints/Package_TO_SOT_SMD.pretty/SOT-23.kicad_mod";
  ASSERT_TRUE(fs::exists(stock)) << "KiCad's footprints are missing (scripts/install-deps.sh)";
  const json installed = call("kicad_install_footprint", {{"filePath", stock.string()}});
  ASSERT_EQ(installed["success"], true) << installed.dump();

  const fs::path dir = UserHomeServer::root() / "board";
  fs::create_directories(dir);
  const std::string header =
      trelvo_test::read_file(trelvo_test::source_dir() / "tests/fixtures/pcb/arc_outline_corners.kicad_pcb");
  const fs::path board = dir / "placed.kicad_pcb";
  trelvo_test::write_file(board, header.substr(0, header.find("\t(net 0 \"\")")) +
                                     "\t(net 0 \"\")\n\t(gr_rect (start 100 80) (end 130 100) (stroke (width 0.1) "
                                     "(type solid)) (fill no) (layer \"Edge.Cuts\") (uuid "
                                     "\"22222222-2222-4222-8222-222222222222\"))\n)\n");
  trelvo_test::write_file(dir / "placed.kicad_pro", "{}\n");
  const json placed = call("kicad_add_footprint", {{"filePath", board.string()}, {"libraryId", "Zelk:SOT-23"},
                                                   {"x", 112}, {"y", 90}, {"reference", "U1"}, {"source", "file"}});
  ASSERT_EQ(placed["success"], true) << placed.dump();

  const json drc = call("kicad_run_drc", {{"filePath", board.string()}});
  ASSERT_EQ(drc["success"], true) << drc.dump().substr(0, 1500);
  EXPECT_TRUE(drc.value("kicadVersion", std::string("10.")).starts_with("10.")) << drc.dump().substr(0, 600);
  const std::string text = drc.dump();
  EXPECT_EQ(text.find("lib_footprint_issues"), std::string::npos) << "KiCad 10 did not find the installed library: "
                                                                  << text.substr(0, 3000);
  EXPECT_EQ(text.find("lib_footprint_mismatch"), std::string::npos) << text.substr(0, 3000);
}

}  // namespace
