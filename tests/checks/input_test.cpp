#include "zelk-eda-checks/input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/helpers.h"

namespace {

using nlohmann::json;
using namespace edachecks;

TEST(EngineReaders, CompanionsUnwrapOneVerbReplyLevel) {
  const json rows = json::array({{{"kind", "via"}, {"sizeMm", 0.6}, {"drillMm", 0.3}}});
  const json as_object = {{"rules", {{"rules", rows}}}};
  const json as_reply = {{"rules", {{"success", true}, {"data", {{"rules", rows}}}}}};
  const json as_array = {{"rules", rows}};
  EXPECT_EQ(rule_rows(as_object).size(), 1u);
  EXPECT_EQ(rule_rows(as_reply).size(), 1u);
  EXPECT_EQ(rule_rows(as_array).size(), 1u);
  EXPECT_TRUE(rule_rows({{"rules", {{"rules", "text"}}}}).empty());
  EXPECT_FALSE(arg_payload({{"stack", nullptr}}, "stack"));
  EXPECT_FALSE(body_boxes({{"bodies", {{"bodies", 3}}}}));
  EXPECT_TRUE(body_boxes({{"bodies", json::array()}}));
}

TEST(EngineReaders, ArcOutlinesSampleAsSpecified) {
  struct Case { double a1, a2; std::size_t points; };
  for (const Case& c : {Case{0, 90, 46}, Case{0, 6, 5}, Case{30, 30, 181}}) {
    const json board = {{"outlineEdges", {{{"kind", "arc"}, {"center", {0, 0}}, {"radius", 1},
                                           {"angle1", c.a1}, {"angle2", c.a2}}}}};
    EXPECT_EQ(outline_polygon(board).size(), c.points) << c.a1 << ".." << c.a2;
  }
  const json straight = {{"outlineEdges", {{{"start", {0, 0}}}, {{"start", {5, 0}}}, {{"start", {5, 5}}}}}};
  EXPECT_EQ(outline_polygon(straight).size(), 3u);
  EXPECT_EQ(outline_polygon({{"outline", {{1, 1}, {2, 2}}}}).size(), 2u);
  EXPECT_TRUE(outline_polygon(json::object()).empty());

  const json arc_only = {{"outlineEdges", {{{"kind", "arc"}, {"center", {10, 10}}, {"radius", 5},
                                            {"angle1", 0}, {"angle2", 360}}}}};
  auto box = outline_bbox(arc_only);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->min_x, 5, 1e-9);
  EXPECT_NEAR(box->max_y, 15, 1e-9);
  EXPECT_FALSE(outline_bbox(json::object()));
}

TEST(EngineReaders, HugeArcAnglesAreBounded) {
  for (double a : {1e300, 1e18, -1e17}) {
    const json board = {{"outlineEdges", {{{"kind", "arc"}, {"center", {0, 0}}, {"radius", 1},
                                           {"angle1", 0}, {"angle2", a}}}}};
    EXPECT_LE(outline_polygon(board).size(), 182u);
    const json board2 = {{"outlineEdges", {{{"kind", "arc"}, {"center", {0, 0}}, {"radius", 1},
                                            {"angle1", a}, {"angle2", a + 10}}}}};
    auto box = outline_bbox(board2);  // must return at all
    EXPECT_TRUE(box);
  }
}

TEST(EngineReaders, StackAndCopperLayers) {
  const json four = {{"layers", {json::object(), json::object(), json::object(), json::object()}}};
  std::vector<std::string> names;
  for (const auto& r : copper_layer_roles(four)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  EXPECT_EQ(copper_layer_roles({{"layers", {json::object()}}})[0].name, "F.Cu");

  EXPECT_EQ(copper_by_layer(json::object(), {{"stack", {{"copperLayers", 6}}}}),
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "In3.Cu", "In4.Cu", "B.Cu"}));
  const json board = {{"tracks", {{{"layer", "In3.Cu"}}, {{"layer", "In1.Cu"}}, {{"layer", "In+.Cu"}}}}};
  EXPECT_EQ(copper_by_layer(board, json::object()),
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In3.Cu", "B.Cu"}));
  EXPECT_EQ(copper_by_layer(json::object(), {{"stack", {{"copperLayers", 1000000000}}}}),
            (std::vector<std::string>{"F.Cu", "B.Cu"}));
}

