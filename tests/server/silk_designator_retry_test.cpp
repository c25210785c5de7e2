// A designator spot KiCad's DRC refuses starts the next attempt, on the closed
// board and on the board open in the real PCB editor (KiCad 10 under Xvfb):
// the label goes to its next spot, the reply names the refused spot in DRC's
// words, and kicad-cli 10's DRC of the result has nothing against the label.
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json retry_verb(const std::string& verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  if (!reply) throw std::runtime_error("no family serves " + verb);
  return *reply;
}

// ecc83 copied into `dir` with C1's label put on its pad 1, and a filled
// silkscreen rectangle laid over the spot the planner picks first for it: the
// planner keeps clear of silk strokes, not of a filled area, so KiCad's DRC
// refuses that spot (silk_overlap). Answers the spot (KiCad's frame).
json block_first_c1_spot(const fs::path& dir) {
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83";
  if (!fs::exists(demo / "ecc83-pp.kicad_pcb")) throw std::runtime_error("KiCad 10's demos are missing");
  trelvo_test::copy_project(demo, dir);
  const fs::path board = dir / "ecc83-pp.kicad_pcb";
  std::string text = trelvo_test::read_file(board);
  const std::size_t prop = text.find("(property \"Reference\" \"C1\"");
  if (prop == std::string::npos) throw std::runtime_error("ecc83 has no C1");
  const std::size_t at = text.find("(at ", prop);
  text.replace(at, text.find(')', at) - at + 1, "(at 0 0)");
  trelvo_test::write_file(board, text);
  const json plan_args = {{"filePath", board.string()}, {"source", "file"}, {"refs", {"C1"}},
                          {"dryRun", true}, {"frame", "kicad"}};
  const json dry = retry_verb("kicad_silk_designators", plan_args);
  if (dry.value("planned", json::array()).size() != 1) throw std::runtime_error("no plan for C1: " + dry.dump());
  const json spot = dry["planned"][0];
  const double x = spot["x"].get<double>(), y = spot["y"].get<double>(), s = spot["size"].get<double>();
  const bool turned = std::fabs(spot.value("rotation", 0.0) - 90) < 1;
  const double hw = (turned ? s : 1.95 * s) / 2 + 0.8, hh = (turned ? 1.95 * s : s) / 2 + 0.8;
  char rect[512];
  std::snprintf(rect, sizeof rect,
                "\t(gr_rect\n\t\t(start %.3f %.3f)\n\t\t(end %.3f %.3f)\n\t\t(stroke\n\t\t\t(width 0.1)\n\t\t\t(type solid)\n"
                "\t\t)\n\t\t(fill yes)\n\t\t(layer \"F.SilkS\")\n\t\t(uuid \"5c1a5ed0-0000-4000-8000-0000000000c1\")\n\t)\n",
                x - hw, y - hh, x + hw, y + hh);
  text.insert(text.rfind(')'), rect);
  trelvo_test::write_file(board, text);
  // The premise: the rectangle does not move the first spot.
  const json again = retry_verb("kicad_silk_designators", plan_args);
  if (again.value("planned", json::array()) != dry["planned"])
    throw std::runtime_error("the rectangle moved C1's first spot: " + again.dump());
  return spot;
}

// What kicad-cli 10's DRC holds against C1's label.
std::vector<std::string> findings_on_c1_label(const fs::path& board) {
  std::vector<std::string> out;
  const json report = trelvo_test::kicad_drc(board);
  for (const json& v : report.value("violations", json::array()))
    for (const json& item : v.value("items", json::array()))
      if (item.value("description", "") == "Reference field of C1") out.push_back(v.value("type", ""));
  return out;
}

// The severities kicad-cli 10's DRC gives what it holds against C1's label.
std::vector<std::string> severities_on_c1_label(const fs::path& board) {
  std::vector<std::string> out;
  const json report = trelvo_test::kicad_drc(board);
  for (const json& v : report.value("violations", json::array()))
    for (const json& item : v.value("items", json::array()))
      if (item.value("description", "") == "Reference field of C1") out.push_back(v.value("severity", ""));
  return out;
}

// The project's silkscreen overlaps made warnings, as KiCad's own default
// has them (ecc83 makes them errors). Answers the project text it replaced.
std::string silk_overlap_a_warning(const fs::path& project) {
  const std::string before = trelvo_test::read_file(project);
  json parsed = json::parse(before);
  parsed["board"]["design_settings"]["rule_severities"]["silk_overlap"] = "warning";
  trelvo_test::write_file(project, parsed.dump(2));
  return before;
}

