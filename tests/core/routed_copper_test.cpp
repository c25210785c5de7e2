#include "kicad-core/freerouting/routed_copper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/freerouting/freerouting_run.h"

namespace {

using nlohmann::json;

// Two copper layers, GND and VCC, one GND track and one via already there.
kcore::Pcb routed_board() {
  const std::string text = R"((kicad_pcb (version 20241229) (generator "pcbnew")
  (layers (0 "F.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (net 0 "") (net 1 "GND") (net 2 "VCC")
  (segment (start 10 10) (end 20 10) (width 0.25) (layer "F.Cu") (net 2) (uuid "s1"))
  (via (at 30 30) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 2) (uuid "v1"))
))";
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "routed.kicad_pcb");
  EXPECT_TRUE(pcb) << pcb.error().message;
  return *pcb;
}

kcore::SessionWire wire(std::string net, std::string layer, std::vector<kcore::geo::Pt> pts, double width = 0.25) {
  return {.net = std::move(net), .layer = std::move(layer), .points = std::move(pts), .width = width};
}

TEST(RoutedCopperPlan, SessionItemsBecomeNewCopperAsTheBoardAndRulesSay) {
  const kcore::Pcb pcb = routed_board();
  kcore::RouteRules defaults;  // 0.25 tracks, 0.8/0.4 vias
  kcore::RouteRules just_wider = defaults;
  just_wider.trackWidth = 0.2000005;
  struct Case {
    const char* name;
    kcore::SessionRoutes session;
    const kcore::RouteRules* rules;
    std::optional<std::vector<std::string>> filter;
    json routed;  // the keys of routed_json that matter here
    json copper;  // routed_copper_json, when given
  };
  const Case cases[] = {
      {"an existing track with reversed ends and another net still counts as existing; the net gains nothing",
       {.wires = {wire("GND", "F.Cu", {{20, 10}, {10, 10}})}},
       &defaults, std::nullopt,
       {{"nets", json::array()}, {"skippedExisting", 0}, {"unroutedNets", {"GND", "VCC"}}}, json::array()},
      {"a wire's existing part is skipped and counted, its new part planned",
       {.wires = {wire("GND", "F.Cu", {{10, 10}, {20, 10}, {20, 20}})}},
       &defaults, std::nullopt,
       {{"nets", {"GND"}}, {"segments", 1}, {"skippedExisting", 1}, {"unroutedNets", {"VCC"}}},
       {{{"net", "GND"},
         {"segments", {{{"start", {20, 10}}, {"end", {20, 20}}, {"layer", "F.Cu"}, {"width", 0.25}}}},
         {"vias", json::array()},
         {"skippedExisting", 1},
         {"widened", 0}}}},
      {"ends 0.00005 mm apart are no segment; the same ends on another layer are new copper",
       {.wires = {wire("GND", "F.Cu", {{50, 50}, {50.00005, 50.00005}}), wire("GND", "B.Cu", {{10, 10}, {20, 10}})}},
       &defaults, std::nullopt,
       {{"nets", {"GND"}}, {"segments", 1}, {"skippedExisting", 0}}, nullptr},
      {"a 0.2 wire on a 0.25 class is widened; a class 0.0000005 wider is not",
       {.wires = {wire("VCC", "F.Cu", {{0, 0}, {5, 0}}, 0.2)}},
       &defaults, std::nullopt,
       {{"segments", 1}, {"widened", 1}, {"perNet", {{{"net", "VCC"}, {"segments", 1}, {"vias", 0}, {"widened", 1}}}}},
       nullptr},
      {"a class width 0.0000005 wider changes nothing",
       {.wires = {wire("VCC", "F.Cu", {{0, 0}, {5, 0}}, 0.2)}},
       &just_wider, std::nullopt,
       {{"segments", 1}, {"widened", 0}}, nullptr},
      {"vias: an existing one is skipped, a drill as wide as the via halves, none given takes the class",
       {.vias = {{.net = "GND", .padstack = "v", .x = 30.00005, .y = 30, .size = 0.6, .drill = 0.6},
                 {.net = "GND", .padstack = "v", .x = 40, .y = 40, .size = 0.6, .drill = 0.6},
                 {.net = "GND", .padstack = "v", .x = 41, .y = 41}}},
       &defaults, std::nullopt,
       {{"vias", 2}, {"skippedExisting", 1}},
       {{{"net", "GND"},
         {"segments", json::array()},
         {"vias",
          {{{"at", {40, 40}}, {"layers", {"F.Cu", "B.Cu"}}, {"size", 0.6}, {"drill", 0.3}},
           {{"at", {41, 41}}, {"layers", {"F.Cu", "B.Cu"}}, {"size", 0.8}, {"drill", 0.4}}}},
         {"skippedExisting", 1},
         {"widened", 0}}}},
      {"a layer the board lacks, an unknown net and a filtered-out net are dropped",
       {.wires = {wire("GND", "In5.Cu", {{0, 0}, {5, 0}}), wire("NOPE", "F.Cu", {{0, 0}, {5, 0}}),
                  wire("VCC", "F.Cu", {{0, 0}, {5, 0}}), wire("GND", "F.Cu", {{0, 1}, {5, 1}})}},
       &defaults, std::vector<std::string>{"GND"},
       {{"nets", {"GND"}}, {"segments", 1}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kcore::RoutedPlan plan = kcore::plan_routed_copper(
        c.session, pcb, *c.rules,
        {.nets = &c.filter, .routedNets = {"GND", "VCC"}, .planeLayers = {"B.Cu"}});
    const json routed = kcore::routed_json(plan);
    for (const auto& [key, want] : c.routed.items()) EXPECT_EQ(routed[key], want) << key << ": " << routed.dump();
    if (!c.copper.is_null()) { EXPECT_EQ(kcore::routed_copper_json(plan), c.copper); }
  }
}

TEST(RoutedCopperPlan, RecordsFollowFirstAppearanceAndCountPlaneLayerTracks) {
  const kcore::Pcb pcb = routed_board();
  kcore::SessionRoutes session;
  session.wires = {wire("VCC", "B.Cu", {{0, 0}, {1, 0}, {1, 1}}), wire("GND", "F.Cu", {{0, 5}, {1, 5}})};
  session.vias = {{.net = "GND", .padstack = "v", .x = 1, .y = 5, .size = 0.6, .drill = 0.3}};
  const std::optional<std::vector<std::string>> none;
  const json routed = kcore::routed_json(kcore::plan_routed_copper(
      session, pcb, {}, {.nets = &none, .routedNets = {"GND", "VCC", "+5V"}, .planeLayers = {"B.Cu"}}));
  EXPECT_EQ(routed["nets"], json({"VCC", "GND"}));
  EXPECT_EQ(routed["netCount"], 2);
  EXPECT_EQ(routed["segments"], 3);
  EXPECT_EQ(routed["vias"], 1);
  EXPECT_EQ(routed["segmentsOnPlaneLayers"], 2);
  EXPECT_EQ(routed["unroutedNets"], json({"+5V"}));
}

TEST(RouterOutput, PassNumbersAndTheUnroutedLineAreReadAsTheRouterWritesThem) {
  const struct {
    const char* line;
    std::optional<std::uint32_t> pass;
  } passes[] = {{"Pass 3 of 20", 3},          {"pass #3", 3},          {"passes: 3 then pass 4", std::nullopt},
                {"Auto-routing pass", std::nullopt}, {"PASS:12", 12},     {"pass 99999999999", std::nullopt},
                {"nothing here", std::nullopt}, {"bypass 7", 7}};
  for (const auto& c : passes) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kcore::parse_pass_number(c.line), c.pass);
  }
  kcore::RouterOutput out;
  out.take_line("Pass 4 ...");
  out.take_line("Pass 2 ...");
  out.take_line("12 unrouted and 4 violations");
  EXPECT_EQ(out.highestPass, 4u);
  EXPECT_EQ(out.unrouted, 12u);
  EXPECT_EQ(out.violations, 4u);
  out.take_line("x unrouted and 3");
  EXPECT_EQ(out.unrouted, 12u) << "a line without both counts changes nothing";
  for (int i = 0; i < 50; ++i) out.take_line("line " + std::to_string(i));
  ASSERT_EQ(out.tail.size(), kcore::kRouterTailLines);
  EXPECT_EQ(out.tail.front(), "line 10");
  EXPECT_EQ(out.tail.back(), "line 49");
}

}  // namespace