TEST(EngineReaders, RulesGiveViaSizeAndClearance) {
  std::vector<json> rows = {{{"kind", "VIA"}, {"sizeMm", 0.6}, {"drillMm", 0.3}}};
  auto via = via_size_from_rules(rows);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->size_mm, 0.6);
  EXPECT_EQ(via->drill_mm, 0.3);
  rows[0]["enabled"] = false;
  EXPECT_FALSE(via_size_from_rules(rows));
  const std::vector<json> routing = {
      {{"descriptor", "Routing Via (PreferredWidth=20mil)(PreferredHoleWidth=0.3mm)"}, {"priority", 5}},
      {{"descriptor", "Routing Via (PreferedWidth=0.8)(PreferredWidth=0.9)(PreferredHoleWidth=0.4)"},
       {"scope1", "All"}}};
  via = via_size_from_rules(routing);
  ASSERT_TRUE(via);
  EXPECT_DOUBLE_EQ(via->size_mm, 0.8);
  EXPECT_DOUBLE_EQ(via->drill_mm, 0.4);

  auto clearance = [](std::vector<std::pair<double, bool>> spec) {
    std::vector<json> r;
    for (auto [v, all] : spec) {
      json row = {{"kind", 0}, {"clearanceMm", v}};
      if (!all) row["scope1"] = "NetA";
      r.push_back(row);
    }
    return rules_clearance_mm(r);
  };
  EXPECT_EQ(clearance({{0.2, true}, {0.15, true}, {0.3, false}}), 0.2);
  EXPECT_EQ(clearance({{0.3, false}, {0.25, false}}), 0.25);
  EXPECT_FALSE(clearance({}));
}

TEST(EngineReaders, PadBoxesPartShapesAndPartsStacked) {
  const Box b = pad_box({{"x", 0}, {"y", 0}, {"sizeX", 2}, {"sizeY", 1}, {"rotation", 90}});
  EXPECT_NEAR(b.max_x - b.min_x, 1, 1e-9);
  EXPECT_NEAR(b.max_y - b.min_y, 2, 1e-9);

  const json pads = {{{"ref", "U1"}, {"x", 0}, {"y", 0}, {"sizeX", 1}, {"sizeY", 1}},
                     {{"ref", "U2"}, {"x", 10}, {"y", 0}, {"sizeX", 1}, {"sizeY", 1}},
                     {{"ref", "TP3"}, {"x", 20}, {"y", 0}, {"sizeX", 1}, {"sizeY", 1}}};
  auto body = [](const char* ref, double x0, double x1, double z0, double z1) {
    return json{{"ref", ref}, {"x0", x0}, {"x1", x1}, {"y0", -1}, {"y1", 1}, {"z0", z0}, {"z1", z1}};
  };
  auto boxes = *body_boxes({{"bodies", {body("U1", 0, 5, 0, 2), body("U2", 5.4, 9, 0, 2)}}});
  EXPECT_FALSE(parts_stacked(pads, boxes, "U1", "U2", 0.25));
  boxes = *body_boxes({{"bodies", {body("U1", 0, 5, 0, 2), body("U2", 5.4, 9, 3, 4)}}});
  EXPECT_TRUE(parts_stacked(pads, boxes, "U1", "U2", 0.25));
  EXPECT_FALSE(parts_stacked(pads, boxes, "U1", "NOPADS", 0.25));
  // A test point without a body counts as a flat body at height 0.
  boxes = *body_boxes({{"bodies", {body("U2", 15, 19.9, 0, 2)}}});
  EXPECT_FALSE(parts_stacked(pads, boxes, "U2", "TP3", 0.25));

  const json board = {{"components", {{{"ref", "U1"}, {"side", "bottom"}}}}, {"pads", pads}};
  auto shapes = part_shapes(board, {{"U1", Box{-3, -3, 3, 3}}, {"X9", Box{0, 0, 1, 1}}});
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_TRUE(shapes["U1"].bottom);
  EXPECT_EQ(shapes["U1"].box.min_x, -3);
}

