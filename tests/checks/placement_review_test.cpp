// The engine's placement review ("placement_check" and its score), the
// height check from 3D bodies, and the decoupling placement with its
// validation round, on small boards written here.
#include "zelk-eda-checks/planners/placement.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"

namespace placement_review_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
using edachecks::engine::run;

json pad(const std::string& ref, const std::string& name, double x, double y, double sx, double sy,
         const std::string& net = "") {
  json p = {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", sx}, {"sizeY", sy},
            {"rotation", 0}, {"layer", "F.Cu"}, {"drill", 0}};
  if (!net.empty()) p["net"] = net;
  return p;
}

json comp(const std::string& ref, double x, double y, const char* side = "top", const char* pattern = "") {
  return {{"ref", ref}, {"x", x}, {"y", y}, {"rotation", 0}, {"side", side}, {"pattern", pattern}};
}

json square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A part of one 1 x 1 pad centred at (x, y).
void add_part(json& board, const std::string& ref, double x, double y, const char* side = "top",
              const std::string& net = "", const char* pattern = "") {
  board["components"].push_back(comp(ref, x, y, side, pattern));
  board["pads"].push_back(pad(ref, "1", x, y, 1, 1, net));
}

json board_in(json outline) {
  return {{"outline", std::move(outline)}, {"components", json::array()}, {"pads", json::array()}};
}

json check(const json& board, const json& args = json::object(), const json& bodies = nullptr) {
  json input = {{"board", board}, {"args", args}};
  if (!bodies.is_null()) input["bodies"] = bodies;
  return run("placement_check", input);
}

// ---- placement_check ----

TEST(PlacementCheck, OverlapsAreSameSidePartsCloserThanTwiceTheMargin) {
  struct Case {
    double gap;
    const char* side;
    json args;
    bool reported;
    double overlap;
  };
  const Case cases[] = {
      {0.15, "top", json::object(), true, 0.05},
      {0.25, "top", json::object(), false, 0},
      {0.2, "top", json::object(), false, 0},  // exactly twice the margin: the boxes only touch
      {0.15, "bottom", json::object(), false, 0},
      {0.15, "top", {{"marginMm", "0.5"}}, true, 0.05},  // a text margin is the default
      {0.9, "top", {{"marginMm", 0.5}}, true, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap) + " " + c.side + " " + c.args.dump());
    json board = board_in(square(0, 0, 50, 50));
    add_part(board, "R1", 10, 10);
    add_part(board, "R2", 11 + c.gap, 10, c.side);
    const json r = check(board, c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(r["courtyardOverlaps"].size(), c.reported ? 1u : 0u) << r.dump();
    EXPECT_EQ(r["ok"], !c.reported);
    if (c.reported) {
      EXPECT_EQ(r["courtyardOverlaps"][0], (json{{"parts", {"R1", "R2"}}, {"side", "top"}, {"overlapMm", c.overlap}}));
    }
  }
}

