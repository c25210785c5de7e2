// The engine's single-net route planner and differential pair planner on
// small boards written here.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/routing_tools.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;

json smd(const std::string& ref, const std::string& name, double x, double y, const std::string& net,
         const std::string& layer = "F.Cu", double size = 1.0) {
  return {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", size}, {"sizeY", size},
          {"rotation", 0}, {"layer", layer}, {"net", net}, {"shape", "rect"}};
}

json track(double x1, double y1, double x2, double y2, const std::string& net, const std::string& layer,
           double width = 0.25) {
  return {{"start", {{"x", x1}, {"y", y1}}}, {"end", {{"x", x2}, {"y", y2}}}, {"width", width},
          {"layer", layer}, {"net", net}};
}

// A 20 x 20 mm board with SIG pads at (2, 10) and (18, 10).
json small_board() {
  return {{"revision", "rev-1"},
          {"nets", {"SIG", "GND", "OTHER"}},
          {"outline", {{0, 0}, {20, 0}, {20, 20}, {0, 20}}},
          {"pads", {smd("U1", "1", 2, 10, "SIG"), smd("U2", "1", 18, 10, "SIG"), smd("U3", "1", 10, 18, "OTHER")}},
          {"tracks", json::array()},
          {"vias", json::array()}};
}

json route_input(json board, json args) {
  json base = {{"net", "SIG"}, {"from", "U1.1"}, {"to", "U2.1"}};
  for (auto& [k, v] : args.items()) base[k] = v;
  return {{"board", std::move(board)}, {"args", std::move(base)}};
}

json path_of(const json& r) { return r["routeNet"]["paths"][0]; }

