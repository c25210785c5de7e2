// The engine's placement advice: "find_space", "check_orientation",
// "silk_designators" and "auto_classes", on small boards written here.
#include "zelk-eda-checks/planners/space.h"

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"

namespace placement_advice_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
using edachecks::engine::run;

json pad(const std::string& ref, const std::string& name, double x, double y, double sx, double sy,
         const std::string& net = "", const char* layer = "F.Cu") {
  json p = {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", sx}, {"sizeY", sy}, {"rotation", 0},
            {"layer", layer}};
  if (!net.empty()) p["net"] = net;
  return p;
}

json square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A 2 x 1 mm part of two pads centred on (x, y).
void add_part(json& board, const std::string& ref, double x, double y, const char* side = "top",
              const std::string& net1 = "", const std::string& net2 = "") {
  board["components"].push_back({{"ref", ref}, {"x", x}, {"y", y}, {"rotation", 0}, {"side", side}});
  const char* layer = std::string(side) == "bottom" ? "B.Cu" : "F.Cu";
  board["pads"].push_back(pad(ref, "1", x - 0.5, y, 1, 1, net1, layer));
  board["pads"].push_back(pad(ref, "2", x + 0.5, y, 1, 1, net2, layer));
}

json board_in(json outline) {
  return {{"outline", std::move(outline)}, {"components", json::array()}, {"pads", json::array()}};
}

json space(const json& board, const json& args, const json& extra = json::object()) {
  json input = {{"board", board}, {"args", args}};
  for (auto& [k, v] : extra.items()) input[k] = v;
  return run("find_space", input);
}

// ---- find_space ----

TEST(FindSpace, PartModeSizeModeAndTheCentre) {
  json board = board_in(square(0, 0, 40, 40));
  add_part(board, "C12", 20, 20);
  add_part(board, "U1", 10, 10);
  json r = space(board, {{"part", "c12"}, {"near", "U1"}, {"count", 1}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["part"], "C12");
  EXPECT_EQ(r["sizeMm"], json({2.0, 1.0}));
  EXPECT_EQ(r["side"], "top");
  // U1's box plus the 0.25 clearance rules out its centre; the nearest spot clears it.
  const json& s = r["spots"][0];
  EXPECT_GT(s["distanceMm"].get<double>(), 0);
  EXPECT_EQ(s["extent"][2].get<double>() - s["extent"][0].get<double>(), 2.0);

  r = space(board, {{"part", "X9"}, {"sizeMm", {0, 5}}, {"at", {{"x", 30}, {"y", 30}}}, {"side", "bottom"}});
  EXPECT_EQ(r["part"], nullptr);
  EXPECT_EQ(r["sizeMm"], json({0.01, 5.0}));
  EXPECT_EQ(r["side"], "bottom");
  EXPECT_EQ(r["spots"][0], (json{{"x", 30.0}, {"y", 30.0}, {"distanceMm", 0.0}, {"extent", {29.995, 27.5, 30.005, 32.5}}}));

  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"part", "X9"}, {"near", "U1"}}, "bad_args", "part (a designator on the board) or sizeMm [w, h] is required"},
      {{{"sizeMm", {1, 1}}}, "bad_args", "near (a designator) or at {x, y} is required"},
      {{{"sizeMm", {1, 1}}, {"near", "Q7"}, {"at", {{"x", 1}, {"y", 1}}}}, "no_such_part", "Q7 is not on the board"},
      {{{"sizeMm", {1, 1}}, {"near", "U1"}, {"radiusMm", 100.5}}, "bad_args",
       "radiusMm is at most 100 mm: the search grid grows with its square. Search near another part or point"},
      {{{"sizeMm", {1, 1}}, {"near", "U1"}, {"radiusMm", NAN}}, "bad_args", "radiusMm must be a finite number"},
      {{{"sizeMm", {NAN, 1}}, {"near", "U1"}}, "bad_args", "sizeMm must hold two finite numbers of mm, at most 10000"},
      {{{"sizeMm", {30, 30}}, {"near", "U1"}, {"radiusMm", 5}}, "no_space", "no free 30 x 30 mm spot within 5 mm"},
      // Board, part or size, side, centre: the lengths' bounds come after them.
      {{{"part", "X9"}, {"near", "U1"}, {"clearanceMm", 1e6}}, "bad_args",
       "part (a designator on the board) or sizeMm [w, h] is required"},
      {{{"sizeMm", {1, 1}}, {"edgeMm", NAN}}, "bad_args", "near (a designator) or at {x, y} is required"},
      {{{"sizeMm", {1, 1}}, {"near", "Q7"}, {"radiusMm", NAN}}, "no_such_part", "Q7 is not on the board"},
  };
  for (const Case& c : cases) {
    const json f = space(board, c.args);
    EXPECT_EQ(f["errorCode"], c.code) << c.args.dump();
    EXPECT_EQ(f["error"], c.message) << c.args.dump();
  }
  EXPECT_EQ(space(board, {{"sizeMm", {30, 30}}, {"near", "U1"}, {"radiusMm", 5}})["spots"], json::array());
  // A part larger than the board is no search that failed: there is no way.
  const json big = space(board, {{"sizeMm", {45, 5}}, {"near", "U1"}});
  EXPECT_EQ(big["success"], true);
  EXPECT_EQ(big["found"], false);
  EXPECT_EQ(big["reason"], "a 45 x 5 mm part does not fit on the 40 x 40 mm board with edgeMm 0.3 from its edge");
  EXPECT_EQ(big["spots"], json::array());
  EXPECT_EQ(space(board, {{"sizeMm", {1, 1}}, {"near", "U1"}})["found"], true);
  EXPECT_EQ(space(board, {{"sizeMm", {1, 1}}, {"near", "U1"}, {"radiusMm", -1}})["errorCode"], "no_space");
  EXPECT_EQ(run("find_space", {{"args", {{"sizeMm", {1, 1}}}}})["errorCode"], "bad_args");
}

