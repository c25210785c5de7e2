// The copper-adding verbs on the board open in KiCad 10's PCB editor under
// Xvfb: a serpentine, a via fence and thermal vias each land as one native
// Undo step that one undo takes back, and a stale revision changes nothing.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/live_editor_suite.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;

class LiveGatedCopper : public trelvo_test::LiveEditorSuite<LiveGatedCopper> {};

TEST_F(LiveGatedCopper, SerpentineFenceAndThermalViasAreEachOneUndoStep) {
  ipc::IpcSession s = session();
  const std::string net = "Net-(U1A-G)";
  const json lengths = call("kicad_net_lengths", {{"nets", {net}}});
  ASSERT_EQ(lengths["success"], true) << lengths.dump(1).substr(0, 800);
  const double target = lengths["nets"][0]["lengthMm"].get<double>() + 3.5;
  struct Row {
    const char* verb;
    json args;
  };
  // The serpentine goes through KiCad's DRC before the commit; the vias'
  // DRC is the file road's test, so their live commits skip it.
  const Row rows[] = {
      {"kicad_length_tune", {{"net", net}, {"targetMm", target}}},
      {"kicad_via_fence", {{"viaNet", "GND"}, {"edge", true}, {"validate", false}}},
      {"kicad_thermal_vias",
       {{"pour", {{"net", "GND"}}}, {"pitchMm", 10}, {"clearance", 0.45}, {"validate", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    const std::string before = live_text(s);
    const json reply = call(row.verb, row.args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    EXPECT_EQ(reply["source"], "live-editor");
    const std::string edited = live_text(s);
    ASSERT_NE(edited, before);
    if (std::string(row.verb) == "kicad_length_tune") {
      EXPECT_EQ(reply["itemIds"].size(), 4 * reply["plan"]["bumps"].get<std::size_t>() + 1);
      EXPECT_EQ(reply["removedIds"], json::array({reply["plan"]["segmentId"]}));
      EXPECT_EQ(reply["drc"].is_object(), true);
    } else {
      EXPECT_EQ(reply["itemIds"].size(), reply["applied"].get<std::size_t>());
    }
    const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
    EXPECT_EQ(standard(undone), standard(before)) << "one undo restores the board";
  }
}

TEST_F(LiveGatedCopper, StaleRevisionIsRefusedAndNothingChanges) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const json rows[] = {
      {{"verb", "kicad_length_tune"}, {"args", {{"net", "Net-(U1A-G)"}, {"targetMm", 72}}}},
      {{"verb", "kicad_via_fence"}, {"args", {{"viaNet", "GND"}, {"edge", true}}}},
  };
  for (const json& row : rows) {
    SCOPED_TRACE(row["verb"].get<std::string>());
    json args = row["args"];
    args["expectedRevision"] = "0123456789abcdef";
    const json reply = call(row["verb"], args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], "stale_board") << reply.dump(1).substr(0, 800);
    EXPECT_EQ(live_text(s), before);
  }
}

// A live candidate that KiCad's DRC refuses changes nothing and names what
// it refused once: the vias' commit words every candidate as a route.
TEST_F(LiveGatedCopper, DrcRefusalsNameTheCandidateAndChangeNothing) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const std::string net = "Net-(U1A-G)";
  const json lengths = call("kicad_net_lengths", {{"nets", {net}}});
  ASSERT_EQ(lengths["success"], true) << lengths.dump(1).substr(0, 800);
  const double target = lengths["nets"][0]["lengthMm"].get<double>() + 3.5;
  // The DRC snapshot takes the rules beside the board: this one wants the
  // net's tracks 5 mm wide, so every serpentine segment is a new error.
  const std::filesystem::path rules = editor_->board_path().parent_path() / "ecc83-pp.kicad_dru";
  ASSERT_FALSE(std::filesystem::exists(rules));
  struct Row {
    const char* verb;
    json args;
    const char* rules;
    const char* message;
  };
  // The engine keeps 0.2 mm from the pour's pads; the board's Default class wants 0.4.
  const Row rows[] = {
      {"kicad_thermal_vias", {{"pour", {{"net", "GND"}}}, {"pitchMm", 10}}, nullptr,
       "Candidate route adds DRC errors; no live copper was changed"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", target}},
       "(version 1)\n(rule \"wide\"\n\t(condition \"A.NetName == 'Net-(U1A-G)'\")\n\t(constraint track_width (min 5mm)))\n",
       "The serpentine adds DRC errors; no live copper was changed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    if (row.rules) trelvo_test::write_file(rules, row.rules);
    const json reply = call(row.verb, row.args);
    std::filesystem::remove(rules);
    if (reply.value("success", false) == true) run_and_wait(s, "common.Interactive.undo", live_text(s));
    ASSERT_EQ(reply.value("errorCode", json()), "drc_rejected") << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply.value("error", json()), row.message);
    EXPECT_EQ(reply.value("mutated", json()), false);
    EXPECT_FALSE(reply.value("violations", json::array()).empty());
    EXPECT_EQ(live_text(s), before);
  }
}

}  // namespace
