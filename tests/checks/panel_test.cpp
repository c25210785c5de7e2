// Panel plans: the house rules' numbers, the arguments, the copper survey,
// V-score and tab separation, and geometric properties of plans made for
// real KiCad demo boards.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/planner_boards.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/panel.h"

namespace panel_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
namespace fs = std::filesystem;

json rect_board(double w, double h, double x0 = 0, double y0 = 0) {
  json outline = {{x0, y0}, {x0 + w, y0}, {x0 + w, y0 + h}, {x0, y0 + h}};
  json edges = json::array();
  for (std::size_t i = 0; i < 4; ++i)
    edges.push_back({{"kind", "line"}, {"start", outline[i]}, {"end", outline[(i + 1) % 4]}});
  return {{"outline", outline}, {"outlineEdges", edges}};
}

json panel(const json& board, const json& args, const json& stack = nullptr) {
  json input = {{"board", board}};
  if (!args.is_null()) input["args"] = args;
  if (!stack.is_null()) input["stack"] = stack;
  return edachecks::engine::run("panelize", input);
}

json rule_named(const json& reply, const std::string& prefix) {
  for (const json& r : reply["jlcpcb"]["rules"])
    if (r["rule"].get<std::string>().rfind(prefix, 0) == 0) return r;
  return nullptr;
}

