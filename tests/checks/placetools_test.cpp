// The engine's part map, "check_clearance", the decoupling capacitor choice of
// "place_decoupling" and "plan_fanout", on small boards written here.
#include "zelk-eda-checks/planners/placetools.h"

#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"

namespace placetools_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
using namespace edachecks;
using edachecks::engine::run;

json pad(const std::string& ref, const std::string& name, double x, double y, double sx, double sy,
         const std::string& net = "", const std::string& layer = "F.Cu") {
  json p = {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", sx}, {"sizeY", sy}, {"layer", layer},
            {"rotation", 0}, {"drill", 0}, {"shape", "rect"}};
  if (!net.empty()) p["net"] = net;
  return p;
}

json comp(const std::string& ref, double x, double y, double rotation = 0, const char* side = "top") {
  return {{"ref", ref}, {"x", x}, {"y", y}, {"rotation", rotation}, {"side", side}};
}

// A two-pad part of 1 x 1 mm pads 2 mm apart, centred on (x, y).
void add_two_pad(json& board, const std::string& ref, double x, double y, const std::string& net1 = "",
                 const std::string& net2 = "", const char* side = "top") {
  board["components"].push_back(comp(ref, x, y, 0, side));
  const std::string layer = std::string(side) == "bottom" ? "B.Cu" : "F.Cu";
  board["pads"].push_back(pad(ref, "1", x - 1, y, 1, 1, net1, layer));
  board["pads"].push_back(pad(ref, "2", x + 1, y, 1, 1, net2, layer));
}

json empty_board() { return {{"components", json::array()}, {"pads", json::array()}}; }

json clearance(const json& board, const json& args = json::object()) {
  return run("check_clearance", {{"board", board}, {"args", args}});
}

// ---- part map and shared geometry ----

TEST(EnginePartMap, PadsAndBodiesAttachByExactReferenceAndLaterRowsWin) {
  json board = empty_board();
  board["components"] = {comp("U1", 1, 2, 10), comp("U1", 5, 6, 90, "bottom"), comp("u2", 0, 0), {{"ref", ""}}};
  board["pads"] = {pad("U1", "1", 5, 6, 1, 1), pad("u1", "1", 0, 0, 1, 1), pad("X9", "1", 0, 0, 1, 1)};
  const json input = {{"bodies", {{{"ref", "U1"}, {"x0", 0}, {"y0", 0}, {"x1", 1}, {"y1", 1}},
                                  {{"ref", "U2"}, {"x0", 0}, {"y0", 0}, {"x1", 1}, {"y1", 1}}}}};
  const PartMap map = build_part_map(board, input);
  ASSERT_EQ(map.size(), 2u);
  const PlacedPart& u1 = map.at("U1");
  EXPECT_EQ(u1.x, 5);
  EXPECT_EQ(u1.rotation, 90);
  EXPECT_TRUE(u1.bottom);
  EXPECT_EQ(u1.pads.size(), 1u);
  EXPECT_EQ(u1.bodies.size(), 1u);
  EXPECT_TRUE(map.at("u2").bodies.empty());
  EXPECT_EQ(find_part(map, "U2")->first, "u2");
  EXPECT_EQ(find_part(map, "X9"), map.end());
}

TEST(EnginePartMap, TurnedBoxesFollowThePart) {
  // The map points into the board, which must outlive it.
  const json board = {{"components", {comp("R1", 10, 0)}},
                      {"pads", {pad("R1", "1", 9, 0, 1, 0.5), pad("R1", "2", 11, 0, 1, 0.5)}}};
  const PartMap map = build_part_map(board, json::object());
  const PlacedPart& r1 = map.at("R1");
  const std::optional<Box> here = part_box_turned(r1, r1.x, r1.y, r1.rotation);
  ASSERT_TRUE(here);
  EXPECT_NEAR(here->min_x, 8.5, 1e-12);
  EXPECT_NEAR(here->max_y, 0.25, 1e-12);
  // A quarter turn counter-clockwise about a new origin stands the part up.
  const std::optional<Box> turned = part_box_turned(r1, 0, 0, 90);
  EXPECT_NEAR(turned->min_x, -0.25, 1e-12);
  EXPECT_NEAR(turned->min_y, -1.5, 1e-12);
  EXPECT_NEAR(turned->max_y, 1.5, 1e-12);
  EXPECT_NEAR(turned->max_x, 0.25, 1e-12);
  EXPECT_FALSE(part_box_turned(PlacedPart{}, 0, 0, 0));
  EXPECT_EQ(kcore::geo::box_gap({0, 0, 1, 1}, {4, 5, 6, 6}), 5);
  EXPECT_EQ(kcore::geo::box_gap({0, 0, 1, 1}, {1, 0, 2, 1}), 0);
}

TEST(EnginePartMap, ShapeDistanceOfCapsulesAndPolygons) {
  BlockerShape square;
  square.polygon = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  BlockerShape circle;
  circle.is_capsule = true;
  circle.a = circle.b = {3, 0.5};
  circle.half_width = 0.5;
  EXPECT_NEAR(shape_distance(square, circle), 1.5, 1e-12);
  EXPECT_NEAR(shape_distance(circle, square), 1.5, 1e-12);
  BlockerShape inner;
  inner.polygon = {{0.2, 0.2}, {0.4, 0.2}, {0.4, 0.4}};
  EXPECT_EQ(shape_distance(inner, square), 0);  // inside either way is 0
  EXPECT_EQ(shape_distance(square, inner), 0);
  circle.a = circle.b = {1.2, 0.5};
  EXPECT_EQ(shape_distance(square, circle), 0);  // overlap is never negative
}