TEST(PlacementCheck, EdgesAndMountingHoles) {
  json board = board_in(square(0, 0, 50, 50));
  add_part(board, "C1", 10, 10);
  board["components"].push_back(comp("J1", 50, 20));  // one pad in, one out
  board["pads"].push_back(pad("J1", "1", 49, 20, 1, 1));
  board["pads"].push_back(pad("J1", "2", 51, 20, 1, 1));
  add_part(board, "J2", 60, 20);                     // off the board
  add_part(board, "R1", 0.4, 30);                    // a corner 0.1 outside, centre inside
  add_part(board, "R2", 30, 30);                     // sits on a hole
  add_part(board, "R3", 20, 40);                     // a hole's square only touches it
  json hole = pad("", "", 30.5, 30.5, 1, 1);
  hole["drill"] = 0.8;
  json touching = pad("", "", 21.5, 40, 1, 1);
  touching["drill"] = 1;
  touching.erase("ref");
  json part_hole = pad("H1", "1", 10, 10, 2, 2);  // a drilled pad of a part is no mounting hole
  part_hole["drill"] = 1;
  board["pads"].push_back(hole);
  board["pads"].push_back(touching);
  board["pads"].push_back(part_hole);
  board["components"].push_back(comp("H1", 10, 10, "bottom"));
  const json r = check(board);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["offOrOverEdge"], (json{{{"ref", "J1"}, {"where", "over the board edge"}},
                                      {{"ref", "J2"}, {"where", "off the board"}}}));
  EXPECT_EQ(r["onMountingHoles"], (json{{{"ref", "R2"}, {"hole", {30.5, 30.5}}}}));
  EXPECT_EQ(r["nearEdge"], (json{{{"ref", "R1"}, {"padToEdgeMm", -0.1}}}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(check(board, {{"edgeMm", 0}})["nearEdge"].size(), 1u) << "only pads that stick out";
  EXPECT_EQ(check(board, {{"edgeMm", 10.5}})["nearEdge"].size(), 4u) << "C1 and R3 at 9.5, H1 at 9, R1";
  EXPECT_EQ(r["parts"], 7);
}

TEST(PlacementCheck, BodiesWidenBoxesAndStackedPairsLeaveTheOverlaps) {
  json board = board_in(square(0, 0, 50, 50));
  add_part(board, "U1", 10, 10);
  add_part(board, "U2", 13, 10);
  const json plain = check(board);
  EXPECT_FALSE(plain.contains("stacked"));
  EXPECT_EQ(plain["bodiesUsed"], false);
  const json empty = check(board, json::object(), json::array());
  EXPECT_EQ(empty["stacked"], json::array());
  EXPECT_EQ(empty["bodiesUsed"], true);
  auto body = [](const char* ref, double x0, double x1, double z0, double z1) {
    return json{{"ref", ref}, {"x0", x0}, {"x1", x1}, {"y0", 9}, {"y1", 11}, {"z0", z0}, {"z1", z1}};
  };
  const json clash = check(board, json::object(), {body("U1", 9, 12.8, 0, 2), body("U2", 12, 14, 0, 1)});
  EXPECT_EQ(clash["courtyardOverlaps"].size(), 1u);
  EXPECT_EQ(clash["score"], 90.0);
  const json over = check(board, json::object(), {body("U1", 9, 12.8, 1.5, 3), body("U2", 12, 14, 0, 1)});
  EXPECT_EQ(over["courtyardOverlaps"], json::array());
  EXPECT_EQ(over["stacked"].size(), 1u);
  EXPECT_EQ(over["ok"], true);
  EXPECT_EQ(over["score"], 100.0) << "a stacked pair costs nothing";
}

TEST(PlacementCheck, RefusalsAnswerTheEngineFailureShape) {
  json board = board_in(square(0, 0, 50, 50));
  add_part(board, "R1", 10, 10);
  json bad = board;
  bad["pads"][0]["sizeY"] = std::nan("");
  struct Case {
    json input;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {json::object(), "bad_args", "the input has no board: pass the board model (routing_state) as board"},
      {{{"board", board_in({{0, 0}, {5, 5}})}}, "no_outline", "the board has no outline"},
      {{{"board", bad}}, "bad_args", "board.pads[0].sizeY is not a finite number"},
      {{{"board", board}, {"bodies", {{{"x0", 0}, {"y0", 0}, {"x1", 1}, {"y1", 1}}}}}, "bad_args",
       "bodies[0] has no ref: name the part of every body"},
      {{{"board", board}, {"bodies", {{{"ref", "R1"}, {"z1", INFINITY}}}}}, "bad_args",
       "bodies[0].z1 is not a finite number"},
      {{{"board", board}, {"args", {{"marginMm", NAN}}}}, "bad_args", "marginMm must be a finite number"},
      // The outline is checked before the options' bounds.
      {{{"board", board_in({{0, 0}, {5, 5}})}, {"args", {{"edgeMm", 1e6}}}}, "no_outline", "the board has no outline"},
  };
  for (const Case& c : cases) {
    const json r = run("placement_check", c.input);
    EXPECT_EQ(r, (json{{"success", false}, {"errorCode", c.code}, {"error", c.message},
                       {"engine", "zelk-eda-checks 0.24.0"}}))
        << c.input.dump();
  }
}

// ---- placement score ----

// A board with the asked findings and a ratsnest too short to cost anything.
json scored_board(int overlaps, int outside, int connectors, int far_caps) {
  json board = board_in(square(0, 0, 1000, 1000));
  double x = 10;
  for (int i = 0; i < overlaps; ++i, x += 10) {
    add_part(board, "R" + std::to_string(2 * i + 1), x, 10);
    add_part(board, "R" + std::to_string(2 * i + 2), x + 0.5, 10);
  }
  for (int i = 0; i < outside; ++i) add_part(board, "D" + std::to_string(i + 1), 2000 + 10 * i, 10);
  for (int i = 0; i < connectors; ++i) add_part(board, "J" + std::to_string(i + 1), 500, 500 + 10 * i);
  for (int i = 0; i < far_caps; ++i) {
    const double y = 200 + 20 * i;
    const std::string u = "U" + std::to_string(i + 1), c = "C" + std::to_string(i + 1);
    const std::string net = "+3V3_" + std::to_string(i);
    board["components"].push_back(comp(u, 300, y));
    for (int k = 0; k < 3; ++k) board["pads"].push_back(pad(u, std::to_string(k + 1), 300 + k, y, 0.5, 0.5, net));
    board["components"].push_back(comp(c, 310, y));
    board["pads"].push_back(pad(c, "1", 310, y, 0.5, 0.5, net));
    board["pads"].push_back(pad(c, "2", 311, y, 0.5, 0.5, "GND"));
  }
  return board;
}

TEST(PlacementScore, PointsCapsAndGrades) {
  struct Case {
    int overlaps, outside, connectors, far;
    double score;
    const char* grade;
  };
  const Case cases[] = {{0, 0, 0, 0, 100, "A"}, {0, 0, 2, 0, 90, "A"}, {0, 0, 1, 2, 89, "B"},
                        {0, 2, 0, 0, 80, "B"},  {0, 3, 0, 0, 70, "C"}, {1, 1, 1, 2, 69, "D"},
                        {4, 0, 2, 0, 50, "D"},  {4, 0, 1, 2, 49, "F"}, {5, 0, 0, 0, 60, "D"},
                        {4, 3, 0, 0, 30, "F"},  {1, 0, 0, 1, 87, "B"}, {0, 0, 4, 6, 70, "C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.overlaps) + " " + std::to_string(c.outside) + " " + std::to_string(c.connectors) +
                 " " + std::to_string(c.far));
    const json r = check(scored_board(c.overlaps, c.outside, c.connectors, c.far));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["score"], c.score);
    EXPECT_EQ(r["grade"], c.grade);
    EXPECT_TRUE(r["score"].is_number_float());
  }
  // Whole scores go out as floats.
  const std::string wire = check(scored_board(1, 0, 0, 1)).dump();
  EXPECT_NE(wire.find("\"score\":87.0"), std::string::npos) << wire;
}