TEST(EngineHelpers, NetNameRules) {
  namespace names = kcore::names;
  for (const char* n : {"gnd", "Gnd_Sense", "MOTOR_GND"})
    EXPECT_TRUE(names::is_ground(n, names::GroundNames::Exact)) << n;
  for (const char* n : {"/sheet/GND", "AGND2"}) EXPECT_FALSE(names::is_ground(n, names::GroundNames::Exact)) << n;
  for (const char* n : {"/sheet/GND", "/VSS_CORE", "0v"})
    EXPECT_TRUE(names::is_ground(n, names::GroundNames::WholeName)) << n;
  EXPECT_FALSE(names::is_ground("/sheet/VSS", names::GroundNames::WholeName));
  for (const char* n : {"+5V", "-12V", "/power/VCC_3V3", "3V3", "VBAT", "V5V"})
    EXPECT_TRUE(names::is_supply(n, names::SupplyNames::RailPrefix)) << n;
  for (const char* n : {"-V", "GND", "3.3V", "NET1"})
    EXPECT_FALSE(names::is_supply(n, names::SupplyNames::RailPrefix)) << n;
}

TEST(EngineHelpers, DesignatorsSortNaturally) {
  auto k = split_designator("R");
  EXPECT_EQ(k.prefix, "R");
  EXPECT_EQ(k.number, 0u);
  k = split_designator("10K");
  EXPECT_EQ(k.prefix, "");
  EXPECT_EQ(k.number, 10u);
  EXPECT_EQ(k.rest, "K");
  EXPECT_EQ(kcore::names::reference_letters("TP1"), "TP");
  std::vector<std::string> refs = {"R1", "R10", "R2", "r3", "R10A", "U1", "C10", "C2"};
  std::stable_sort(refs.begin(), refs.end(), [](auto& a, auto& b) { return designator_text_less(a, b); });
  EXPECT_EQ(refs, (std::vector<std::string>{"C2", "C10", "R1", "R2", "r3", "R10", "R10A", "U1"}));
  std::vector<double> nums = {3, NAN, 1, 2};
  std::stable_sort(nums.begin(), nums.end(), plain_number_less);
  EXPECT_EQ(nums[0], 1);
  EXPECT_TRUE(std::isnan(nums[3]));
}

TEST(EngineHelpers, GeometryPrimitives) {
  EXPECT_EQ(kcore::geo::segment_distance({0, 0}, {1, 0}, {1, 0}, {2, 5}), 0);
  EXPECT_DOUBLE_EQ(kcore::geo::segment_distance({0, 0}, {1, 0}, {0, 1}, {1, 1}), 1);
  BlockerShape s = pad_copper_polygon({{"shape", "round"}, {"sizeX", 1.6}, {"sizeY", 1.6}, {"x", 2}, {"y", 3}});
  EXPECT_TRUE(s.is_capsule);
  EXPECT_DOUBLE_EQ(s.half_width, 0.8);
  EXPECT_DOUBLE_EQ(s.a.x, s.b.x);
  s = pad_copper_polygon({{"shape", "round"}, {"sizeX", 3}, {"sizeY", 1}});
  EXPECT_DOUBLE_EQ(s.half_width, 0.5);
  EXPECT_DOUBLE_EQ(s.a.x, -1);
  EXPECT_DOUBLE_EQ(s.b.x, 1);
  s = pad_copper_polygon({{"shape", "rect"}, {"sizeX", 2}, {"sizeY", 1}, {"copperPoints", {{0, 0}, {1, 1}}}});
  EXPECT_FALSE(s.is_capsule);
  EXPECT_EQ(s.polygon.size(), 4u);
  const std::vector<std::string> cu = {"F.Cu", "In1.Cu", "B.Cu"};
  EXPECT_EQ(item_layers({{"drill", 0.3}}, cu), cu);
  EXPECT_EQ(item_layers({{"layer", "In1.Cu"}}, cu), (std::vector<std::string>{"In1.Cu"}));
}

}  // namespace