TEST(EnginePartMap, DesignatorOrderKeepsLettersAsWritten) {
  struct Case {
    const char* a;
    const char* b;
    bool le;
  };
  const Case cases[] = {{"C2", "C10", true},   {"C10", "C2", false}, {"C9.2", "C10.1", true},
                        {"C2", "c1", true},    {"c1", "C2", false},  {"R1", "R1", true},
                        {"R1A", "R1B", true},  {"U1", "R9", false},  {"C", "C0", true}};
  for (const Case& c : cases) EXPECT_EQ(designator_le(c.a, c.b), c.le) << c.a << " vs " << c.b;
  // The native reference order of the placement verbs folds case: it stays apart.
  EXPECT_TRUE(designator_text_less("c1", "C2"));
}

TEST(EnginePartMap, SupplyNetsByNameOrByTwoCapacitors) {
  const std::map<std::string, int> caps = {{"/MCU/XTAL_IN", 2}, {"/MCU/XTAL_OUT", 1}};
  struct Case {
    const char* net;
    bool supply;
  };
  const Case cases[] = {{"/Power/3V3", true},  {"VREF", true},          {"+5V", true},  {"12V_IN", true},
                        {"PWR_EN", true},      {"/MCU/XTAL_IN", true},  {"/MCU/XTAL_OUT", false},
                        {"SIG1", false},       {"/sub/v_core", true},   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_supply_net(caps, c.net), c.supply) << c.net;
}

TEST(EnginePartMap, BoxIndexAnswersEveryBoxWithinReach) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0, 50), size(0, 3);
  std::vector<Box> boxes;
  for (int i = 0; i < 400; ++i) {
    const double x = at(rng), y = at(rng);
    boxes.push_back({x, y, x + size(rng), y + size(rng)});
  }
  boxes.push_back({0, 0, 60, 60});          // spans many cells
  boxes.push_back({NAN, 0, 1, 1});          // never within reach
  boxes.push_back({-INFINITY, 0, 1, 1});  // held aside, still tested
  for (double reach : {0.0, 0.3, 2.5})
    EXPECT_EQ(close_box_pairs(boxes, reach, PairSearch::Indexed), close_box_pairs(boxes, reach, PairSearch::AllPairs))
        << reach;
}

// ---- check_clearance ----

TEST(CheckClearance, EmptyBoardIsClean) {
  const json r = clearance(empty_board());
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["pairsChecked"], 0);
  EXPECT_EQ(r["pairs"], json::array());
  EXPECT_EQ(r["stacked"], json::array());
  EXPECT_EQ(r["clean"], true);
  EXPECT_EQ(r["thresholdMm"], 0.25);
  EXPECT_EQ(r["_hint"], "No pair is closer than thresholdMm. The tool's DRC (run_drc) is the authority on copper clearance.");
  EXPECT_EQ(r["measuredOn"], "part box: its pads only (pass bodies to add the 3D bodies)");
}