TEST(FindSpace, CountsTiesAndTakenSpots) {
  // No outline and no parts: every grid point is free; ties in distance keep smaller x, then smaller y.
  const json board = {{"components", json::array()}, {"pads", json::array()}, {"outline", {{0, 0}, {9, 9}}}};
  const json at = {{"x", 123.456}, {"y", 7.891}};
  json r = space(board, {{"sizeMm", {0.1, 0.1}}, {"at", at}, {"clearanceMm", 0}, {"count", 5}});
  ASSERT_EQ(r["spots"].size(), 5u) << r.dump();
  std::vector<std::pair<double, double>> got;
  for (const json& s : r["spots"]) got.emplace_back(s["x"], s["y"]);
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{
                     {123.456, 7.891}, {123.206, 7.891}, {123.456, 7.641}, {123.456, 8.141}, {123.706, 7.891}}));
  EXPECT_EQ(space(board, {{"sizeMm", {0.1, 0.1}}, {"at", at}, {"count", 2.0}})["spots"].size(), 5u);
  const json none = space(board, {{"sizeMm", {0.1, 0.1}}, {"at", at}, {"count", 0}});
  EXPECT_EQ(none["success"], true);
  EXPECT_EQ(none["spots"], json::array()) << "count 0 asks for no spot";
  // Spots keep the clearance from each other.
  r = space(board, {{"sizeMm", {1, 1}}, {"at", at}, {"clearanceMm", 0.5}, {"count", 12}});
  for (std::size_t i = 0; i < r["spots"].size(); ++i)
    for (std::size_t j = i + 1; j < r["spots"].size(); ++j) {
      const json& a = r["spots"][i]["extent"];
      const json& b = r["spots"][j]["extent"];
      const bool overlap = a[0].get<double>() - 0.5 < b[2].get<double>() && b[0].get<double>() < a[2].get<double>() + 0.5 &&
                           a[1].get<double>() - 0.5 < b[3].get<double>() && b[1].get<double>() < a[3].get<double>() + 0.5;
      EXPECT_FALSE(overlap) << i << " " << j;
    }
}

TEST(FindSpace, CopperAndEdgesAreObstacles) {
  json board = board_in(square(0, 0, 20, 20));
  board["tracks"] = {{{"start", {{"x", 5}, {"y", 10}}}, {"end", {{"x", 15}, {"y", 10}}}, {"width", 0.2}, {"layer", "F.Cu"}, {"net", "A"}},
                     {{"start", {{"x", 5}, {"y", 12}}}, {"end", {{"x", 15}, {"y", 12}}}, {"width", 0.2}, {"layer", "F.Cu"}, {"net", ""}}};
  board["vias"] = {{{"position", {{"x", 10}, {"y", 14}}}, {"size", 0.6}}};
  const json at = {{"x", 10}, {"y", 10}};
  auto first = [&](const json& args) { return space(board, args)["spots"][0]; };
  // The netted track blocks the centre; the unnetted one does not count.
  EXPECT_NE(first({{"sizeMm", {1, 1}}, {"at", at}})["distanceMm"], 0.0);
  EXPECT_EQ(first({{"sizeMm", {1, 1}}, {"at", {{"x", 10}, {"y", 12}}}})["distanceMm"], 0.0);
  EXPECT_NE(first({{"sizeMm", {1, 1}}, {"at", {{"x", 10}, {"y", 14}}}})["distanceMm"], 0.0) << "a via of no net";
  EXPECT_EQ(first({{"sizeMm", {1, 1}}, {"at", at}, {"copper", false}})["distanceMm"], 0.0);
  EXPECT_EQ(first({{"sizeMm", {1, 1}}, {"at", at}, {"side", "bottom"}})["distanceMm"], 0.0) << "top tracks only block the top";
  // A spot keeps edgeMm from the outline: a 2 mm part at the corner moves in.
  const json corner = first({{"sizeMm", {2, 2}}, {"at", {{"x", 0}, {"y", 0}}}, {"copper", false}});
  EXPECT_GE(corner["extent"][0].get<double>(), 0.3);
  EXPECT_GE(corner["extent"][1].get<double>(), 0.3);
}