TEST(PlacementScore, DeductionsInOrderOfPoints) {
  const json r = check(scored_board(1, 1, 0, 1));
  ASSERT_EQ(r["deductions"].size(), 5u);
  std::vector<std::string> rules;
  for (const json& d : r["deductions"]) rules.push_back(d["rule"]);
  // Equal points keep the rule table's order.
  EXPECT_EQ(rules, (std::vector<std::string>{"courtyard_overlap", "outside_board", "decoupling_far", "connector_off_edge",
                                              "ratsnest_length"}));
  EXPECT_EQ(r["deductions"][0], (json{{"rule", "courtyard_overlap"}, {"count", 1}, {"points", 10.0}, {"perItem", 10.0},
                                     {"cap", 40.0}, {"items", json::array()},
                                     {"detail", "same-side parts that overlap (courtyardOverlaps)"}}));
  EXPECT_FALSE(r["deductions"][4].contains("perItem"));
  EXPECT_EQ(r["decouplingFar"], (json{{{"ref", "C1"}, {"net", "+3V3_0"}, {"nearestPin", "U1.3"}, {"distanceMm", 8.0}}}));
}

TEST(PlacementScore, ConnectorsAndDecouplingDistances) {
  json board = board_in(square(0, 0, 100, 100));
  add_part(board, "J1", 3.5, 50);                     // box 3.0 from the outline box
  add_part(board, "J2", 4.0, 60);                     // 3.5 from it
  add_part(board, "CN2", 50, 50);
  add_part(board, "C5", 60, 50, "top", "", "Pin_Header_1x02");
  add_part(board, "X1", 70, 50);                      // not a connector here
  for (double d : {2.9, 3.1}) {
    const std::string n = d < 3 ? "1" : "2";
    const std::string net = "+3V3_" + n;
    const double y = d < 3 ? 20 : 30;
    board["components"].push_back(comp("U" + n, 80, y));
    for (int k = 0; k < 8; ++k) board["pads"].push_back(pad("U" + n, std::to_string(k + 1), 80, y + k * 0.1, 0.2, 0.05, net));
    board["components"].push_back(comp("C1" + n, 80 - d, y));
    board["pads"].push_back(pad("C1" + n, "1", 80 - d, y, 0.5, 0.5, net));
    board["pads"].push_back(pad("C1" + n, "2", 80 - d - 1, y, 0.5, 0.5, "GND"));
  }
  board["components"].push_back(comp("U9", 20, 80));
  board["pads"].push_back(pad("U9", "1", 20, 80, 1, 1, "SIGNAL"));
  board["pads"].push_back(pad("U9", "2", 21, 80, 1, 1, "SIGNAL"));
  board["components"].push_back(comp("C9", 10, 80));
  board["pads"].push_back(pad("C9", "1", 10, 80, 1, 1, "SIGNAL"));  // a signal net: no entry
  board["pads"].push_back(pad("C9", "2", 11, 80, 1, 1, "GND"));
  const json r = check(board);
  std::vector<std::string> connectors;
  for (const json& c : r["connectorsOffEdge"]) connectors.push_back(c["ref"]);
  EXPECT_EQ(connectors, (std::vector<std::string>{"C5", "CN2", "J2"}));
  EXPECT_EQ(r["decouplingFar"], (json{{{"ref", "C12"}, {"net", "+3V3_2"}, {"nearestPin", "U2.1"}, {"distanceMm", 3.1}}}));
}