TEST(CheckClearance, CourtyardPairsAreStrictlyCloserThanTheThreshold) {
  // R1 spans x -1.5..1.5; each row puts R2's box that far to the right of it.
  struct Case {
    double gap;
    json args;
    bool reported;
    const char* why;
  };
  const Case cases[] = {
      {0.25, json::object(), false, "exactly at the default threshold"},
      {0.249, json::object(), true, "just under it"},
      {0, json::object(), true, "touching boxes"},
      {0.3, {{"thresholdMm", 0.31}}, true, "thresholdMm raises it"},
      {0.3, {{"thresholdMm", "0.31"}, {"threshold", 1}}, false, "a text thresholdMm is the default; threshold unread"},
      {0.3, {{"threshold", 1}}, true, "threshold read when thresholdMm is absent"},
      {0, {{"thresholdMm", -1}}, false, "a negative threshold is 0: nothing qualifies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json board = empty_board();
    add_two_pad(board, "R1", 0, 0);
    add_two_pad(board, "R2", 3 + c.gap, 0);
    const json r = clearance(board, c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["pairsChecked"], 1);
    ASSERT_EQ(r["pairs"].size(), c.reported ? 1u : 0u) << r.dump();
    EXPECT_EQ(r["violationCount"], c.reported ? 1 : 0);
    if (!c.reported) continue;
    EXPECT_EQ(r["pairs"][0], (json{{"a", "R1"}, {"b", "R2"}, {"side", "top"}, {"distanceMm", std::round(c.gap * 1000) / 1000},
                                   {"overlapping", c.gap == 0}}));
  }
  json board = empty_board();
  add_two_pad(board, "R1", 0, 0);
  add_two_pad(board, "R2", 0, 0, "", "", "bottom");
  EXPECT_EQ(clearance(board)["pairsChecked"], 0) << "opposite sides are never compared";
}

TEST(CheckClearance, RefsFilterAndUnknownReferences) {
  json board = empty_board();
  add_two_pad(board, "U1", 0, 0);
  add_two_pad(board, "R2", 3.1, 0);
  add_two_pad(board, "R3", 6.2, 0);
  EXPECT_EQ(clearance(board)["pairsChecked"], 3);
  EXPECT_EQ(clearance(board, {{"refs", json::array()}})["pairsChecked"], 0);
  EXPECT_EQ(clearance(board, {{"refs", {1, 2}}})["pairsChecked"], 0);
  const json u1 = clearance(board, {{"refs", {"u1"}}});
  EXPECT_EQ(u1["pairsChecked"], 2);
  EXPECT_EQ(u1["pairs"].size(), 1u);
  EXPECT_EQ(clearance(board, {{"refs", {"U1", "ZZ9", "Q\"3"}}}),
            (json{{"success", false}, {"errorCode", "no_such_part"},
                  {"error", "not parts on this board: [\"ZZ9\", \"Q\\\"3\"]"}, {"engine", "zelk-eda-checks 0.24.0"}}));
  EXPECT_EQ(clearance(board, {{"mode", "Pads"}})["error"], "mode is courtyard or pads, not Pads");
}

TEST(CheckClearance, MaxPairsCutsTheSortedListButCountsAll) {
  json board = empty_board();
  add_two_pad(board, "C1", 0, 0);
  add_two_pad(board, "C10", 3.2, 0);  // 0.2 from C1
  add_two_pad(board, "C2", 6.3, 0);   // 0.1 from C10
  add_two_pad(board, "C3", 9.3, 0);   // touching C2
  const json all = clearance(board);
  ASSERT_EQ(all["pairs"].size(), 3u);
  EXPECT_EQ(all["pairs"][0]["a"], "C2");  // closest first, designator order inside a pair
  EXPECT_EQ(all["pairs"][0]["b"], "C3");
  EXPECT_EQ(all["pairs"][1]["a"], "C2");
  EXPECT_EQ(all["pairs"][1]["b"], "C10");
  EXPECT_EQ(all["pairs"][2]["distanceMm"], 0.2);
  const json none = clearance(board, {{"maxPairs", 0}});
  EXPECT_EQ(none["pairs"], json::array());
  EXPECT_EQ(none["violationCount"], 3);
  EXPECT_EQ(none["truncated"], true);
  EXPECT_EQ(clearance(board, {{"maxPairs", 1}})["pairs"][0], all["pairs"][0]);
  EXPECT_EQ(clearance(board, {{"maxPairs", -1}})["pairs"].size(), 3u) << "a negative maxPairs is the default";
}

TEST(CheckClearance, StackedPartsAreListedApart) {
  json board = empty_board();
  add_two_pad(board, "U1", 0, 0);
  add_two_pad(board, "U2", 10, 0);
  auto body = [](const char* ref, double x0, double x1, double z0, double z1) {
    return json{{"ref", ref}, {"x0", x0}, {"x1", x1}, {"y0", -1}, {"y1", 1}, {"z0", z0}, {"z1", z1}};
  };
  const json over = {{"board", board}, {"bodies", {body("U1", -2, 9.5, 2, 3), body("U2", 8.5, 11.5, 0, 1)}}};
  const json r = run("check_clearance", over);
  EXPECT_EQ(r["pairs"], json::array());
  ASSERT_EQ(r["stacked"].size(), 1u);
  EXPECT_EQ(r["stacked"][0]["overlapping"], true);
  EXPECT_EQ(r["measuredOn"], "part box: its pads and 3D body");
  const json clash = {{"board", board}, {"bodies", {body("U1", -2, 9.5, 0, 3), body("U2", 8.5, 11.5, 0, 1)}}};
  EXPECT_EQ(run("check_clearance", clash)["pairs"].size(), 1u);
}

TEST(CheckClearance, PadsModeComparesRealCopperAcrossNetsAndLayers) {
  json board = empty_board();
  board["components"] = {comp("C9", 0, 0), comp("C10", 0, 0), comp("J1", 0, 0), comp("R1", 0, 0)};
  board["pads"] = {
      pad("C9", "2", 0, 0, 1, 1, "A"),
      pad("C10", "1", 1.1, 0, 1, 1, "B"),            // 0.1 from C9.2
      pad("C10", "2", 1.1, 1.15, 1, 1, "A"),         // 0.15 from C9.2's corner, same net
      pad("R1", "1", 0, -1.12, 1, 1, "", "B.Cu"),    // other layer: never compared with C9.2
      pad("J1", "1", -1.15, 0, 1, 1, "C", "*.Cu"),   // through-hole meets every layer
  };
  board["pads"][1]["shape"] = "circle";  // a round pad is a circle, not its square
  const json r = clearance(board, {{"mode", "pads"}});
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["measuredOn"],
            "pads: their real copper (copperPoints when given, round pads as circles or stadiums, others as their "
            "turned rectangle)");
  ASSERT_EQ(r["pairs"].size(), 3u) << r.dump();
  EXPECT_EQ(r["pairs"][0], (json{{"a", "C9.2"}, {"b", "C10.1"}, {"netA", "A"}, {"netB", "B"}, {"distanceMm", 0.1},
                                 {"touching", false}}));
  EXPECT_EQ(r["pairs"][1]["a"], "C9.2");
  EXPECT_EQ(r["pairs"][1]["b"], "J1.1");
  // A pad without a net meets everything; the through-hole pad meets it on B.Cu.
  EXPECT_EQ(r["pairs"][2], (json{{"a", "J1.1"}, {"b", "R1.1"}, {"netA", "C"}, {"netB", ""}, {"distanceMm", 0.192},
                                 {"touching", false}}));
  EXPECT_EQ(r["pairsChecked"], 5);
  const json same = clearance(board, {{"mode", "pads"}, {"includeSameNet", true}});
  EXPECT_EQ(same["pairs"].size(), 4u);
  EXPECT_EQ(same["pairsChecked"].get<int>(), r["pairsChecked"].get<int>() + 1);
  EXPECT_EQ(r["thresholdMm"], 0.2);
}