json pad_at(double x, double y, double size, const std::string& ref = "R1", const std::string& name = "1") {
  return {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", size}, {"sizeY", size}};
}

json track_at(double x1, double y1, double x2, double y2, const std::string& layer, double width = 0.2) {
  return {{"layer", layer}, {"start", {{"x", x1}, {"y", y1}}}, {"end", {{"x", x2}, {"y", y2}}}, {"width", width},
          {"net", "N"}};
}

TEST(PanelPlan, NumbersOfTheHouseRules) {
  struct Row {
    const char* why;
    double w, h;
    json args;
    const char* pointer;
    json want;
  };
  const json vscore_1x2 = {{"separation", "vscore"}, {"rows", 1}, {"cols", 2}, {"railMm", 5}};
  const json vscore_2x3 = {{"separation", "vscore"}, {"rows", 2}, {"cols", 3}, {"railMm", 5}};
  const json tabs_1x1 = {{"separation", "tabs"}, {"rows", 1}, {"cols", 1}, {"railMm", 5}};
  const std::vector<Row> rows = {
      {"1 x 2 V-score of 50 x 40: panel size", 50, 40, vscore_1x2, "/panelMm", {110.0, 50.0}},
      {"1 x 2 V-score of 50 x 40: cuts in x", 50, 40, vscore_1x2, "/separation/cutsX", {5.0, 55.0, 105.0}},
      {"1 x 2 V-score of 50 x 40: cuts in y", 50, 40, vscore_1x2, "/separation/cutsY", {5.0, 45.0}},
      {"110 x 50 fails the 70 mm rule", 50, 40, vscore_1x2, "/jlcpcb/rules/0",
       {{"rule", "panel 70 x 70 mm to 475 x 475 mm"},
        {"ok", false},
        {"detail", "110 x 50 mm: add rows or columns, or widen the rails (railMm), to reach 70 mm each way"}}},
      {"110 x 50 does not fit", 50, 40, vscore_1x2, "/jlcpcb/fits", false},
      // A square 1 x 1 board with rails: four edges of the length, all outer.
      {"tabs on 5.9 mm edges", 5.9, 5.9, tabs_1x1, "/separation/tabs", 0},
      {"tabs on 14.9 mm edges", 14.9, 14.9, tabs_1x1, "/separation/tabs", 4},
      {"tabs on 15 mm edges", 15, 15, tabs_1x1, "/separation/tabs", 8},
      {"tabs on 110 mm edges", 110, 110, tabs_1x1, "/separation/tabs", 8},
      {"tabs on 110.1 mm edges", 110.1, 110.1, tabs_1x1, "/separation/tabs", 12},
      {"2 x 3 V-score of 30 x 20: cuts in x", 30, 20, vscore_2x3, "/separation/cutsX", {5.0, 35.0, 65.0, 95.0}},
      {"2 x 3 V-score of 30 x 20: cuts in y", 30, 20, vscore_2x3, "/separation/cutsY", {5.0, 25.0, 45.0}},
      {"2 x 3 V-score of 30 x 20: every cut runs across the whole panel", 30, 20, vscore_2x3, "/outlineLayer/lines",
       json::parse(R"([
         {"x1":5.0,"y1":0,"x2":5.0,"y2":50.0,"width":0.1},{"x1":35.0,"y1":0,"x2":35.0,"y2":50.0,"width":0.1},
         {"x1":65.0,"y1":0,"x2":65.0,"y2":50.0,"width":0.1},{"x1":95.0,"y1":0,"x2":95.0,"y2":50.0,"width":0.1},
         {"x1":0,"y1":5.0,"x2":100.0,"y2":5.0,"width":0.1},{"x1":0,"y1":25.0,"x2":100.0,"y2":25.0,"width":0.1},
         {"x1":0,"y1":45.0,"x2":100.0,"y2":45.0,"width":0.1}])")},
      {"2 x 3 V-score: cut counts", 30, 20, vscore_2x3, "/jlcpcb/rules/3/detail", "4 vertical, 3 horizontal"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const json reply = panel(rect_board(r.w, r.h, 3, -7), r.args);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply.at(json::json_pointer(r.pointer)), r.want);
  }
}

TEST(PanelPlan, ArgumentsDefaultsAndRefusals) {
  const json board = rect_board(50, 40);
  // No args: 1 x 2, gap 2, rails 5, no separation, the house's rules not asked.
  const json plain = panel(board, nullptr);
  ASSERT_EQ(plain["success"], true) << plain.dump();
  EXPECT_EQ(plain["rows"], 1);
  EXPECT_EQ(plain["cols"], 2);
  EXPECT_EQ(plain["gapMm"], 2.0);
  EXPECT_EQ(plain["railMm"], 5.0);
  EXPECT_EQ(plain["separation"], json({{"kind", "none"}}));
  EXPECT_EQ(plain["jlcpcb"], nullptr);
  EXPECT_EQ(plain["panelMm"], json({112.0, 50.0}));
  EXPECT_EQ(plain["boardsAt"], json::parse("[[5.0,5.0],[57.0,5.0]]"));
  EXPECT_EQ(plain["toolingHoles"], json::parse(R"([{"drill":2.0,"x":2.5,"y":2.5},{"drill":2.0,"x":109.5,"y":2.5},
                                                   {"drill":2.0,"x":2.5,"y":47.5}])"));
  EXPECT_EQ(plain["fiducials"], json::parse(R"([{"x":7.5,"y":2.5},{"x":104.5,"y":2.5},{"x":7.5,"y":47.5}])"));
  EXPECT_EQ(plain["engine"], "zelk-eda-checks 0.24.0");

  struct Case {
    json args;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {{{"rows", 20}, {"cols", 20}}, nullptr},
      {{{"rows", 20}, {"cols", 21}}, "rows and cols are 1 or more, at most 400 boards"},
      {{{"rows", 0}}, "rows and cols are 1 or more, at most 400 boards"},
      {{{"cols", -3}}, "rows and cols are 1 or more, at most 400 boards"},
      {{{"rows", 1}, {"cols", 401}}, "rows and cols are 1 or more, at most 400 boards"},
      {{{"rows", 18446744073709551615u}, {"cols", 18446744073709551615u}}, "rows and cols are 1 or more, at most 400 boards"},
      {{{"separation", "VSCORE"}}, nullptr},
      {{{"separation", " vscore"}},
       "separation is none, vscore (V-cut lines, boards edge to edge) or tabs (mouse bites)"},
      {{{"separation", "vscore"}, {"gapMm", 0}}, nullptr},
      {{{"separation", "vscore"}, {"gapMm", 0.5}}, "V-score boards sit edge to edge: leave gapMm out or pass 0"},
      {{{"separation", "tabs"}, {"gapMm", 1.19}}, "mouse bites need a gap of 1.2 mm or more (JLCPCB: 1.6 or 2.0 typical)"},
      {{{"separation", "tabs"}, {"gapMm", 1.2}}, nullptr},
      {{{"gapMm", -1}}, "gapMm and railMm are 0 or more"},
      {{{"railMm", -0.1}}, "gapMm and railMm are 0 or more"},
      {{{"gapMm", std::numeric_limits<double>::infinity()}}, "gapMm is not a finite number"},
      {{{"railMm", std::numeric_limits<double>::quiet_NaN()}}, "railMm is not a finite number"},
      {{{"cols", 400}, {"gapMm", 1e306}}, "gapMm and railMm make a panel whose size is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json r = panel(board, c.args);
    if (!c.error) {
      EXPECT_EQ(r["success"], true) << r.dump();
      continue;
    }
    EXPECT_EQ(r, json({{"success", false}, {"errorCode", "bad_args"}, {"error", c.error},
                       {"engine", "zelk-eda-checks 0.24.0"}}));
  }
  // Counts written with a decimal point are no counts; the gap 0 puts copies edge to edge.
  const json two_point_o = panel(board, {{"rows", 2.0}, {"cols", 1}, {"gapMm", 0}});
  EXPECT_EQ(two_point_o["rows"], 1);
  EXPECT_EQ(panel(board, {{"gapMm", 0}})["boardsAt"], json::parse("[[5.0,5.0],[55.0,5.0]]"));
  // Tooling holes and fiducials need a 5 mm rail, and only the boolean false drops them.
  EXPECT_TRUE(panel(board, {{"railMm", 4.9}})["toolingHoles"].empty());
  EXPECT_TRUE(panel(board, {{"railMm", 4.9}})["fiducials"].empty());
  EXPECT_EQ(panel(board, {{"railMm", 5.0}})["toolingHoles"].size(), 3u);
  EXPECT_EQ(panel(board, {{"toolingHoles", "false"}})["fiducials"].size(), 3u);
  EXPECT_TRUE(panel(board, {{"toolingHoles", false}})["fiducials"].empty());
  EXPECT_TRUE(panel(board, {{"toolingHoles", false}})["toolingHoles"].empty());
}

TEST(PanelPlan, BadBoardsAnswerTheFailureShape) {
  const json stamp = {{"engine", "zelk-eda-checks 0.24.0"}};
  auto failure = [&](const char* code, const std::string& error) {
    json f = {{"success", false}, {"errorCode", code}, {"error", error}};
    f.update(stamp);
    return f;
  };
  EXPECT_EQ(edachecks::engine::run("panelize", json::object()),
            failure("bad_args", "the input has no board: pass the board model (routing_state) as board"));
  const json read_failure = {{"success", false}, {"errorCode", "board_unparsable"}, {"error", "broken at byte 9"}};
  json handed_back = read_failure;
  handed_back.update(stamp);
  EXPECT_EQ(panel(read_failure, nullptr), handed_back) << "a failed board read is answered unchanged";
  EXPECT_EQ(panel({{"pads", {pad_at(1, 1, 1)}}}, nullptr),
            failure("no_outline", "the board has no outline to step and repeat"));
  EXPECT_EQ(panel(rect_board(20000, 10), nullptr),
            failure("bad_args", "the board outline is 20000 x 10 mm: a panel takes boards of at most 10000 mm a side"));
  json nan_outline = rect_board(10, 10);
  nan_outline["outline"][2][0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(panel(nan_outline, nullptr),
            failure("bad_args", "the board outline has a coordinate that is not a finite number"));
}

TEST(PanelPlan, CopperSurveyFindsTheNearestAndTheStrays) {
  json board = rect_board(50, 40);
  board["pads"] = {pad_at(25, 20, 1), pad_at(50, 10, 1.6, "J1", "3"), pad_at(0, 30, 1.6, "", "MH")};
  board["tracks"] = {track_at(10, 10, 20, 10, "F.Cu"), track_at(1, 1, 2, 1, "F.SilkS")};
  board["vias"] = {{{"position", {{"x", 3}, {"y", 3}}}, {"size", 0.6}, {"net", "GND"}}};
  const json r = panel(board, nullptr);
  ASSERT_EQ(r["success"], true) << r.dump();
  // A pad centred on the edge: clearance minus its half size; the first of
  // two equals is kept; silkscreen is no copper.
  EXPECT_EQ(r["nearestCopperToEdge"], json::parse(R"({"pad":"J1.3","at":[50.0,10.0],"mm":-0.8})"));
  EXPECT_TRUE(r["warnings"].empty());
  json unnamed = rect_board(50, 40);
  unnamed["pads"] = {pad_at(0, 30, 1.6, "", "MH")};
  EXPECT_EQ(panel(unnamed, nullptr)["nearestCopperToEdge"]["pad"], "MH") << "a pad without ref goes by its name";

  // Eleven copper points outside the outline: the first ten are listed.
  json strays = rect_board(50, 40);
  for (int i = 0; i < 11; ++i) strays["pads"].push_back(pad_at(60 + i, 5, 1, "TP" + std::to_string(i + 1)));
  strays["polygons"] = {{{"layer", "B.Cu"}, {"net", "GND"}, {"points", {{5, 5}, {45, 5}, {45, 35}}}},
                        {{"layer", "F.SilkS"}, {"net", ""}, {"points", {{1, 1}}}}};
  const json s = panel(strays, nullptr);
  ASSERT_EQ(s["warnings"].size(), 1u);
  const json& outside = s["warnings"][0]["copperOutsideOutline"];
  ASSERT_EQ(outside.size(), 10u);
  EXPECT_EQ(outside[0], json::parse(R"({"pad":"TP1.1","at":[60.0,5.0]})"));
  EXPECT_EQ(outside[9]["pad"], "TP10.1");
  EXPECT_EQ(s["nearestCopperToEdge"], json::parse(R"({"pour":"GND","layer":"B.Cu","at":[5.0,5.0],"mm":5.0})"));
  // Arcs: nine points along the sweep, the last one at the end angle.
  json arc_board = rect_board(50, 40);
  arc_board["arcs"] = {{{"layer", "In1.Cu"}, {"net", "CLK"}, {"center", {{"x", 25}, {"y", 20}}}, {"radius", 19},
                        {"startAngle", 180}, {"endAngle", 270}, {"width", 0.4}}};
  EXPECT_EQ(panel(arc_board, nullptr)["nearestCopperToEdge"],
            json::parse(R"({"arc":"CLK","layer":"In1.Cu","at":[25.0,1.0],"mm":0.8})"));
}

TEST(PanelPlan, VScoreLabelsAndRulesFollowTheBoard) {
  const json board = rect_board(50, 40);
  // Rails under 3 mm put the labels outside the panel; from 3 mm on the rails.
  const json narrow = panel(board, {{"separation", "vscore"}, {"railMm", 2.9}});
  const json& t = narrow["outlineLayer"]["texts"];
  EXPECT_EQ(t[0], json::parse(R"({"text":"V-CUT","x":3.3,"y":-2,"size":1.0,"rotation":0})"));
  EXPECT_EQ(t[1]["y"], narrow["panelMm"][1].get<double>() + 1);
  const json& first_y = t[2 * narrow["separation"]["cutsX"].size()];
  EXPECT_EQ(first_y["x"], -1);
  EXPECT_EQ(first_y["rotation"], 90);
  const json wide = panel(board, {{"separation", "vscore"}, {"railMm", 3.0}});
  EXPECT_EQ(wide["outlineLayer"]["texts"][0]["y"], 1.7);
  EXPECT_EQ(wide["outlineLayer"]["texts"][1]["y"], 43.3);
  // A cut closer than 5.9 mm to the right edge is labelled on its left.
  const json& last_x = wide["outlineLayer"]["texts"][4];
  EXPECT_EQ(wide["separation"]["cutsX"][2], 103.0);
  EXPECT_EQ(last_x["x"], 97.6);

  // Rail 0: only the inner cuts; a 1 x 1 panel has none at all.
  const json bare = panel(board, {{"separation", "vscore"}, {"railMm", 0}, {"cols", 1}});
  EXPECT_TRUE(bare["separation"]["cutsX"].empty());
  EXPECT_TRUE(bare["separation"]["cutsY"].empty());
  EXPECT_EQ(rule_named(bare, "at most 25 cuts"), json::parse(R"({"rule":"at most 25 cuts each way","ok":true,"detail":"0 vertical, 0 horizontal"})"));
  EXPECT_EQ(rule_named(bare, "rails")["ok"], nullptr);
  EXPECT_EQ(rule_named(bare, "rails")["rule"], "rails");

  // Board thickness: rails of 4 mm are too narrow for 0.8 mm boards only.
  struct Thick {
    json stack;
    json ok;
    const char* detail;
  };
  for (const Thick& th : std::vector<Thick>{{{{"totalUm", 800}}, false, "4 mm, 5 mm needed"},
                                            {{{"totalUm", 1600}}, true, "4 mm, 3 mm needed"},
                                            {nullptr, true, "4 mm, 3 mm needed"}}) {
    const json r = panel(board, {{"separation", "vscore"}, {"railMm", 4}}, th.stack);
    const json rail_rule = rule_named(r, "rails 3 mm");
    EXPECT_EQ(rail_rule["ok"], th.ok) << th.stack;
    EXPECT_EQ(rail_rule["detail"], th.detail) << th.stack;
  }
  EXPECT_EQ(rule_named(panel(board, {{"separation", "vscore"}}, {{"totalUm", 400}}), "board 0.6")["ok"], false);
  EXPECT_EQ(rule_named(panel(board, {{"separation", "vscore"}}), "board 0.6")["detail"],
            "the stack-up's thickness could not be read");

  // Arcs in the outline fail the straight-edge rule of V-score; small pieces cost extra.
  json rounded = rect_board(12, 40);
  rounded["outlineEdges"][0]["kind"] = "arc";
  const json r = panel(rounded, {{"separation", "vscore"}});
  EXPECT_EQ(rule_named(r, "straight board edges")["ok"], false);
  EXPECT_EQ(rule_named(r, "pieces under 15 mm")["detail"], "12 x 40 mm boards");
  EXPECT_TRUE(rule_named(panel(rounded, {{"separation", "tabs"}}), "straight board edges").is_null());
  // Copper between 0.4 and 1.0 mm from the edge passes with a remark.
  json near = rect_board(50, 40);
  near["pads"] = {pad_at(0.9, 20, 1)};
  EXPECT_EQ(rule_named(panel(near, {{"separation", "vscore"}}), "copper 0.4")["detail"],
            "nearest copper 0.4 mm from the board edge: passes, under the 1.0 mm JLCPCB recommends");
}

TEST(PanelPlan, TabsRouteTheGapsAndTheRails) {
  // A 1 x 1 panel of 20 x 10 with 5 mm rails and a 2 mm gap: the copy sits at
  // (7, 7), its outer tabs reach across the gap to the rails.
  const json r = panel(rect_board(20, 10), {{"separation", "tabs"}, {"rows", 1}, {"cols", 1}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["boardsAt"], json::parse("[[7.0,7.0]]"));
  EXPECT_EQ(r["panelMm"], json({34.0, 24.0}));
  EXPECT_EQ(r["separation"]["tabs"], 6);
  const json& lines = r["outlineLayer"]["lines"];
  // Bottom edge: three slots around two tabs, then the tabs' sides down to the rail.
  const json bottom = json::parse(R"([
      {"x1":7.0,"y1":7.0,"x2":9.5,"y2":7.0,"width":0.1},{"x1":14.5,"y1":7.0,"x2":19.5,"y2":7.0,"width":0.1},
      {"x1":24.5,"y1":7.0,"x2":27.0,"y2":7.0,"width":0.1},
      {"x1":9.5,"y1":7.0,"x2":9.5,"y2":5.0,"width":0.1},{"x1":14.5,"y1":7.0,"x2":14.5,"y2":5.0,"width":0.1},
      {"x1":19.5,"y1":7.0,"x2":19.5,"y2":5.0,"width":0.1},{"x1":24.5,"y1":7.0,"x2":24.5,"y2":5.0,"width":0.1}])");
  for (std::size_t i = 0; i < bottom.size(); ++i) EXPECT_EQ(lines[i], bottom[i]) << i;
  // The bottom rail's inner edge is routed everywhere but at those tabs.
  json rail;
  for (const json& l : lines)
    if (l["y1"] == 5.0 && l["y2"] == 5.0) rail.push_back({l["x1"], l["x2"]});
  EXPECT_EQ(rail, json::parse("[[5.0,9.5],[14.5,19.5],[24.5,29.0]]"));
  // Five holes per tab, 1 mm apart, 0.1 mm outside the copy's edge.
  EXPECT_EQ(r["holes"].size(), 30u);
  EXPECT_EQ(r["holes"][0], json::parse(R"({"x":10.0,"y":6.9,"drill":0.6,"plated":false})"));
  EXPECT_EQ(r["holes"][4]["x"], 14.0);
  EXPECT_EQ(rule_named(r, "gap between boards")["detail"], "2 mm");

  // No rails: the outer edges are the panel's own, nothing is routed there.
  const json bare = panel(rect_board(20, 10), {{"separation", "tabs"}, {"rows", 1}, {"cols", 1}, {"railMm", 0}});
  EXPECT_TRUE(bare["outlineLayer"]["lines"].empty());
  EXPECT_TRUE(bare["holes"].empty());
  EXPECT_EQ(bare["separation"]["tabs"], 0);
  // Between two copies without rails, the gap's sides are drawn once.
  const json pair = panel(rect_board(20, 10), {{"separation", "tabs"}, {"railMm", 0}});
  EXPECT_EQ(pair["separation"]["tabs"], 2) << "one tab on each facing 10 mm edge";
  std::size_t across = 0;
  for (const json& l : pair["outlineLayer"]["lines"])
    if (l["y1"] == l["y2"]) ++across;
  EXPECT_EQ(across, 2u) << "the right edge's tab draws both sides; the left edge's none";

  // The longest side must stay strictly under 250 mm.
  const json at_250 = panel(rect_board(236, 20), {{"separation", "tabs"}, {"cols", 1}});
  EXPECT_EQ(at_250["panelMm"][0], 250.0);
  EXPECT_EQ(rule_named(at_250, "longest panel side")["ok"], false);
}

TEST(PanelPlan, OutlineOnAMechanicalLayerOnlyStopsTabs) {
  struct Case {
    const char* layer;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"L56", false}, {"L57", true}, {"L72", true}, {"L73", false}, {"F.Cu", false}}) {
    SCOPED_TRACE(c.layer);
    json board = rect_board(50, 40);
    board["tracks"] = {track_at(0, 0.04, 50, 0.04, c.layer)};
    const json tabs = panel(board, {{"separation", "tabs"}});
    EXPECT_EQ(tabs["success"], !c.refused) << tabs.dump();
    if (c.refused) {
      EXPECT_EQ(tabs["errorCode"], "outline_on_mechanical_layer");
      EXPECT_EQ(tabs["_hint"],
                "Use separation: \"vscore\", or panelize without separation and order the fab's own panel with mouse "
                "bites, or move the outline to a layer the Gerbers leave out.");
    }
    EXPECT_EQ(panel(board, {{"separation", "vscore"}})["success"], true);
  }
  // A mechanical line off the border is no outline.
  json inner = rect_board(50, 40);
  inner["tracks"] = {track_at(5, 0.06, 45, 0.06, "L57")};
  EXPECT_EQ(panel(inner, {{"separation", "tabs"}})["success"], true);
}

// ---- properties of plans for real boards ----

struct DemoBoard {
  json board, stack;
};

DemoBoard demo_board(const fs::path& file) {
  const std::string text = trelvo_test::read_file(file);
  EXPECT_FALSE(text.empty()) << file << " is missing: the KiCad demos (kicad-demos) are not installed";
  json input = trelvo_test::planner_input(file, text);
  return {input["board"], input["stack"]};
}

struct Span2 {
  double x0, y0, x1, y1;
};

double box_distance(double x, double y, const Span2& b) {
  const double dx = std::max({b.x0 - x, 0.0, x - b.x1}), dy = std::max({b.y0 - y, 0.0, y - b.y1});
  return std::hypot(dx, dy);
}

// Copper centres of the board with their half sizes (a subset of what the
// survey reads: pads, vias and track ends).
std::vector<std::array<double, 3>> copper_points(const json& board) {
  std::vector<std::array<double, 3>> out;
  for (const json& p : board["pads"])
    out.push_back({p["x"], p["y"], std::max(p["sizeX"].get<double>(), p["sizeY"].get<double>()) / 2});
  for (const json& v : board["vias"]) out.push_back({v["position"]["x"], v["position"]["y"], v["size"].get<double>() / 2});
  for (const json& t : board["tracks"])
    if (t["layer"].get<std::string>().ends_with(".Cu"))
      for (const char* end : {"start", "end"}) out.push_back({t[end]["x"], t[end]["y"], t["width"].get<double>() / 2});
  return out;
}

TEST(PanelPlan, PlansForDemoBoardsHoldTogether) {
  const std::vector<json> plans = {
      {{"rows", 2}, {"cols", 3}},
      {{"separation", "vscore"}, {"rows", 3}, {"cols", 2}, {"railMm", 5}},
      {{"separation", "vscore"}, {"rows", 2}, {"cols", 2}, {"railMm", 0}},
      {{"separation", "tabs"}, {"rows", 2}, {"cols", 2}, {"gapMm", 2.5}, {"railMm", 6}},
      {{"separation", "tabs"}, {"rows", 1}, {"cols", 3}, {"railMm", 0}},
  };
  for (const char* name : {"video/video.kicad_pcb", "stickhub/StickHub.kicad_pcb"}) {
    const DemoBoard demo = demo_board(trelvo_test::kDemos9 / name);
    const auto copper = copper_points(demo.board);
    ASSERT_FALSE(copper.empty()) << name;
    for (const json& args : plans) {
      SCOPED_TRACE(std::string(name) + " " + args.dump());
      const json r = panel(demo.board, args, demo.stack);
      ASSERT_EQ(r["success"], true) << r.dump();
      const double w = r["boardMm"][0], h = r["boardMm"][1], pw = r["panelMm"][0], ph = r["panelMm"][1];
      const double rail = r["railMm"], gap = r["gapMm"];
      const std::string kind = r["separation"]["kind"];
      const double margin = rail + (kind == "tabs" && rail > 0 ? gap : 0);
      const double nearest = r["nearestCopperToEdge"]["mm"];
      std::vector<Span2> copies;
      for (std::size_t i = 0; i < r["boardsAt"].size(); ++i) {
        const double x = r["boardsAt"][i][0], y = r["boardsAt"][i][1];
        copies.push_back({x, y, x + w, y + h});
      }
      // Every copy's shift moves the board's own box onto that copy.
      const double bx0 = r["boardsAt"][0][0].get<double>() - r["copyShift"][0][0].get<double>();
      const double by0 = r["boardsAt"][0][1].get<double>() - r["copyShift"][0][1].get<double>();
      for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_NEAR(copies[i].x0 - r["copyShift"][i][0].get<double>(), bx0, 1e-3) << i;
        EXPECT_NEAR(copies[i].y0 - r["copyShift"][i][1].get<double>(), by0, 1e-3) << i;
      }
      for (const json& p : demo.board["outline"]) {
        EXPECT_GE(p[0].get<double>(), bx0 - 1e-3);
        EXPECT_GE(p[1].get<double>(), by0 - 1e-3);
      }
      ASSERT_EQ(copies.size(), r["rows"].get<std::size_t>() * r["cols"].get<std::size_t>());
      // Copies do not overlap (V-score copies touch), and leave the rails their width.
      for (std::size_t a = 0; a < copies.size(); ++a) {
        for (std::size_t b = a + 1; b < copies.size(); ++b) {
          const double ox = std::min(copies[a].x1, copies[b].x1) - std::max(copies[a].x0, copies[b].x0);
          const double oy = std::min(copies[a].y1, copies[b].y1) - std::max(copies[a].y0, copies[b].y0);
          EXPECT_FALSE(ox > 1e-6 && oy > 1e-6) << a << " and " << b << " overlap";
        }
        EXPECT_GE(copies[a].x0, margin - 1e-6);
        EXPECT_GE(copies[a].y0, margin - 1e-6);
        EXPECT_LE(copies[a].x1, pw - margin + 1e-3);
        EXPECT_LE(copies[a].y1, ph - margin + 1e-3);
      }
      EXPECT_NEAR(copies.front().x0, margin, 1e-3) << "the left rail is as wide as asked";
      EXPECT_NEAR(pw - copies.back().x1, margin, 2e-3) << "and so is the right one";
      EXPECT_NEAR(ph - copies.back().y1, margin, 2e-3) << "and the top one";

      // Every copper point on the board keeps the surveyed distance from its edge.
      std::vector<std::array<double, 3>> inside;
      for (const auto& [x, y, half] : copper) {
        if (x < bx0 || x > bx0 + w || y < by0 || y > by0 + h) continue;
        EXPECT_GE(std::min({x - bx0, bx0 + w - x, y - by0, by0 + h - y}) - half, nearest - 1e-3);
        inside.push_back({x, y, half});
      }
      ASSERT_FALSE(inside.empty());
      // Tooling holes and fiducials stand on the rails, as far from any
      // copper as from the copies plus the surveyed clearance.
      for (const char* key : {"toolingHoles", "fiducials"}) {
        EXPECT_EQ(r[key].empty(), rail < 5) << key;
        for (const json& f : r[key]) {
          const double fx = f["x"], fy = f["y"];
          EXPECT_LE(std::min({fx, pw - fx, fy, ph - fy}), rail + 1e-9) << key << " off the rails";
          for (const Span2& c : copies) {
            EXPECT_GT(box_distance(fx, fy, c), 0) << key << " on a copy";
            const double sx = c.x0 - bx0, sy = c.y0 - by0;
            double closest = std::numeric_limits<double>::infinity();
            for (const auto& [x, y, half] : inside) closest = std::min(closest, std::hypot(x + sx - fx, y + sy - fy) - half);
            EXPECT_GE(closest, box_distance(fx, fy, c) + nearest - 1e-3) << key;
          }
        }
      }
      if (kind == "vscore") {
        // Each cut runs straight across the whole panel and along copy edges only.
        for (const json& l : r["outlineLayer"]["lines"]) {
          const bool vertical = l["x1"] == l["x2"];
          EXPECT_TRUE(vertical || l["y1"] == l["y2"]);
          const double c = vertical ? l["x1"].get<double>() : l["y1"].get<double>();
          EXPECT_EQ(vertical ? l["y1"].get<double>() : l["x1"].get<double>(), 0.0);
          EXPECT_EQ(vertical ? l["y2"].get<double>() : l["x2"].get<double>(), vertical ? ph : pw);
          for (const Span2& k : copies) {
            const double lo = vertical ? k.x0 : k.y0, hi = vertical ? k.x1 : k.y1;
            EXPECT_FALSE(c > lo + 1e-6 && c < hi - 1e-6) << "a cut through a copy at " << c;
          }
        }
      }
      if (kind == "tabs") {
        // Routed slots run in the gaps, never through a copy; mouse bites sit
        // 0.1 mm outside a copy's edge.
        for (const json& l : r["outlineLayer"]["lines"]) {
          const double mx = (l["x1"].get<double>() + l["x2"].get<double>()) / 2;
          const double my = (l["y1"].get<double>() + l["y2"].get<double>()) / 2;
          for (const Span2& k : copies)
            EXPECT_FALSE(mx > k.x0 + 1e-6 && mx < k.x1 - 1e-6 && my > k.y0 + 1e-6 && my < k.y1 - 1e-6) << l.dump();
        }
        for (const json& hole : r["holes"]) {
          double edge = std::numeric_limits<double>::infinity();
          for (const Span2& k : copies) edge = std::min(edge, box_distance(hole["x"], hole["y"], k));
          EXPECT_NEAR(edge, 0.1, 2e-3) << hole.dump();
        }
      }
    }
    // The same board with its outline copied onto a mechanical layer.
    json mech = demo.board;
    const json& pts = mech["outline"];
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const json& p : pts) {
      x0 = std::min(x0, p[0].get<double>()), x1 = std::max(x1, p[0].get<double>());
      y0 = std::min(y0, p[1].get<double>()), y1 = std::max(y1, p[1].get<double>());
    }
    mech["tracks"].push_back(track_at(x0, y0, x1, y0, "L57", 0.1));
    EXPECT_EQ(panel(mech, {{"separation", "tabs"}}, demo.stack)["errorCode"], "outline_on_mechanical_layer") << name;
    EXPECT_EQ(panel(mech, {{"separation", "vscore"}}, demo.stack)["success"], true) << name;
  }
}