TEST(FindSpace, CheckModeListsOverlapsStackedAndOutside) {
  json board = board_in(square(0, 0, 20, 20));
  add_part(board, "R1", 5, 5);               // box 4..6
  add_part(board, "R2", 6, 5);               // overlaps R1
  add_part(board, "R3", 10, 5);              // box 9..11
  add_part(board, "R4", 13, 5);              // box 12..14: apart
  add_part(board, "R5", 5, 5, "bottom");     // opposite side
  add_part(board, "R6", 19.8, 10);           // a pad outside
  add_part(board, "R7", 16, 5);              // box 15..17
  add_part(board, "R8", 18, 5);              // box 17..19: touches R7 only
  board["components"].push_back({{"ref", "H1"}, {"x", 30}, {"y", 30}});  // no pads: never outside
  json r = space(board, {{"check", true}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const json r1r2 = json::array({json::array({"R1", "R2"})});
  EXPECT_EQ(r["overlaps"], r1r2);
  EXPECT_EQ(r["stacked"], json::array());
  EXPECT_EQ(r["outsideOutline"], json({"R6"}));
  EXPECT_EQ(r["bodiesUsed"], false);
  EXPECT_EQ(r["parts"], 8);
  // A body over R4 from R3: the boxes overlap, the pads stay clear, the heights are apart.
  auto body = [](const char* ref, double x0, double x1, double z0, double z1) {
    return json{{"ref", ref}, {"x0", x0}, {"y0", 4}, {"x1", x1}, {"y1", 6}, {"z0", z0}, {"z1", z1}};
  };
  r = space(board, {{"check", true}}, {{"bodies", {body("R3", 9, 13, 2, 3), body("R4", 12, 14, 0, 1)}}});
  EXPECT_EQ(r["stacked"], json::array({json::array({"R3", "R4"})}));
  EXPECT_EQ(r["overlaps"], r1r2);
  EXPECT_EQ(r["bodiesUsed"], true);
}

TEST(FindSpace, IndexedSearchEqualsTheNaiveScan) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> at(0, 60);
  json board = board_in({{0, 0}, {60, 0}, {60, 45}, {30, 60}, {0, 45}});
  for (int i = 0; i < 120; ++i) add_part(board, "R" + std::to_string(i), at(rng), at(rng), i % 3 ? "top" : "bottom");
  for (int i = 0; i < 60; ++i) {
    const double x = at(rng), y = at(rng);
    board["tracks"].push_back({{"start", {{"x", x}, {"y", y}}}, {"end", {{"x", x + 4}, {"y", y + 1}}}, {"width", 0.25},
                               {"layer", i % 2 ? "F.Cu" : "B.Cu"}, {"net", "N"}});
    board["vias"].push_back({{"position", {{"x", at(rng)}, {"y", at(rng)}}}, {"size", 0.5}});
  }
  for (const json& args : {json{{"sizeMm", {3, 2}}, {"at", {{"x", 30}, {"y", 30}}}, {"count", 40}, {"radiusMm", 30}},
                           json{{"part", "R7"}, {"near", "R9"}, {"count", 10}},
                           json{{"sizeMm", {5, 5}}, {"at", {{"x", 10}, {"y", 50}}}, {"side", "bottom"}, {"count", 25}}}) {
    const json input = {{"board", board}, {"args", args}};
    const json indexed = edachecks::find_space_with(input, edachecks::PairSearch::Indexed);
    EXPECT_EQ(indexed, edachecks::find_space_with(input, edachecks::PairSearch::AllPairs)) << args.dump();
    EXPECT_EQ(indexed["success"], true) << indexed.dump();
  }
}

// ---- check_orientation ----

json orientation(const json& board, const json& args = json::object()) {
  return run("check_orientation", {{"board", board}, {"args", args}});
}

TEST(CheckOrientation, QuarterTurnsThatShortenTheNets) {
  json board = {{"components", json::array()}, {"pads", json::array()}};
  // R1 stands across (pads at y -+ 1) between a part on A to its left and one on B to its right.
  board["components"].push_back({{"ref", "R1"}, {"x", 0}, {"y", 0}, {"rotation", 350}});
  board["pads"].push_back(pad("R1", "1", 0, -1, 0.5, 0.5, "A"));
  board["pads"].push_back(pad("R1", "2", 0, 1, 0.5, 0.5, "B"));
  board["pads"].push_back(pad("J1", "1", 10, 0, 1, 1, "A"));
  board["pads"].push_back(pad("J2", "1", -10, 0, 1, 1, "B"));
  board["components"].push_back({{"ref", "R2"}, {"x", 20}, {"y", 20}, {"rotation", -100}});  // own nets only
  board["pads"].push_back(pad("R2", "1", 19, 20, 0.5, 0.5, "C"));
  board["pads"].push_back(pad("R2", "2", 21, 20, 0.5, 0.5, "C"));
  board["components"].push_back({{"ref", "U1"}, {"x", 30}, {"y", 0}});  // three pads: not examined
  for (int k = 0; k < 3; ++k) board["pads"].push_back(pad("U1", std::to_string(k), 30, k, 0.5, 0.5, "A"));
  const json r = orientation(board);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["checked"], 2);
  ASSERT_EQ(r["suggestions"].size(), 1u) << r.dump();
  const json& s = r["suggestions"][0];
  EXPECT_EQ(s["ref"], "R1");
  EXPECT_EQ(s["rotation"], 350.0);
  EXPECT_EQ(s["suggested"], 80.0);  // a quarter turn lays it along the nets; 350 + 90 wraps
  EXPECT_GT(s["savesMm"].get<double>(), 0.6);
  EXPECT_EQ(orientation(board, {{"parts", {"r2"}}})["checked"], 1);
  EXPECT_EQ(orientation(board, {{"parts", json::array()}})["checked"], 2);
  EXPECT_EQ(orientation(board, {{"parts", {5}}})["checked"], 2);
  EXPECT_EQ(orientation(board, {{"minImprovementMm", 0}})["suggestions"].size(), 2u) << "0 lists every part";
}