// The box index must give the answers of the plain all-pairs walk, counts included.
TEST(CheckClearance, IndexedSearchEqualsAllPairs) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0, 30), size(0.3, 2);
  std::uniform_int_distribution<int> pick(0, 5);
  const char* nets[] = {"", "GND", "VCC", "A", "B", "C"};
  const char* layers[] = {"F.Cu", "B.Cu", "*.Cu", "F.Cu", "F.Cu", "In1.Cu"};
  json board = empty_board();
  for (int p = 0; p < 40; ++p) {
    const std::string ref = (p % 3 ? "R" : "C") + std::to_string(p);
    const double x = at(rng), y = at(rng);
    board["components"].push_back(comp(ref, x, y, 0, p % 4 ? "top" : "bottom"));
    for (int k = 0; k < 1 + p % 4; ++k) {
      json pd = pad(ref, std::to_string(k + 1), x + size(rng), y + size(rng), size(rng), size(rng), nets[pick(rng)],
                    layers[pick(rng)]);
      pd["rotation"] = 15.0 * pick(rng);
      if (k == 2) pd["shape"] = "round";
      if (pick(rng) == 0) pd.erase("layer");
      board["pads"].push_back(pd);
    }
  }
  const json arg_sets[] = {json::object(),
                           {{"mode", "pads"}},
                           {{"mode", "pads"}, {"includeSameNet", true}, {"thresholdMm", 1.5}},
                           {{"mode", "pads"}, {"refs", {"r1", "C3", "R5"}}, {"maxPairs", 4}},
                           {{"thresholdMm", 3}, {"refs", {"C0"}}}};
  for (const json& args : arg_sets) {
    const json input = {{"board", board}, {"args", args}};
    const json indexed = check_clearance_with(input, PairSearch::Indexed);
    EXPECT_EQ(indexed, check_clearance_with(input, PairSearch::AllPairs)) << args.dump();
    EXPECT_GT(indexed["pairsChecked"].get<int>(), 0) << args.dump();
  }
}

// ---- decoupling capacitor choice ----

// U1 at the origin with supply pins on 3V3 and VDD_IO, U2 20 mm to the right.
json decoupling_board() {
  json board = empty_board();
  board["outline"] = {{-30, -30}, {40, -30}, {40, 30}, {-30, 30}};
  board["components"] = {comp("U1", 0, 0), comp("U2", 20, 0)};
  board["pads"] = {pad("U1", "1", -2, 1, 0.5, 0.5, "+3V3"),  pad("U1", "2", -2, -1, 0.5, 0.5, "GND"),
                   pad("U1", "3", 2, 1, 0.5, 0.5, "VDD_IO"), pad("U1", "4", 2, -1, 0.5, 0.5, "/MCU/XTAL_IN"),
                   pad("U2", "1", 18, 1, 0.5, 0.5, "+3V3"),  pad("U2", "2", 18, -1, 0.5, 0.5, "GND"),
                   pad("U2", "3", 22, 1, 0.5, 0.5, "SIG")};
  add_two_pad(board, "C1", -5, 4, "+3V3", "GND");   // near U1
  add_two_pad(board, "C10", -5, -4, "+3V3", "GND");
  add_two_pad(board, "C2", 5, 4, "VDD_IO", "GND");
  add_two_pad(board, "C3", 16, 4, "+3V3", "GND");   // nearer U2
  add_two_pad(board, "C4", 5, -4, "/MCU/XTAL_IN", "GND");  // a crystal load
  add_two_pad(board, "C5", 30, 10, "SIG", "GND");   // a net U1 does not use
  add_two_pad(board, "c12", -8, 0, "+3V3", "GND");  // lower case: no candidate
  add_two_pad(board, "C6", -8, 8, "GND", "GND");    // both pads on ground
  return board;
}

json decouple(const json& board, const json& args) { return run("place_decoupling", {{"board", board}, {"args", args}}); }