// The refused first attempt and the landed second one, as both roads report them.
void expect_refused_then_landed(const json& moved, const json& first_spot, bool standard) {
  ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 3000);
  ASSERT_EQ(moved["attempts"].size(), 2u) << moved["attempts"].dump(1);
  const json& refused = moved["attempts"][0];
  EXPECT_EQ(refused["outcome"], "drc_rejected");
  EXPECT_EQ(refused["labels"], json::array({"C1"}));
  ASSERT_EQ(refused["rejected"].size(), 1u) << refused.dump(1);
  const json& spot = refused["rejected"][0];
  EXPECT_EQ(spot["ref"], "C1");
  EXPECT_DOUBLE_EQ(spot["x"].get<double>(), first_spot["x"].get<double>());
  EXPECT_DOUBLE_EQ(spot["y"].get<double>(), (standard ? -1 : 1) * first_spot["y"].get<double>());
  ASSERT_FALSE(spot["drc"].empty()) << spot.dump(1);
  EXPECT_EQ(spot["drc"][0]["type"], "silk_overlap") << spot.dump(1);
  EXPECT_TRUE(spot["drc"][0]["description"].is_string() && !spot["drc"][0]["description"].get<std::string>().empty());
  EXPECT_EQ(moved["attempts"][1]["outcome"], "accepted");
  EXPECT_EQ(moved["placed"], 1);
  ASSERT_EQ(moved["planned"].size(), 1u);
  const json& landed = moved["planned"][0];
  EXPECT_FALSE(landed["x"] == spot["x"] && landed["y"] == spot["y"]) << "the label went to another spot";
  EXPECT_EQ(moved["unplaced"], json::array());
  EXPECT_EQ(moved["onPadsAfter"], json::array()) << moved.dump(1).substr(0, 2000);
}

TEST(SilkDesignatorRetry, TheClosedBoardTakesTheNextSpotAfterKicadRefusesTheFirst) {
  trelvo_test::TempDir tmp("silk-retry-file-");
  const json first = block_first_c1_spot(tmp.path);
  const fs::path board = tmp.path / "ecc83-pp.kicad_pcb";
  ASSERT_TRUE(findings_on_c1_label(board).size() > 0) << "the fixture must put C1's label on copper";
  const std::string before = trelvo_test::read_file(board);

  // The dry run plans what the apply tries first.
  const json dry = retry_verb("kicad_silk_designators", {{"filePath", board.string()}, {"refs", {"C1"}}, {"dryRun", true}});
  ASSERT_EQ(dry["planned"].size(), 1u) << dry.dump();
  EXPECT_DOUBLE_EQ(dry["planned"][0]["y"].get<double>(), -first["y"].get<double>());
  EXPECT_EQ(trelvo_test::read_file(board), before);

  const json moved = retry_verb("kicad_silk_designators", {{"filePath", board.string()}, {"refs", {"C1"}}});
  expect_refused_then_landed(moved, first, true);
  EXPECT_EQ(moved["mutated"], true);
  EXPECT_EQ(moved["drc"]["newErrors"], 0) << moved["drc"].dump();
  EXPECT_EQ(trelvo_test::read_file(board.string() + ".zelk-bak"), before);
  EXPECT_EQ(findings_on_c1_label(board), std::vector<std::string>{}) << "kicad-cli 10 judges the written board";

  // Refused at every spot (a board rule that wants taller text than the label,
  // made an error): every round refuses, nothing is written, and the reply
  // names each refused spot.
  trelvo_test::write_file(board, before);
  trelvo_test::write_file(tmp.path / "ecc83-pp.kicad_dru", "(version 1)\n(rule \"tall text\"\n\t(constraint text_height (min 2mm)))\n");
  json project = json::parse(trelvo_test::read_file(tmp.path / "ecc83-pp.kicad_pro"));
  project["board"]["design_settings"]["rule_severities"]["text_height"] = "error";
  trelvo_test::write_file(tmp.path / "ecc83-pp.kicad_pro", project.dump(2));
  const json refused = retry_verb("kicad_silk_designators", {{"filePath", board.string()}, {"refs", {"C1"}}});
  EXPECT_EQ(refused["success"], false) << refused.dump(1).substr(0, 2000);
  EXPECT_EQ(refused["errorCode"], "drc_rejected") << refused.dump(1).substr(0, 2000);
  EXPECT_EQ(refused["error"], "KiCad's DRC kept flagging labels after four rounds");
  ASSERT_EQ(refused["attempts"].size(), 4u) << refused.dump(1).substr(0, 2000);
  for (const json& a : refused["attempts"]) {
    EXPECT_EQ(a["outcome"], "drc_rejected") << a.dump();
    bool too_small = false;
    for (const json& f : a["rejected"][0]["drc"]) too_small = too_small || f["type"] == "text_height";
    EXPECT_TRUE(too_small) << a.dump();
  }
  ASSERT_EQ(refused["unplaced"].size(), 1u);
  EXPECT_TRUE(refused["unplaced"][0]["why"].get<std::string>().starts_with("KiCad's DRC: ")) << refused["unplaced"];
  EXPECT_EQ(trelvo_test::read_file(board), before);
}

