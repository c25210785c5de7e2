// Designators placed clear of copper and net classes from net names, over
// real HTTP on copies of KiCad demos, judged by kicad-cli 10's DRC.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/placement_boards.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using SilkAndClassesVerbs = SharedServerTest<>;

// Every byte outside the footprints' (property "Reference" ...) lists, so two
// boards compare equal when only Reference fields changed.
std::string without_reference_fields(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find("(property \"Reference\"", pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    int depth = 0;
    std::size_t i = at;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '\\') ++i;
        else if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    pos = i + 1;
  }
  out.append(text, pos);
  return out;
}

// Puts the Reference of each named part onto its first pad, so its label sits on copper.
void labels_onto_pads(std::string& text, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    const std::size_t prop = text.find("(property \"Reference\" \"" + ref + "\"");
    ASSERT_NE(prop, std::string::npos) << ref;
    const std::size_t fp = text.rfind("(footprint", prop);
    const std::size_t pad = text.find("(pad ", fp);
    const std::size_t pad_at = text.find("(at ", pad);
    const std::string at = text.substr(pad_at, text.find(')', pad_at) - pad_at + 1);
    const std::size_t ref_at = text.find("(at ", prop);
    text.replace(ref_at, text.find(')', ref_at) - ref_at + 1, at);
  }
}

TEST_F(SilkAndClassesVerbs, DesignatorsMoveOffPadsAndKicadCountsNoMoreSilkFindings) {
  const fs::path demo = kDemos10 / "ecc83/ecc83-pp.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing";
  TempDir tmp("silk-labels-");
  const fs::path board = copy_demo_board(demo, tmp.path);
  std::string text = read_file(board);
  labels_onto_pads(text, {"R1", "R2", "C1"});
  write_file(board, text);
  const json before = kicad_drc(board);
  const std::map<std::string, int> counts_before = drc_counts(before);
  ASSERT_GT(counts_before.count("silk_over_copper") ? counts_before.at("silk_over_copper") : 0, 0)
      << "the fixture must put labels on copper";

  // A dry run plans and writes nothing; y is up in the standard frame.
  const json dry = call("kicad_silk_designators", {{"filePath", board.string()}, {"dryRun", true}, {"refs", {"R1", "R2", "C1"}}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["placed"], 0);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["_hint"], "A plan only: run again without dryRun to move the labels.");
  EXPECT_EQ(dry["planned"].size(), 3u) << dry.dump();
  EXPECT_EQ(dry["onPadsBefore"].size(), 3u) << dry.dump();
  EXPECT_EQ(read_file(board), text);
  const json dry_kicad = call("kicad_silk_designators",
                              {{"filePath", board.string()}, {"dryRun", true}, {"refs", {"R1"}}, {"frame", "kicad"}});
  ASSERT_EQ(dry_kicad["planned"].size(), 1u);
  for (const json& row : dry["planned"])
    if (row["ref"] == "R1") { EXPECT_DOUBLE_EQ(row["y"].get<double>(), -dry_kicad["planned"][0]["y"].get<double>()); }

  const json moved = call("kicad_silk_designators", {{"filePath", board.string()}, {"refs", {"R1", "R2", "C1"}}, {"size", 0.5}});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  EXPECT_EQ(moved["mutated"], true);
  EXPECT_EQ(moved["boardMinTextHeight"], 0.8) << "ecc83's project keeps KiCad's 0.8 mm minimum";
  EXPECT_EQ(moved["size"], 0.8) << "a size under the board's minimum text height is raised to it";
  EXPECT_EQ(moved["placed"].get<std::size_t>() + moved["unplaced"].size() + moved["skipped"].size(), 3u) << moved.dump();
  EXPECT_GT(moved["placed"].get<int>(), 0) << moved.dump();
  EXPECT_TRUE(moved["drc"].is_object()) << moved.dump();
  EXPECT_EQ(moved["drc"]["newErrors"], 0);
  EXPECT_TRUE(fs::exists(board.string() + ".zelk-bak"));
  EXPECT_EQ(read_file(board.string() + ".zelk-bak"), text);
  const std::string written = read_file(board);
  EXPECT_EQ(without_reference_fields(written), without_reference_fields(text)) << "only Reference fields may change";

  const std::map<std::string, int> counts_after = drc_counts(kicad_drc(board));
  auto count = [](const std::map<std::string, int>& m, const char* t) { return m.count(t) ? m.at(t) : 0; };
  for (const char* type : {"silk_over_copper", "silk_overlap", "silk_edge_clearance"})
    EXPECT_LE(count(counts_after, type), count(counts_before, type)) << type;
  EXPECT_LT(count(counts_after, "silk_over_copper"), count(counts_before, "silk_over_copper"));

  // Bad input answers in the system's shape and leaves the board alone.
  const json bad_frame = call("kicad_silk_designators", {{"filePath", board.string()}, {"frame", "KiCad"}});
  EXPECT_EQ(bad_frame["errorCode"], "bad_args");
  const json bad_size = call("kicad_silk_designators", {{"filePath", board.string()}, {"size", 150}, {"minSize", 0.8}, {"dryRun", true}});
  EXPECT_EQ(bad_size["errorCode"], "bad_args") << bad_size.dump();
  const json missing = call("kicad_silk_designators", {{"filePath", (tmp.path / "none.kicad_pcb").string()}});
  EXPECT_EQ(missing["errorCode"], "board_not_found") << missing.dump();
  EXPECT_EQ(read_file(board), written);
}