TEST(DecouplingChoice, SupplyNetsNearestPinAndDesignatorOrder) {
  const json r = decouple(decoupling_board(), {{"ic", " u1 "}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["ic"], "U1");
  EXPECT_EQ(r["icPowerNets"], json({"+3V3", "VDD_IO"}));
  std::vector<std::string> placed;
  for (const json& p : r["placements"]) placed.push_back(p["cap"]);
  EXPECT_EQ(placed, (std::vector<std::string>{"C1", "C2", "C10"})) << r.dump();
  EXPECT_EQ(r["leftOut"],
            (json{{{"cap", "C3"}, {"net", "+3V3"}, {"why", "nearer_another_ic"},
                   {"detail", "C3 is nearer U2's +3V3 pin; it decouples that IC. Pass caps to place it here anyway"}},
                  {{"cap", "C4"}, {"net", "/MCU/XTAL_IN"}, {"why", "signal_net"},
                   {"detail", "/MCU/XTAL_IN has one cap to ground and is not named like a supply: a crystal's load or "
                              "a filter. Pass caps to place it anyway"}}}));
}

TEST(DecouplingChoice, TiesStayWithTheICAndCapsListOverrides) {
  json board = decoupling_board();
  // C3 equally far from U1.1 (-2, 1) and U2.1 (18, 1): it stays with U1.
  for (json& p : board["pads"])
    if (p["ref"] == "C3") p["x"] = p["name"] == "1" ? 8.0 : 10.0;
  json r = decouple(board, {{"ic", "U1"}});
  bool has_c3 = false;
  for (const json& p : r["placements"]) has_c3 |= p["cap"] == "C3";
  EXPECT_TRUE(has_c3) << r.dump();

  r = decouple(decoupling_board(), {{"ic", "U1"}, {"caps", {"C4", 7, "C10", "C3"}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["leftOut"], json::array());
  std::vector<std::string> placed;
  for (const json& p : r["placements"]) placed.push_back(p["cap"]);
  EXPECT_EQ(placed, (std::vector<std::string>{"C3", "C4", "C10"})) << "named caps in designator order";
}

TEST(DecouplingChoice, Refusals) {
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"ref", "U1"}, {"ic", 5}}, "bad_args", "ic is required: the IC's reference (\"U1\")"},
      {{{"ic", "  "}}, "bad_args", "ic is required: the IC's reference (\"U1\")"},
      {{{"ic", "U9 "}}, "no_such_part", "U9 is not a part on this board"},
      {{{"ic", "U1"}, {"caps", json::array()}}, "no_caps", "no capacitor across ground and a supply of U1: pass caps:[...]"},
      // The IC text comes before the gap's bound, and the bound before the part lookup.
      {{{"gapMm", 1e6}}, "bad_args", "ic is required: the IC's reference (\"U1\")"},
      {{{"ic", "U9"}, {"gap", -1e6}}, "bad_args", "gap lies beyond any board (more than 10000 mm)"},
  };
  for (const Case& c : cases) {
    const json r = decouple(decoupling_board(), c.args);
    EXPECT_EQ(r["errorCode"], c.code) << c.args.dump();
    EXPECT_EQ(r["error"], c.message) << c.args.dump();
  }
  const json no_caps = decouple(decoupling_board(), {{"ic", "U1"}, {"caps", json::array()}});
  EXPECT_EQ(no_caps["leftOut"], json::array());
  EXPECT_EQ(no_caps["icPowerNets"], json({"+3V3", "VDD_IO"}));
  json bare = decoupling_board();
  bare["components"].push_back(comp("U7", 0, 0));
  EXPECT_EQ(decouple(bare, {{"ic", "U7"}})["error"], "U7 has no pads in the board model");
  EXPECT_EQ(decouple(bare, {{"ref", "U1"}, {"gapMm", -1}})["gapMm"], 0);
  EXPECT_EQ(decouple(bare, {{"ref", "U1"}, {"gapMm", "1"}, {"gap", 2}})["gapMm"], 0.3);
}

// ---- plan_fanout ----

// An n x n ball grid at `pitch`, centred on (0, 0), balls named A1.. with nets N<row>_<col>.
json bga_board(int n, double pitch, double ball, const char* side = "top") {
  json board = empty_board();
  board["components"].push_back(comp("U3", 0, 0, 0, side));
  const std::string layer = std::string(side) == "bottom" ? "B.Cu" : "F.Cu";
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      json p = pad("U3", std::string(1, static_cast<char>('A' + r)) + std::to_string(c + 1),
                   (c - (n - 1) / 2.0) * pitch, ((n - 1) / 2.0 - r) * pitch, ball, ball,
                   "N" + std::to_string(r) + "_" + std::to_string(c), layer);
      p["shape"] = "circle";
      board["pads"].push_back(p);
    }
  return board;
}

json fanout(const json& board, json args, const json& extra = json::object()) {
  if (!args.contains("ref")) args["ref"] = "U3";
  json input = {{"board", board}, {"args", args}};
  for (auto& [k, v] : extra.items()) input[k] = v;
  return run("plan_fanout", input);
}

const json* row_of(const json& plan, const std::string& pad_label) {
  for (const json& r : plan["pads"])
    if (r["pad"] == pad_label) return &r;
  return nullptr;
}

