// Faults in how the server treats a user's files, each row a reproduction
// over real HTTP on copies of KiCad's demo boards: texts KiCad cannot read
// back, links, read-only boards, planted links in output folders, a killed
// writer's leftovers, a flip and its inverse, VRML models in STEP exports,
// and boards older than KiCad 6.
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using DataAndFileFaults = SharedServerTest<>;

const fs::path kDemos = "/usr/share/kicad/demos";

// A copy of a demo board (or of its whole folder) in a private folder.
fs::path copy_demo(const fs::path& dir, const std::string& demo, bool whole_folder = false) {
  const fs::path source = kDemos / demo;
  if (!fs::exists(source)) throw std::runtime_error(source.string() + " is missing (kicad-demos from bookworm-backports)");
  if (!whole_folder) {
    fs::copy_file(source, dir / source.filename());
    return dir / source.filename();
  }
  trelvo_test::copy_project(source.parent_path(), dir / "project");
  return dir / "project" / source.filename();
}

std::uint32_t ended_process_id() {
  const ArgvResult r = run_argv({"/bin/sh", "-c", "echo $$"});
  return static_cast<std::uint32_t>(std::stoul(r.out));
}

bool kicad_loads(const char* cli, const fs::path& board) {
  const ArgvResult r = run_argv({cli, "pcb", "export", "pos", "-o", (board.parent_path() / "check.pos").string(),
                                 board.string()});
  return r.exit_code == 0;
}

struct Fault {
  const char* name;
  // Prepares the files in the row's own folder; the command to send.
  std::function<json(const fs::path& dir)> setup;
  std::function<void(const fs::path& dir, json reply)> check;
};