TEST(CheckOrientation, SuggestedAnglesWrapAndPlaneNets) {
  struct Case {
    double rotation, suggested;
  };
  for (const Case& c : {Case{350, 80}, Case{-100, 350}, Case{-90, 0}}) {
    json board = {{"components", {{{"ref", "R1"}, {"x", 0}, {"y", 0}, {"rotation", c.rotation}}}},
                  {"pads", {pad("R1", "1", 0, -1, 0.5, 0.5, "A"), pad("R1", "2", 0, 1, 0.5, 0.5, "B"),
                            pad("J1", "1", 10, 0, 1, 1, "A"), pad("J2", "1", -10, 0, 1, 1, "B")}}};
    const json r = orientation(board);
    ASSERT_EQ(r["suggestions"].size(), 1u);
    EXPECT_EQ(r["suggestions"][0]["suggested"], c.suggested) << c.rotation;
    EXPECT_EQ(r["suggestions"][0]["suggested"].dump().find('-'), std::string::npos);
  }
  // A net of 11 other pads is a tree; of 12, each pad goes to the nearest.
  for (int others : {11, 12}) {
    json board = {{"components", {{{"ref", "R1"}, {"x", 0}, {"y", 0}, {"rotation", 0}}}},
                  {"pads", {pad("R1", "1", -1, 0, 0.5, 0.5, "GND"), pad("R1", "2", 1, 0, 0.5, 0.5)}}};
    for (int k = 0; k < others; ++k) board["pads"].push_back(pad("C" + std::to_string(k), "1", 5 + k, 3, 0.5, 0.5, "GND"));
    const json r = orientation(board, {{"minImprovementMm", -1}});
    const double now = r["suggestions"][0]["airlineNowMm"];
    const double tree = 10 + std::hypot(6, 3);  // the 11 pads in a row, then R1.1 to the nearest
    EXPECT_NEAR(now, others == 11 ? tree : std::hypot(6, 3), 0.001) << others;
  }
}

