// KiCad 10 as the server runs it reads the user's own settings and library
// tables: a footprint library the server installs into the user's global
// fp-lib-table is known to the DRC the server runs next, with nothing handed
// to KiCad 10 but the server's own environment. In a home where KiCad never
// ran, an add-on package leaves KiCad 10 able to start.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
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

namespace {

// A home where KiCad has never run: no global library tables, and a Windows
// profile variable that must not move KiCad's add-on folder on Linux.
struct FreshHomeServer {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-k10-fresh-");
    return dir;
  }
  static fs::path settings() { return root() / ".config" / "kicad" / "10.0"; }
  static fs::path third_party() { return root() / ".local" / "share" / "kicad" / "10.0" / "3rdparty"; }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("HOME", root().string())
        .with_env("XDG_CONFIG_HOME", (root() / ".config").string())
        .with_env("XDG_DATA_HOME", (root() / ".local" / "share").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA")
        .without_env("TRELVO_KICAD10_HOME")
        .without_env("TRELVO_KICAD10_CONFIG_HOME");
  }
  static constexpr bool kWarmUp = true;
};

class Kicad10FreshHome : public trelvo_test::SharedServerTest<FreshHomeServer> {
 protected:
  static fs::path demo_board(const std::string& tag) {
    const fs::path dir = FreshHomeServer::root() / "boards" / tag;
    fs::create_directories(dir);
    fs::copy_file(trelvo_test::kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb", dir / "pic_programmer.kicad_pcb",
                  fs::copy_options::overwrite_existing);
    return dir / "pic_programmer.kicad_pcb";
  }
  // KiCad 10 is the KiCad this server found (it was probed before any
  // library was planted that stops it from starting).
  static void expect_kicad10_primary() {
    const json versions = call("kicad_list_versions", json::object());
    EXPECT_TRUE(versions["primary"].value("cliVersion", "").starts_with("10.")) << versions.dump();
  }
  // The global tables of a KiCad that never ran: none.
  static void remove_global_tables() {
    for (const char* table : {"sym-lib-table", "fp-lib-table", "design-block-lib-table"})
      fs::remove(FreshHomeServer::settings() / table);
  }
};

// KiCad 10 scans its add-on folder at every start and dies of SIGSEGV on a
// library there while its global tables are missing: the run says so.
TEST_F(Kicad10FreshHome, AKicadCliThatDiesOfASignalIsReportedByIt) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 shim missing (scripts/install-deps.sh)";
  expect_kicad10_primary();
  remove_global_tables();
  const fs::path planted = FreshHomeServer::third_party() / "symbols" / "com_trelvo_planted";
  fs::create_directories(planted);
  trelvo_test::write_file(planted / "Planted.kicad_sym", "(kicad_symbol_lib (version 20231120) (generator \"t\"))\n");
  const json drc = call("kicad_run_drc", {{"filePath", demo_board("crash").string()}});
  fs::remove_all(planted);
  EXPECT_EQ(drc["success"], false) << drc.dump().substr(0, 800);
  EXPECT_EQ(drc["errorCode"], "cli_failed");
  EXPECT_EQ(drc.value("error", "").rfind("DRC produced no output. stderr: kicad-cli crashed (signal 11, SIGSEGV)", 0), 0u)
      << drc["error"];
  EXPECT_EQ(drc.value("exitSignal", 0), 11);
}

// A package installed into that home leaves KiCad 10 able to start: its
// global tables are made before the package lands, in KiCad's own add-on
// folder (not under USERPROFILE), and kicad-cli is started after the install.
TEST_F(Kicad10FreshHome, APackageInstalledIntoAFreshHomeLeavesKicadCliRunning) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 shim missing (scripts/install-deps.sh)";
  expect_kicad10_primary();
  remove_global_tables();
  const fs::path site = FreshHomeServer::root() / "site";
  fs::create_directories(site);
  const trelvo_test::ArgvResult built = trelvo_test::run_argv(
      {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/pcm_site_builder.py").string(), site.string(),
       "https://127.0.0.1:9/static", "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod",
       "/usr/share/kicad/schemas/pcm.v1.schema.json"});
  ASSERT_EQ(built.exit_code, 0) << built.err;

  const json installed = call("kicad_pcm_install", {{"zipPath", (site / "lib-1.0.zip").string()}});
  ASSERT_EQ(installed["success"], true) << installed.dump(1);
  EXPECT_EQ(installed["kicadStarts"], true);
  EXPECT_EQ(installed["thirdPartyDir"], FreshHomeServer::third_party().string()) << "KiCad's own add-on folder";
  EXPECT_EQ(installed["thirdPartyResolvedBy"], "platform user_dir (~/.local/share/kicad/<ver>/3rdparty)");
  EXPECT_EQ(installed["libraryTablesMade"], json({"sym-lib-table", "fp-lib-table", "design-block-lib-table"}));
  EXPECT_TRUE(fs::exists(FreshHomeServer::third_party() / "symbols/com_trelvo_testlib/TLib.kicad_sym"));
  EXPECT_FALSE(fs::exists(FreshHomeServer::root() / "profile" / "Documents")) << "nothing under the Windows profile";

  const fs::path board = demo_board("after-install");
  const json drc = call("kicad_run_drc", {{"filePath", board.string()}});
  EXPECT_EQ(drc["success"], true) << drc.dump().substr(0, 800);
  fs::create_directories(board.parent_path() / "out");
  const json pos = call("kicad_export_pos", {{"filePath", board.string()}, {"outputDir", (board.parent_path() / "out").string()}});
  EXPECT_EQ(pos["success"], true) << pos.dump().substr(0, 800);
  // KiCad's own scan found the package: it added the library's row itself.
  EXPECT_NE(trelvo_test::read_file(FreshHomeServer::settings() / "sym-lib-table").find("PCM_TLib"), std::string::npos)
      << trelvo_test::read_file(FreshHomeServer::settings() / "sym-lib-table");
  EXPECT_EQ(call("kicad_pcm_uninstall", {{"identifier", "com.trelvo.testlib"}})["success"], true);
}

}  // namespace