TEST(PlanFanout, BgaSizesByPitch) {
  struct Case {
    double pitch, ball;
    double via, drill, width;
    const char* style;
  };
  const Case cases[] = {{0.5, 0.25, 0.4, 0.2, 0.1, "via-in-pad"},
                        {0.8, 0.4, 0.45, 0.2, 0.15, "dogbone"},
                        {1.0, 0.5, 0.6, 0.3, 0.15, "dogbone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    const json r = fanout(bga_board(6, c.pitch, c.ball), {{"ref", " u3 "}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["ref"], "U3");
    EXPECT_EQ(r["package"], "bga");
    EXPECT_EQ(r["pitchMm"], c.pitch);
    EXPECT_EQ(r["via"], (json{{"size", c.via}, {"drill", c.drill}}));
    EXPECT_EQ(r["widthMm"], c.width);
    EXPECT_EQ(r["style"], c.style);
    EXPECT_EQ(r["escapeLayer"], "B.Cu");
    EXPECT_EQ(r["clearanceMm"], 0.1);
    EXPECT_EQ(r["padCount"], 36);
    EXPECT_EQ(r["conflicts"], json::array());
    EXPECT_EQ((*row_of(r, "U3.A1"))["ring"], 0);
    EXPECT_EQ((*row_of(r, "U3.C3"))["ring"], 2);
  }
}

TEST(PlanFanout, BgaEscapesOuterRingOnTheSurfaceAndDogbonesAwayFromTheCentre) {
  const json r = fanout(bga_board(5, 1.0, 0.5), json::object());
  ASSERT_EQ(r["success"], true) << r.dump();
  // A1 at (-2, 2): as near the left as the top; left comes first.
  EXPECT_EQ(*row_of(r, "U3.A1"), (json{{"pad", "U3.A1"}, {"net", "N0_0"}, {"ring", 0}, {"action", "surface"},
                                        {"layer", "F.Cu"}, {"stubEnd", {-3.0, 2.0}}}));
  // C3 sits on the centre column and row: its dogbone goes to +x, +y.
  EXPECT_EQ((*row_of(r, "U3.C3"))["via"], json({0.5, 0.5}));
  EXPECT_EQ((*row_of(r, "U3.B2"))["via"], json({-1.5, 1.5}));
  EXPECT_EQ(r["viaCount"], 9);
  EXPECT_EQ(r["callCount"], 25);
  EXPECT_EQ(r["calls"][0]["paths"][0],
            json::array({{{"pad", "U3.A1"}}, {{"x", -3.0}, {"y", 2.0}, {"layer", "F.Cu"}}}));
  const json no_surface = fanout(bga_board(5, 1.0, 0.5), {{"surfaceOuterRing", false}});
  EXPECT_EQ((*row_of(no_surface, "U3.A1"))["action"], "dogbone");
  EXPECT_EQ((*row_of(fanout(bga_board(5, 1.0, 0.5), {{"surfaceOuterRing", "no"}}), "U3.A1"))["action"], "surface");
}

TEST(PlanFanout, QfnWithExposedPadIsAPerimeterPackage) {
  json board = empty_board();
  board["components"].push_back(comp("U3", 0, 0));
  // 24 pads, 6 a side at 0.5 mm, and a 3.2 mm centre pad.
  int n = 1;
  for (int side = 0; side < 4; ++side)
    for (int k = 0; k < 6; ++k) {
      const double along = (k - 2.5) * 0.5;
      const double x = side == 0 ? -2 : side == 1 ? 2 : along;
      const double y = side < 2 ? along : (side == 2 ? -2 : 2);
      json p = pad("U3", std::to_string(n), x, y, side < 2 ? 0.8 : 0.25, side < 2 ? 0.25 : 0.8,
                   n == 1 ? "GND" : n == 2 ? "AGND_1" : "SIG" + std::to_string(n));
      board["pads"].push_back(p);
      ++n;
    }
  board["pads"].push_back(pad("U3", "25", 0, 0, 3.2, 3.2, "GND"));
  board["vias"] = {{{"position", {{"x", 0}, {"y", 0}}}, {"size", 0.6}, {"net", "GND"}}};
  const json r = fanout(board, {{"viaMm", 0.3}, {"viaDrillMm", 0.15}, {"clearanceMm", 0.2}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["package"], "perimeter");
  EXPECT_EQ(r["style"], "stubs");
  EXPECT_EQ(r["pitchMm"], 0.5);
  EXPECT_EQ(r["padCount"], 25);
  const json* ep = row_of(r, "U3.25");
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)["viaPitchMm"], 1.0);
  EXPECT_EQ((*ep)["keptClearOfHoles"], 1);
  EXPECT_EQ((*ep)["vias"].size(), 8u);
  EXPECT_EQ((*ep)["vias"][0], json({-1.0, -1.0}));
  EXPECT_EQ((*row_of(r, "U3.1"))["action"], "stub+via");      // GND
  EXPECT_EQ((*row_of(r, "U3.2"))["action"], "stub+via");      // AGND_1
  const json& sig = *row_of(r, "U3.3");
  EXPECT_EQ(sig["action"], "surface");
  EXPECT_EQ(sig["edge"], "left");
  // Pad 3 at (-2, -0.25): half of 0.8 plus the 0.4 stub to the left.
  EXPECT_EQ(sig["stubEnd"], json({-2.8, -0.25}));
}

TEST(PlanFanout, TurnedPerimeterPadStubLength) {
  json board = empty_board();
  board["components"].push_back(comp("U3", 0, 0));
  for (int k = 0; k < 4; ++k) {
    board["pads"].push_back(pad("U3", "L" + std::to_string(k), -5, k * 0.5, 1.5, 0.3, "SIG" + std::to_string(k)));
    json right = pad("U3", "R" + std::to_string(k), 5, k * 0.5, 1.5, 0.3, "SIG" + std::to_string(k + 4));
    right["rotation"] = 90;
    board["pads"].push_back(right);
  }
  const json r = fanout(board, json::object());
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ((*row_of(r, "U3.R0"))["stubEnd"], json({5.55, 0.0}));
  EXPECT_EQ((*row_of(r, "U3.L0"))["stubEnd"], json({-6.15, 0.0}));
}