// A turn that runs a part into a neighbour's box is left out and listed
// apart; of two parts that would turn into each other, the larger saving
// keeps its turn.
TEST(CheckOrientation, TurnsIntoANeighbourAreLeftOut) {
  auto standing_r1 = [] {
    json board = {{"components", {{{"ref", "R1"}, {"x", 0}, {"y", 0}, {"rotation", 0}}}},
                  {"pads", {pad("R1", "1", 0, -1, 0.5, 0.5, "A"), pad("R1", "2", 0, 1, 0.5, 0.5, "B"),
                            pad("J1", "1", 10, 0, 1, 1, "A"), pad("J2", "1", -10, 0, 1, 1, "B")}}};
    return board;
  };
  auto box = [](const char* ref, double x0, double y0, double x1, double y1) {
    return json{{"ref", ref}, {"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}, {"z0", 0}, {"z1", 1}, {"side", "top"}};
  };
  struct Case {
    const char* name;
    json bodies;
    std::vector<std::string> suggested, left_out;
  };
  const Case cases[] = {
      {"free room: the turn is suggested", json::array({box("R1", -0.5, -1.5, 0.5, 1.5)}), {"R1"}, {}},
      {"a neighbour's courtyard beside it: left out",
       json::array({box("R1", -0.5, -1.5, 0.5, 1.5), box("K1", 1.0, -0.3, 3.0, 0.3)}), {}, {"R1"}},
      {"a neighbour on the other side never blocks",
       json::array({box("R1", -0.5, -1.5, 0.5, 1.5),
                    json{{"ref", "K1"}, {"x0", 1.0}, {"y0", -0.3}, {"x1", 3.0}, {"y1", 0.3}, {"z0", 0}, {"z1", 1},
                         {"side", "bottom"}}}),
       {"R1"}, {}},
      {"inside a neighbour's notched box, the turn stays within its own room",
       json::array({box("R1", -1.5, -1.5, 1.5, 1.5), box("K1", -5, -5, 5, 5)}), {"R1"}, {}},
  };
  for (const Case& c : cases) {
    json board = standing_r1();
    // K1 is a part of its own with one pad far off its nets.
    board["components"].push_back({{"ref", "K1"}, {"x", 2}, {"y", 0}, {"rotation", 0},
                                   {"side", c.bodies.size() > 1 ? c.bodies[1]["side"] : json("top")}});
    board["pads"].push_back(pad("K1", "1", 2, 4, 0.2, 0.2, "Z"));
    const json r = run("check_orientation", {{"board", board}, {"bodies", c.bodies}});
    ASSERT_EQ(r["success"], true) << c.name << r.dump();
    std::vector<std::string> suggested, left_out;
    for (const json& s : r["suggestions"]) suggested.push_back(s["ref"]);
    for (const json& s : r["collides"]) left_out.push_back(s["ref"]);
    EXPECT_EQ(suggested, c.suggested) << c.name << r.dump();
    EXPECT_EQ(left_out, c.left_out) << c.name << r.dump();
    if (!c.left_out.empty()) {
      EXPECT_EQ(r["collides"][0]["collidesWith"], json({"K1"})) << c.name;
      EXPECT_EQ(r["collides"][0]["suggested"], 90.0) << c.name;
    }
  }

  // R1 and R2 stand side by side; each would lie down into the other's room.
  json pair = {{"components", {{{"ref", "R1"}, {"x", 0}, {"y", 0}, {"rotation", 0}},
                               {{"ref", "R2"}, {"x", 2.5}, {"y", 0}, {"rotation", 0}}}},
               {"pads", {pad("R1", "1", 0, -1, 0.5, 0.5, "A"), pad("R1", "2", 0, 1, 0.5, 0.5, "B"),
                         pad("J1", "1", -10, 0, 1, 1, "A"), pad("J2", "1", 10, 0, 1, 1, "B"),
                         pad("R2", "1", 2.5, -1, 0.5, 0.5, "C"), pad("R2", "2", 2.5, 1, 0.5, 0.5, "D"),
                         pad("J3", "1", -4, 0, 1, 1, "C"), pad("J4", "1", 6, 0, 1, 1, "D")}}};
  const json r = run("check_orientation", {{"board", pair},
                                            {"bodies", {box("R1", -0.5, -1.5, 0.5, 1.5), box("R2", 2.0, -1.5, 3.0, 1.5)}}});
  ASSERT_EQ(r["suggestions"].size(), 1u) << r.dump();
  // R2's nets run farther, so its turn saves more.
  EXPECT_EQ(r["suggestions"][0]["ref"], "R2") << "the larger saving keeps its turn: " << r.dump();
  ASSERT_EQ(r["collides"].size(), 1u) << r.dump();
  EXPECT_EQ(r["collides"][0]["ref"], "R1");
  EXPECT_EQ(r["collides"][0]["collidesWith"], json({"R2"}));
}

// ---- silk_designators ----

json silk_part(const std::string& ref, const json& body, const char* side = "top", json name = nullptr) {
  if (name.is_null()) name = {{"shown", true}, {"size", 1.0}, {"rotation", 0}};
  return {{"ref", ref}, {"side", side}, {"body", body}, {"name", name}};
}

json silk(const json& board, const json& parts, const json& args = json::object()) {
  return run("silk_designators", {{"board", board}, {"silk", {{"components", parts}}}, {"args", args}});
}

TEST(SilkDesignators, LabelsBesideTheirPartsClearOfPadsAndEachOther) {
  json board = board_in(square(0, 0, 30, 30));
  add_part(board, "R1", 10, 10);
  add_part(board, "R2", 10, 12.5);
  add_part(board, "R3", 20, 20, "bottom");
  const json parts = {silk_part("R1", {9, 9.4, 11, 10.6}), silk_part("R2", {9, 11.9, 11, 13.1}),
                      silk_part("R3", {19, 19.4, 21, 20.6}, "bottom")};
  const json r = silk(board, parts);
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["planned"].size(), 3u) << r.dump();
  EXPECT_EQ(r["unplaced"], json::array());
  EXPECT_EQ(r["sizeMm"], 1.0);
  EXPECT_EQ(r["applyArgs"]["names"].size(), 3u);
  for (const json& p : r["planned"]) {
    EXPECT_EQ(p["size"], 1.0);
    if (p["ref"] == "R3") {
      EXPECT_EQ(p["side"], "bottom");
      EXPECT_EQ(p["rotation"], 0) << "bottom labels are never turned";
    }
  }
  // Labels that were placed do not overlap each other (grown by their 0.15 inset).
  const json& a = r["planned"][0];
  const json& b = r["planned"][1];
  EXPECT_FALSE(a["x"] == b["x"] && a["y"] == b["y"]);
}

TEST(SilkDesignators, UnplacedPassesHiddenLabelsAndRefusals) {
  // A 4 x 3 board too small for any label of R1's.
  json board = board_in(square(0, 0, 4, 3));
  add_part(board, "R1", 2, 1.5);
  add_part(board, "R2", 50, 50);  // off the board
  json hidden = {{"shown", false}, {"box", {0, 0, 1, 1}}, {"size", 1.0}};
  const json parts = {silk_part("R1", {1, 0.9, 3, 2.1}), silk_part("R2", {49, 49, 51, 51}),
                      silk_part("R9", nullptr), silk_part("R7", {0, 0, 1, 1}, "top", hidden)};
  const json r = silk(board, parts, {{"size", 1.2}, {"minSize", 0.8}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["planned"], json::array());
  // Largest part first (R2's box is the largest); a label that fits nowhere is
  // reported, not dropped; a hidden one is neither.
  EXPECT_EQ(r["unplaced"], (json{{{"ref", "R2"}, {"why", "the part is off the board: place it first (move_parts)"}},
                                 {{"ref", "R1"}, {"why", "no clear spot beside the part"}, {"triedSizes", {1.2, 0.8}}},
                                 {{"ref", "R9"}, {"why", "no body or pads to place it by"}}}));
  EXPECT_EQ(silk(board, parts, {{"size", 1}, {"minSize", 2}})["unplaced"][1]["triedSizes"], json({1.0, 1.0}));

  struct Case {
    json input;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"silk", {{"components", parts}}}}, "bad_args", "the input has no board: pass the board model (routing_state) as board"},
      {{{"board", board}, {"silk", json::object()}, {"args", {{"size", 0.4}}}}, "bad_args",
       "size is the text height in mm, 0.5 or more (JLCPCB reads 1.0 mm and up reliably)"},
      {{{"board", board}, {"silk", json::object()}, {"args", {{"size", NAN}}}}, "bad_args", "size must be a finite number"},
      {{{"board", board}, {"silk", json::object()}, {"args", {{"size", 0.3}, {"minTextHeight", 0.4}}}}, "bad_args",
       "size is the text height in mm, at least the board's minimum text height 0.4"},
      {{{"board", json::object()}, {"silk", json::object()}}, "no_outline", "the board has no outline"},
      {{{"board", board}}, "bad_args", "pass silk_state as silk: each part's body box and designator"},
      // The size floor, the outline and the silk state come before the lengths' bounds.
      {{{"board", json::object()}, {"silk", json::object()}, {"args", {{"gap", 1e6}}}}, "no_outline",
       "the board has no outline"},
      {{{"board", board}, {"args", {{"size", 500}}}}, "bad_args",
       "pass silk_state as silk: each part's body box and designator"},
      {{{"board", board}, {"silk", json::object()}, {"args", {{"size", 500}}}}, "bad_args",
       "size is the text height in mm, at most 100"},
  };
  for (const Case& c : cases) {
    const json f = run("silk_designators", c.input);
    EXPECT_EQ(f["errorCode"], c.code) << c.input.dump();
    EXPECT_EQ(f["error"], c.message) << c.input.dump();
  }
}

