// The build family: boards made from an outline, library parts and Ref.Pad
// nets, test boards of library footprints, and schematics drawn from a
// netlist, each checked by KiCad itself (kicad-cli 10 DRC, ERC, netlist and
// position files, kicad-cli 9 for an older demo board).
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/board_build.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-trelvo/families/build/boards_and_sheets.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace build_verbs_test {

using nlohmann::json;
namespace fs = std::filesystem;

using BuildVerbs = SharedServerTest<>;

const fs::path kFootprints = "/usr/share/kicad/footprints";
const fs::path kSymbols = "/usr/share/kicad/symbols";

void require_peers() {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh builds it)";
  ASSERT_TRUE(fs::is_directory(kFootprints / "Resistor_SMD.pretty")) << "KiCad 9's footprint libraries are missing";
}

// A project folder whose own table names a copy of KiCad's Resistor_SMD (so
// KiCad 10's DRC finds the library inside its chroot) and a library "Mine"
// whose footprint writes its pad numbers without quotes.
struct BuildProject {
  TempDir tmp{"build-verbs-"};
  fs::path dir = tmp.path;
  fs::path board = dir / "built.kicad_pcb";
  fs::path mine = dir / "lib" / "Mine.pretty";
  BuildProject() {
    fs::create_directories(dir / "lib" / "Resistor_SMD.pretty");
    fs::create_directories(mine);
    for (const char* name : {"R_0603_1608Metric", "R_0805_2012Metric"})
      fs::copy_file(kFootprints / "Resistor_SMD.pretty" / (std::string(name) + ".kicad_mod"),
                    dir / "lib" / "Resistor_SMD.pretty" / (std::string(name) + ".kicad_mod"));
    std::string bare = read_file(kFootprints / "Resistor_SMD.pretty" / "R_1206_3216Metric.kicad_mod");
    for (const char* pad : {"1", "2"}) {
      const std::string quoted = std::string("(pad \"") + pad + "\"";
      const std::size_t at = bare.find(quoted);
      if (at != std::string::npos) bare.replace(at, quoted.size(), std::string("(pad ") + pad);
    }
    write_file(mine / "R_Bare.kicad_mod", bare);
    write_file(dir / "fp-lib-table",
               "(fp_lib_table\n  (version 7)\n"
               "  (lib (name \"Resistor_SMD\")(type \"KiCad\")(uri \"${KIPRJMOD}/lib/Resistor_SMD.pretty\")(options \"\")(descr \"\"))\n"
               "  (lib (name \"Mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/lib/Mine.pretty\")(options \"\")(descr \"\"))\n)\n");
  }
};

json kicad_report(const std::vector<std::string>& argv, const fs::path& report) {
  const ArgvResult r = run_argv(argv);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return json::parse(read_file(report), nullptr, false);
}

// Ref -> (x, y, rotation, side) from kicad-cli's CSV position file.
std::map<std::string, std::tuple<double, double, double, std::string>> pos_rows(const std::string& csv) {
  std::map<std::string, std::tuple<double, double, double, std::string>> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream row(line);
    while (std::getline(row, cell, ',')) {
      cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
      cells.push_back(cell);
    }
    if (cells.size() < 7) continue;
    out[cells[0]] = {std::stod(cells[3]), std::stod(cells[4]), std::stod(cells[5]), cells[6]};
  }
  return out;
}

