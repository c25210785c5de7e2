// The read-only board checks over real HTTP on copies of KiCad's demos:
// lengths against KiCad 9's pcbnew, collisions and free spots against
// kicad-cli 10's DRC, pin-to-pad against kicad-cli 10's schematic parity,
// the review's sheet parts against KiCad's netlist, and the board source
// each reply names.
#include <algorithm>
#include <cmath>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/board_model/snapshot.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/planner_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ChecksNativeVerbs : public SharedServerTest<> {
 public:
  static json call(const std::string& verb, const json& args) { return command({{"command", verb}, {"args", args}}); }
};

constexpr const char* kNativeFileNote = "Read from the file: unsaved edits in an open editor are not in it. ";
constexpr const char* kNativeFallbackNote =
    "Read from the file (no PCB editor serves this board with the IPC API on; see live): unsaved edits are not in it. ";

// A demo project's board, project and schematics copied into `dir` under the stem `stem`.
fs::path native_copy_project(const fs::path& demo_dir, const std::string& demo_stem, const fs::path& dir) {
  for (const fs::directory_entry& e : fs::directory_iterator(demo_dir))
    if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
  return dir / (demo_stem + ".kicad_pcb");
}

struct NativeDrcReport {
  std::map<std::string, int> types;
  std::vector<std::pair<std::string, std::string>> courtyards;  // sorted ref pairs
  std::vector<std::vector<std::string>> parity;  // parity issues: type, description, then item descriptions
  std::size_t unconnected = 0;
};

// "Footprint R12" (or "Footprint R12 of ...") -> R12.
std::string native_fp_ref(const std::string& description) {
  const std::string prefix = "Footprint ";
  if (description.rfind(prefix, 0) != 0) return description;
  const std::string rest = description.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

NativeDrcReport native_drc(const fs::path& board, bool parity = false) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  std::vector<std::string> args = {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string()};
  if (parity) args.push_back("--schematic-parity");
  args.push_back(board.string());
  const kplat::ChildRun run = run_kicad_cli(kCli10, args);
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.stdout_text << run.stderr_text;
  const json parsed = json::parse(read_file(report), nullptr, false);
  NativeDrcReport out;
  if (!parsed.is_object()) {
    ADD_FAILURE() << "kicad-cli 10 wrote no DRC report for " << board;
    return out;
  }
  for (const json& v : parsed.value("violations", json::array())) {
    ++out.types[v.value("type", "")];
    if (v.value("type", "") != "courtyards_overlap") continue;
    const json items = v.value("items", json::array());
    if (items.size() < 2) continue;
    std::string a = native_fp_ref(items[0].value("description", "")), b = native_fp_ref(items[1].value("description", ""));
    if (b < a) std::swap(a, b);
    out.courtyards.emplace_back(a, b);
  }
  for (const json& v : parsed.value("schematic_parity", json::array())) {
    std::vector<std::string> row = {v.value("type", ""), v.value("description", "")};
    for (const json& item : v.value("items", json::array())) row.push_back(item.value("description", ""));
    out.parity.push_back(std::move(row));
  }
  out.unconnected = parsed.value("unconnected_items", json::array()).size();
  return out;
}

// Our collisions: overlapping and stacked pairs, refs sorted.
std::set<std::pair<std::string, std::string>> native_collisions(const json& reply) {
  std::set<std::pair<std::string, std::string>> out;
  for (const char* key : {"courtyardOverlaps", "stacked"})
    for (const json& row : reply.value(key, json::array())) {
      const json parts = row.value("parts", json::array());
      if (parts.size() < 2) continue;
      std::string a = parts[0], b = parts[1];
      if (b < a) std::swap(a, b);
      out.emplace(a, b);
    }
  return out;
}

// Whether a parity item's description names the reference as a whole word.
bool names_ref(const std::string& description, const std::string& ref) {
  for (std::size_t at = description.find(ref); at != std::string::npos; at = description.find(ref, at + 1)) {
    const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(description[at - 1]));
    const std::size_t after = at + ref.size();
    if (start && (after == description.size() || !std::isalnum(static_cast<unsigned char>(description[after])))) return true;
  }
  return false;
}

// The mismatch record of one part; null when it has none.
json native_mismatch(const json& reply, const std::string& ref) {
  for (const json& m : reply.value("mismatches", json::array()))
    if (m.value("ref", "") == ref) return m;
  return nullptr;
}

// ---- the road every verb shares ----