TEST(SilkDesignators, RefsPlaceOnlyTheirPartsAroundTheLabelsThatStay) {
  json board = board_in(square(0, 0, 30, 30));
  add_part(board, "U1", 10, 10);
  add_part(board, "R1", 10, 13);
  // R1's present label sits right above U1, where U1's own label would go first.
  const json r1_name = {{"shown", true}, {"box", {8.6, 11.0, 11.4, 12.0}}, {"size", 1.0}, {"rotation", 0}};
  const json parts = {silk_part("U1", {9, 9.4, 11, 10.6}), silk_part("R1", {9, 12.4, 11, 13.6}, "top", r1_name)};
  const json only_u1 = silk(board, parts, {{"refs", {"u1"}}});
  ASSERT_EQ(only_u1["planned"].size(), 1u) << only_u1.dump();
  EXPECT_EQ(only_u1["planned"][0]["ref"], "U1");
  EXPECT_NE(only_u1["planned"][0]["at"], "above") << "R1's label stays and blocks the spot above";
  const json both = silk(board, parts);
  EXPECT_EQ(both["planned"].size(), 2u);
}

// A spot the caller's DRC refused is kept off: the next plan takes another
// spot clear of the whole refused box, and with every spot refused the part is
// unplaced; another part's label is not held back.
TEST(SilkDesignators, RefusedSpotsAreKeptOffUntilNoneIsLeft) {
  json board = board_in(square(0, 0, 30, 30));
  add_part(board, "R1", 10, 10);
  add_part(board, "R2", 20, 20);
  const json parts = {silk_part("R1", {9, 9.4, 11, 10.6}), silk_part("R2", {19, 19.4, 21, 20.6})};
  const json args = {{"anchor", "centre"}, {"size", 1.0}, {"minSize", 0.8}};
  auto row_of = [](const json& plan, const std::string& ref) {
    for (const json& p : plan["planned"])
      if (p["ref"] == ref) return p;
    return json();
  };
  json avoid = json::array();
  const json first = silk(board, parts, args);
  json r1 = row_of(first, "R1"), r2 = row_of(first, "R2");
  ASSERT_TRUE(r1.is_object() && r2.is_object()) << first.dump();
  std::set<std::string> spots;
  for (int round = 0; round < 200 && r1.is_object(); ++round) {
    // The refused box: 2 characters at 0.9 of the height plus the stroke, grown by 0.15.
    const double s = r1["size"].get<double>(), hw = (1.95 * s) / 2 + 0.15, hh = s / 2 + 0.15;
    const double x = r1["x"].get<double>(), y = r1["y"].get<double>();
    avoid.push_back({{"ref", "r1"}, {"x", x}, {"y", y}, {"size", s}, {"rotation", r1["rotation"]}});
    json next_args = args;
    next_args["avoid"] = avoid;
    const json next = silk(board, parts, next_args);
    ASSERT_EQ(next["success"], true) << next.dump();
    EXPECT_EQ(row_of(next, "R2"), r2) << "only R1's spots were refused";
    r1 = row_of(next, "R1");
    if (!r1.is_object()) {
      EXPECT_EQ(next["unplaced"].size(), 1u) << next.dump();
      break;
    }
    const double s2 = r1["size"].get<double>(), hw2 = (1.95 * s2) / 2 + 0.15, hh2 = s2 / 2 + 0.15;
    const double x2 = r1["x"].get<double>(), y2 = r1["y"].get<double>();
    EXPECT_TRUE(std::fabs(x2 - x) >= hw + hw2 - 1e-6 || std::fabs(y2 - y) >= hh + hh2 - 1e-6)
        << "round " << round << ": " << r1.dump() << " overlaps the refused " << avoid.back().dump();
    EXPECT_GE(s2, 0.8 - 1e-9);
    spots.insert(r1.dump());
  }
  EXPECT_FALSE(r1.is_object()) << "the spots run out";
  EXPECT_GT(spots.size(), 3u);
}