// One rule set serves the engine's plan and the panel verb: the verb's panel
// is judged without the straight-edge rule (it refuses curved outlines), and
// a panel past 475 mm is told to shrink.
TEST(PanelPlan, RulesShrinkATooBigPanelAndJudgeArcsOnlyWhenRead) {
  auto rule_texts = [](const json& rules) {
    std::vector<std::string> out;
    for (const json& r : rules) out.push_back(r["rule"]);
    return out;
  };
  edachecks::PanelRuleFacts f{.boardWidth = 250, .boardHeight = 100, .panelWidth = 500, .panelHeight = 110,
                              .rail = 5, .thickness = 1.6, .cutsX = 1, .cutsY = 2};
  json rules = edachecks::panel_rules(f);
  EXPECT_EQ(rules[0]["detail"], "500 x 110 mm: use fewer rows or columns to stay within 475 mm each way");
  EXPECT_EQ(rules[0]["ok"], false);
  const std::vector<std::string> without = rule_texts(rules);
  EXPECT_EQ(std::count(without.begin(), without.end(), "straight board edges on the cuts (no arcs)"), 0);
  f.outlineArcs = true;
  rules = edachecks::panel_rules(f);
  EXPECT_EQ(rules.size(), without.size() + 1);
  for (const json& r : rules)
    if (r["rule"] == "straight board edges on the cuts (no arcs)") { EXPECT_EQ(r["ok"], false); }
  f.panelWidth = 60;
  EXPECT_EQ(edachecks::panel_rules(f)[0]["detail"],
            "60 x 110 mm: add rows or columns, or widen the rails (railMm), to reach 70 mm each way");
}

}  // namespace panel_test
