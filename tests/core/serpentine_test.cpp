// The serpentine planner on small boards written here: the worked numbers,
// the side a pad leaves free, no room at all, and where the checks engine's
// own serpentine differs.
#include "kicad-core/routing/serpentine.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;

// One 0.25 mm track of net A from (0, 0) to (20, 0) on F.Cu, plus `body`.
std::string tune_board(const std::string& body) {
  return "(kicad_pcb (version 20241229) (generator \"t\") (layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) "
         "(44 \"Edge.Cuts\" user)) (net 0 \"\") (net 1 \"A\") (net 2 \"B\") "
         "(segment (start 0 0) (end 20 0) (width 0.25) (layer \"F.Cu\") (net 1) (uuid \"t-1\")) " +
         body + ")";
}

std::string pad_of_b(const char* ref, double x, double y) {
  return std::string("(footprint \"L:P\" (layer \"F.Cu\") (at ") + std::to_string(x) + " " + std::to_string(y) +
         ") (property \"Reference\" \"" + ref +
         "\") (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 2 \"B\")))";
}

struct Planned {
  kcore::Result<kcore::SerpentinePlan> plan;
  json snapshot;
};

Planned plan_on(const std::string& text, double missing) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "t.kicad_pcb");
  EXPECT_TRUE(pcb) << pcb.error().message;
  auto snapshot = kcore::read_board_snapshot(text, std::string("t.kicad_pcb"), false);
  EXPECT_TRUE(std::holds_alternative<json>(snapshot));
  json s = std::get<json>(snapshot);
  return {kcore::plan_serpentine(*pcb, s, {"A", missing, 0.2, 3, std::nullopt}), s};
}

TEST(SerpentinePlan, WorkedExampleOneBumpOfTwoAndAHalfMillimetres) {
  Planned p = plan_on(tune_board(""), 5);
  ASSERT_TRUE(p.plan) << p.plan.error().message;
  const json got = kcore::serpentine_plan_json(*p.plan);
  EXPECT_EQ(got["segmentId"], "t-1");
  EXPECT_EQ(got["bumps"], 1);
  EXPECT_EQ(got["amplitudeMm"], 2.5);
  EXPECT_EQ(got["pitchMm"], 1.3);
  EXPECT_EQ(got["addedMm"], 5.0);
  EXPECT_EQ(got["side"], "left");
  EXPECT_EQ(got["points"], json::parse("[[0,0],[9.675,0],[9.675,2.5],[10.325,2.5],[10.325,0],[20,0]]"));
}

TEST(SerpentinePlan, PadsDecideTheSideOrLeaveNoRoom) {
  // B's pad above the middle of the track (y down: the left side) leaves
  // the right side; a second pad below leaves none.
  Planned right = plan_on(tune_board(pad_of_b("P1", 10, 1.5)), 5);
  ASSERT_TRUE(right.plan) << right.plan.error().message;
  EXPECT_FALSE(right.plan->left);
  EXPECT_EQ(kcore::serpentine_plan_json(*right.plan)["points"][2], json::parse("[9.675,-2.5]"));

  Planned none = plan_on(tune_board(pad_of_b("P1", 10, 1.5) + pad_of_b("P2", 10, -1.5)), 5);
  ASSERT_FALSE(none.plan);
  EXPECT_EQ(none.plan.error().code, "no_room");
  EXPECT_EQ(none.plan.error().message,
            "no straight track of A has room for 5 mm of serpentine (tried 2 side(s); amplitude at most 3 mm, 0.2 mm "
            "clearance)");
}

TEST(SerpentinePlan, MoreBumpsWhenOneWouldBeTooHighAndATinyPitchIsCapped) {
  Planned two = plan_on(tune_board(""), 10);
  ASSERT_TRUE(two.plan);
  EXPECT_EQ(two.plan->bumps, 2);
  EXPECT_DOUBLE_EQ(two.plan->amplitudeMm, 2.5);

  // 0.1 mm pitch over a 20 m track would fit 200000 bumps; the count that
  // is tried stops at the cap, so a need beyond it finds no room.
  const std::string long_track =
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal)) (net 1 \"A\") (segment (start 0 0) (end 1900 0) "
      "(width 0.01) (layer \"F.Cu\") (net 1) (uuid \"t-2\")))";
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(long_track, "t.kicad_pcb");
  ASSERT_TRUE(pcb);
  const json snapshot = std::get<json>(kcore::read_board_snapshot(long_track, std::string("t.kicad_pcb"), false));
  auto capped = kcore::plan_serpentine(*pcb, snapshot, {"A", 2 * 0.05 * 2000, 0, 0.05, 0.1});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, "no_room");
}

// The checks engine's length_tune plans the same net with the same count
// and height; its bumps start at the first pitch mark and rise there,
// while this planner keeps an end margin and puts each bump's rise a
// quarter pitch in, so the two polylines differ.
TEST(SerpentinePlan, DiffersFromTheEnginesSerpentineOnlyInWhereBumpsSit) {
  const std::string text = tune_board("");
  Planned ours = plan_on(text, 5);
  ASSERT_TRUE(ours.plan);
  const json standard = std::get<json>(kcore::read_board_snapshot(text, std::string("t.kicad_pcb"), true));
  json input = {{"board", standard},
                {"args", {{"net", "A"}, {"targetMm", 25}, {"clearance", 0.2}}}};
  const json engine = edachecks::engine::run("length_tune", input);
  ASSERT_EQ(engine.value("success", false), true) << engine.dump();
  const json points = engine["routeNet"]["paths"][0];
  ASSERT_EQ(points.size(), 6u) << engine.dump();
  EXPECT_EQ(engine["plan"]["bumps"], ours.plan->bumps);
  EXPECT_DOUBLE_EQ(points[1]["x"].get<double>(), 9.35);  // rise at the pitch mark
  EXPECT_DOUBLE_EQ(points[3]["x"].get<double>(), 10.0);  // p/2 wide from there
  EXPECT_DOUBLE_EQ(ours.plan->points[1].first, 9.675);    // a quarter pitch in
  EXPECT_NEAR(ours.plan->points[3].first, 10.325, 1e-9);
  EXPECT_NEAR(std::fabs(points[2]["y"].get<double>()), ours.plan->amplitudeMm, 1e-9);
}

}  // namespace