class LiveSilkRetry : public trelvo_test::LiveEditorSuite<LiveSilkRetry> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    const fs::path dir = trelvo_test::make_temp_dir("zelk-live-silk-retry-");
    first_spot_ = block_first_c1_spot(dir);
    return {.demo_folder = dir.string(), .board_file = "ecc83-pp.kicad_pcb"};
  }
  static inline json first_spot_;
};

// One judgement on both roads: a spot whose label KiCad's DRC only warns of
// (a silkscreen overlap, as KiCad's default severity has it) is a spot the
// apply takes, first time, where the dry run planned it; new warnings are
// named. kicad-cli 10 judges the saved board.
TEST_F(LiveSilkRetry, ASpotKicadOnlyWarnsOfIsTakenWhereTheDryRunPlannedItOnBothRoads) {
  const fs::path live_project = editor_->project_dir() / "ecc83-pp.kicad_pro";
  const std::string live_rules = silk_overlap_a_warning(live_project);
  trelvo_test::TempDir closed("silk-judgement-file-");
  block_first_c1_spot(closed.path);
  silk_overlap_a_warning(closed.path / "ecc83-pp.kicad_pro");
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  struct Road {
    const char* name;
    json args;
  };
  const Road roads[] = {
      {"the closed board", {{"filePath", (closed.path / "ecc83-pp.kicad_pcb").string()}, {"source", "file"}}},
      {"the live board", base_args()},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    json args = road.args;
    args["refs"] = {"C1"};
    args["frame"] = "kicad";
    json dry = args;
    dry["dryRun"] = true;
    const json planned = retry_verb("kicad_silk_designators", dry);
    ASSERT_EQ(planned["planned"].size(), 1u) << planned.dump(1).substr(0, 1500);
    EXPECT_DOUBLE_EQ(planned["planned"][0]["x"].get<double>(), first_spot_["x"].get<double>());
    if (road.args.contains("socketPath")) args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    const json moved = retry_verb("kicad_silk_designators", args);
    ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 3000);
    ASSERT_EQ(moved["attempts"].size(), 1u) << moved["attempts"].dump(1);
    EXPECT_EQ(moved["attempts"][0]["outcome"], "accepted");
    ASSERT_EQ(moved["planned"].size(), 1u);
    EXPECT_DOUBLE_EQ(moved["planned"][0]["x"].get<double>(), planned["planned"][0]["x"].get<double>());
    EXPECT_DOUBLE_EQ(moved["planned"][0]["y"].get<double>(), planned["planned"][0]["y"].get<double>());
    bool named = false;
    for (const json& w : moved["drc"].value("newWarnings", json::array())) named = named || w["type"] == "silk_overlap";
    EXPECT_TRUE(named) << moved["drc"].dump().substr(0, 1500);
  }
  // kicad-cli 10 judges what the editor holds: a warning against the label, no error.
  const std::string edited = live_text(s);
  trelvo_test::TempDir judged("silk-judgement-judged-");
  trelvo_test::copy_project(editor_->project_dir(), judged.path);
  trelvo_test::write_file(judged.path / "ecc83-pp.kicad_pcb", edited);
  EXPECT_EQ(severities_on_c1_label(judged.path / "ecc83-pp.kicad_pcb"), std::vector<std::string>{"warning"});
  EXPECT_EQ(severities_on_c1_label(closed.path / "ecc83-pp.kicad_pcb"), std::vector<std::string>{"warning"});
  trelvo_test::write_file(live_project, live_rules);
  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(original)) << "one undo puts the label back";
}

TEST_F(LiveSilkRetry, TheLiveBoardTakesTheNextSpotAfterKicadRefusesTheFirstInOneUndoStep) {
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const json dry = call("kicad_silk_designators", {{"refs", {"C1"}}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(1).substr(0, 1500);
  EXPECT_EQ(dry["source"], "live-editor");
  ASSERT_EQ(dry["planned"].size(), 1u);
  EXPECT_DOUBLE_EQ(dry["planned"][0]["x"].get<double>(), first_spot_["x"].get<double>());
  EXPECT_DOUBLE_EQ(dry["planned"][0]["y"].get<double>(), -first_spot_["y"].get<double>());

  const json moved = call("kicad_silk_designators", {{"refs", {"C1"}}});
  expect_refused_then_landed(moved, first_spot_, true);
  EXPECT_EQ(moved["undoSteps"], 1);
  const std::string edited = live_text(s);
  ASSERT_NE(edited, original);

  // kicad-cli 10 judges what the editor holds, with the project's rules beside it.
  trelvo_test::TempDir judged("silk-retry-judged-");
  trelvo_test::copy_project(editor_->project_dir(), judged.path);
  trelvo_test::write_file(judged.path / "ecc83-pp.kicad_pcb", edited);
  EXPECT_EQ(findings_on_c1_label(judged.path / "ecc83-pp.kicad_pcb"), std::vector<std::string>{});

  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(original)) << "one undo puts the label back";
}

}  // namespace