// The verb writes labels centred on their spots, so both anchors must name one label.
TEST(SilkDesignators, AnchorsOutlineAndLabelsReadFromTheirPlace) {
  json board = board_in(square(0, 0, 30, 30));
  add_part(board, "R1", 10, 10);
  const json parts = json::array({silk_part("R1", {9, 9.4, 11, 10.6})});
  const json start = silk(board, parts);
  const json centre = silk(board, parts, {{"anchor", "centre"}});
  ASSERT_EQ(start["planned"].size(), 1u) << start.dump();
  ASSERT_EQ(centre["planned"].size(), 1u) << centre.dump();
  const json& s = start["planned"][0];
  const json& c = centre["planned"][0];
  EXPECT_EQ(s["at"], c["at"]);
  // The default label of "R1" at 1 mm is 1.95 mm long and 1 mm high.
  EXPECT_NEAR(c["x"].get<double>() - s["x"].get<double>(), 0.975, 1e-3) << c.dump() << s.dump();
  EXPECT_NEAR(c["y"].get<double>() - s["y"].get<double>(), 0.5, 1e-3);
  // Characters, not bytes: "Ω1" (three bytes) is as long as "R1".
  {
    json omega_board = board_in(square(0, 0, 30, 30));
    add_part(omega_board, "\xCE\xA9" "1", 10, 10);
    const json omega = json::array({silk_part("\xCE\xA9" "1", {9, 9.4, 11, 10.6})});
    const json os = silk(omega_board, omega), oc = silk(omega_board, omega, {{"anchor", "centre"}});
    ASSERT_EQ(os["planned"].size(), 1u) << os.dump();
    ASSERT_EQ(oc["planned"].size(), 1u) << oc.dump();
    EXPECT_NEAR(oc["planned"][0]["x"].get<double>() - os["planned"][0]["x"].get<double>(), 0.975, 1e-3)
        << oc.dump() << os.dump();
  }
  EXPECT_EQ(silk(board, parts, {{"anchor", "middle"}})["errorCode"], "bad_args");
  EXPECT_EQ(centre["silkClearanceMm"], 0.1);
  EXPECT_EQ(centre["minSizeMm"], 1.0);
  // A board whose rules allow 0.4 mm text takes 0.4 mm labels.
  EXPECT_EQ(silk(board, parts, {{"size", 0.4}, {"minTextHeight", 0.4}})["planned"].size(), 1u);

  // An L-shaped board: its box holds the spot above R2, the board does not.
  json notched = board_in({{0, 0}, {30, 0}, {30, 10}, {12, 10}, {12, 30}, {0, 30}});
  add_part(notched, "R2", 20, 8.2);
  const json l_shaped = silk(notched, json::array({silk_part("R2", {19, 7.6, 21, 8.8})}));
  ASSERT_EQ(l_shaped["planned"].size(), 1u) << l_shaped.dump();
  EXPECT_NE(l_shaped["planned"][0]["at"], "above") << l_shaped.dump();
  EXPECT_LE(l_shaped["planned"][0]["y"].get<double>() + 1, 10 - 0.2) << l_shaped.dump();

  // A silk reading names each label's place and size, not its box: a label
  // over a pad is reported from that estimate, and it does not block itself.
  json pads_board = board_in(square(0, 0, 30, 30));
  add_part(pads_board, "R3", 10, 10);
  const json on_pad = {{"shown", true}, {"x", 9.5}, {"y", 10}, {"size", 1.0}, {"rotation", 0}, {"text", "R3"}};
  const json moved = silk(pads_board, json::array({silk_part("R3", {9, 9.4, 11, 10.6}, "top", on_pad)}));
  EXPECT_EQ(moved["onPadsBefore"], (json{{{"ref", "R3"}, {"pad", "R3.1"}}})) << moved.dump();
  EXPECT_EQ(moved["planned"].size(), 1u);
}