TEST_F(ChecksNativeVerbs, EveryVerbNamesTheBoardItReadAndItsRevision) {
  TempDir tmp("zelk-native-road-");
  const fs::path board = native_copy_project(kDemos10 / "stickhub", "StickHub", tmp.path);
  const std::string path = board.string();
  struct Case {
    const char* verb;
    json args;
    bool note;  // the file-read note opens the hint
  };
  const Case cases[] = {
      {"kicad_net_lengths", {}, true},
      {"kicad_check_orientation", {}, true},
      {"kicad_find_space", {{"sizeMm", {2, 1}}, {"near", "U1"}}, true},
      {"kicad_placement_check", {}, true},
      {"kicad_plan_route", {{"net", "GND"}, {"from", "C1.2"}, {"to", "C2.2"}}, true},
      {"kicad_review_board", {{"includeSchematic", false}}, false},
      {"kicad_pin_pad_check", {}, true},
  };
  const std::string before = read_file(board);
  std::optional<json> revision;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    for (const char* source : {"file", "auto"}) {
      json args = c.args;
      args["filePath"] = path;
      args["source"] = source;
      const json r = ChecksNativeVerbs::call(c.verb, args);
      ASSERT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(r["source"], "file");
      EXPECT_EQ(r["file"], path);
      // No editor serves the board here: auto falls back and says why.
      EXPECT_EQ(r.contains("live"), std::string(source) == "auto") << r.dump();
      if (c.note) {
        EXPECT_EQ(r["_hint"].get<std::string>().rfind(std::string(source) == "auto" ? kNativeFallbackNote : kNativeFileNote, 0), 0u)
            << r["_hint"];
      }
      if (std::string(c.verb) == "kicad_pin_pad_check") continue;
      EXPECT_EQ(r["frame"], "standard");
      ASSERT_TRUE(r["revision"].is_string());
      if (!revision) revision = r["revision"];
      EXPECT_EQ(r["revision"], *revision) << "one board, one revision";
    }
  }
  EXPECT_EQ(read_file(board), before) << "a read-only check changed the board";
}

TEST_F(ChecksNativeVerbs, BadInputGetsItsErrorAndNothingIsWritten) {
  TempDir tmp("zelk-native-bad-");
  const fs::path board = native_copy_project(kDemos10 / "stickhub", "StickHub", tmp.path);
  const std::string path = board.string();
  fs::remove(tmp.path / "StickHub.kicad_sch");
  struct Case {
    const char* what;
    const char* verb;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"unknown part", "kicad_find_space", {{"part", "U99"}, {"near", "U1"}}, "no_such_part"},
      {"unknown near", "kicad_find_space", {{"sizeMm", {2, 1}}, {"near", "X9"}}, "no_such_part"},
      {"zero size", "kicad_find_space", {{"sizeMm", {0, 1}}, {"near", "U1"}}, "bad_args"},
      {"negative size", "kicad_find_space", {{"sizeMm", {2, -1}}, {"near", "U1"}}, "bad_args"},
      {"unknown net", "kicad_plan_route", {{"net", "NO_SUCH_NET"}, {"from", "C1.1"}, {"to", "C2.1"}}, nullptr},
      {"missing schematic", "kicad_pin_pad_check", {}, "schematic_not_found"},
      {"bad frame", "kicad_net_lengths", {{"frame", "KiCad"}}, "bad_args"},
      {"bad source", "kicad_placement_check", {{"source", "editor"}}, "bad_args"},
  };
  std::map<fs::path, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp.path)) files[e.path()] = read_file(e.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["filePath"] = path;
    const json r = ChecksNativeVerbs::call(c.verb, args);
    EXPECT_EQ(r["success"], false) << r.dump();
    if (c.code) {
      EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    }
    EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << r.dump();
    EXPECT_FALSE(r.contains("revision")) << "a failure carries no provenance";
  }
  const json missing = ChecksNativeVerbs::call("kicad_net_lengths", {{"filePath", (tmp.path / "gone.kicad_pcb").string()}, {"source", "file"}});
  EXPECT_EQ(missing["errorCode"], "board_not_found");
  const json broken_text = ChecksNativeVerbs::call("kicad_net_lengths", {{"filePath", (tmp.path / "StickHub.kicad_pro").string()}, {"source", "file"}});
  EXPECT_EQ(broken_text["errorCode"], "board_unparsable") << broken_text.dump();
  std::size_t count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp.path)) {
    ++count;
    ASSERT_TRUE(files.count(e.path())) << "written: " << e.path();
    EXPECT_EQ(read_file(e.path()), files[e.path()]) << e.path();
  }
  EXPECT_EQ(count, files.size());
}

// ---- net lengths ----