TEST(PlanFanout, ConflictsPoursAndRoutedPins) {
  json board = bga_board(4, 1.0, 0.5);
  // B2 (-0.5, 0.5) dogbones to a 0.6 mm via at (-1, 1); a track of another net passes 0.05 from it on In1.
  board["tracks"] = {{{"start", {{"x", -3}, {"y", 1.4}}}, {"end", {{"x", 3}, {"y", 1.4}}}, {"width", 0.1},
                      {"layer", "In1.Cu"}, {"net", "OTHER"}},
                     {{"start", {{"x", 1.5}, {"y", -1.5}}}, {"end", {{"x", 3}, {"y", -1.5}}}, {"width", 0.2},
                      {"layer", "B.Cu"}, {"net", "N3_3"}}};
  board["vias"] = {{{"position", {{"x", 0.6}, {"y", 1.6}}}, {"size", 0.3}, {"net", "V"}},
                   {{"position", {{"x", -1.5}, {"y", -1.5}}}, {"size", 0.3}, {"net", "N3_0"}}};
  board["polygons"] = {{{"net", "GND"}, {"layer", "B.Cu"}, {"points", {{-3, -3}, {3, -3}, {3, 3}, {-3, 3}}}},
                       {{"net", "GND"}, {"layer", "B.Cu"}, {"points", {{-1, -1}, {1, -1}, {1, 1}}}},
                       {{"net", "GND"}, {"layer", "F.Cu"}, {"points", {{10, 10}, {11, 10}, {11, 11}}}}};
  const json r = fanout(board, {{"escapeLayer", "In1.Cu"}}, {{"stack", {{"copperLayers", 4}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["copperLayers"], json({"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  bool track_conflict = false, via_conflict = false;
  for (const json& c : r["conflicts"]) {
    if (c["with"] == "track") {
      EXPECT_EQ(c["what"], "via") << "stubs on F.Cu never meet inner copper: " << c.dump();
    }
    if (c["with"] == "track" && c["from"] == "U3.B2") {
      track_conflict = true;
      EXPECT_EQ(c["layer"], "In1.Cu");
      EXPECT_EQ(c["gapMm"], 0.05);
      EXPECT_EQ(c["near"], json({0.0, 1.4}));
    }
    if (c["with"] == "via") {
      via_conflict = true;
      EXPECT_EQ(c["layer"], "every");
    }
  }
  EXPECT_TRUE(track_conflict) << r.dump();
  EXPECT_TRUE(via_conflict) << r.dump();
  EXPECT_EQ(r["crossesPours"], json::array({{{"net", "GND"}, {"layer", "B.Cu"}}}));
  // D1 (-1.5, -1.5) is reached by its net's via; D4's net only runs on the back: still planned.
  EXPECT_EQ((*row_of(r, "U3.D1"))["why"], "already routed");
  EXPECT_EQ((*row_of(r, "U3.D4"))["action"], "surface");
  EXPECT_EQ((*row_of(fanout(board, {{"includeRouted", true}}), "U3.D1"))["action"], "surface");
  EXPECT_TRUE(r["minViaToPadMm"].is_number());
}

TEST(PlanFanout, CallsComeInByteOrderOfTheirNets) {
  json board = bga_board(4, 1.0, 0.5);
  const char* nets[] = {"SIG1", "GND", "+3V3"};
  for (std::size_t i = 0; i < board["pads"].size(); ++i) board["pads"][i]["net"] = nets[i % 3];
  const json r = fanout(board, json::object());
  std::vector<std::string> order;
  for (const json& c : r["calls"]) order.push_back(c["net"]);
  EXPECT_EQ(order, (std::vector<std::string>{"+3V3", "GND", "SIG1"}));
}

TEST(PlanFanout, ArgumentsAndRefusals) {
  const json b05 = bga_board(6, 0.5, 0.25);
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  json three = empty_board();
  three["components"].push_back(comp("U3", 0, 0));
  for (int i = 0; i < 3; ++i) three["pads"].push_back(pad("U3", std::to_string(i), i, 0, 0.5, 0.5));
  for (int i = 0; i < 200; ++i) {
    json tht = pad("U3", "T" + std::to_string(i), i, 5, 1, 1);
    tht["drill"] = 0.6;
    three["pads"].push_back(tht);
  }
  json stacked = bga_board(2, 1.0, 0.5);
  for (json& p : stacked["pads"]) p["x"] = 0, p["y"] = 0;
  const Case cases[] = {
      {{{"ref", ""}}, "bad_args", "ref is required: the BGA or QFN/QFP (\"U3\")"},
      {{{"ref", "U4"}}, "no_such_part", "U4 is not a part on this board"},
      {{{"escapeLayer", "in1.cu"}}, "no_such_layer", "in1.cu is not a copper layer of this board"},
      {{{"viaMm", 0.3}, {"viaDrillMm", 0.3}}, "bad_args", "viaDrillMm must be smaller than viaMm"},
      {{{"style", "Dogbone"}}, "bad_args", "style is auto, dogbone or via-in-pad, not Dogbone"},
      {{{"pitchMm", std::nan("")}}, "bad_args", "pitchMm must be a finite number"},
      // The part and layer refusals come before the sizes' bounds.
      {{{"ref", ""}, {"pitchMm", std::nan("")}}, "bad_args", "ref is required: the BGA or QFN/QFP (\"U3\")"},
      {{{"ref", "U4"}, {"widthMm", 1e6}}, "no_such_part", "U4 is not a part on this board"},
      {{{"escapeLayer", "in1.cu"}, {"viaMm", std::nan("")}}, "no_such_layer", "in1.cu is not a copper layer of this board"},
  };
  for (const Case& c : cases) {
    const json r = fanout(b05, c.args);
    EXPECT_EQ(r["errorCode"], c.code) << c.args.dump();
    EXPECT_EQ(r["error"], c.message) << c.args.dump();
  }
  EXPECT_EQ(fanout(b05, {{"escapeLayer", "in1.cu"}})["copperLayers"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(fanout(three, json::object())["error"], "U3 has 3 surface pads: fanout is for a BGA or a QFN/QFP");
  EXPECT_EQ(fanout(stacked, json::object())["error"], "no pad pitch") << "duplicate pad centres";
  json nan_board = b05;
  nan_board["pads"][3]["sizeX"] = std::nan("");
  EXPECT_EQ(fanout(nan_board, json::object())["error"], "board.pads[3].sizeX is not a finite number");
  nan_board["pads"][3]["sizeX"] = 1e9;
  EXPECT_EQ(fanout(nan_board, json::object())["error"], "board.pads[3].sizeX lies beyond any board (more than 10000 mm)");
  EXPECT_EQ(run("plan_fanout", {{"args", {{"ref", "U3"}}}})["errorCode"], "bad_args");

  EXPECT_EQ(fanout(b05, {{"viaMm", 0.5}})["via"]["drill"], 0.3);
  EXPECT_EQ(fanout(b05, {{"style", 3}})["requestedStyle"], "auto");
  const json forced = fanout(b05, {{"style", "dogbone"}});
  EXPECT_EQ(forced["warnings"], json({"a 0.4 mm dogbone via leaves 0.029 mm to the balls at 0.5 mm pitch, under the "
                                      "0.1 mm clearance: use via-in-pad or a smaller via"}));
  const json rules = {{"rules", {{{"kind", "clearance"}, {"clearanceMm", 0.2}}}}};
  EXPECT_EQ(fanout(b05, {{"clearanceMm", 0.05}}, rules)["clearanceMm"], 0.2);
  EXPECT_EQ(fanout(b05, {{"clearanceMm", 0.25}}, rules)["clearanceMm"], 0.25);
  const json wide = fanout(b05, {{"pitchMm", 0.65}});
  EXPECT_EQ(wide["pitchMm"], 0.65);
  EXPECT_EQ(wide["via"]["size"], 0.4);
  EXPECT_EQ(wide["dogboneRoomMm"], 0.135);
  EXPECT_EQ(fanout(bga_board(4, 1.0, 0.5, "bottom"), json::object())["escapeLayer"], "F.Cu");
}

TEST(PlanFanout, IndexedConflictsEqualAllPairs) {
  json board = bga_board(16, 0.8, 0.4);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> at(-8, 8);
  std::uniform_int_distribution<int> layer(0, 3), net(0, 300);
  const char* layers[] = {"F.Cu", "In1.Cu", "B.Cu", "F.Cu"};
  for (int i = 0; i < 150; ++i) {
    const double x = at(rng), y = at(rng);
    board["tracks"].push_back({{"start", {{"x", x}, {"y", y}}}, {"end", {{"x", x + 1}, {"y", y + 0.5}}}, {"width", 0.1},
                               {"layer", layers[layer(rng)]}, {"net", "N" + std::to_string(net(rng) % 16) + "_3"}});
    board["vias"].push_back({{"position", {{"x", at(rng)}, {"y", at(rng)}}}, {"size", 0.4}, {"net", "X"}});
  }
  board["components"].push_back(comp("J1", 12, 0));
  for (int i = 0; i < 8; ++i) board["pads"].push_back(pad("J1", std::to_string(i), 12, i - 4.0, 1.5, 0.6, "J"));
  for (const char* style : {"dogbone", "via-in-pad"}) {
    const json input = {{"board", board}, {"args", {{"ref", "U3"}, {"style", style}}}};
    const json indexed = plan_fanout_with(input, PairSearch::Indexed);
    ASSERT_EQ(indexed["success"], true) << indexed.dump();
    EXPECT_FALSE(indexed["conflicts"].empty());
    EXPECT_EQ(indexed, plan_fanout_with(input, PairSearch::AllPairs)) << style;
  }
  // A via far from any other net's pad still finds the true nearest one.
  json lone = bga_board(4, 1.0, 0.5);
  for (json& p : lone["pads"]) p["net"] = "ONE";
  lone["components"].push_back(comp("R9", 30, 0));
  lone["pads"].push_back(pad("R9", "1", 30, 0, 1, 1, "TWO"));
  const json input = {{"board", lone}, {"args", {{"ref", "U3"}}}};
  const json far = plan_fanout_with(input, PairSearch::Indexed);
  EXPECT_EQ(far, plan_fanout_with(input, PairSearch::AllPairs));
  // The via at (1, 1) to R9's pad corner (29.5, 0.5), less the via's radius.
  EXPECT_EQ(far["minViaToPadMm"], 28.204);
}

TEST(PlanFanout, AnswersAreByteIdenticalAcrossRunsAndThreads) {
  const json input = {{"board", bga_board(12, 0.8, 0.4)}, {"args", {{"ref", "U3"}}}};
  const std::string first = run("plan_fanout", input).dump();
  const std::string clear = run("check_clearance", {{"board", input["board"]}, {"args", {{"mode", "pads"}}}}).dump();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      got[i] = run(i % 2 ? "plan_fanout" : "check_clearance",
                   i % 2 ? input : json{{"board", input["board"]}, {"args", {{"mode", "pads"}}}})
                   .dump();
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? first : clear) << i;
}

}  // namespace placetools_test