TEST_F(BuildVerbs, BuiltBoardPassesKicadDrcWithTheRatsnestOfItsNetsAndPlacesEveryPartAtItsOrigin) {
  require_peers();
  BuildProject p;
  const json nets = {{"GND", {"R1.1", "R2.1", "R3.1", "R4.2"}},
                     {"VCC", {"R1.2", "R2.2"}},
                     {"SIG", {"R3.2", "R4.1"}},
                     {"BAD", {"R9.1", "R1", "R1.7"}}};
  const json parts = {
      {{"ref", "R1"}, {"footprint", "Resistor_SMD:R_0603_1608Metric"}, {"x", 10}, {"y", 10}, {"comment", "10k"}},
      {{"ref", "R2"}, {"footprint", "Resistor_SMD:R_0805_2012Metric"}, {"x", 20}, {"y", 10}, {"rotation", 90}},
      {{"ref", "R3"}, {"footprint", "R_0603_1608Metric"}, {"x", 30}, {"y", 20}, {"side", "bottom"}},
      {{"ref", "R4"}, {"footprint", "Mine:R_Bare"}, {"x", 15}, {"y", 22}},
  };
  // R3 comes from a .pretty given as libraryPath (trailing slash and all).
  json args = {{"pcbPath", p.board.string()},
               {"outline", {{"rect", {0, 0, 40, 30}}, {"cornerRadius", 2}}},
               {"libraryPath", (p.dir / "lib" / "Resistor_SMD.pretty").string() + "/"},
               {"parts", parts},
               {"nets", nets}};
  const json reply = command({{"command", "kicad_build_board"}, {"args", args}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["placed"], 4);
  EXPECT_EQ(reply["padsWired"], 8);  // the R_Bare pads with unquoted numbers included
  EXPECT_EQ(reply["backupPath"], nullptr);
  EXPECT_EQ(reply["wrongPins"], json::parse(R"([
      {"pin": "R9.1", "want": "BAD", "got": "no such part on the board"},
      {"pin": "R1", "want": "BAD", "got": "not Ref.Pad"},
      {"pin": "R1.7", "want": "BAD", "got": "the footprint has no such pad"}])"));
  // Ratsnest of the given nets: a net of n pads leaves n - 1 connections.
  const int ratsnest = (4 - 1) + (2 - 1) + (2 - 1);
  EXPECT_EQ(reply["unconnected"], ratsnest);

  const fs::path drc = p.dir / "drc.json";
  const json report =
      kicad_report({kKicad10, "pcb", "drc", "--format", "json", "-o", drc.string(), p.board.string()}, drc);
  ASSERT_TRUE(report.is_object()) << read_file(drc);
  EXPECT_EQ(report["violations"], json::array()) << report["violations"].dump(1);
  EXPECT_EQ(report["unconnected_items"].size(), static_cast<std::size_t>(ratsnest));

  const fs::path pos = p.dir / "pos.csv";
  const ArgvResult r = run_argv({kKicad10, "pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o",
                                 pos.string(), p.board.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto rows = pos_rows(read_file(pos));
  ASSERT_EQ(rows.size(), parts.size()) << read_file(pos);
  for (const json& part : parts) {
    const std::string ref = part["ref"];
    SCOPED_TRACE(ref);
    ASSERT_TRUE(rows.count(ref));
    const auto& [x, y, rotation, side] = rows.at(ref);
    // Position files are y-up, the frame the parts were given in.
    EXPECT_NEAR(x, part["x"].get<double>(), 1e-6);
    EXPECT_NEAR(y, part["y"].get<double>(), 1e-6);
    EXPECT_NEAR(rotation, part.value("rotation", 0.0), 1e-6);
    EXPECT_EQ(side, part.value("side", std::string("top")));
  }
}

TEST_F(BuildVerbs, ABuildOverABoardNeedsOverwriteAndNeverReplacesAnOlderBackup) {
  require_peers();
  BuildProject p;
  const std::string original = "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
  write_file(p.board, original);
  json args = {{"pcbPath", p.board.string()},
               {"outline", {{"points", {{0, 0}, {20, 0}, {20, 10}, {0, 10}}}}},
               {"parts", {{{"ref", "R1"}, {"footprint", "Resistor_SMD:R_0603_1608Metric"}, {"x", 5}, {"y", -5}}}}};
  json reply = command({{"command", "kicad_build_board"}, {"args", args}});
  EXPECT_EQ(reply["errorCode"], "file_exists") << reply.dump(1);
  EXPECT_EQ(read_file(p.board), original);

  args["overwrite"] = true;
  reply = command({{"command", "kicad_build_board"}, {"args", args}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  const fs::path first_backup = p.board.string() + ".zelk-bak";
  EXPECT_EQ(reply["backupPath"], first_backup.generic_string());
  EXPECT_EQ(read_file(first_backup), original);
  const std::string first_build = read_file(p.board);

  EXPECT_NE(first_build.find("(at 5 5)"), std::string::npos);  // y up by default: KiCad's y is 5

  args["frame"] = "kicad";
  reply = command({{"command", "kicad_build_board"}, {"args", args}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_NE(read_file(p.board).find("(at 5 -5)"), std::string::npos);
  const fs::path second_backup = p.board.string() + ".1.zelk-bak";
  EXPECT_EQ(reply["backupPath"], second_backup.generic_string());
  EXPECT_EQ(read_file(second_backup), first_build);
  EXPECT_EQ(read_file(first_backup), original) << "the older backup was replaced";
}

TEST_F(BuildVerbs, BadBuildInputIsRefusedAndWritesNothing) {
  require_peers();
  BuildProject p;
  const json part = {{"ref", "R1"}, {"footprint", "Resistor_SMD:R_0603_1608Metric"}};
  const json outline = {{"rect", {0, 0, 20, 10}}};
  struct Case {
    const char* name;
    const char* verb;
    json args;  // pcbPath added
    const char* code;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"two outline points", "kicad_build_board",
       {{"outline", {{"points", {{0, 0}, {10, 0}}}}}, {"parts", {part}}}, "bad_args", "outline.points needs 3 points"},
      {"no outline", "kicad_build_board", {{"parts", {part}}}, "bad_args", "outline is {rect"},
      {"zero width", "kicad_build_board", {{"outline", {{"rect", {0, 0, 0, 10}}}}, {"parts", {part}}}, "bad_args",
       "the outline's width and height must be positive"},
      {"odd layers", "kicad_build_board", {{"outline", outline}, {"layers", 3}, {"parts", {part}}}, "bad_args", "layers"},
      {"unknown footprint", "kicad_build_board",
       {{"outline", outline},
        {"parts", {part, {{"ref", "R2"}, {"footprint", "Resistor_SMD:R_Nope"}}}}},
       "footprint_not_found", "1 footprint(s) not found; nothing written"},
      {"bare name without a library", "kicad_build_board",
       {{"outline", outline}, {"parts", {{{"ref", "R2"}, {"footprint", "R_0603"}}}}}, "footprint_not_found", "1 footprint(s)"},
      {"part without footprint", "kicad_build_board",
       {{"outline", outline}, {"parts", {part, {{"ref", "R2"}}}}}, "bad_args", "every part needs ref and footprint"},
      {"no parts", "kicad_build_board", {{"outline", outline}, {"parts", json::array()}}, "bad_args", "parts is empty"},
      {"unknown test footprint", "kicad_test_board",
       {{"footprintName", "R_0603_1608Metric;R_Nope"}, {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}},
       "footprint_not_found", "R_Nope.kicad_mod is not in"},
      {"only separators", "kicad_test_board", {{"footprintName", " ; ;"}}, "missing_arg", "footprintName is required"},
      {"a test board of no width", "kicad_test_board",
       {{"footprintName", "R_0603_1608Metric"}, {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"wMm", 0}},
       "bad_args", "the outline's width and height must be positive"},
      {"a test board of negative height", "kicad_test_board",
       {{"footprintName", "R_0603_1608Metric"}, {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"hMm", -5}},
       "bad_args", "the outline's width and height must be positive"},
      {"a test board below a nanometre", "kicad_test_board",
       {{"footprintName", "R_0603_1608Metric"}, {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"wMm", 1e-9}},
       "bad_args", "wMm is below KiCad nanometre precision"},
      {"a test board past the board range", "kicad_test_board",
       {{"footprintName", "R_0603_1608Metric"}, {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"wMm", 5000}},
       "bad_args", "wMm is outside the supported board range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["pcbPath"] = p.board.string();
    const json reply = command({{"command", c.verb}, {"args", args}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply["error"];
    EXPECT_TRUE(reply.contains("_hint"));
    EXPECT_FALSE(fs::exists(p.board));
  }
  const json missing = command({{"command", "kicad_build_board"}, {"args", {{"outline", outline}, {"parts", {part}}}}});
  EXPECT_EQ(missing["errorCode"], "missing_arg");
  const json unknown = command({{"command", "kicad_build_board"},
                                {"args", {{"pcbPath", p.board.string()}, {"outline", outline},
                                          {"parts", {part, {{"ref", "R2"}, {"footprint", "Resistor_SMD:R_Nope"}}}}}}});
  ASSERT_EQ(unknown["missingParts"].size(), 1u);
  EXPECT_EQ(unknown["missingParts"][0]["ref"], "R2");

  // A path that holds something unreadable is never taken for a new board.
  fs::create_directory(p.board);
  const json refused = command({{"command", "kicad_test_board"},
                                {"args", {{"pcbPath", p.board.string()}, {"footprintName", "R_0603_1608Metric"},
                                          {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}}}});
  EXPECT_EQ(refused["errorCode"], "board_write_refused") << refused.dump(1);
  EXPECT_TRUE(fs::is_directory(p.board));
}

TEST_F(BuildVerbs, TestBoardRowsPlaceEveryFootprintOfALibraryAndAppendToBoards) {
  require_peers();
  TempDir tmp{"test-board-"};
  const fs::path library = kFootprints / "Fiducial.pretty";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(library))
    if (entry.path().extension() == ".kicad_mod") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 3u);
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : "; ") + n;
  const fs::path board = tmp.path / "fiducials.kicad_pcb";
  json reply = command({{"command", "kicad_test_board"},
                        {"args", {{"pcbPath", board.string()}, {"footprintName", list}, {"libraryPath", library.string()},
                                  {"wMm", 120}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["appended"], false);
  EXPECT_EQ(reply["count"], names.size());
  EXPECT_EQ(reply["saved"], true);
  EXPECT_EQ(reply["designators"].front(), "U1");
  EXPECT_EQ(reply["designators"].back(), "U" + std::to_string(names.size()));

  // One more part: numbered after the last U, right of the last pad, backed up.
  reply = command({{"command", "kicad_test_board"},
                   {"args", {{"pcbPath", board.string()}, {"footprintName", "R_0603_1608Metric"},
                             {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"assigns", "1=GND; 2 = VCC ; junk"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["appended"], true);
  EXPECT_EQ(reply["existingParts"], names.size());
  EXPECT_EQ(reply["designators"], json::array({"U" + std::to_string(names.size() + 1)}));
  EXPECT_EQ(reply["backupPath"], board.generic_string() + ".zelk-bak");
  EXPECT_EQ(reply["wrongPins"], json::array());

  const fs::path pos = tmp.path / "pos.csv";
  const ArgvResult r = run_argv({kKicad10, "pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o",
                                 pos.string(), board.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(pos_rows(read_file(pos)).size(), names.size() + 1) << read_file(pos);

  // A KiCad 9 demo keeps its numbered net table: the new pads take codes in it.
  const fs::path demo = tmp.path / "ecc83-pp.kicad_pcb";
  fs::copy_file("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb", demo);
  reply = command({{"command", "kicad_test_board"},
                   {"args", {{"pcbPath", demo.string()}, {"footprintName", "R_0805_2012Metric"},
                             {"libraryPath", (kFootprints / "Resistor_SMD.pretty").string()}, {"assigns", "1=GND;2=NEW_NET"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["wrongPins"], json::array());
  const std::string text = read_file(demo);
  EXPECT_NE(text.find("(net 1 \"GND\")"), std::string::npos);
  EXPECT_NE(text.find(" \"NEW_NET\")"), std::string::npos);
  const fs::path drc9 = tmp.path / "drc9.json";
  const json report = kicad_report({kKicad9, "pcb", "drc", "--format", "json", "-o", drc9.string(), demo.string()}, drc9);
  ASSERT_TRUE(report.is_object()) << read_file(drc9);
}

TEST_F(BuildVerbs, BuiltSchematicPassesKicadErcAndItsNetlistHoldsTheNets) {
  require_peers();
  TempDir tmp{"build-sch-"};
  const fs::path sch = tmp.path / "divider.kicad_sch";
  const json nets = {{"VIN", {"R1.1"}}, {"MID", {"R1.2", "R2.1", "C1.1"}}, {"GND", {"R2.2", "C1.2"}}};
  const json args = {{"schPath", sch.string()},
                     {"libraryPath", (kSymbols / "Device.kicad_sym").string()},
                     {"title", "Divider"},
                     {"revision", "A"},
                     {"drawnBy", "the build test"},
                     {"parts",
                      {{{"ref", "R1"}, {"symbol", "R"}, {"block", "input"}, {"comment", "10k"}},
                       {{"ref", "R2"}, {"symbol", "R"}, {"block", "input"}, {"comment", "4k7"}},
                       {{"ref", "C1"}, {"symbol", "C"}, {"block", "output"}, {"comment", "100n"}}}},
                     {"nets", nets}};
  const json reply = command({{"command", "kicad_build_schematic"}, {"args", args}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["placed"], 3);
  EXPECT_EQ(reply["labels"], 6);
  EXPECT_EQ(reply["mismatches"], json::array());
  EXPECT_EQ(reply["pinsWithoutNet"], "");
  EXPECT_EQ(reply["compileErrors"], json::array());
  EXPECT_TRUE(fs::exists(tmp.path / "divider.kicad_pro"));
  const std::string text = read_file(sch);
  EXPECT_NE(text.find("\"Drawn by the build test\""), std::string::npos);

  // KiCad 10's own check and netlist of the sheet, apart from the verb's.
  const fs::path erc = tmp.path / "erc.json";
  const json report = kicad_report({kKicad10, "sch", "erc", "--format", "json", "-o", erc.string(), sch.string()}, erc);
  ASSERT_TRUE(report.is_object()) << read_file(erc);
  for (const json& sheet : report.value("sheets", json::array()))
    for (const json& v : sheet.value("violations", json::array())) EXPECT_NE(v.value("severity", ""), "error") << v.dump();
  const json netlist = command({{"command", "kicad_netlist"}, {"args", {{"filePath", sch.string()}, {"expect", {
      {"/VIN", nets["VIN"]}, {"/MID", nets["MID"]}, {"/GND", nets["GND"]}}}}}});
  ASSERT_EQ(netlist["success"], true) << netlist.dump(1);
  EXPECT_EQ(netlist["ok"], true) << netlist["mismatches"].dump(1);

  // The columns: two parts in "input" at x 50.8, one in "output" at x 114.3.
  const json pins = command({{"command", "kicad_sch_components"}, {"args", {{"filePath", sch.string()}}}});
  ASSERT_EQ(pins["success"], true) << pins.dump(1);
  std::map<std::string, json> at;
  for (const json& c : pins["components"]) at[c.value("reference", "")] = c["units"][0]["at"];
  EXPECT_NEAR(at["R1"][0].get<double>(), 50.8, 1e-6);
  EXPECT_NEAR(at["R1"][1].get<double>(), 40, 1e-6);
  EXPECT_NEAR(at["R2"][0].get<double>(), 50.8, 1e-6);
  EXPECT_GT(at["R2"][1].get<double>(), 40 + 2.54 * 3 + 17.78);
  EXPECT_NEAR(std::fmod(at["R2"][1].get<double>(), 2.54), 0, 1e-6);
  EXPECT_NEAR(at["C1"][0].get<double>(), 114.3, 1e-6);
}

TEST_F(BuildVerbs, ASchematicIsReplacedOnlyAfterItsCopyIsKept) {
  require_peers();
  TempDir tmp{"build-sch-bak-"};
  const fs::path sch = tmp.path / "old.kicad_sch";
  const std::string original = "(kicad_sch (version 20250114) (generator \"eeschema\"))\n";
  write_file(sch, original);
  const json nope = {{"ref", "X1"}, {"symbol", "Nope"}};
  json args = {{"schPath", sch.string()}, {"parts", {nope}}};
  json reply = command({{"command", "kicad_build_schematic"}, {"args", args}});
  EXPECT_EQ(reply["errorCode"], "file_exists") << reply.dump(1);
  EXPECT_EQ(read_file(sch), original);

  // The copy cannot be made: the sheet stays where it was.
  const fs::path bak = tmp.path / "old.kicad_sch.bak";
  fs::create_directory(bak);
  args["overwrite"] = true;
  reply = command({{"command", "kicad_build_schematic"}, {"args", args}});
  EXPECT_EQ(reply["errorCode"], "write_failed") << reply.dump(1);
  EXPECT_EQ(read_file(sch), original);
  fs::remove(bak);

  reply = command({{"command", "kicad_build_schematic"}, {"args", args}});
  EXPECT_EQ(reply["errorCode"], "nothing_placed") << reply.dump(1);
  EXPECT_EQ(reply["problems"].size(), 1u);
  EXPECT_EQ(read_file(bak), original);
  EXPECT_NE(read_file(sch), original);

  // A sheet in a folder that does not exist is refused before anything is made.
  const fs::path lost = tmp.path / "no-such-folder" / "x.kicad_sch";
  reply = command({{"command", "kicad_build_schematic"}, {"args", {{"schPath", lost.string()}, {"parts", {nope}}}}});
  EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
  EXPECT_FALSE(fs::exists(lost.parent_path()));
}

// ---- the operations under the verbs, in process ----

TEST(BoardBuild, OutlinesFollowTheirDescription) {
  struct Case {
    const char* name;
    json outline;
    bool flip;
    std::size_t lines, arcs;
    std::array<double, 4> box;  // minX, minY, maxX, maxY
  };
  const Case cases[] = {
      {"rounded, y up", {{"rect", {0, 0, 30, 20}}, {"cornerRadius", 1}}, true, 4, 4, {0, -20, 30, 0}},
      {"radius clamped to half the short side", {{"rect", {0, 0, 30, 20}}, {"cornerRadius", 50}}, false, 4, 4, {0, 0, 30, 20}},
      {"negative radius", {{"rect", {0, 0, 30, 20}}, {"cornerRadius", -3}}, false, 4, 0, {0, 0, 30, 20}},
      {"text radius", {{"rect", {0, 0, 30, 20}}, {"cornerRadius", "2"}}, false, 4, 0, {0, 0, 30, 20}},
      {"triangle", {{"points", {{0, 0}, {10, 0}, {10, 10}}}}, false, 3, 0, {0, 0, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = trelvo::parse_outline_spec(c.outline, c.flip);
    ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
    const kcore::OutlineSpec& spec = std::get<0>(parsed);
    std::size_t lines = 0, arcs = 0;
    for (const std::string& s : spec.segments) {
      EXPECT_EQ(s.rfind("\t(gr_", 0), 0u) << s;
      lines += s.find("(gr_line") != std::string::npos;
      arcs += s.find("(gr_arc") != std::string::npos;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(arcs, c.arcs);
    EXPECT_EQ((std::array<double, 4>{spec.minX, spec.minY, spec.maxX, spec.maxY}), c.box);
  }
  // The clamped radius reaches the midpoint of the short side; the triangle closes.
  auto clamped = std::get<0>(trelvo::parse_outline_spec({{"rect", {0, 0, 30, 20}}, {"cornerRadius", 50}}, false));
  EXPECT_NE(clamped.segments[1].find("(end 30 10)"), std::string::npos) << clamped.segments[1];
  auto triangle = std::get<0>(trelvo::parse_outline_spec({{"points", {{0, 0}, {10, 0}, {10, 10}}}}, false));
  EXPECT_NE(triangle.segments[2].find("(start 10 10) (end 0 0)"), std::string::npos) << triangle.segments[2];

  const std::pair<json, const char*> refusals[] = {
      {{{"rect", {0, 0, 30}}}, "outline.rect is [x0, y0, width, height] in mm"},
      {{{"rect", {0, "0", 30, 20}}}, "outline numbers must be numbers (mm)"},
      {{{"rect", {0, 0, 0, 20}}}, "the outline's width and height must be positive"},
      {{{"points", {{0, 0}, {1, 1}}}}, "outline.points needs 3 points or more"},
      {{{"points", {{0, 0}, {1, 1}, "x"}}}, "outline numbers must be numbers (mm)"},
      {{{"rect", "0 0 1 1"}}, "outline is {rect: [x0, y0, w, h], cornerRadius?} or {points: [[x, y], ...]} (mm)"},
      {json(nullptr), "outline is {rect: [x0, y0, w, h], cornerRadius?} or {points: [[x, y], ...]} (mm)"},
  };
  for (const auto& [outline, message] : refusals) {
    auto parsed = trelvo::parse_outline_spec(outline, false);
    ASSERT_EQ(parsed.index(), 1u) << outline.dump();
    EXPECT_EQ(std::get<1>(parsed), message);
  }
}

TEST(BoardBuild, PinsAreWiredAndReadBackWhateverTheirPadsQuote) {
  const std::string resistor = read_file(kFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod");
  ASSERT_FALSE(resistor.empty()) << "KiCad 9's footprint libraries are missing";
  std::string bare = resistor;
  for (const char* pad : {"1", "2"}) {
    const std::string quoted = std::string("(pad \"") + pad + "\"";
    bare.replace(bare.find(quoted), quoted.size(), std::string("(pad ") + pad);
  }
  auto templ = kcore::blank_board_template(std::nullopt, 2);
  ASSERT_TRUE(templ);
  const auto part = [](std::string ref, const std::string& text) {
    kcore::PartSpec p;
    p.ref = std::move(ref);
    p.libId = "Lib:R";
    p.footprintText = text;
    return p;
  };
  // R1 twice: the later one is the one on the board, both are counted.
  const std::vector<kcore::PartSpec> parts = {part("R1", resistor), part("R1", bare), part("R2", resistor)};
  const kcore::BuildNets nets = {{"GND", {"R1.2", "R1", "Q9.1", "R1.7", "R2.1"}}};
  auto built = kcore::build_board_from_parts(*templ, {}, parts, nets);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->report.placed, 3u);
  EXPECT_EQ(built->report.padsWired, 2u);
  const std::vector<kcore::WrongPin> want = {{"R1", "GND", "not Ref.Pad"},
                                             {"Q9.1", "GND", "no such part on the board"},
                                             {"R1.7", "GND", "the footprint has no such pad"}};
  EXPECT_EQ(built->report.wrongPins, want);
  std::size_t footprints = 0;
  for (std::size_t at = built->text.find("(footprint \"Lib:R\""); at != std::string::npos;
       at = built->text.find("(footprint \"Lib:R\"", at + 1))
    ++footprints;
  EXPECT_EQ(footprints, 2u);
  EXPECT_NE(built->text.find("(pad 2 smd"), std::string::npos);  // R1 is the later, unquoted one
  EXPECT_NE(built->text.find("(net \"GND\")"), std::string::npos);
  EXPECT_EQ(built->text.find("(net 1 "), std::string::npos);  // nets by name on a KiCad 10 board
}

}  // namespace build_verbs_test
}  // namespace trelvo_test

namespace trelvo_test {
namespace build_verbs_test {

// The steps of a built schematic edit one sheet many times; KiCad's ERC
// checks the finished sheet once (a logging kicad-cli counts the runs).
TEST(BuildSchematicErc, TheWholeBuildRunsErcOnce) {
  require_peers();
  TempDir tmp{"build-sch-erc-"};
  const fs::path bin = tmp.path / "bin", log = tmp.path / "cli.log";
  fs::create_directories(bin);
  write_file(bin / "kicad-cli", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + std::string(kKicad10) +
                                    "' \"$@\"\n");
  fs::permissions(bin / "kicad-cli", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ServerProcess server(ServerOptions().with_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")));
  const fs::path sch = tmp.path / "pair.kicad_sch";
  const json args = {{"schPath", sch.string()},
                     {"libraryPath", (kSymbols / "Device.kicad_sym").string()},
                     {"parts", {{{"ref", "R1"}, {"symbol", "R"}}, {{"ref", "R2"}, {"symbol", "R"}}}},
                     {"nets", {{"MID", {"R1.2", "R2.1"}}, {"TOP", {"R1.1"}}, {"BOT", {"R2.2"}}}}};
  const json reply = post_command(server.port(), {{"command", "kicad_build_schematic"}, {"args", args}}).json();
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["netlistNets"], 3);
  std::istringstream runs(read_file(log));
  std::size_t erc = 0;
  for (std::string line; std::getline(runs, line);) erc += line.rfind("sch erc", 0) == 0;
  EXPECT_EQ(erc, 1u) << read_file(log);
}

}  // namespace build_verbs_test
}  // namespace trelvo_test