// Every KiCad 9 demo board but vme-wren (70 MB: pcbnew alone needs most of a
// minute to load it, so it stays in bench/), measured by one pcbnew process.
TEST_F(ChecksNativeVerbs, NetLengthsEqualPcbnewOnEveryDemoBoard) {
  std::vector<std::string> boards;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(kDemos9))
    if (e.path().extension() == ".kicad_pcb" && e.path().stem() != "vme-wren") boards.push_back(e.path().string());
  std::sort(boards.begin(), boards.end());
  ASSERT_GE(boards.size(), 18u) << "KiCad 9's demos are missing from " << kDemos9;
  std::vector<std::string> argv = {"/usr/bin/python3", (source_dir() / "tests/support/net_length_pcbnew.py").string(), "--all"};
  argv.insert(argv.end(), boards.begin(), boards.end());
  const ArgvResult run = run_argv(argv, {}, 600);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing: " << run.err;
  const json facts = json::parse(run.out);
  std::size_t compared = 0;
  for (const std::string& b : boards) {
    SCOPED_TRACE(b);
    const json r = ChecksNativeVerbs::call("kicad_net_lengths", {{"filePath", b}, {"source", "file"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    std::map<std::string, double> ours;
    for (const json& n : r["nets"]) ours[n["net"]] = n["lengthMm"].get<double>();
    for (const auto& [net, len] : facts.at(b).items()) {
      ASSERT_TRUE(ours.count(net)) << net << " is routed in pcbnew but not measured";
      EXPECT_NEAR(ours[net], len.get<double>(), 1e-3) << net;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  // StickHub's USB pair is one pair, named as KiCad's router pairs it.
  const json r = ChecksNativeVerbs::call("kicad_net_lengths", {{"filePath", (kDemos9 / "stickhub/StickHub.kicad_pcb").string()}, {"source", "file"}});
  std::map<std::string, int> seen;
  for (const json& p : r["pairs"]) {
    ++seen[p.value("pos", "")];
    ++seen[p.value("neg", "")];
  }
  for (const auto& [net, n] : seen) EXPECT_EQ(n, 1) << net << " is in more than one pair: " << r["pairs"].dump();
}

// ---- orientation ----

TEST_F(ChecksNativeVerbs, OrientationGivesTheSameAnswerInEitherFrame) {
  const std::string board = (kDemos9 / "pic_programmer/pic_programmer.kicad_pcb").string();
  const json up = ChecksNativeVerbs::call("kicad_check_orientation", {{"filePath", board}, {"source", "file"}, {"minImprovementMm", 0.1}});
  const json down =
      ChecksNativeVerbs::call("kicad_check_orientation", {{"filePath", board}, {"source", "file"}, {"frame", "kicad"}, {"minImprovementMm", 0.1}});
  ASSERT_EQ(up["success"], true) << up.dump();
  ASSERT_EQ(down["success"], true) << down.dump();
  EXPECT_EQ(up["frame"], "standard");
  EXPECT_EQ(down["frame"], "kicad");
  EXPECT_GT(up["checked"].get<int>(), 10);
  EXPECT_EQ(up["checked"], down["checked"]);
  ASSERT_FALSE(up["suggestions"].empty()) << "a demo with no turn to suggest shows nothing";
  auto keyed = [](const json& list) {
    std::map<std::string, json> out;
    for (const json& s : list) out[s["ref"]] = {s["turnBy"], s["airlineNowMm"], s["airlineThenMm"], s["savesMm"]};
    return out;
  };
  EXPECT_EQ(keyed(up["suggestions"]), keyed(down["suggestions"]));
  for (const json& s : up["suggestions"]) {
    EXPECT_GE(s["savesMm"].get<double>(), 0.1);
    const double suggested = s["suggested"].get<double>();
    EXPECT_TRUE(suggested >= 0 && suggested < 360) << s.dump();
  }
  const json none = ChecksNativeVerbs::call("kicad_check_orientation", {{"filePath", board}, {"source", "file"}, {"parts", json::array()}});
  EXPECT_EQ(none["checked"], 0);
}

// ---- placement review against KiCad's DRC ----

TEST_F(ChecksNativeVerbs, PlacementCheckFindsEveryCourtyardOverlapKicadReports) {
  TempDir tmp("zelk-native-place-");
  struct Demo {
    const char* dir;
    const char* stem;
    bool overlaps;  // KiCad reports some
  };
  const Demo demos[] = {{"tiny_tapeout", "tinytapeout-demo", true},
                        {"royalblue54L_feather", "RoyalBlue54L-Feather", true},
                        {"complex_hierarchy", "complex_hierarchy", false}};
  for (const Demo& d : demos) {
    SCOPED_TRACE(d.stem);
    const fs::path dir = tmp.path / d.stem;
    fs::create_directories(dir);
    const fs::path board = native_copy_project(kDemos10 / d.dir, d.stem, dir);
    const NativeDrcReport drc = native_drc(board);
    const json r = ChecksNativeVerbs::call("kicad_placement_check", {{"filePath", board.string()}, {"source", "file"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 500);
    const auto ours = native_collisions(r);
    EXPECT_EQ(!drc.courtyards.empty(), d.overlaps) << drc.courtyards.size();
    for (const auto& pair : drc.courtyards)
      EXPECT_TRUE(ours.count(pair)) << pair.first << " / " << pair.second << " overlap in KiCad's DRC, not here";
    if (!d.overlaps) {
      EXPECT_TRUE(ours.empty()) << r["courtyardOverlaps"].dump();
    }
  }
  // Two parts of the clean demo moved onto each other.
  const fs::path dir = tmp.path / "moved";
  fs::create_directories(dir);
  const fs::path board = native_copy_project(kDemos10 / "complex_hierarchy", "complex_hierarchy", dir);
  // R304 goes to R305's place: rewrite R304's (at x y) with R305's.
  std::string text = read_file(board);
  auto at_of = [&](const std::string& ref) {
    const std::size_t prop = text.find("(property \"Reference\" \"" + ref + "\"");
    const std::size_t fp = text.rfind("(footprint", prop);
    const std::size_t at = text.find("(at ", fp);
    return std::pair{at, text.find(')', at)};
  };
  const auto [r2_at, r2_end] = at_of("R305");
  const std::string r2_place = text.substr(r2_at, r2_end - r2_at);
  const auto [r1_at, r1_end] = at_of("R304");
  text.replace(r1_at, r1_end - r1_at, r2_place);
  write_file(board, text);
  const NativeDrcReport drc = native_drc(board);
  ASSERT_FALSE(drc.courtyards.empty()) << "moving R304 onto R305 made no overlap in KiCad's DRC";
  const json r = ChecksNativeVerbs::call("kicad_placement_check", {{"filePath", board.string()}, {"source", "file"}});
  const auto ours = native_collisions(r);
  for (const auto& pair : drc.courtyards) EXPECT_TRUE(ours.count(pair)) << pair.first << " / " << pair.second;
  EXPECT_TRUE(ours.count({"R304", "R305"})) << r["courtyardOverlaps"].dump();
}

// ---- free space ----

TEST_F(ChecksNativeVerbs, APartMovedToTheFirstFreeSpotMakesNoNewCourtyardOrEdgeError) {
  TempDir tmp("zelk-native-space-");
  const fs::path board = native_copy_project(kDemos10 / "complex_hierarchy", "complex_hierarchy", tmp.path);
  const NativeDrcReport before = native_drc(board);
  const json r = ChecksNativeVerbs::call("kicad_find_space", {{"filePath", board.string()}, {"source", "file"}, {"frame", "kicad"},
                                           {"part", "R304"}, {"near", "U101"}, {"radiusMm", 20}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_FALSE(r["spots"].empty()) << r.dump();
  const json spot = r["spots"][0];
  std::string text = read_file(board);
  const std::size_t prop = text.find("(property \"Reference\" \"R304\"");
  ASSERT_NE(prop, std::string::npos);
  const std::size_t fp = text.rfind("(footprint", prop);
  const std::size_t at = text.find("(at ", fp);
  const std::size_t end = text.find(')', at);
  text.replace(at, end - at,
               "(at " + std::to_string(spot["x"].get<double>()) + " " + std::to_string(spot["y"].get<double>()) + " " +
                   std::to_string(spot["rotation"].get<double>()));
  write_file(board, text);
  const NativeDrcReport after = native_drc(board);
  for (const char* type : {"courtyards_overlap", "copper_edge_clearance", "silk_edge_clearance"})
    EXPECT_LE(after.types.count(type) ? after.types.at(type) : 0, before.types.count(type) ? before.types.at(type) : 0)
        << type << " at " << spot.dump();
  // The check mode agrees that the spot is free.
  const json check = ChecksNativeVerbs::call("kicad_find_space", {{"filePath", board.string()}, {"source", "file"}, {"frame", "kicad"},
                                               {"part", "R304"}, {"check", true}});
  ASSERT_EQ(check["success"], true) << check.dump();
  for (const char* key : {"overlaps", "outsideOutline"})
    for (const json& e : check[key]) EXPECT_EQ(e.dump().find("R304"), std::string::npos) << key << ": " << e.dump();
}

// A search its own arguments refuse answers before the board is read: a
// missing board and a text that is no board give the argument's error, while
// a sound search on them gives the board's.
TEST_F(ChecksNativeVerbs, AFreeSpaceSearchItsArgumentsRefuseIsAnsweredWithoutReadingTheBoard) {
  TempDir tmp("zelk-native-space-args-");
  const fs::path not_a_board = tmp.path / "notes.kicad_pcb";
  write_file(not_a_board, "these are notes, not a board\n");
  struct Case {
    const char* what;
    json args;
    const char* code;
    const char* says;
  };
  const Case cases[] = {
      {"fractional count", {{"sizeMm", {2, 1}}, {"near", "U1"}, {"count", 1.5}}, "bad_args", "count must be a whole number"},
      {"negative radius", {{"sizeMm", {2, 1}}, {"near", "U1"}, {"radiusMm", -1}}, "bad_args", "radiusMm must be a finite"},
      {"negative edge", {{"part", "U1"}, {"edgeMm", -0.5}}, "bad_args", "edgeMm must be a finite"},
      {"neither part nor size", {{"near", "U1"}}, "bad_args", "name the part to place"},
      {"zero size", {{"sizeMm", {0, 1}}, {"near", "U1"}}, "bad_args", "sizeMm must be two finite, positive"},
      {"nowhere to look", {{"sizeMm", {2, 1}}}, "bad_args", "says where to look"},
      {"radius past the grid", {{"sizeMm", {1, 1}}, {"at", {{"x", 0}, {"y", 0}}}, {"radiusMm", 400}}, "bad_args",
       "past the search grid of 500 steps of 0.25 mm"},
      {"bad frame", {{"sizeMm", {2, 1}}, {"near", "U1"}, {"frame", "KiCad"}}, "bad_args", "frame"},
  };
  const std::pair<fs::path, const char*> boards[] = {{tmp.path / "gone.kicad_pcb", "board_not_found"},
                                                     {not_a_board, "board_unparsable"}};
  for (const auto& [board, board_code] : boards) {
    SCOPED_TRACE(board.filename().string());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      json args = c.args;
      args["filePath"] = board.string();
      args["source"] = "file";
      const json r = ChecksNativeVerbs::call("kicad_find_space", args);
      EXPECT_EQ(r["errorCode"], c.code) << r.dump();
      EXPECT_NE(r.value("error", "").find(c.says), std::string::npos) << r.dump();
    }
    // The same board with a sound search, or a check, is refused for the board.
    for (const json& sound : {json{{"sizeMm", {2, 1}}, {"near", "U1"}}, json{{"check", true}, {"radiusMm", -1}}}) {
      json args = sound;
      args["filePath"] = board.string();
      args["source"] = "file";
      const json r = ChecksNativeVerbs::call("kicad_find_space", args);
      EXPECT_EQ(r["errorCode"], board_code) << r.dump();
    }
  }
}

// A board whose corner is a round bite (an Edge.Cuts arc bulging into it):
// the straight chord between the arc's ends passes over the bite, and no
// spot may stand in it.
TEST_F(ChecksNativeVerbs, NoFreeSpotStandsInAnOutlineArcCorner) {
  TempDir tmp("zelk-native-space-arc-");
  const fs::path board = tmp.path / "bite.kicad_pcb";
  write_file(board,
             "(kicad_pcb (version 20240108) (generator \"pcbnew\") (general (thickness 1.6))\n"
             "(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))\n(net 0 \"\")\n"
             "(gr_line (start 0 0) (end 30 0) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
             "(gr_arc (start 30 0) (mid 32.928932 7.071068) (end 40 10) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
             "(gr_line (start 40 10) (end 40 40) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
             "(gr_line (start 40 40) (end 0 40) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
             "(gr_line (start 0 40) (end 0 0) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n)\n");
  const json r = ChecksNativeVerbs::call("kicad_find_space", {{"filePath", board.string()}, {"source", "file"}, {"frame", "kicad"},
                                           {"sizeMm", {1, 1}}, {"at", {{"x", 33}, {"y", 5}}}, {"radiusMm", 4}, {"count", 30}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_FALSE(r["spots"].empty()) << r.dump();
  for (const json& s : r["spots"]) {
    const json& e = s["extent"];
    // The box's nearest point to the bite's centre (40, 0) keeps the edge margin from its rim.
    const double dx = 40 - std::clamp(40.0, e[0].get<double>(), e[2].get<double>());
    const double dy = 0 - std::clamp(0.0, e[1].get<double>(), e[3].get<double>());
    EXPECT_GE(std::hypot(dx, dy), 10 + 0.3 - 0.01) << s.dump();
  }
}

// ---- route plans ----

TEST_F(ChecksNativeVerbs, APlannedRouteWrittenIntoACopyJoinsItsNetWithNoNewClearanceError) {
  TempDir tmp("zelk-native-route-");
  const fs::path board = native_copy_project(kDemos9 / "ecc83", "ecc83-pp", tmp.path);
  const std::string original = read_file(board);
  auto snap_of = [&](const std::string& text) {
    return std::get<json>(kcore::read_board_snapshot(text, board.string(), true));
  };
  // The first routed net with two pads, its copper taken away.
  std::map<std::string, std::vector<std::string>> pads;
  const json snap0 = snap_of(original);
  for (const json& p : snap0["pads"])
    if (!p["net"].get<std::string>().empty())
      pads[p["net"]].push_back(p["ref"].get<std::string>() + "." + p["name"].get<std::string>());
  std::set<std::string> routed;
  for (const json& t : snap0["tracks"]) routed.insert(t["net"].get<std::string>());
  std::string net;
  for (const auto& [n, list] : pads)
    if (list.size() == 2 && routed.count(n)) {
      net = n;
      break;
    }
  ASSERT_FALSE(net.empty());
  const std::string base = without_net_copper(original, snap0, net);
  write_file(board, base);
  const json before = kicad_drc(board);
  const int cut = unconnected_on_net(before, net);
  ASSERT_GT(cut, 0) << net << " was not cut";

  const json r = ChecksNativeVerbs::call(
      "kicad_plan_route", {{"filePath", board.string()}, {"source", "file"}, {"net", net}, {"from", pads[net][0]},
                           {"to", pads[net][1]}, {"gridMm", 0.25}, {"clearanceMm", project_max_clearance(board)}});
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 500);
  ASSERT_EQ(r["found"], true) << r.dump().substr(0, 500);
  const json& route = r["routeNet"];
  EXPECT_EQ(route["filePath"], board.string());
  EXPECT_EQ(route["frame"], "standard");
  EXPECT_EQ(route["expectedRevision"], r["revision"]);
  EXPECT_EQ(r["revision"], snap_of(base)["revision"]);
  EXPECT_EQ(read_file(board), base) << "planning wrote the board";

  const std::string text = kcore::append_board_items(base, route_net_items(base, route, snap_of(base)));
  auto written = kcore::write_planned_copper(board, text, false, base);
  ASSERT_TRUE(written) << written.error().code << ": " << written.error().message;
  const json after = kicad_drc(board);
  auto count = [](const json& report, const std::string& type) {
    int n = 0;
    for (const json& v : report.value("violations", json::array())) n += v.value("type", "") == type;
    return n;
  };
  for (const char* type : {"clearance", "shorting_items", "tracks_crossing", "copper_edge_clearance"})
    EXPECT_LE(count(after, type), count(before, type)) << type;
  EXPECT_EQ(unconnected_on_net(after, net), 0) << net << " is joined by the plan";
  EXPECT_EQ(after.value("unconnected_items", json::array()).size() + cut,
            before.value("unconnected_items", json::array()).size());
}

// ---- pin to pad ----

TEST_F(ChecksNativeVerbs, DemoSymbolPinsHaveTheirPads) {
  // KiCad 10's demos (vme-wren, the largest, stays in the benches: its Cage3
  // has one pad for twenty pins). cm5_minima's M.2 socket J701 really lacks
  // pads for the symbol's mounting pins M1 to M4.
  struct Demo {
    const char* dir;
    const char* stem;
    json pins_without_pad;  // ref -> pins
  };
  const Demo demos[] = {{"complex_hierarchy", "complex_hierarchy", json::object()},
                        {"stickhub", "StickHub", json::object()},
                        {"pic_programmer", "pic_programmer", json::object()},
                        {"video", "video", json::object()},
                        {"tiny_tapeout", "tinytapeout-demo", json::object()},
                        {"cm5_minima", "CM5_MINIMA_3", {{"J701", {"M1", "M2", "M3", "M4"}}}}};
  for (const Demo& d : demos) {
    SCOPED_TRACE(d.stem);
    const fs::path project = kDemos10 / d.dir / (std::string(d.stem) + ".kicad_pro");
    const json r = ChecksNativeVerbs::call("kicad_pin_pad_check", {{"projectPath", project.string()}, {"source", "file"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    EXPECT_EQ(r["ok"], d.pins_without_pad.empty());
    json found = json::object();
    for (const json& m : r["mismatches"])
      if (!m["pinsWithoutPad"].empty()) found[m["ref"].get<std::string>()] = m["pinsWithoutPad"];
    EXPECT_EQ(found, d.pins_without_pad);
    EXPECT_GT(r["matching"].get<int>(), 0);
    EXPECT_EQ(r["schematic"], (kDemos10 / d.dir / (std::string(d.stem) + ".kicad_sch")).string());
  }
}

TEST_F(ChecksNativeVerbs, DoctoredBoardsGiveTheResultKicadsParityAlsoFlags) {
  TempDir tmp("zelk-native-parity-");
  const fs::path demo = kDemos10 / "complex_hierarchy";
  // One footprint's block in the board text.
  auto block = [](const std::string& text, const std::string& ref) {
    const std::size_t prop = text.find("(property \"Reference\" \"" + ref + "\"");
    EXPECT_NE(prop, std::string::npos) << ref;
    const std::size_t start = text.rfind("\n\t(footprint", prop) + 1;
    const std::size_t end = text.find("\n\t(footprint", prop);
    const std::size_t stop = end == std::string::npos ? text.find("\n\t(gr_", prop) : end;
    return std::pair{start, stop};
  };
  // A pad block by its number inside a footprint.
  auto pad = [](const std::string& text, std::size_t from, const std::string& number) {
    const std::size_t start = text.find("(pad \"" + number + "\"", from);
    std::size_t depth = 0, i = start;
    for (; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) break;
    }
    return std::pair{start, i + 1};
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    std::function<void(const json&)> expect;
    const char* parity_ref;  // the footprint KiCad's parity names; null: none new
  };
  const Case cases[] = {
      {"a pad deleted",
       [&](std::string& t) {
         const auto [s, e] = block(t, "R304");
         const auto [ps, pe] = pad(t, s, "2");
         t.erase(ps, pe - ps);
       },
       [](const json& r) {
         EXPECT_EQ(r["ok"], false);
         const json m = native_mismatch(r, "R304");
         EXPECT_EQ(m["pinsWithoutPad"], json({"2"})) << r.dump();
       },
       "R304"},
      {"a pad renamed a3",
       [&](std::string& t) {
         const auto [s, e] = block(t, "R304");
         const std::size_t at = t.find("(pad \"2\"", s);
         t.replace(at, 8, "(pad \"a3\"");
       },
       [](const json& r) {
         const json m = native_mismatch(r, "R304");
         EXPECT_EQ(m["pinsWithoutPad"], json({"2"})) << r.dump();
         EXPECT_EQ(m["padsWithoutPin"], json({"a3"})) << r.dump();
       },
       "R304"},
      {"EP and MP pads",
       [&](std::string& t) {
         const auto [s, e] = block(t, "R304");
         const auto [ps, pe] = pad(t, s, "1");
         std::string copy = t.substr(ps, pe - ps);
         std::string ep = copy, mp = copy;
         ep.replace(0, 8, "(pad \"EP\"");
         mp.replace(0, 8, "(pad \"MP\"");
         // Without a net, as KiCad leaves pads no pin names.
         for (std::string* p : {&ep, &mp})
           if (const std::size_t n = p->find("(net "); n != std::string::npos) p->erase(n, p->find(')', n) + 1 - n);
         t.insert(pe, "\n\t\t" + ep + "\n\t\t" + mp);
       },
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_TRUE(native_mismatch(r, "R304").is_null()) << r.dump();
       },
       nullptr},
      {"a board_only logo",
       [&](std::string& t) {
         const auto [s, e] = block(t, "R304");
         std::string logo = t.substr(s, e - s);
         const std::size_t ref = logo.find("\"R304\"");
         logo.replace(ref, 6, "\"LOGO1\"");
         const std::size_t attr = logo.find("(attr");
         if (attr != std::string::npos) logo.insert(logo.find(')', attr), " board_only");
         else logo.insert(logo.find('\n'), "\n\t\t(attr board_only)");
         t.insert(e, "\n" + logo);
       },
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["onBoardOnly"], json::array());
         EXPECT_EQ(r["onSheetsOnly"], json::array());
         for (const json& m : r["mismatches"]) EXPECT_NE(m["ref"], "LOGO1");
       },
       nullptr},
      {"a part deleted",
       [&](std::string& t) {
         const auto [s, e] = block(t, "R304");
         t.erase(s, e - s);
       },
       [](const json& r) { EXPECT_EQ(r["onSheetsOnly"], json({"R304"})) << r.dump(); },
       "R304"},
  };
  const fs::path plain = tmp.path / "plain";
  fs::create_directories(plain);
  const NativeDrcReport baseline = native_drc(native_copy_project(demo, "complex_hierarchy", plain), true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp.path / std::to_string(i);
    fs::create_directories(dir);
    const fs::path board = native_copy_project(demo, "complex_hierarchy", dir);
    std::string text = read_file(board);
    c.edit(text);
    write_file(board, text);
    const json r = ChecksNativeVerbs::call("kicad_pin_pad_check", {{"filePath", board.string()}, {"source", "file"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    c.expect(r);
    const NativeDrcReport drc = native_drc(board, true);
    // What the doctoring added to KiCad's parity report, naming the part.
    std::vector<std::string> flagged;
    for (const auto& row : drc.parity) {
      if (std::find(baseline.parity.begin(), baseline.parity.end(), row) != baseline.parity.end()) continue;
      for (std::size_t k = 1; k < row.size(); ++k)
        if (c.parity_ref && names_ref(row[k], c.parity_ref)) {
          flagged.push_back(row[0]);
          break;
        }
    }
    if (c.parity_ref) {
      EXPECT_FALSE(flagged.empty()) << "kicad-cli 10's parity does not flag " << c.parity_ref;
      RecordProperty(std::string("parity_") + std::to_string(i), flagged.empty() ? "" : flagged.front());
      std::cout << c.what << ": kicad-cli 10 parity " << (flagged.empty() ? "(none)" : flagged.front()) << "\n";
    }
  }
}

// ---- heights ----

TEST_F(ChecksNativeVerbs, HeightCheckJudgesTheBodiesAndSaysWhichPartsHaveNone) {
  const std::string board = (kDemos10 / "stickhub/StickHub.kicad_pcb").string();
  const json r = ChecksNativeVerbs::call("kicad_height_check", {{"filePath", board}, {"source", "file"}, {"frame", "yup"}, {"maxTopMm", 0.5}, {"minGapMm", 0.7}});
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
  EXPECT_EQ(r["frame"], "standard");
  EXPECT_EQ(r["source"], "file");
  EXPECT_EQ(r["file"], board);
  EXPECT_FALSE(r.contains("revision"));
  // Half a millimetre is below StickHub's tallest part: the limit reached the engine.
  EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 400);
  EXPECT_FALSE(r["overLimit"].empty());
  // The LED bodies (APHB1608, 1.6 x 0.8 mm as their STEP vertices give them)
  // sit 0.4 and 0.6 mm apart: close, not touching.
  EXPECT_TRUE(r["collisions"].empty()) << r["collisions"].dump();
  bool led_pair = false;
  for (const json& row : r["tooClose"])
    led_pair = led_pair || (row["parts"] == json{"D15", "D16"} && row["gapMm"] == 0.6);
  EXPECT_TRUE(led_pair) << r["tooClose"].dump();
  const std::string hint = r["_hint"];
  EXPECT_EQ(hint.rfind("ok is false: see overLimit, regionHits, collisions and tooClose. heights in mm above the side each "
                       "part sits on; regions use the reply's frame. ", 0), 0u) << hint;
  const std::size_t missing = r["noBody"].is_array() ? r["noBody"].size() : 0;
  const std::string tail = missing ? std::to_string(missing) + " part(s) in noBody have no readable 3D model, so their height is unknown."
                                   : "Every part has a body.";
  EXPECT_TRUE(hint.ends_with(tail)) << hint;
  const json kicad = ChecksNativeVerbs::call("kicad_height_check", {{"filePath", board}, {"source", "file"}, {"frame", "kicad"}});
  EXPECT_EQ(kicad["frame"], "kicad");
  EXPECT_TRUE(kicad["overLimit"].empty()) << "no limit given, nothing over it: " << kicad.dump().substr(0, 400);
  EXPECT_EQ(kicad["collisions"].size(), r["collisions"].size());
  // A bad frame is refused as kicad_bodies refuses it.
  const json bad = ChecksNativeVerbs::call("kicad_height_check", {{"filePath", board}, {"frame", "sideways"}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["errorCode"], "bad_args");

  // Models that cannot be read leave their parts' heights unknown, and the
  // check says which parts those are instead of calling itself complete.
  TempDir tmp("zelk-native-heights-");
  const fs::path copy = tmp.path / "StickHub.kicad_pcb";
  std::string text = read_file(board);
  for (std::size_t at = text.find("(model \""); at != std::string::npos; at = text.find("(model \"", at + 1))
    text.insert(at + 8, "/no/such/folder/");
  write_file(copy, text);
  const json blind = ChecksNativeVerbs::call("kicad_height_check", {{"filePath", copy.string()}, {"source", "file"}});
  ASSERT_EQ(blind["success"], true) << blind.dump().substr(0, 400);
  const json listed = ChecksNativeVerbs::call("kicad_bodies", {{"filePath", copy.string()}, {"source", "file"}});
  ASSERT_TRUE(listed["bodies"].empty()) << "no model reads";
  std::set<std::string> refs;
  for (const json& n : listed["noBody"]) refs.insert(n["ref"].get<std::string>());
  std::set<std::string> unknown;
  for (const json& ref : blind["noBody"]) unknown.insert(ref.get<std::string>());
  EXPECT_EQ(unknown, refs);
  EXPECT_EQ(blind["noBody"].size(), refs.size()) << "each part once";
  EXPECT_EQ(blind["complete"], false);
  EXPECT_TRUE(blind["_hint"].get<std::string>().ends_with(
      std::to_string(refs.size()) + " part(s) in noBody have no readable 3D model, so their height is unknown."));
}

// ---- board review ----

TEST_F(ChecksNativeVerbs, ReviewTakesTheSheetsPartsFromKicadsNetlist) {
  TempDir tmp("zelk-native-review-");
  const fs::path board = native_copy_project(kDemos10 / "complex_hierarchy", "complex_hierarchy", tmp.path);
  for (const fs::directory_entry& e : fs::directory_iterator(kDemos10 / "complex_hierarchy"))
    if (e.is_regular_file()) fs::copy_file(e.path(), tmp.path / e.path().filename(), fs::copy_options::skip_existing);
  const json r = ChecksNativeVerbs::call("kicad_review_board", {{"filePath", board.string()}, {"source", "file"}});
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 500);
  EXPECT_EQ(r["schematic"], (tmp.path / "complex_hierarchy.kicad_sch").string());
  EXPECT_FALSE(r["skipped"].contains("vendor_part_numbers")) << r["skipped"].dump();
  // The netlist's components are the ones kicad-cli exports.
  const std::string xml = kicad_netlist_export(kCli10, tmp.path / "complex_hierarchy.kicad_sch");
  std::size_t comps = 0;
  for (std::size_t at = xml.find("<comp ref="); at != std::string::npos; at = xml.find("<comp ref=", at + 1)) ++comps;
  ASSERT_GT(comps, 0u);
  EXPECT_EQ(r["sheetParts"], comps);
  // No KiCad name of an unconnected pad counts as a one-pin net.
  for (const json& f : r["findings"]) {
    if (f["check"] != "single_pin_nets") continue;
    EXPECT_EQ(f.value("net", "").rfind("unconnected-(", 0), std::string::npos) << f.dump();
  }
  // KiCad checks shorts with no rule of its own: that is never a missing rule.
  for (const json& f : r["findings"]) EXPECT_NE(f["message"], "No enabled short circuit rule on this board.");
  EXPECT_EQ(r["customRules"]["read"], false) << r["customRules"].dump();
  // The custom rules beside the board reach the review.
  write_file(tmp.path / "complex_hierarchy.kicad_dru",
             "(version 1)\n(rule \"hv gap\" (condition \"A.NetClass == 'HV'\") (constraint clearance (min 1mm)))\n");
  const json ruled = ChecksNativeVerbs::call("kicad_review_board",
                                             {{"filePath", board.string()}, {"source", "file"}, {"includeSchematic", false}});
  ASSERT_EQ(ruled["success"], true) << ruled.dump().substr(0, 400);
  EXPECT_EQ(ruled["customRules"]["read"], true) << ruled["customRules"].dump();
  EXPECT_EQ(ruled["customRules"]["rules"], 1);
  // Without the schematic the sheet checks are skipped and the reply says so.
  const json bare = ChecksNativeVerbs::call("kicad_review_board", {{"filePath", board.string()}, {"source", "file"}, {"includeSchematic", false}});
  EXPECT_TRUE(bare["schematic"].is_null());
  EXPECT_TRUE(bare["skipped"].contains("vendor_part_numbers")) << bare["skipped"].dump();
}

// KiCad's DRC always applies shorts, clearance, width and hole size (Board
// Setup's minimums stand whether the project file names them or not), so a
// project that names only some of them is never told the others are missing,
// and a caller's own alwaysChecked kinds are kept beside them.
TEST_F(ChecksNativeVerbs, ReviewCountsTheRulesKicadAlwaysEnforces) {
  TempDir tmp("zelk-native-review-rules-");
  const fs::path board = tmp.path / "lonely.kicad_pcb";
  fs::copy_file(kDemos10 / "complex_hierarchy" / "complex_hierarchy.kicad_pcb", board);
  struct Case {
    const char* what;
    const char* project;
    json alwaysChecked;  // null: not passed
  };
  const char* kDefaultOnly = R"({"net_settings":{"classes":[{"name":"Default","clearance":0.2,"track_width":0.25}]}})";
  const char* kBoardOnly = R"({"board":{"design_settings":{"rules":{"min_clearance":0.15}}}})";
  const Case cases[] = {
      {"the Default class alone", kDefaultOnly, nullptr},
      {"a board minimum alone", kBoardOnly, nullptr},
      {"a caller's list", kBoardOnly, json{"clearance", "via"}},
      {"a list that is no array", kDefaultOnly, "clearance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(tmp.path / "lonely.kicad_pro", c.project);
    json args = {{"filePath", board.string()}, {"source", "file"}, {"includeSchematic", false}};
    if (!c.alwaysChecked.is_null()) args["alwaysChecked"] = c.alwaysChecked;
    const json r = ChecksNativeVerbs::call("kicad_review_board", args);
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    EXPECT_FALSE(r["skipped"].contains("missing_critical_rules")) << r["skipped"].dump();
    for (const json& f : r["findings"]) EXPECT_NE(f["check"], "missing_critical_rules") << f.dump();
  }
}

}  // namespace
}  // namespace trelvo_test