TEST(PlacementScore, RatsnestShareAndEdges) {
  // A 30 x 40 board (diagonal 50) with one net of two pads 12.5 apart: 25 %.
  json board = board_in(square(0, 0, 30, 40));
  add_part(board, "R1", 5, 5, "top", "N");
  add_part(board, "R2", 17.5, 5, "top", "N");
  json r = check(board);
  EXPECT_EQ(r["ratsnest"], (json{{"totalMm", 12.5}, {"edges", 1}, {"meanMm", 12.5}, {"boardDiagonalMm", 50.0},
                                 {"share", 0.25}}));
  EXPECT_EQ(r["deductions"][0]["points"], 10.0);
  EXPECT_EQ(r["deductions"][0]["detail"],
            "mean ratsnest edge 12.50 mm is 25.0 % of the 50.0 mm board diagonal (0 points at 10 %, 20 at 40 %)");
  board = board_in(square(0, 0, 300, 400));
  add_part(board, "R1", 10, 10, "top", "N");
  add_part(board, "R2", 13, 10, "top", "N");
  add_part(board, "R3", 10, 14, "top", "N");
  r = check(board);
  EXPECT_EQ(r["ratsnest"]["totalMm"], 7.0);
  EXPECT_EQ(r["ratsnest"]["edges"], 2);
  EXPECT_EQ(check(board_in(square(0, 0, 10, 10)))["score"], 100.0) << "an empty board";
}

// ---- height_check ----

json heights(const json& bodies, const json& args = json::object(), const json& board = nullptr) {
  json input = {{"bodies", bodies}, {"args", args}};
  if (!board.is_null()) input["board"] = board;
  return run("height_check", input);
}