// The written labels as KiCad reads them: on a KiCad 6 board the fp_text
// reference is each part's Reference field and is moved in place, and on a
// KiCad 10 board the field keeps every item the move does not name (its
// justification, its uuid); KiCad's pcbnew (9, and 10 for its own board)
// finds each label where it was planned, on its side, at its size and shown,
// and kicad-cli 10 reads both.
TEST_F(SilkAndClassesVerbs, DesignatorsAreWrittenWhereKicadReadsThem) {
  struct Case {
    fs::path demo;
    const char* kept;  // a text inside R1's Reference field that must stay
    trelvo_test::KicadPeer reader;  // KiCad 9 reads no KiCad 10 board
  };
  const Case cases[] = {
      {kDemos6 / "flat_hierarchy/flat_hierarchy.kicad_pcb", nullptr, trelvo_test::KicadPeer::Kicad9},
      {kDemos10 / "ecc83/ecc83-pp.kicad_pcb", "(justify left)", trelvo_test::KicadPeer::Kicad10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demo.string());
    ASSERT_TRUE(fs::exists(c.demo)) << "the demos are missing";
    TempDir tmp("silk-written-");
    const fs::path board = copy_demo_board(c.demo, tmp.path);
    std::string text = read_file(board);
    std::string kept_id;
    if (c.kept) {
      const std::size_t prop = text.find("(property \"Reference\" \"R1\"");
      ASSERT_NE(prop, std::string::npos);
      // Inside the effects, after their font: "\t\t\t)" closes the effects, "\t\t)" the field.
      text.insert(text.find("\n\t\t\t)\n\t\t)", prop), "\n\t\t\t\t" + std::string(c.kept));
      const std::size_t uuid = text.find("(uuid \"", prop);
      kept_id = text.substr(uuid, text.find(')', uuid) - uuid + 1);
      write_file(board, text);
    }
    const json moved = call("kicad_silk_designators", {{"filePath", board.string()}, {"validate", false}, {"frame", "kicad"}});
    ASSERT_EQ(moved["success"], true) << moved.dump().substr(0, 600);
    EXPECT_EQ(moved["mutated"], true);
    for (const json& skipped : moved["skipped"])  // flat_hierarchy's mounting holes
      EXPECT_EQ(skipped["why"], "footprint is locked") << skipped.dump();
    ASSERT_GT(moved["placed"].get<int>(), 0);
    const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
        c.reader, trelvo_test::source_dir() / "tests/support/footprint_fields_pcbnew.py", {board.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, json> labels;
    for (const json& fp : json::parse(run.out)) labels[fp["ref"].get<std::string>()] = fp["label"];
    for (const json& row : moved["planned"]) {
      const std::string ref = row["ref"];
      SCOPED_TRACE(ref);
      ASSERT_TRUE(labels.count(ref));
      const json& l = labels[ref];
      EXPECT_NEAR(l["x"].get<double>(), row["x"].get<double>(), 0.002);
      EXPECT_NEAR(l["y"].get<double>(), row["y"].get<double>(), 0.002);
      EXPECT_EQ(l["layer"], row.value("side", "") == "bottom" ? "B.Silkscreen" : "F.Silkscreen");
      EXPECT_NEAR(l["height"].get<double>(), row["size"].get<double>(), 1e-6);
      EXPECT_EQ(l["visible"], true);
    }
    if (c.kept) {
      const std::string written = read_file(board);
      const std::size_t prop = written.find("(property \"Reference\" \"R1\"");
      ASSERT_NE(prop, std::string::npos);
      const std::string field = written.substr(prop, written.find("\n\t\t)", prop) - prop);
      EXPECT_NE(field.find(c.kept), std::string::npos) << field;
      EXPECT_NE(field.find(kept_id), std::string::npos) << field;
    }
    EXPECT_TRUE(kicad_drc(board).contains("violations")) << "kicad-cli 10 reads the written board";
  }
}

// On the video demo P8's value "BNC" stands on the silkscreen where P8's
// label would go first: the plan itself must keep clear of it, so the DRC
// gate is left out here and KiCad 10's DRC judges the written board. The
// verb runs the engine's planner, so this holds for both; KiCad 9's demo and
// KiCad 10's.
TEST_F(SilkAndClassesVerbs, DesignatorsKeepClearOfTheirOwnValueText) {
  for (const fs::path& demo : {kDemos9 / "video/video.kicad_pcb", kDemos10 / "video/video.kicad_pcb"}) {
    SCOPED_TRACE(demo.string());
    ASSERT_TRUE(fs::exists(demo)) << "the demos are missing";
    TempDir tmp("silk-video-");
    const fs::path board = copy_demo_board(demo, tmp.path);
    // P8 and the other connectors are locked, and a locked part's label is not moved.
    std::string text = read_file(board);
    for (std::size_t at; (at = text.find("\t\t(locked yes)\n")) != std::string::npos;) text.erase(at, 15);
    write_file(board, text);
    const json before = kicad_drc(board);
    const json moved = call("kicad_silk_designators", {{"filePath", board.string()}, {"validate", false}});
    ASSERT_EQ(moved["success"], true) << moved.dump();
    EXPECT_TRUE(moved["drc"].is_null());
    bool p8 = false;
    for (const json& row : moved["planned"]) p8 = p8 || row["ref"] == "P8";
    ASSERT_TRUE(p8) << "P8's label must be written for the case to say anything: " << moved["unplaced"].dump()
                    << moved["skipped"].dump();
    const json after = kicad_drc(board);
    std::string where;
    for (const json& v : after.value("violations", json::array()))
      if (v.value("type", "") == "silk_overlap")
        for (const json& item : v.value("items", json::array())) where += item.value("description", "") + "; ";
    EXPECT_TRUE(drc_grown(before, after, {"silk_overlap", "silk_over_copper", "silk_edge_clearance"}).empty())
        << "after: " << json(drc_counts(after)).dump() << " before: " << json(drc_counts(before)).dump() << " (" << where << ")";
  }
}

int type_count(const std::map<std::string, int>& counts, const char* type) {
  return counts.count(type) ? counts.at(type) : 0;
}

// Moves a part's footprint to (x, y) in KiCad's frame.
std::string part_moved(std::string text, const std::string& ref, double x, double y) {
  const std::size_t fp = text.rfind("(footprint", text.find("(property \"Reference\" \"" + ref + "\""));
  const std::size_t at = text.find("(at ", fp);
  text.replace(at, text.find(')', at) - at + 1, "(at " + std::to_string(x) + " " + std::to_string(y) + ")");
  return text;
}

TEST_F(SilkAndClassesVerbs, ClassRoomsAreEnforcedByKicadAndRemovalRestoresTheBaseline) {
  const fs::path demo = kDemos10 / "ecc83/ecc83-pp.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing";
  TempDir tmp("class-rooms-");
  const fs::path board = copy_demo_board(demo, tmp.path);
  const fs::path rules = board.parent_path() / "ecc83-pp.kicad_dru";
  const std::string original = read_file(board);
  const std::map<std::string, int> baseline = drc_counts(kicad_drc(board));

  // Refusals leave both files as they were.
  struct Refusal {
    json args;
    const char* code;
  } const refusals[] = {
      {{{"name", "Amp's"}, {"members", {"R1"}}}, "bad_args"},
      {{{"name", "Amp\"1"}, {"members", {"R1"}}, {"room", true}}, "bad_args"},
      {{{"name", "A\\n"}, {"members", {"R1"}}}, "bad_args"},
      {{{"name", "  "}, {"members", {"R1"}}}, "bad_args"},
      {{{"name", "Amp"}}, "bad_args"},
      {{{"name", "Amp"}, {"members", {"R1"}}, {"room", {{"rect", {1, 2, "x", 4}}}}}, "bad_args"},
      {{{"name", "Amp"}, {"members", {"R99"}}, {"room", true}}, "no_pads"},
      {{{"name", "Nobody"}, {"remove", true}}, "class_not_found"},
  };
  for (const Refusal& r : refusals) {
    json args = r.args;
    args["filePath"] = board.string();
    json reply = call("kicad_component_classes", args);
    EXPECT_EQ(reply["errorCode"], r.code) << args.dump() << " -> " << reply.dump();
  }
  EXPECT_EQ(read_file(board), original);
  EXPECT_FALSE(fs::exists(rules));

  // The rules file cannot be backed up (a folder stands where its backup goes): the board is put back.
  write_file(rules, "(version 1)\n");
  fs::create_directories(rules.string() + ".zelk-bak/keep");
  json blocked = call("kicad_component_classes",
                      {{"filePath", board.string()}, {"name", "Amp"}, {"members", {"R1"}}, {"room", true}});
  EXPECT_EQ(blocked["errorCode"], "write_failed") << blocked.dump();
  EXPECT_EQ(blocked["mutated"], false) << blocked.dump();
  EXPECT_EQ(read_file(board), original);
  EXPECT_EQ(read_file(rules), "(version 1)\n");
  fs::remove_all(rules.string() + ".zelk-bak");
  fs::remove(rules);

  json made = call("kicad_component_classes", {{"filePath", board.string()},
                                                     {"name", "Amp A"},
                                                     {"members", {"r1", "R2", "R99"}},
                                                     {"room", {{"marginMm", 2}}}});
  ASSERT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(made["members"], json({"r1", "R2"}));
  EXPECT_EQ(made["missing"], json({"R99"}));
  ASSERT_EQ(made["classes"].size(), 1u);
  EXPECT_EQ(made["classes"][0]["members"], json({"R1", "R2"}));
  ASSERT_EQ(made["rooms"].size(), 1u);
  EXPECT_EQ(made["rooms"][0]["rect"], made["roomMm"]);
  EXPECT_NE(read_file(rules).find("(rule \"Zelk room Amp A\""), std::string::npos);
  const std::string with_room = read_file(board);
  EXPECT_EQ(type_count(drc_counts(kicad_drc(board)), "assertion_failure"), 0) << "members sit inside their room";

  // A member moved out of the room is KiCad's assertion failure.
  write_file(board, part_moved(with_room, "R1", 10, 10));
  EXPECT_GT(type_count(drc_counts(kicad_drc(board)), "assertion_failure"), 0);
  write_file(board, with_room);

  // Making it again replaces the membership and the room, not adds to them.
  json again = call("kicad_component_classes",
                          {{"filePath", board.string()}, {"name", "Amp A"}, {"members", {"R2"}}, {"room", {{"rect", {100, -90, 120, -80}}}}});
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["classes"][0]["members"], json({"R2"}));
  ASSERT_EQ(again["rooms"].size(), 1u);
  EXPECT_EQ(again["roomMm"], json({100, -90, 120, -80}));

  json removed = call("kicad_component_classes", {{"filePath", board.string()}, {"name", "Amp A"}, {"remove", true}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["ruleRemoved"], true);
  EXPECT_TRUE(removed["classes"].empty());
  EXPECT_TRUE(removed["rooms"].empty());
  EXPECT_EQ(read_file(rules).find("Zelk room"), std::string::npos);
  EXPECT_EQ(drc_counts(kicad_drc(board)), baseline);
}

// The board's root list with the items added before its closing parenthesis.
std::string with_board_items(std::string text, const std::string& items) {
  text.insert(text.rfind(')'), items);
  return text;
}

TEST_F(SilkAndClassesVerbs, SilkscreenPrepCountsAsKicadDoesAndDeletesOnlyBoardSilkOutside) {
  const fs::path demo = kDemos10 / "ecc83/ecc83-pp.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing";
  TempDir tmp("silk-prep-");
  const fs::path board = copy_demo_board(demo, tmp.path);
  std::string text = read_file(board);
  labels_onto_pads(text, {"R1", "C1"});
  const std::size_t r1 = text.rfind("(footprint", text.find("(property \"Reference\" \"R1\""));
  const std::size_t r1_at = text.find("(at ", r1) + 4;
  const std::string inside = text.substr(r1_at, text.find(')', r1_at) - r1_at);  // "x y [r]"
  const std::string inside_xy = inside.substr(0, inside.find(' ', inside.find(' ') + 1));
  const std::string stray_line =
      "\t(gr_line (start 10 10) (end 20 10) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\") "
      "(uuid \"0f0e0d0c-0b0a-4909-8807-060504030201\"))\n";
  const std::string stray_text =
      "\t(gr_text \"STRAY\" (at 15 15) (layer \"B.SilkS\") (uuid \"0f0e0d0c-0b0a-4909-8807-060504030202\") "
      "(effects (font (size 1 1) (thickness 0.15)) (justify mirror)))\n";
  const std::string straddling = "\t(gr_line (start " + inside_xy +
                                 ") (end 10 200) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\") "
                                 "(uuid \"0f0e0d0c-0b0a-4909-8807-060504030203\"))\n";
  const std::string fixture = with_board_items(text, stray_line + stray_text + straddling);
  write_file(board, fixture);
  const std::map<std::string, int> kicad_before = drc_counts(kicad_drc(board));

  json prep = call("kicad_silkscreen_prep", {{"filePath", board.string()}});
  ASSERT_EQ(prep["success"], true) << prep.dump();
  auto count = [](const std::map<std::string, int>& m, const char* t) { return m.count(t) ? m.at(t) : 0; };
  const std::map<std::string, int> kicad_after = drc_counts(kicad_drc(board));
  const std::pair<const char*, const char*> keys[] = {{"silkToSolderMask", "silk_over_copper"},
                                                      {"silkToSilk", "silk_overlap"},
                                                      {"silkToBoardRegion", "silk_edge_clearance"},
                                                      {"maskSliver", "solder_mask_bridge"}};
  for (const auto& [key, type] : keys) {
    EXPECT_EQ(prep["before"][key], count(kicad_before, type)) << key;
    EXPECT_EQ(prep["after"][key], count(kicad_after, type)) << key;
  }
  EXPECT_LT(count(kicad_after, "silk_over_copper"), count(kicad_before, "silk_over_copper"));
  ASSERT_EQ(prep["steps"].size(), 3u) << prep.dump();
  EXPECT_EQ(prep["steps"][0]["changed"], true);
  EXPECT_EQ(prep["steps"][1]["removed"], 2);
  EXPECT_EQ(prep["steps"][2]["success"], true) << prep.dump();
  EXPECT_TRUE(prep["moved"].is_object());
  EXPECT_EQ(read_file(board.string() + ".zelk-bak"), fixture);

  // Beyond the Reference fields, the only changes are the plot setting and the two strays.
  std::string expected = with_board_items(text, straddling);
  expected.replace(expected.find("(subtractmaskfromsilk no)"), 25, "(subtractmaskfromsilk yes)");
  EXPECT_EQ(without_reference_fields(read_file(board)), without_reference_fields(expected));

  // check:false counts nothing.
  json unchecked = call("kicad_silkscreen_prep", {{"filePath", board.string()}, {"check", false}, {"moveText", false}});
  ASSERT_EQ(unchecked["success"], true) << unchecked.dump();
  EXPECT_EQ(unchecked["before"], nullptr);
  EXPECT_EQ(unchecked["silkOffCopper"], false);
  EXPECT_EQ(unchecked["backupPath"], nullptr) << "nothing left to change";

  // A live board is never prepped; a clean demo with the setting on is left as it is.
  const json live = call("kicad_silkscreen_prep", {{"filePath", board.string()}, {"source", "live"}});
  EXPECT_EQ(live["success"], false);
  const fs::path clean = copy_demo_board(kDemos10 / "complex_hierarchy/complex_hierarchy.kicad_pcb", tmp.path);
  const std::string clean_text = read_file(clean);
  // A switch that deletes is a JSON boolean or refused: "no" would read as on.
  const json as_text = call("kicad_silkscreen_prep", {{"filePath", clean.string()}, {"deleteOutsideBoard", "no"}});
  EXPECT_EQ(as_text.value("errorCode", ""), "bad_args") << as_text.dump();
  EXPECT_EQ(as_text.value("argument", ""), "deleteOutsideBoard");
  EXPECT_EQ(read_file(clean), clean_text);
  json untouched = call("kicad_silkscreen_prep", {{"filePath", clean.string()}});
  ASSERT_EQ(untouched["success"], true) << untouched.dump();
  EXPECT_EQ(untouched["before"], untouched["after"]);
  EXPECT_EQ(untouched["silkOffCopper"], true);
  EXPECT_EQ(untouched["steps"][1]["removed"], 0) << "nothing lies outside the board";
  EXPECT_EQ(untouched["backupPath"], nullptr) << untouched.dump();
  EXPECT_EQ(untouched["moved"], nullptr) << untouched.dump();
  EXPECT_EQ(read_file(clean), clean_text);
}

// pic_programmer with five nets renamed: each lands in the class its name
// lists give it, and a GND inside a word is no ground.
TEST_F(SilkAndClassesVerbs, AutoClassesSortRenamedNetsByTheirNameLists) {
  const fs::path demo = kDemos10 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing";
  TempDir tmp("auto-classes-names-");
  const fs::path board = copy_demo_board(demo, tmp.path);
  std::string text = read_file(board);
  struct Case {
    const char* from;
    const char* to;
    const char* cls;  // empty: unclassified
  };
  const Case cases[] = {{"/PC-DATA-IN", "PWR_EN", "Power"}, {"/PC-DATA-OUT", "EARTH", "GND"},
                        {"/VPP_ON", "VLED", "Power"},      {"Net-(R8-Pad1)", "AVCC", "Power"},
                        {"/PC-CLOCK-OUT", "SIGNDATA", ""}};
  for (const Case& c : cases) {
    const std::string from = "\"" + std::string(c.from) + "\"", to = "\"" + std::string(c.to) + "\"";
    ASSERT_NE(text.find(from), std::string::npos) << c.from;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  write_file(board, text);
  const json reply = call("kicad_auto_classes", {{"filePath", board.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const json& proposal = reply["proposal"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const json& list = *c.cls ? proposal["classes"][c.cls] : proposal["unclassified"];
    EXPECT_NE(std::find(list.begin(), list.end(), json(c.to)), list.end()) << proposal.dump();
  }
}

TEST_F(SilkAndClassesVerbs, AutoClassesProposeFromNamesAndApplyAProjectKicadLoads) {
  const fs::path demo = kDemos10 / "multichannel/multichannel_mixer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing";
  TempDir tmp("auto-classes-");
  const fs::path board = copy_demo_board(demo, tmp.path);
  fs::path project = board;
  project.replace_extension(".kicad_pro");
  const std::string project_before = read_file(project);

  const json proposal = call("kicad_auto_classes", {{"filePath", board.string()}, {"apply", "true"}});
  ASSERT_EQ(proposal["success"], true) << proposal.dump();
  EXPECT_EQ(proposal["applied"], false) << "only the JSON true applies";
  EXPECT_EQ(read_file(project), project_before);
  const json& classes = proposal["proposal"]["classes"];
  for (const char* c : {"Clock", "GND", "HighSpeed", "Power"}) EXPECT_TRUE(classes[c].is_array()) << c;
  EXPECT_FALSE(classes["GND"].empty()) << proposal.dump();
  EXPECT_FALSE(classes["Power"].empty()) << proposal.dump();
  for (const json& n : proposal["proposal"]["unclassified"]) {
    EXPECT_FALSE(n.get<std::string>().starts_with("unconnected-")) << n;
  }

  const json applied = call("kicad_auto_classes", {{"filePath", board.string()}, {"apply", true}, {"powerWidthMm", 0.6}});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(applied["applied"], true);
  std::set<std::string> written;
  for (const json& w : applied["written"]) {
    EXPECT_EQ(w["success"], true) << w.dump();
    written.insert(w["class"].get<std::string>());
  }
  for (const char* c : {"Clock", "GND", "HighSpeed", "Power"})
    EXPECT_EQ(written.count(c) == 1, !classes[c].empty()) << c;
  const json pro = json::parse(read_file(project));
  std::map<std::string, json> by_name;
  for (const json& c : pro["net_settings"]["classes"]) by_name[c["name"].get<std::string>()] = c;
  ASSERT_TRUE(by_name.count("Power")) << pro["net_settings"].dump();
  EXPECT_DOUBLE_EQ(by_name["Power"]["track_width"].get<double>(), 0.6);
  EXPECT_TRUE(by_name.count("GND"));
  std::set<std::string> assigned;
  for (const json& p : pro["net_settings"].value("netclass_patterns", json::array()))
    assigned.insert(p["pattern"].get<std::string>());
  for (const json& n : classes["GND"]) EXPECT_TRUE(assigned.count(n.get<std::string>())) << n;

  // A board without a project: each step fails, and the reply names the failure by its code.
  const fs::path lone = tmp.path / "lone.kicad_pcb";
  fs::copy_file(board, lone);
  const json failed = call("kicad_auto_classes", {{"filePath", lone.string()}, {"apply", true}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["applied"], false);
  EXPECT_EQ(failed["errorCode"], "project_not_found") << failed.dump();
  ASSERT_FALSE(failed["written"].empty());
  EXPECT_EQ(failed["written"][0]["success"], false);
  EXPECT_TRUE(failed["written"][0]["error"].is_string());
  EXPECT_FALSE(fs::exists(tmp.path / "lone.kicad_pro"));

  // kicad-cli 10 loads the written project and checks the board with its classes: a GND clearance
  // wider than the board's gaps adds clearance violations, every one of them on a GND item.
  const json report = kicad_drc(board);
  ASSERT_TRUE(report.contains("violations")) << report.dump().substr(0, 400);
  const json wide = call("kicad_netclasses", {{"filePath", board.string()}, {"set", {{"name", "GND"}, {"clearance", 1.5}}}});
  ASSERT_EQ(wide["success"], true) << wide.dump();
  const json wider = kicad_drc(board);
  const auto grown = drc_grown(report, wider, {"clearance"});
  EXPECT_GT(grown.count("clearance") ? grown.at("clearance") : 0, 0) << "a 1.5 mm GND clearance must be violated";
  // KiCad names the class whose clearance a violation breaks; every such one lies on a GND item
  // (the board-minimum ones were there before, reported per track as KiCad finds them first).
  int by_class = 0;
  for (const json& v : wider["violations"]) {
    if (v["type"] != "clearance" || v.value("description", "").find("netclass") == std::string::npos) continue;
    ++by_class;
    bool on_gnd = false;
    for (const json& item : v["items"]) on_gnd = on_gnd || item.value("description", "").find("[GND]") != std::string::npos;
    EXPECT_TRUE(on_gnd) << v.dump();
  }
  EXPECT_GT(by_class, 0);
}

}  // namespace
}  // namespace trelvo_test