TEST_F(DataAndFileFaults, EachReproductionIsMended) {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kKicad9)) << "kicad-cli 9 missing at " << kKicad9;
  const std::string ecc83 = "ecc83/ecc83-pp.kicad_pcb";
  auto edit_value = [](const fs::path& board, std::size_t length) {
    return json{{"command", "kicad_edit_footprint"},
                {"args", {{"filePath", board.string()}, {"ref", "R1"}, {"value", std::string(length, 'x')}}}};
  };
  std::map<std::string, std::string> before;  // bytes a row must find unchanged
  const Fault faults[] = {
      {"a value of 1,000,000 characters is refused: KiCad 9 and 10 could not read the board back",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         before["board"] = read_file(board);
         return edit_value(board, 1000000);
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "text_too_long") << reply.dump().substr(0, 600);
         EXPECT_EQ(reply["maxLineBytes"], 1000000);
         EXPECT_EQ(read_file(dir / "ecc83-pp.kicad_pcb"), before["board"]);
         EXPECT_FALSE(fs::exists(dir / "ecc83-pp.kicad_pcb.zelk-bak"));
       }},
      {"a value that fills KiCad 9's line to the byte is written, verified, and KiCad 9 loads it",
       // "\t\t(property \"Value\" \"" is 21 bytes, then the value, "\"" and the line feed.
       [&](const fs::path& dir) { return edit_value(copy_demo(dir, ecc83), 1000000 - 23); },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(reply["verified"], true);
         EXPECT_TRUE(kicad_loads(kKicad9, dir / "ecc83-pp.kicad_pcb"));
       }},
      {"an edit through a link changes the linked board and keeps the link",
       [&](const fs::path& dir) {
         const fs::path real = copy_demo(dir, ecc83);
         fs::create_directories(dir / "links");
         fs::create_symlink(real, dir / "links" / "board.kicad_pcb");
         before["board"] = read_file(real);
         return json{{"command", "kicad_edit_footprint"},
                     {"args", {{"filePath", (dir / "links" / "board.kicad_pcb").string()}, {"ref", "R1"}, {"value", "4k7"}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(reply["verified"], true);
         EXPECT_TRUE(fs::is_symlink(dir / "links" / "board.kicad_pcb"));
         const std::string now = read_file(dir / "ecc83-pp.kicad_pcb");
         EXPECT_NE(now, before["board"]);
         EXPECT_NE(now.find("\"4k7\""), std::string::npos);
         EXPECT_EQ(reply["revision"], kcore::sha256_hex(now));
       }},
      {"a read-only board is refused as KiCad's save would refuse it",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         fs::permissions(board, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         before["board"] = read_file(board);
         return json{{"command", "kicad_flip_footprint"}, {"args", {{"filePath", board.string()}, {"ref", "R2"}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "board_write_refused") << reply.dump();
         EXPECT_NE(reply.value("error", "").find("read-only (mode 0444)"), std::string::npos) << reply["error"];
         EXPECT_EQ(reply["mutated"], false);
         EXPECT_EQ(read_file(dir / "ecc83-pp.kicad_pcb"), before["board"]);
       }},
      {"a dead writer's leftover temporary board goes; a live writer's stays",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         write_file(dir / ("ecc83-pp.kicad_pcb." + std::to_string(ended_process_id()) + ".5e8a1c2b.zelk-tmp"),
                    std::string(100000, 'x'));
         write_file(dir / ("ecc83-pp.kicad_pcb." + std::to_string(::getpid()) + ".5e8a1c2c.zelk-tmp"), "busy");
         return json{{"command", "kicad_edit_footprint"}, {"args", {{"filePath", board.string()}, {"ref", "R1"}, {"value", "1k"}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         std::vector<std::string> temps;
         for (const auto& e : fs::directory_iterator(dir))
           if (e.path().string().ends_with(".zelk-tmp")) temps.push_back(e.path().filename().string());
         EXPECT_EQ(temps, std::vector<std::string>{"ecc83-pp.kicad_pcb." + std::to_string(::getpid()) + ".5e8a1c2c.zelk-tmp"});
       }},
      {"Gerbers replace a link planted under an output's name instead of writing through it",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         fs::create_directories(dir / "out");
         write_file(dir / "victim.txt", "precious");
         fs::create_symlink(dir / "victim.txt", dir / "out" / "ecc83-pp-F_Fab.gbr");
         fs::create_symlink(dir / "victim.txt", dir / "out" / "ecc83-pp-PTH.drl");
         return json{{"command", "kicad_export_gerber"}, {"args", {{"filePath", board.string()}, {"outputDir", (dir / "out").string()}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(read_file(dir / "victim.txt"), "precious");
         for (const char* name : {"ecc83-pp-F_Fab.gbr", "ecc83-pp-PTH.drl"}) {
           EXPECT_FALSE(fs::is_symlink(dir / "out" / name)) << name;
           EXPECT_TRUE(fs::is_regular_file(dir / "out" / name)) << name;
         }
         EXPECT_NE(reply["drillFiles"].dump().find("ecc83-pp-PTH.drl"), std::string::npos) << reply["drillFiles"];
         for (const auto& e : fs::directory_iterator(dir / "out"))
           EXPECT_FALSE(e.is_directory()) << "the private folder is gone: " << e.path();
       }},
      {"a position file replaces a planted link; so does its JLCPCB companion",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         fs::create_directories(dir / "out");
         write_file(dir / "victim.txt", "precious");
         fs::create_symlink(dir / "victim.txt", dir / "out" / "ecc83-pp-pos.csv");
         fs::create_symlink(dir / "victim.txt", dir / "out" / "ecc83-pp_CPL_JLCPCB.csv");
         return json{{"command", "kicad_export_pos"},
                     {"args", {{"filePath", board.string()}, {"outputDir", (dir / "out").string()}, {"fab", "jlcpcb"}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(read_file(dir / "victim.txt"), "precious");
         EXPECT_FALSE(fs::is_symlink(dir / "out" / "ecc83-pp-pos.csv"));
         EXPECT_NE(read_file(dir / "out" / "ecc83-pp_CPL_JLCPCB.csv").find("Designator"), std::string::npos);
       }},
      {"an SVG whose background is added afterwards replaces a planted link",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, ecc83);
         fs::create_directories(dir / "out");
         write_file(dir / "victim.txt", "precious");
         fs::create_symlink(dir / "victim.txt", dir / "out" / "ecc83-pp.svg");
         return json{{"command", "kicad_export_svg"},
                     {"args", {{"filePath", board.string()}, {"outputDir", (dir / "out").string()}, {"background", "#ffffff"}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(read_file(dir / "victim.txt"), "precious");
         EXPECT_NE(read_file(dir / "out" / "ecc83-pp.svg").find("fill=\"#ffffff\""), std::string::npos);
       }},
      {"a STEP of a demo board whose footprints name VRML models is written and names what it left out",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo(dir, "pic_programmer/pic_programmer.kicad_pcb", true);
         return json{{"command", "kicad_export_step"}, {"args", {{"filePath", board.string()}, {"outputDir", (dir / "out").string()}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_TRUE(fs::is_regular_file(dir / "out" / "pic_programmer.step"));
         const std::string skipped = reply["data"]["skippedModels"].dump();
         EXPECT_NE(skipped.find("\"ref\":\"P3\""), std::string::npos) << skipped;
         EXPECT_NE(skipped.find("textool_40.wrl"), std::string::npos) << skipped;
         EXPECT_TRUE(reply["data"]["substitutedModels"].is_array());
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir tmp("faults-");
    before.clear();
    const json request = f.setup(tmp.path);
    json reply = command(request);
    f.check(tmp.path, reply);
  }
}

// A flip and the flip back give back the file's bytes; the footprints of
// these boards carry both a (justify mirror) the flip removes and fields
// written with an angle of 0.
TEST_F(DataAndFileFaults, FlippingTwiceGivesBackTheFile) {
  struct Case {
    const char* board;
    const char* ref;
  };
  const Case cases[] = {{"video/video.kicad_pcb", "C2"},
                        {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb", "C112"},
                        {"ecc83/ecc83-pp.kicad_pcb", "R2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    TempDir tmp("flip-twice-");
    const fs::path board = copy_demo(tmp.path, c.board);
    const std::string original = read_file(board);
    for (int i = 0; i < 2; ++i) {
      json reply = command({{"command", "kicad_flip_footprint"},
                                  {"args", {{"filePath", board.string()}, {"ref", c.ref}, {"allowLocked", true}}}});
      ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
    }
    EXPECT_TRUE(read_file(board) == original) << "the board's bytes differ after a flip and the flip back";
  }
}

// A board saved by KiCad 5 holds (module ...) footprints: an edit that would
// write the newer form into it is refused with the way out, the file left
// byte for byte; a field edit is written in the module's own form; the same
// board brought to the current format by kicad-cli 10 takes every edit and
// loads in KiCad 10.
TEST_F(DataAndFileFaults, BoardsOlderThanKicad6AreRefusedUntilUpgraded) {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  TempDir tmp("legacy-");
  const fs::path legacy = tmp.path / "legacy.kicad_pcb", upgraded = tmp.path / "upgraded.kicad_pcb";
  fs::copy_file(fixtures_dir() / "board_edit" / "legacy_kicad5.kicad_pcb", legacy);
  fs::copy_file(legacy, upgraded);
  const std::string original = read_file(legacy);
  for (bool dry : {true, false}) {
    json reply = command({{"command", "kicad_add_mounting_hole"},
                                {"args", {{"filePath", legacy.string()}, {"x", 10}, {"y", 10}, {"drill", 3.2}, {"dryRun", dry}}}});
    EXPECT_EQ(reply["errorCode"], "board_format_too_old") << reply.dump();
    EXPECT_EQ(reply["fileVersion"], 20171130);
    EXPECT_NE(reply.value("error", "").find("version 20171130 (KiCad 5 or older)"), std::string::npos);
    EXPECT_NE(reply.value("_hint", "").find("kicad_format_upgrade"), std::string::npos);
    EXPECT_EQ(reply["mutated"], false);
  }
  EXPECT_TRUE(read_file(legacy) == original);
  EXPECT_FALSE(fs::exists(tmp.path / "legacy.kicad_pcb.zelk-bak"));
  for (const char* value : {"220n", "100n"}) {
    json reply = command({{"command", "kicad_edit_footprint"},
                                {"args", {{"filePath", legacy.string()}, {"ref", "C1"}, {"value", value}}}});
    EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
    if (std::string(value) == "220n") {
      EXPECT_NE(read_file(legacy).find("(fp_text value 220n (at"), std::string::npos);
      EXPECT_TRUE(kicad_loads(kKicad10, legacy));
    }
  }
  EXPECT_TRUE(read_file(legacy) == original) << "the value edited back gives back the KiCad 5 bytes";

  const ArgvResult up = run_argv({kKicad10, "pcb", "upgrade", upgraded.string()});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  json reply = command({{"command", "kicad_edit_footprint"},
                              {"args", {{"filePath", upgraded.string()}, {"ref", "C1"}, {"value", "220n"}}}});
  EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
  EXPECT_EQ(reply["verified"], true);
  EXPECT_NE(read_file(upgraded).find("\"220n\""), std::string::npos);
  EXPECT_TRUE(kicad_loads(kKicad10, upgraded));
}

}  // namespace
}  // namespace trelvo_test