json body(const char* ref, double x0, double y0, double x1, double y1, double z0, double z1, const char* side = "top") {
  return {{"ref", ref}, {"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}, {"z0", z0}, {"z1", z1}, {"side", side}};
}

// Bodies from the engine's own generator stand at the height it built them.
TEST(HeightCheck, GeneratedBodiesReadBackAtTheirHeights) {
  const char* families[] = {"chip", "soic", "qfn", "qfp", "sot23", "dfn", "bga", "melf", "ecap", "crystal", "header"};
  json bodies = json::array();
  std::map<std::string, double> made;
  double x = 0;
  for (const char* f : families) {
    const json g = run("generate_body", {{"args", {{"family", f}}}});
    ASSERT_EQ(g["success"], true) << f;
    json b = g["bodies"][0];
    const std::string ref = std::string("U_") + f;
    b["ref"] = ref;
    // Side by side, 20 mm apart, so no two collide.
    for (const char* k : {"x0", "x1"}) b[k] = b[k].get<double>() + x;
    x += 20;
    bodies.push_back(b);
    made[ref] = b["z1"];  // the body's top above the board (pins may reach below it)
  }
  const json r = heights(bodies, {{"limit", 100}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["parts"], 11);
  EXPECT_EQ(r["ok"], true);
  for (const json& row : r["heights"]) EXPECT_EQ(row["heightMm"], made[row["ref"]]) << row.dump();
  EXPECT_EQ(r["tallest"]["top"]["ref"], "U_header");

  // Limits are strict: a part exactly at the limit passes, 0.001 above it does not.
  for (const auto& [ref, h] : made) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(heights(bodies, {{"maxTopMm", h}})["overLimit"].size(), [&] {
      std::size_t n = 0;
      for (const auto& [other, oh] : made) n += oh > h;
      return n;
    }());
    const json below = heights(bodies, {{"maxTopMm", h - 0.001}});
    bool listed = false;
    for (const json& o : below["overLimit"])
      if (o["ref"] == ref) listed = o["overByMm"] == 0.001;
    EXPECT_TRUE(listed) << below.dump();
  }
}

TEST(HeightCheck, RegionsCollisionsAndParts) {
  const json bodies = {body("C1", 0, 0, 2, 2, 0, 2.0), body("C1", 0, 0, 2, 2, 0, 5.5),
                       body("R1", 1.6, 0, 4, 2, 0, 1),  body("R2", 4.2, 0, 6, 2, 0.5, 3),
                       body("R3", 0, 0, 2, 2, 1, 3, "bottom"), body("R4", 10, 0, 12, 2, 1, 3),
                       body("R5", 9, 0, 10, 2, 0, 1),   body("R6", 20, 0, 22, 2, -2, -1)};
  const json r = heights(bodies, {{"maxTopMm", 5}, {"maxBottomMm", 2.5}, {"minGapMm", 0.5},
                                  {"regions", {{{"rect", {10, 10, 0, 0}}, {"maxMm", 2.5}},
                                               {{"rect", {0, 0, 10, 10}}, {"maxMm", 2.5}, {"side", "bottom"}, {"name", "under"}}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["overLimit"], (json{{{"ref", "C1"}, {"side", "top"}, {"heightMm", 5.5}, {"limitMm", 5}, {"overByMm", 0.5}},
                                  {{"ref", "R3"}, {"side", "bottom"}, {"heightMm", 3.0}, {"limitMm", 2.5}, {"overByMm", 0.5}}}));
  EXPECT_EQ(r["regionHits"],
            (json{{{"region", "region 1"}, {"ref", "C1"}, {"heightMm", 5.5}, {"maxMm", 2.5}, {"overByMm", 3.0}},
                  {{"region", "region 1"}, {"ref", "R2"}, {"heightMm", 3.0}, {"maxMm", 2.5}, {"overByMm", 0.5}},
                  {{"region", "under"}, {"ref", "R3"}, {"heightMm", 3.0}, {"maxMm", 2.5}, {"overByMm", 0.5}}}));
  // C1 and R1 overlap by 0.4 in x; R1 and R2 are 0.2 apart; R4 and R5 touch but their heights only meet.
  EXPECT_EQ(r["collisions"], (json{{{"parts", {"C1", "R1"}}, {"overlapMm", 0.4}, {"at", {1.8, 1.0}}}}));
  EXPECT_EQ(r["tooClose"], (json{{{"parts", {"R1", "R2"}}, {"gapMm", 0.2}, {"at", {4.1, 1.0}}}}));
  EXPECT_EQ(r["heights"][0]["ref"], "C1");
  EXPECT_EQ(r["heights"].back(), (json{{"ref", "R6"}, {"side", "top"}, {"heightMm", 0.0}, {"rect", {20.0, 0.0, 22.0, 2.0}}}));
  EXPECT_EQ(heights(bodies, {{"limit", 0}})["heights"], json::array());
  EXPECT_EQ(heights(bodies, {{"limit", 2.5}})["heights"].size(), 7u);
  EXPECT_EQ(heights(bodies)["tooClose"], json::array()) << "no minGapMm, no close pairs";

  const json board = {{"components", {{{"ref", "C7"}}, {{"ref", "R1"}}, {{"ref", "Q1"}}}}};
  const json no_body = heights({{"bodies", {body("R1", 0, 0, 1, 1, 0, 1)}}, {"noBody", {"C7"}}}, json::object(), board);
  EXPECT_EQ(no_body["noBody"], json({"C7", "Q1"}));
  EXPECT_EQ(no_body["complete"], false);
}

TEST(HeightCheck, Refusals) {
  struct Case {
    json input;
    const char* code;
    const char* message;
  };
  const json one = {body("R1", 0, 0, 1, 1, 0, 1)};
  const Case cases[] = {
      {json::object(), "no_bodies", "the input has no bodies: pass the bodies companion (<prefix>_bodies) as bodies"},
      {{{"bodies", {{"bodies", 5}}}}, "no_bodies", "the input has no bodies: pass the bodies companion (<prefix>_bodies) as bodies"},
      {{{"bodies", {{{"x0", 0}, {"z1", 3}}}}}, "bad_args", "bodies[0] has no ref: name the part of every body"},
      {{{"bodies", {body("R1", 0, 0, 1, 1, 0, NAN)}}}, "bad_args", "bodies[0].z1 is not a finite number"},
      {{{"bodies", one}, {"args", {{"regions", {{{"rect", {0, 0, 1, 1}}, {"maxMm", "2"}}}}}}}, "bad_args",
       "each region is {rect:[x1,y1,x2,y2], maxMm, side?, name?}"},
      {{{"bodies", one}, {"args", {{"regions", {{{"rect", {0, 0, 1}}, {"maxMm", 2}}}}}}}, "bad_args",
       "region.rect is [x1, y1, x2, y2] in mm"},
      {{{"bodies", one}, {"args", {{"regions", {{{"rect", {0, 0, 1, "1"}}, {"maxMm", 2}}}}}}}, "bad_args",
       "region.rect is [x1, y1, x2, y2] in mm"},
      {{{"bodies", one}, {"args", {{"maxTopMm", INFINITY}}}}, "bad_args", "maxTopMm must be a finite number"},
      // The bodies are read before the options' bounds.
      {{{"args", {{"maxTopMm", INFINITY}}}}, "no_bodies",
       "the input has no bodies: pass the bodies companion (<prefix>_bodies) as bodies"},
  };
  for (const Case& c : cases) {
    const json r = run("height_check", c.input);
    EXPECT_EQ(r["errorCode"], c.code) << c.input.dump();
    EXPECT_EQ(r["error"], c.message) << c.input.dump();
    EXPECT_EQ(r.size(), 4u);
  }
}

// ---- decoupling placement ----

// U1: a 4 x 4 mm box of pads at the origin, +3V3 pins on its left and right.
json ic_board(bool outline = true) {
  json board = {{"components", json::array()}, {"pads", json::array()}, {"revision", "abc"}};
  if (outline) board["outline"] = square(-20, -20, 20, 20);
  board["components"].push_back(comp("U1", 0, 0));
  board["pads"].push_back(pad("U1", "1", -2, 1, 0.5, 0.5, "+3V3"));
  board["pads"].push_back(pad("U1", "2", -2, -1, 0.5, 0.5, "GND"));
  board["pads"].push_back(pad("U1", "3", 2, 1, 0.5, 0.5, "SIG"));
  board["pads"].push_back(pad("U1", "4", 2, -1, 0.5, 0.5, "+3V3"));
  return board;
}

// A 2 x 1 mm capacitor with its pads at (x -+ 0.5, y): pad 1 on `net`, pad 2 on GND.
void add_cap(json& board, const std::string& ref, double x, double y, const std::string& net = "+3V3",
             const char* side = "top") {
  board["components"].push_back(comp(ref, x, y, side));
  board["pads"].push_back(pad(ref, "1", x - 0.5, y, 0.6, 0.8, net));
  board["pads"].push_back(pad(ref, "2", x + 0.5, y, 0.6, 0.8, "GND"));
}

json decouple(const json& board, const json& args) { return run("place_decoupling", {{"board", board}, {"args", args}}); }

TEST(DecouplingPlacement, CapsGoBesideTheirPinsPowerPadInward) {
  json board = ic_board();
  add_cap(board, "C1", 10, 10);
  add_cap(board, "C2", 12, 10);
  const json r = decouple(board, {{"ic", "U1"}, {"leaveFanout", false}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["placements"].size(), 2u) << r.dump();
  const json& c1 = r["placements"][0];
  // U1.1 on the left: the cap's power pad (its left pad) faces right, so the cap turns half round.
  EXPECT_EQ(c1["pin"], "U1.1");
  EXPECT_EQ(c1["side"], "left");
  EXPECT_EQ(c1["rotation"], 180);
  EXPECT_EQ(c1["x"], -3.35);  // the keep-out box's edge at -2.55, less the cap's half width 0.8
  EXPECT_EQ(c1["y"], 1.0);
  EXPECT_EQ(c1["powerPad"], "C1.1");
  EXPECT_EQ(c1["padToPinMm"], 0.85);
  EXPECT_EQ(c1["from"], (json{{"x", 10.0}, {"y", 10.0}, {"rotation", 0.0}}));
  // The second cap takes the other pin: used pins sort last.
  EXPECT_EQ(r["placements"][1]["pin"], "U1.4");
  EXPECT_EQ(r["placements"][1]["side"], "right");
  EXPECT_EQ(r["placements"][1]["rotation"], 0);
  EXPECT_EQ(r["moveArgs"], (json{{"parts", {{{"ref", "C1"}, {"x", -3.35}, {"y", 1.0}, {"rotation", 180}},
                                            {{"ref", "C2"}, {"x", 3.35}, {"y", -1.0}, {"rotation", 0}}}},
                                 {"expectedRevision", "abc"}}));
  EXPECT_EQ(r["validation"]["ok"], true) << r["validation"].dump();
  EXPECT_EQ(r["validation"]["by"], "placement_check on the board with the caps moved");
  EXPECT_EQ(r["measuredOn"], "part boxes: pads only (pass bodies to keep clear of 3D bodies too)");
}

TEST(DecouplingPlacement, SlidesRoundsAndSkips) {
  json board = ic_board();
  for (json& p : board["pads"])
    if (p["name"] == "4") p["net"] = "SIG2";  // one +3V3 pin only
  add_cap(board, "C1", 10, 10);
  add_cap(board, "C2", 12, 10);
  add_cap(board, "C3", 14, 10, "+3V3", "bottom");
  add_cap(board, "C4", 16, 10, "VCC_X");  // shares no net with U1
  const json r = decouple(board, {{"ic", "U1"}, {"caps", {"C1", "C2", "C3", "C4", "C99"}}, {"leaveFanout", false}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["placements"].size(), 2u) << r.dump();
  EXPECT_EQ(r["placements"][1]["pin"], "U1.1");
  // One step along the side: the cap's 0.8 mm height plus the 0.3 mm gap.
  EXPECT_EQ(r["placements"][1]["slidMm"], 1.1);
  EXPECT_EQ(r["skipped"], (json{{{"cap", "C3"}, {"why", "other_side"},
                                 {"detail", "C3 is on the other side from U1: move it over first (move_parts with side)"}},
                                {{"cap", "C4"}, {"why", "no_shared_power_net"}},
                                {{"cap", "C99"}, {"why", "no_such_part"}}}));
  // Without an outline nothing holds a cap to the board; with a tight one it finds no spot.
  json tight = ic_board();
  tight["outline"] = square(-3, -3, 3, 3);
  add_cap(tight, "C1", 1, 5);
  const json none = decouple(tight, {{"ic", "U1"}, {"caps", {"C1"}}, {"leaveFanout", false}});
  EXPECT_EQ(none["skipped"], (json{{{"cap", "C1"}, {"why", "no_free_spot"}, {"pin", "U1.1"}, {"side", "left"}}}));
  EXPECT_EQ(none["validation"], (json{{"ok", true}, {"reason", "nothing to place"}}));
  EXPECT_EQ(none["moveArgs"]["parts"], json::array());
  json open = ic_board(false);
  add_cap(open, "C1", 1, 5);
  EXPECT_EQ(decouple(open, {{"ic", "U1"}, {"caps", {"C1"}}, {"leaveFanout", false}})["placements"].size(), 1u);
}

TEST(DecouplingPlacement, KeepsClearOfThePlannedFanout) {
  // A QFN-like U1 whose GND pins get stubs with vias on the left.
  json board = {{"outline", square(-20, -20, 20, 20)}, {"components", {comp("U1", 0, 0)}}, {"pads", json::array()}};
  for (int k = 0; k < 6; ++k) {
    const double along = (k - 2.5) * 0.5;
    board["pads"].push_back(pad("U1", "L" + std::to_string(k), -2, along, 0.8, 0.25, k == 2 ? "+3V3" : "GND"));
    board["pads"].push_back(pad("U1", "R" + std::to_string(k), 2, along, 0.8, 0.25, "S" + std::to_string(k)));
    board["pads"].push_back(pad("U1", "B" + std::to_string(k), along, -2, 0.25, 0.8, "T" + std::to_string(k)));
    board["pads"].push_back(pad("U1", "T" + std::to_string(k), along, 2, 0.25, 0.8, "V" + std::to_string(k)));
  }
  add_cap(board, "C1", 10, 10);
  const json with = decouple(board, {{"ic", "U1"}});
  const json without = decouple(board, {{"ic", "U1"}, {"leaveFanout", false}});
  ASSERT_EQ(with["success"], true) << with.dump();
  ASSERT_EQ(with["placements"].size(), 1u) << with.dump();
  EXPECT_EQ(without["placements"][0]["slidMm"], 0.0);
  EXPECT_NE(with["placements"][0]["slidMm"], 0.0) << "the GND vias beside the pin push the cap along";
}

// The review inside place_decoupling answers what the tool answers by name.
TEST(DecouplingPlacement, ValidationMatchesPlacementCheckByName) {
  json board = ic_board();
  add_cap(board, "C1", 10, 10);
  add_cap(board, "C2", 12, 10);
  add_part(board, "R9", -3.35, 2.2);  // beside where C1 goes: the review must see the pair
  const json r = decouple(board, {{"ic", "U1"}, {"leaveFanout", false}, {"gapMm", 0}});
  ASSERT_EQ(r["success"], true) << r.dump();
  json moved = board;
  for (const json& m : r["moveArgs"]["parts"]) {
    const double dx = m["x"].get<double>(), dy = m["y"].get<double>();
    const bool turned = m["rotation"] == 180;
    for (json& c : moved["components"])
      if (c["ref"] == m["ref"]) c["x"] = dx, c["y"] = dy, c["rotation"] = m["rotation"];
    for (json& p : moved["pads"]) {
      if (p["ref"] != m["ref"]) continue;
      const double ox = p["x"].get<double>() - (m["ref"] == "C1" ? 10.0 : 12.0);
      p["x"] = dx + (turned ? -ox : ox);
      p["y"] = dy;
      p["rotation"] = turned ? 180.0 : 0.0;
    }
  }
  const json by_name = run("placement_check", {{"board", moved}});
  for (const char* key : {"courtyardOverlaps", "offOrOverEdge", "onMountingHoles", "nearEdge"}) {
    json mine = json::array();
    for (const json& row : by_name[key]) {
      const std::string dump = row.dump();
      if (dump.find("\"C1\"") != std::string::npos || dump.find("\"C2\"") != std::string::npos) mine.push_back(row);
    }
    EXPECT_EQ(r["validation"][key], mine) << key;
  }
}

TEST(PlacementReview, ByteIdenticalAcrossRunsAndThreads) {
  json board = scored_board(2, 1, 1, 2);
  add_cap(board, "C40", 290, 200);
  const json inputs[] = {{{"board", board}},
                         {{"board", board}, {"args", {{"ic", "U1"}}}},
                         {{"bodies", {body("R1", 0, 0, 2, 2, 0, 1), body("R2", 1, 0, 3, 2, 0, 1)}}}};
  const char* tools[] = {"placement_check", "place_decoupling", "height_check"};
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(run(tools[i], inputs[i]).dump());
  std::vector<std::string> got(9);
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) threads.emplace_back([&, i] { got[i] = run(tools[i % 3], inputs[i % 3]).dump(); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], first[i % 3]) << tools[i % 3];
}

}  // namespace placement_review_test