TEST(RoutePlanner, StraightRouteIsTwoPadPointsWithTheRevision) {
  const json r = run("plan_route", route_input(small_board(), json::object()));
  ASSERT_EQ(r["found"], true) << r.dump();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(path_of(r), json::parse(R"([{"pad":"U1.1"},{"pad":"U2.1"}])"));
  EXPECT_EQ(r["lengthMm"], 16.0);
  EXPECT_EQ(r["vias"], 0);
  EXPECT_EQ(r["viaAt"], json::array());
  EXPECT_EQ(r["revision"], "rev-1");
  EXPECT_EQ(r["routeNet"]["width"], 0.25);
  EXPECT_EQ(r["routeNet"]["viaSize"], 0.6);
  EXPECT_EQ(r["planner"]["widthFrom"], "default 0.25");
  EXPECT_EQ(r["planner"]["viaFrom"], "default 0.6/0.3");
  EXPECT_EQ(r["planner"]["clearanceMm"], 0.2);
  EXPECT_EQ(r["planner"]["viasCheckedOn"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(r["planner"]["algorithm"], "bounded orthogonal A*, smoothed to straight and 45-degree segments");
  EXPECT_EQ(r["avoidPours"], nullptr);
  EXPECT_EQ(r["engine"], "zelk-eda-checks 0.24.0");
}

TEST(RoutePlanner, InputFailuresAndShortAnswers) {
  json no_outline = small_board();
  no_outline.erase("outline");
  struct Case {
    const char* why;
    json input;
    json expected;  // the answer less the engine stamp
  };
  auto failure = [](const char* code, const char* msg) {
    return json{{"success", false}, {"errorCode", code}, {"error", msg}};
  };
  const std::string layers_msg = "layers are copper layers by name: [\"F.Cu\", \"In1.Cu\", \"B.Cu\"]";
  const Case cases[] = {
      {"no net", {{"board", small_board()}, {"args", json::object()}}, failure("bad_args", "net is required")},
      {"unknown net", route_input(small_board(), {{"net", "VCC"}}), failure("no_such_net", "VCC is not a net on this board")},
      {"from not text", route_input(small_board(), {{"from", 3}}), failure("bad_args", "from is a pad as Ref.Pad (U1.3)")},
      {"to unknown", route_input(small_board(), {{"to", "U9.1"}}), failure("no_such_pad", "U9.1 is not a pad on this board")},
      {"pad of another net", route_input(small_board(), {{"net", "sig"}, {"to", "u3.1"}}),
       {{"success", true}, {"found", false}, {"reason", "u3.1 is on OTHER, not sig"}}},
      {"same pad in other case", route_input(small_board(), {{"to", "u1.1"}}),
       failure("bad_args", "from and to are the same pad")},
      {"empty layers", route_input(small_board(), {{"layers", json::array()}}), failure("bad_args", layers_msg.c_str())},
      {"layers without text", route_input(small_board(), {{"layers", {1, 2}}}), failure("bad_args", layers_msg.c_str())},
      {"every layer", route_input(small_board(), {{"layers", {"F.Cu", "*.Cu"}}}), failure("bad_args", layers_msg.c_str())},
      {"drill as big as the via", route_input(small_board(), {{"viaSizeMm", 0.4}, {"viaDrillMm", 0.4}}),
       failure("bad_args", "viaDrillMm must be smaller than viaSizeMm")},
      {"grid too fine", route_input(small_board(), {{"gridMm", 0.049}}), failure("bad_args", "gridMm is 0.05 to 5")},
      {"grid too coarse", route_input(small_board(), {{"gridMm", 5.01}}), failure("bad_args", "gridMm is 0.05 to 5")},
      {"negative width", route_input(small_board(), {{"widthMm", -0.2}}),
       failure("bad_args", "the track width must be a finite number above 0 (widthMm or the board's width rule)")},
      {"infinite width", route_input(small_board(), {{"widthMm", INFINITY}}),
       failure("bad_args", "the track width must be a finite number above 0 (widthMm or the board's width rule)")},
      {"negative clearance", route_input(small_board(), {{"clearanceMm", -1}}),
       failure("bad_args", "clearanceMm must be a finite number of 0 or more")},
      {"NaN clearance", route_input(small_board(), {{"clearanceMm", NAN}}),
       failure("bad_args", "clearanceMm must be a finite number of 0 or more")},
      {"no outline", {{"board", no_outline}, {"args", {{"net", "SIG"}, {"from", "U1.1"}, {"to", "U2.1"}}}},
       failure("no_outline", "the board has no outline")},
      {"grid budget", route_input(small_board(), {{"gridMm", 0.05}, {"layers", {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu", "In3.Cu", "In4.Cu", "In5.Cu", "In6.Cu", "In7.Cu", "In8.Cu", "In9.Cu", "In10.Cu", "In11.Cu"}}}),
       failure("search_budget", "the grid has too many cells: use a coarser gridMm")},
      {"pad on no route layer", route_input(small_board(), {{"layers", {"B.Cu"}}}),
       {{"success", true}, {"found", false}, {"reason", "a pad is on no layer the route may use: add its layer to layers"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json r = run("plan_route", c.input);
    r.erase("engine");
    EXPECT_EQ(r, c.expected);
  }
}

TEST(RoutePlanner, PadsSharingNoLayerWithoutVias) {
  json board = small_board();
  board["pads"][1]["layer"] = "B.Cu";
  const json r = run("plan_route", route_input(board, {{"allowVias", false}}));
  EXPECT_EQ(r, (json{{"success", true}, {"found", false}, {"reason", "the pads share no layer and allowVias is false"},
                     {"engine", "zelk-eda-checks 0.24.0"}}));
  // With vias the route changes layer once: two equal points on different layers.
  const json v = run("plan_route", route_input(board, json::object()));
  ASSERT_EQ(v["found"], true) << v.dump();
  EXPECT_EQ(v["vias"], 1);
  ASSERT_EQ(v["viaAt"].size(), 1u);
  const json& p = path_of(v);
  int same_point_pairs = 0;
  for (std::size_t i = 1; i + 2 < p.size(); ++i)
    if (p[i]["x"] == p[i + 1]["x"] && p[i]["y"] == p[i + 1]["y"] && p[i]["layer"] != p[i + 1]["layer"]) ++same_point_pairs;
  EXPECT_EQ(same_point_pairs, 1) << p.dump();
  EXPECT_EQ(v["lengthMm"], 16.0) << "the via adds no length";
}

TEST(RoutePlanner, SearchBudgetAndSettingsEdges) {
  // The goal test comes first: maxNodes 1 fails on budget with one node expanded.
  const json one = run("plan_route", route_input(small_board(), {{"maxNodes", 1}}));
  EXPECT_EQ(one["found"], false);
  EXPECT_EQ(one["expandedNodes"], 1);
  EXPECT_EQ(one["reason"], "no path within the search limit (maxNodes): try a coarser gridMm or a higher maxNodes");
  EXPECT_EQ(one["withoutAvoid"], nullptr);
  EXPECT_EQ(one["planner"]["algorithm"], "bounded orthogonal A*");
  EXPECT_FALSE(one["planner"].contains("smooth"));
  // maxNodes 0 counts as 1; a float, an exponent or a negative number takes the default.
  EXPECT_EQ(run("plan_route", route_input(small_board(), {{"maxNodes", 0}}))["expandedNodes"], 1);
  for (const char* text : {"1e0", "2.0", "-3", "\"5\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run("plan_route", route_input(small_board(), {{"maxNodes", json::parse(text)}}))["found"], true);
  }
  // Start equals goal: two pads at one centre are found at once.
  json same = small_board();
  same["pads"][1]["x"] = 2;
  const json at_once = run("plan_route", route_input(same, {{"maxNodes", 1}}));
  ASSERT_EQ(at_once["found"], true) << at_once.dump();
  EXPECT_EQ(at_once["planner"]["expandedNodes"], 1);
  EXPECT_EQ(at_once["lengthMm"], 0.0);
  // Pads off the grid lines still get exact cells.
  json off = small_board();
  off["pads"][0]["y"] = 10.123;
  off["pads"][1]["y"] = 10.123;
  EXPECT_EQ(run("plan_route", route_input(off, json::object()))["lengthMm"], 16.0);
  // A layer outside the stack is appended to the copper layer names.
  json through = small_board();
  through["pads"][0]["layer"] = "*.Cu";
  through["pads"][1]["layer"] = "*.Cu";
  const json inner = run("plan_route", route_input(through, {{"layers", {"In5.Cu"}}}));
  ASSERT_EQ(inner["found"], true) << inner.dump();
  EXPECT_EQ(inner["planner"]["viasCheckedOn"], json({"F.Cu", "B.Cu", "In5.Cu"}));
  EXPECT_EQ(inner["routeNet"]["layer"], "In5.Cu");
  // The caller can raise the clearance but never lower it below the rules'.
  const json low = run("plan_route", route_input(small_board(), {{"clearanceMm", 0.1}}));
  EXPECT_EQ(low["planner"]["clearanceMm"], 0.2);
  // A text width uses the default while widthFrom still names the key.
  const json text_width = run("plan_route", route_input(small_board(), {{"widthMm", "0.4"}}));
  EXPECT_EQ(text_width["routeNet"]["width"], 0.25);
  EXPECT_EQ(text_width["planner"]["widthFrom"], "widthMm");
}

TEST(RoutePlanner, WidthAndViaRulesAndDescriptors) {
  json input = route_input(small_board(), json::object());
  input["rules"] = {{"rules",
                     {{{"kind", "via"}, {"sizeMm", 0.5}, {"drillMm", 0.25}},
                      {{"descriptor", "Width (Min=0.15mm)(Preferred=12mil)"}, {"priority", 2}},
                      {{"descriptor", "Width (Preferred=0.3 mm)"}, {"scope1", "All"}, {"priority", 5}},
                      {{"descriptor", "Width (Preferred=0.2mm)"}, {"priority", 1}}}}};
  // The "All" row comes first, and its value with a space before the unit does not read: Min is absent too.
  json r = run("plan_route", input);
  EXPECT_EQ(r["routeNet"]["width"], 0.25);
  EXPECT_EQ(r["planner"]["widthFrom"], "default 0.25");
  EXPECT_EQ(r["routeNet"]["viaSize"], 0.5);
  EXPECT_EQ(r["planner"]["viaFrom"], "the board's via rule");
  input["rules"]["rules"][2]["descriptor"] = "Width (Preferred=12mil)";
  r = run("plan_route", input);
  EXPECT_EQ(r["routeNet"]["width"], 0.3048);
  EXPECT_EQ(r["planner"]["widthFrom"], "the board's width rule");
  input["rules"]["rules"].push_back({{"kind", "WIDTH"}, {"minMm", 0.22}});
  EXPECT_EQ(run("plan_route", input)["routeNet"]["width"], 0.22) << "a structured rule wins";
}

TEST(RoutePlanner, ViasGoRoundCopperOnEveryLayer) {
  // A wall of OTHER across F.Cu forces the route to B.Cu; vias stay clear of it.
  json board = small_board();
  board["tracks"].push_back(track(10, 0.5, 10, 19.5, "OTHER", "F.Cu", 1.0));
  const json r = run("plan_route", route_input(board, json::object()));
  ASSERT_EQ(r["found"], true) << r.dump();
  EXPECT_EQ(r["vias"], 2);
  for (const json& at : r["viaAt"]) EXPECT_GT(std::fabs(at[0].get<double>() - 10), 0.5 + 0.2 + 0.3 - 1e-9);
  // The same wall on both layers leaves no way.
  board["tracks"].push_back(track(10, 0.5, 10, 19.5, "OTHER", "B.Cu", 1.0));
  const json none = run("plan_route", route_input(board, json::object()));
  EXPECT_EQ(none["found"], false);
  EXPECT_EQ(none["reason"].get<std::string>().rfind("no legal path on this grid", 0), 0u);
  EXPECT_EQ(none["withoutAvoid"], nullptr);
  EXPECT_EQ(none["ends"][0]["pad"], "U1.1");
  // A track without a net (a hatched pour's piece) is no blocker; a net-less pad is.
  board["tracks"][0]["net"] = "";
  board["tracks"][1]["net"] = "";
  EXPECT_EQ(run("plan_route", route_input(board, json::object()))["found"], true);
}

TEST(RoutePlanner, KeepoutsAndCutoutsAreRespected) {
  json board = small_board();
  // A keep-out for tracks across the board on F.Cu, and B.Cu closed by a cut-out strip.
  board["keepouts"] = {{{"layers", {"F.Cu"}},
                        {"points", {{9, -1}, {11, -1}, {11, 21}, {9, 21}}},
                        {"rules", {{"tracks", "not_allowed"}, {"vias", "allowed"}}}}};
  const json r = run("plan_route", route_input(board, {{"layers", {"F.Cu"}}}));
  EXPECT_EQ(r["found"], false) << r.dump();
  board["keepouts"][0]["layers"] = "B.Cu";
  EXPECT_EQ(run("plan_route", route_input(board, {{"layers", {"F.Cu"}}}))["found"], true);
  // A slot cut out of the board leaves too little copper room at either end.
  json slot = small_board();
  json edges = json::array();
  const double pts[4][2] = {{9, 0.5}, {11, 0.5}, {11, 19.5}, {9, 19.5}};
  for (int i = 0; i < 4; ++i)
    edges.push_back({{"kind", "line"}, {"start", {pts[i][0], pts[i][1]}}, {"end", {pts[(i + 1) % 4][0], pts[(i + 1) % 4][1]}}});
  slot["cutouts"] = {edges};
  const json cut = run("plan_route", route_input(slot, json::object()));
  EXPECT_EQ(cut["found"], false) << cut.dump();
  slot["cutouts"][0][1]["end"] = {11, 18};
  slot["cutouts"][0][2]["start"] = {11, 18};
  slot["cutouts"][0][2]["end"] = {9, 18};
  slot["cutouts"][0][3]["start"] = {9, 18};
  const json round = run("plan_route", route_input(slot, json::object()));
  ASSERT_EQ(round["found"], true);
  EXPECT_GT(round["lengthMm"].get<double>(), 20) << "the route goes round the slot's open end";
}

TEST(RoutePlanner, SmoothingAndItsSwitch) {
  json board = small_board();
  board["pads"][1]["y"] = 16;
  const json smooth = run("plan_route", route_input(board, json::object()));
  ASSERT_EQ(smooth["found"], true);
  // A staircase becomes one 45-degree run plus straight pieces: at most one corner between the pads.
  EXPECT_LE(path_of(smooth).size(), 3u) << path_of(smooth).dump();
  const json plain = run("plan_route", route_input(board, {{"smooth", false}}));
  ASSERT_EQ(plain["found"], true);
  EXPECT_EQ(plain["planner"]["algorithm"], "bounded orthogonal A*");
  EXPECT_EQ(plain["planner"]["smooth"], false);
  const json& p = path_of(plain);
  // Collinear grid steps are merged: every middle point is a corner.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) EXPECT_TRUE(p[i].contains("x"));
  EXPECT_LE(p.size(), 6u) << p.dump();
  EXPECT_GE(plain["lengthMm"].get<double>(), smooth["lengthMm"].get<double>());
  EXPECT_EQ(plain["lengthMm"], 22.0) << "16 across and 6 up, orthogonal";
}

json pour(const std::string& net, const std::string& layer, double x0, double y0, double x1, double y1) {
  return {{"net", net}, {"layer", layer}, {"points", {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}};
}

TEST(RoutePlanner, AvoidedPoursAndTheSecondSearch) {
  json board = small_board();
  board["polygons"] = {pour("GND", "F.Cu", 8, -5, 12, 25), pour("GND", "B.Cu", 8, -5, 12, 25)};
  const json through = run("plan_route", route_input(board, json::object()));
  ASSERT_EQ(through["found"], true);
  EXPECT_EQ(through["crossesPours"], json::parse(R"([{"layer":"F.Cu","net":"GND"}])"));
  EXPECT_NE(through["_hint"].get<std::string>().find("crossesPours"), std::string::npos);

  const json avoid = run("plan_route", route_input(board, {{"avoidPours", true}}));
  EXPECT_EQ(avoid["found"], false);
  EXPECT_EQ(avoid["reason"],
            "no path keeps out of the avoided pours: every way between the pads crosses one (a path through them "
            "exists: withoutAvoid). Use pourCost to go round them where it can, or drop a net from avoidPours");
  EXPECT_EQ(avoid["withoutAvoid"]["found"], true);
  EXPECT_EQ(avoid["withoutAvoid"]["lengthMm"], 16.0);
  EXPECT_EQ(avoid["withoutAvoid"]["crossesPours"][0]["net"], "GND");
  EXPECT_EQ(avoid["planner"]["avoidPours"], true);
  // A list naming the net in lower case avoids the same pours; a list of other nets avoids none.
  EXPECT_EQ(run("plan_route", route_input(board, {{"avoidPours", {"gnd"}}}))["found"], false);
  EXPECT_EQ(run("plan_route", route_input(board, {{"avoidPours", {"VCC"}}}))["found"], true);
  // An empty list avoids every pour, as true does.
  EXPECT_EQ(run("plan_route", route_input(board, {{"avoidPours", json::array()}}))["found"], false);

  // A pour that holds an end pad is exempt; one that only touches it blocks the way out.
  json held = small_board();
  held["polygons"] = {pour("GND", "F.Cu", 0, 0, 5, 20)};
  const json exempt = run("plan_route", route_input(held, {{"avoidPours", true}}));
  ASSERT_EQ(exempt["found"], true) << exempt.dump();
  EXPECT_EQ(exempt["planner"]["avoidExempt"],
            json::parse(R"([{"layer":"F.Cu","net":"GND","why":"it holds an end pad of the route"}])"));
  json touching = small_board();
  touching["polygons"] = {pour("GND", "F.Cu", 2.6, 0, 5, 20), pour("GND", "B.Cu", 2.6, 0, 5, 20)};
  const json blocked = run("plan_route", route_input(touching, {{"avoidPours", true}}));
  EXPECT_EQ(blocked["found"], false);
  EXPECT_EQ(blocked["ends"][0]["avoidedPoursHere"][0], json::parse(R"({"exempt":false,"layer":"F.Cu","net":"GND"})"));
  EXPECT_EQ(blocked["reason"].get<std::string>().rfind("no legal path: an avoided pour touches an end pad", 0), 0u);
  // pourCost makes the route go round where it can: here it cannot, so it crosses at the cost.
  const json cost = run("plan_route", route_input(board, {{"pourCost", 2}}));
  EXPECT_EQ(cost["found"], true);
  EXPECT_EQ(cost["pourCost"], 2.0);
  EXPECT_EQ(run("plan_route", route_input(board, {{"pourCost", -1}}))["pourCost"], 0.0);
}

json busy_board() {
  json board = small_board();
  board["outline"] = {{0, 0}, {60, 0}, {60, 40}, {0, 40}};
  board["pads"] = {smd("U1", "1", 3, 20, "SIG"), smd("U2", "1", 57, 21, "SIG")};
  for (int i = 0; i < 30; ++i) {
    const double x = 6 + i * 1.7;
    board["pads"].push_back(smd("R" + std::to_string(i), "1", x, 5 + (i * 7) % 30, "OTHER", "*.Cu", 1.2));
    board["tracks"].push_back(track(x, 2 + (i * 11) % 20, x, 12 + (i * 11) % 20, "GND", i % 2 ? "F.Cu" : "B.Cu", 0.3));
  }
  board["arcs"] = {{{"center", {{"x", 30}, {"y", 20}}}, {"radius", 4}, {"startAngle", 10}, {"endAngle", 10},
                    {"width", 0.3}, {"layer", "F.Cu"}, {"net", "GND"}}};
  board["vias"] = {{{"position", {{"x", 40}, {"y", 25}}}, {"size", 0.8}, {"net", "GND"}}};
  return board;
}

TEST(RoutePlanner, AnswersAreTheSameEveryRunAndEveryScan) {
  const json input = route_input(busy_board(), {{"gridMm", 0.25}});
  const std::string first = run("plan_route", input).dump();
  ASSERT_NE(first.find("\"found\":true"), std::string::npos) << first;
  EXPECT_EQ(run("plan_route", input).dump(), first);
  json linear = edachecks::planners::plan_route_with(input, edachecks::planners::ObstacleScan::Linear);
  linear["engine"] = "zelk-eda-checks 0.24.0";
  EXPECT_EQ(linear.dump(), first) << "the index finds what the plain scan finds";
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (std::string& a : answers) threads.emplace_back([&a, &input] { a = run("plan_route", input).dump(); });
  for (std::thread& t : threads) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, first);
}

// ---- route_pair ----

json pair_board() {
  json board = {{"revision", "rev-p"},
                {"pads", {smd("J1", "2", 0, 0.325, "D+", "F.Cu", 0.3), smd("J1", "3", 0, -0.325, "D-", "F.Cu", 0.3),
                          smd("U1", "5", 20, 0.325, "D+", "F.Cu", 0.3), smd("U1", "6", 20, -0.325, "D-", "F.Cu", 0.3)}},
                {"tracks", json::array()},
                {"vias", json::array()}};
  return board;
}

json pair_input(json board, json extra) {
  json args = {{"pos", "D+"},
               {"neg", "D-"},
               {"from", {{"pos", "J1.2"}, {"neg", "j1.3"}}},
               {"to", {{"pos", "U1.5"}, {"neg", "U1.6"}}},
               {"width", 0.2},
               {"gap", 0.15}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return {{"board", std::move(board)}, {"args", std::move(args)}};
}

TEST(PairPlanner, StraightPairHoldsTheGapWithNoSkew) {
  const json r = run("route_pair", pair_input(pair_board(), json::object()));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["errorCode"], nullptr);
  EXPECT_EQ(r["skewMm"], 0.0);
  const json& pos = r["routeNet"][0]["paths"][0];
  const json& neg = r["routeNet"][1]["paths"][0];
  ASSERT_EQ(pos.size(), 4u);
  EXPECT_EQ(pos[0], json({{"pad", "J1.2"}}));
  EXPECT_EQ(pos[1], json::parse(R"({"layer":"F.Cu","x":1.0,"y":0.175})"));
  EXPECT_EQ(neg[1], json::parse(R"({"layer":"F.Cu","x":1.0,"y":-0.175})"));
  EXPECT_EQ(neg[0], json({{"pad", "j1.3"}}));
  EXPECT_NEAR(pos[1]["y"].get<double>() - neg[1]["y"].get<double>(), 0.35, 1e-9) << "pitch = width + gap";
  EXPECT_EQ(r["widthRule"]["scope1"], "InNet('D+') Or InNet('D-')");
  EXPECT_EQ(r["widthRule"]["min"], 0.18);
  EXPECT_EQ(r["clearanceMm"], 0.15);
  EXPECT_EQ(r["sizedFor"], nullptr);
}

TEST(PairPlanner, CornersSkewCrossingsAndCopper) {
  // A right-angle corner: the offset corner lies d*sqrt(2) from the centreline corner.
  json bend = pair_board();
  // Turning left (north), the pos track keeps to the left: its end pad lies west.
  bend["pads"][2]["x"] = 9.675, bend["pads"][2]["y"] = 20;
  bend["pads"][3]["x"] = 10.325, bend["pads"][3]["y"] = 20;
  const json r = run("route_pair", pair_input(bend, {{"via", {{10, 0}}}}));
  ASSERT_EQ(r["problems"], json::array()) << r.dump();
  const json& pos = r["routeNet"][0]["paths"][0];
  EXPECT_NEAR(std::hypot(pos[2]["x"].get<double>() - 10, pos[2]["y"].get<double>()), 0.175 * std::sqrt(2), 2e-3);
  EXPECT_GT(r["skewMm"].get<double>(), 0.3) << "the inner track of the bend is shorter";
  // Swapped pins at one end cross.
  json swapped = pair_board();
  std::swap(swapped["pads"][2]["y"], swapped["pads"][3]["y"]);
  const json cross = run("route_pair", pair_input(swapped, json::object()));
  EXPECT_EQ(cross["success"], false);
  EXPECT_EQ(cross["errorCode"], "pair_plan_blocked");
  ASSERT_EQ(cross["problems"].size(), 1u);
  EXPECT_EQ(cross["problems"][0]["problem"], "pair_crosses");
  // A via of another net 0.05 mm from the pos copper.
  json via = pair_board();
  via["vias"] = {{{"position", {{"x", 10}, {"y", 0.175 + 0.1 + 0.05 + 0.3}}}, {"size", 0.6}, {"net", "GND"}}};
  const json blocked = run("route_pair", pair_input(via, json::object()));
  ASSERT_EQ(blocked["problems"].size(), 1u) << blocked.dump();
  EXPECT_EQ(blocked["problems"][0]["with"], "via");
  EXPECT_EQ(blocked["problems"][0]["gapMm"], 0.05);
  // Sizing: no width and gap fails; diffOhms with the stack solves them.
  json unsized = pair_input(pair_board(), json::object());
  unsized["args"].erase("gap");
  EXPECT_EQ(run("route_pair", unsized)["error"], "give width and gap (mm), or diffOhms with the stack to solve them");
  unsized["args"].erase("width");
  unsized["args"]["diffOhms"] = 90;
  unsized["stack"] = {{"layers", {{{"layer", "F.Cu"}, {"name", "F.Cu"}, {"copperUm", 35}, {"dielectricUm", 200}, {"dk1000", 4300}},
                                  {{"layer", "B.Cu"}, {"name", "B.Cu"}, {"copperUm", 35}}}}};
  const json sized = run("route_pair", unsized);
  ASSERT_EQ(sized["success"], true) << sized.dump();
  EXPECT_EQ(sized["sizedFor"]["model"], "microstrip");
  EXPECT_NEAR(sized["sizedFor"]["zdiff"].get<double>(), 90, 0.5);
  EXPECT_EQ(sized["gapMm"], sized["widthMm"]) << "without a fixed gap the gap follows the width";
}

}  // namespace