// ---- auto_classes ----

TEST(AutoClasses, ClassesFromNetNames) {
  struct Case {
    const char* net;
    const char* cls;  // "" for none
  };
  const Case cases[] = {{"/GND", "GND"},      {"GNDA", "GND"},       {"AGND", "GND"},      {"0V", "GND"},
                        {"GND/SENSE", "GND"}, {"+3V3", "Power"},     {"3V3", "Power"},     {"V5", "Power"},
                        {"VCC_IO", "Power"},  {"P_VBUS_OUT", "Power"}, {"USB_VBUS", "Power"}, {"VIO", ""},
                        {"/MCU/VCC", ""},     {"USB_DP", "HighSpeed"}, {"/sub/ETH_TX", "HighSpeed"},
                        {"/sub/CLK", "Clock"}, {"SPI_SCK", "Clock"},  {"XTAL_IN", "Clock"}, {"NET1", ""}};
  for (const Case& c : cases) {
    const std::optional<std::string_view> cls = edachecks::net_class_of(c.net);
    EXPECT_EQ(std::string(cls.value_or("")), c.cls) << c.net;
  }
}

TEST(AutoClasses, PairsByTheirSuffixesAndTheProposal) {
  const json nets = {"USB_DP", "USB_DN", "USB_DM", "usb1_dp", "usb1_dn", "LVDS_D+", "LVDS_D-", "CLK_P", "CLK_N",
                     "P",      "N",      "+3V3",   "GND",     7,         "RX_P",    "TX_N",    "/sub/CLK"};
  const json r = run("auto_classes", {{"board", {{"nets", nets}}}, {"args", {{"powerWidthMm", 0.8}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["applied"], false);
  // In the byte order of the positive nets' upper-cased names: USB1_DP before USB_DP.
  EXPECT_EQ(r["proposal"]["pairs"], (json{{{"name", "CLK"}, {"pos", "CLK_P"}, {"neg", "CLK_N"}},
                                          {{"name", "LVDS_D"}, {"pos", "LVDS_D+"}, {"neg", "LVDS_D-"}},
                                          {{"name", "USB1"}, {"pos", "usb1_dp"}, {"neg", "usb1_dn"}},
                                          {{"name", "USB"}, {"pos", "USB_DP"}, {"neg", "USB_DN"}}}));
  EXPECT_EQ(r["proposal"]["classes"]["Clock"], json({"CLK_P", "CLK_N", "/sub/CLK"}));
  EXPECT_EQ(r["proposal"]["unclassified"], 4);  // P, N, RX_P, TX_N
  EXPECT_EQ(r["applyArgs"]["net_classes"][3], (json{{"name", "Power"}, {"nets", {"+3V3"}}, {"width", 0.8}}));
  EXPECT_FALSE(r["applyArgs"]["net_classes"][0].contains("width"));
  EXPECT_EQ(run("auto_classes", {{"board", {{"nets", {"+5V"}}}}})["applyArgs"]["net_classes"][0]["width"], 0.5);
  const json empty = run("auto_classes", {{"board", json::object()}});
  EXPECT_EQ(empty["proposal"], (json{{"classes", json::object()}, {"pairs", json::array()}, {"unclassified", 0}}));
  EXPECT_EQ(run("auto_classes", json::object())["errorCode"], "bad_args");
}

TEST(PlacementAdvice, ByteIdenticalAcrossRunsAndThreads) {
  json board = board_in(square(0, 0, 40, 40));
  for (int i = 0; i < 30; ++i) add_part(board, "R" + std::to_string(i), 3 + (i % 6) * 6, 3 + (i / 6) * 6, "top", "A", "B");
  board["nets"] = {"A", "B", "USB_DP", "USB_DN"};
  json parts = json::array();
  for (int i = 0; i < 30; ++i) {
    const double x = 3 + (i % 6) * 6, y = 3 + (i / 6) * 6;
    parts.push_back(silk_part("R" + std::to_string(i), {x - 1, y - 0.6, x + 1, y + 0.6}));
  }
  const json space_args = {{"sizeMm", {2, 2}}, {"at", {{"x", 20}, {"y", 20}}}};
  const std::vector<std::pair<const char*, json>> calls = {
      {"find_space", json{{"board", board}, {"args", space_args}}},
      {"check_orientation", json{{"board", board}}},
      {"silk_designators", json{{"board", board}, {"silk", {{"components", parts}}}}},
      {"auto_classes", json{{"board", board}}}};
  std::vector<std::string> first;
  for (const auto& [tool, input] : calls) first.push_back(run(tool, input).dump());
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = run(calls[i % 4].first, calls[i % 4].second).dump(); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], first[i % 4]) << calls[i % 4].first;
}

}  // namespace placement_advice_test
