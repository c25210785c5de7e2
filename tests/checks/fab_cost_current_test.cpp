// The board's measurements, the fab capability check, the clearance rule
// values, the cost figures and the current capacity, on small boards whose
// answers can be worked out by hand.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace fab_cost_current_test {

using nlohmann::json;
using edachecks::engine::run;

json rect_outline(double w, double h) { return json::array({{0, 0}, {w, 0}, {w, h}, {0, h}}); }

json track(const char* layer, double w, double x1, double y1, double x2, double y2, const char* net = "N1") {
  return {{"layer", layer}, {"width", w}, {"start", {{"x", x1}, {"y", y1}}}, {"end", {{"x", x2}, {"y", y2}}}, {"net", net}};
}
json arc_track(double width, double cx, double cy, double r, double a1, double a2) {
  const double rad = 3.141592653589793 / 180;
  return {{"layer", "F.Cu"}, {"width", width}, {"center", {{"x", cx}, {"y", cy}}}, {"radius", r},
          {"startAngle", a1}, {"endAngle", a2}, {"net", "ARC"},
          {"start", {{"x", cx + r * std::cos(a1 * rad)}, {"y", cy + r * std::sin(a1 * rad)}}}};
}
json via(double x, double y, double size, double drill, const char* net = "GND") {
  return {{"position", {{"x", x}, {"y", y}}}, {"size", size}, {"drill", drill}, {"net", net}};
}
json pad(const char* ref, const char* name, double x, double y, double sx, double sy, double drill,
         const char* net = "") {
  return {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", sx}, {"sizeY", sy}, {"drill", drill},
          {"net", net}, {"layer", drill > 0 ? "*.Cu" : "F.Cu"}, {"shape", "rect"}};
}

// ---- measure_board ----

TEST(MeasureBoard, EachEntryNamesTheSmallestFeatureAndWhereItIs) {
  struct Case {
    const char* why;
    json board;
    const char* key;
    json want;  // null: the entry is absent
  };
  const json outline = rect_outline(20, 10);
  const Case cases[] = {
      {"the first of two equal narrowest tracks; F.Mask is no copper",
       {{"tracks", {track("F.Mask", 0.05, 1, 1, 2, 1), track("F.Cu", 0.2, 1, 1, 5, 1, "A"),
                    track("B.Cu", 0.2, 3, 3, 4, 3, "B"), track("*.Cu", 0.1, 5, 5, 6, 5)}}},
       "track",
       {{"mm", 0.2}, {"at", {{"net", "A"}, {"layer", "F.Cu"}, {"from", {1, 1}}}}}},
      {"a via whose drill fills it has no ring",
       {{"vias", {via(1, 1, 0.3, 0.3), via(2, 2, 0.6, 0.3, "B")}}},
       "viaAnnularRing",
       {{"mm", 0.15}, {"at", {{"net", "B"}, {"at", {2, 2}}}}}},
      {"no via with a ring", {{"vias", {via(1, 1, 0.3, 0.3)}}}, "viaAnnularRing", nullptr},
      {"the smallest via diameter", {{"vias", {via(1, 1, 0.6, 0.3), via(2, 2, 0.5, 0.25, "X")}}}, "viaDiameter",
       {{"mm", 0.5}, {"at", {{"net", "X"}, {"at", {2, 2}}}}}},
      {"a drilled pad's ring is on its smaller side",
       {{"pads", {pad("U1", "1", 3, 3, 1.0, 1.6, 0.6)}}},
       "padAnnularRing",
       {{"mm", 0.2}, {"at", {{"pad", "U1.1"}, {"at", {3, 3}}}}}},
      {"an undrilled pad's smaller side", {{"pads", {pad("R1", "2", 6, 3, 0.3, 0.5, 0)}}}, "smdPad",
       {{"mm", 0.3}, {"at", {{"pad", "R1.2"}, {"at", {6, 3}}}}}},
      {"a pad without a reference still writes the full stop", {{"pads", {pad("", "7", 6, 3, 0.3, 0.5, 0)}}},
       "smdPad", {{"mm", 0.3}, {"at", {{"pad", ".7"}, {"at", {6, 3}}}}}},
      {"the later of two largest drills",
       {{"vias", {via(1, 1, 0.8, 0.4, "A"), via(5, 1, 0.8, 0.4, "B")}}},
       "largestDrill",
       {{"mm", 0.4}, {"at", {{"via", "B"}, {"at", {5, 1}}}}}},
      {"a via on a through-hole pad is no hole pair",
       {{"vias", {via(3, 3, 0.6, 0.3)}}, {"pads", {pad("U1", "1", 3, 3, 1.0, 1.0, 0.6)}}},
       "holeToHolePad", nullptr},
      {"holes 10.5 mm apart in x are never compared",
       {{"vias", {via(0, 0, 0.6, 0.3), via(10.5, 0, 0.6, 0.3)}}}, "holeToHoleVia", nullptr},
      {"holes 2 mm apart in x and 30 mm in y are compared",
       {{"vias", {via(0, 0, 0.6, 0.3, "A"), via(2, 30, 0.6, 0.3, "B")}}},
       "holeToHoleVia",
       {{"mm", std::round((std::hypot(2, 30) - 0.3) * 1000) / 1000},
        {"at", {{{"via", "A"}, {"at", {0, 0}}}, {{"via", "B"}, {"at", {2, 30}}}}}}},
      {"a pad in a pair makes it a pad pair; overlapping holes are negative",
       {{"vias", {via(0, 0, 0.6, 0.4, "A")}}, {"pads", {pad("J1", "1", 0.3, 0, 1.2, 1.2, 0.8)}}},
       "holeToHolePad",
       {{"mm", -0.3}, {"at", {{{"via", "A"}, {"at", {0, 0}}}, {{"pad", "J1.1"}, {"at", {0.3, 0}}}}}}},
      {"a track end inside, its copper over the edge",
       {{"outline", outline}, {"tracks", {track("F.Cu", 0.4, 10, 5, 19.9, 5)}}},
       "edgeClearance",
       {{"mm", -0.1}, {"at", {{"track", "N1"}, {"layer", "F.Cu"}, {"at", {19.9, 5}}}}}},
      {"a track running past the outline",
       {{"outline", outline}, {"tracks", {track("F.Cu", 0.4, 10, 5, 21, 5)}}},
       "edgeClearance",
       {{"mm", -1.2}, {"at", {{"track", "N1"}, {"layer", "F.Cu"}, {"at", {21, 5}}}}}},
      {"a *.Cu track counts for the edge; a pad is a disc of its larger side",
       {{"outline", outline},
        {"tracks", {track("*.Cu", 0.1, 19.9, 5, 19.9, 6)}},
        {"pads", {pad("", "MH", 1, 5, 1.0, 1.6, 0)}}},
       "edgeClearance",
       {{"mm", 0.05}, {"at", {{"track", "N1"}, {"layer", "*.Cu"}, {"at", {19.9, 5}}}}}},
      {"a pad without a reference is named by its name alone",
       {{"outline", outline}, {"pads", {pad("", "MH", 1, 5, 1.0, 1.6, 0)}}},
       "edgeClearance",
       {{"mm", 0.2}, {"at", {{"pad", "MH"}, {"at", {1, 5}}}}}},
      {"an outline of two points has a size but no edge", {{"outline", {{0, 0}, {5, 3}}}, {"vias", {via(1, 1, 0.6, 0.3)}}},
       "edgeClearance", nullptr},
      {"an arc track is a track: the narrowest may be one",
       {{"tracks", {track("F.Cu", 0.2, 1, 1, 5, 1, "A")}}, {"arcs", {arc_track(0.1, 2, 2, 1, 0, 90)}}},
       "track",
       {{"mm", 0.1}, {"at", {{"net", "ARC"}, {"layer", "F.Cu"}, {"from", {3, 2}}}}}},
      {"an arc track bowing nearer the edge than its ends",
       {{"outline", outline}, {"arcs", {arc_track(0.2, 15, 5, 4.8, -30, 30)}}},
       "edgeClearance",
       {{"mm", 0.1}, {"at", {{"track", "ARC"}, {"layer", "F.Cu"}, {"at", {19.8, 5}}}}}},
      {"the outline's box", {{"outline", outline}}, "boardSize", {{"mm", {20, 10}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json m = edachecks::measure_board(c.board);
    if (c.want.is_null())
      EXPECT_FALSE(m.contains(c.key)) << m.dump();
    else
      EXPECT_EQ(m.value(c.key, json()), c.want) << m.dump();
  }
}

TEST(MeasureBoard, CountsWithoutItems) {
  EXPECT_EQ(edachecks::measure_board({{"outline", rect_outline(5, 5)}}),
            (json{{"boardSize", {{"mm", {5, 5}}}},
                  {"counts", {{"tracks", nullptr}, {"vias", 0}, {"pads", 0}, {"drilledPads", 0}}}}));
  const json m = edachecks::measure_board({{"tracks", json::array()},
                                           {"pads", {pad("U1", "1", 0, 0, 1, 1, 0.5), pad("U1", "2", 2, 0, 1, 1, 0)}}});
  EXPECT_EQ(m["counts"], (json{{"tracks", 0}, {"vias", 0}, {"pads", 2}, {"drilledPads", 1}}));
}

// ---- fab_check ----

json fab_board() {
  return {{"outline", rect_outline(40, 90)},
          {"tracks", {track("F.Cu", 0.1, 5, 5, 10, 5, "SIG")}},
          {"vias", {via(20, 20, 0.45, 0.25, "GND")}},
          {"pads", {pad("U1", "1", 10, 10, 1.0, 1.0, 0.6)}}};
}

json fab_record() {
  return {{"vendor", "ExampleFab"},
          {"process", "standard"},
          {"layerCount", 2},
          {"minTraceWidth", {{"mm", 0.127}}},
          {"minCopperClearance", {{"mm", 0.127}}},
          {"minSpacing", {{"mm", 0.5}}},
          {"minVia", {{"drillMm", 0.2}, {"padMm", 0.4}}},
          {"annularRing", {{"viaMm", 0.1}, {"condition", "1 oz outer copper"}}},
          {"minDrill", {{"mm", 0.3}}},
          {"copperToBoardEdge", {{"mm", 0.3}}},
          {"notes", {"heavier copper widens the limits"}},
          {"sources", {{{"url", "https://fab.example/capabilities"}, {"dateRead", "2026-01-05"}}}}};
}

json fab(json input) { return run("fab_check", input); }

TEST(FabCheck, RecordLimitsFindFeaturesOutsideWithTheirSource) {
  json r = fab({{"board", fab_board()}, {"fab", fab_record()}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const json source = {{"name", "ExampleFab"}, {"url", "https://fab.example/capabilities"}, {"read", "2026-01-05"}};
  EXPECT_EQ(r["outsideLimits"], (json{{{"limit", "minTrack"},
                                       {"limitMm", 0.127},
                                       {"boardMm", 0.1},
                                       {"at", {{"net", "SIG"}, {"layer", "F.Cu"}, {"from", {5, 5}}}},
                                       {"source", source}}}));
  EXPECT_EQ(r["fits"], false);
  EXPECT_EQ(r["fab"]["conditions"], (json{{"annularRing", "1 oz outer copper"}}));
  EXPECT_EQ(r["fab"]["copperOz"], 1);
  EXPECT_FALSE(r["fab"].contains("copperNote"));
  EXPECT_EQ(r["limitsChecked"], (json{"maxLayers", "minClearance", "minEdgeClearance", "minPadAnnularRing",
                                      "minPadHole", "minTrack", "minViaAnnularRing", "minViaDiameter", "minViaDrill"}));
  // Without rules and stack the clearance and the layer count cannot be compared.
  EXPECT_EQ(r["notChecked"], (json{"minClearance", "maxLayers"}));
  EXPECT_EQ(r["costlierOrBelowRecommended"], json::array());

  json input = {{"board", fab_board()}, {"fab", fab_record()}, {"args", {{"limits", {{"minTrack", 0.09}}}}}};
  r = fab(input);
  EXPECT_EQ(r["outsideLimits"], json::array());
  EXPECT_EQ(r["fits"], true);
  EXPECT_EQ(r["measured"]["track"]["mm"], 0.1);
}

TEST(FabCheck, TheRecordsRingMinimumHoldsForViasToo) {
  json record = fab_record();
  record["annularRing"]["viaMm"] = 0.15;
  // The via's ring is 0.1 mm; the pad's 0.2 mm.
  const json r = fab({{"board", fab_board()}, {"fab", record}, {"args", {{"limits", {{"minTrack", 0.1}}}}}});
  ASSERT_EQ(r["outsideLimits"].size(), 1u) << r.dump();
  EXPECT_EQ(r["outsideLimits"][0]["limit"], "minViaAnnularRing");
  EXPECT_EQ(r["outsideLimits"][0]["boardMm"], 0.1);
  EXPECT_EQ(r["outsideLimits"][0]["at"], (json{{"net", "GND"}, {"at", {20, 20}}}));
}

TEST(FabCheck, LimitCases) {
  struct Case {
    const char* why;
    json input;
    json outside;  // the rows' limit names
    json not_checked;
  };
  const json board = fab_board();
  const json four = {{"copperLayers", 4}, {"layers", {{{"copperUm", 35}}, json::object(), json::object(), json::object()}}};
  const Case cases[] = {
      {"equal to the limit is inside", {{"board", board}, {"args", {{"limits", {{"minTrack", 0.1}}}}}}, json::array(),
       json::array()},
      {"within 1e-9 below is inside", {{"board", board}, {"args", {{"limits", {{"minTrack", 0.1000000005}}}}}},
       json::array(), json::array()},
      {"maxLayers against a 4-layer stack", {{"board", board}, {"stack", four}, {"args", {{"limits", {{"maxLayers", 2}}}}}},
       {"maxLayers"}, json::array()},
      {"maxLayers without a stack", {{"board", board}, {"args", {{"limits", {{"maxLayers", 2}}}}}}, json::array(),
       {"maxLayers"}},
      {"a 40 x 90 board turned fits 100 x 50", {{"board", board}, {"args", {{"limits", {{"maxBoardMm", {100, 50}}}}}}},
       json::array(), json::array()},
      {"a 40 x 90 board fits no 100 x 30", {{"board", board}, {"args", {{"limits", {{"maxBoardMm", {100, 30}}}}}}},
       {"maxBoardMm"}, json::array()},
      {"minBoardMm 50 x 50 against 40 x 90", {{"board", board}, {"args", {{"limits", {{"minBoardMm", {50, 50}}}}}}},
       {"minBoardMm"}, json::array()},
      {"the largest hole is milled", {{"board", board}, {"args", {{"limits", {{"maxDrill", 0.5}}}}}}, {"maxDrill"},
       json::array()},
      {"the clearance rule against minClearance",
       {{"board", board}, {"rules", {{{"kind", "clearance"}, {"clearanceMm", 0.1}}}},
        {"args", {{"limits", {{"minClearance", 0.127}}}}}},
       {"minClearance"}, json::array()},
      {"silk limits without silk", {{"board", board}, {"args", {{"limits", {{"minSilkText", 0.8}}}}}}, json::array(),
       {"minSilkText"}},
      {"silk text and lines under their limits",
       {{"board", board},
        {"silk", {{"texts", {{{"side", "top"}, {"size", 0.6}, {"text", "REV A"}, {"x", 1}, {"y", 2}},
                             {{"side", "other"}, {"size", 0.2}}}},
                  {"lines", {{{"side", "top"}, {"width", 0.1}, {"x1", 3}, {"y1", 4}}}}}},
        {"args", {{"limits", {{"minSilkText", 0.8}, {"minSilkLine", 0.15}}}}}},
       {"minSilkLine", "minSilkText"}, json::array()},
      {"a name that checks nothing still makes a verdict", {{"board", board}, {"args", {{"limits", {{"minFoo", 9}}}}}},
       json::array(), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = fab(c.input);
    ASSERT_EQ(r["success"], true) << r.dump();
    json names = json::array();
    for (const json& row : r["outsideLimits"]) names.push_back(row["limit"]);
    EXPECT_EQ(names, c.outside) << r["outsideLimits"].dump();
    EXPECT_EQ(r["notChecked"], c.not_checked);
    EXPECT_EQ(r["fits"], c.outside.empty());
  }
  const json layers = fab({{"board", board}, {"stack", four}, {"args", {{"limits", {{"maxLayers", 2}}}}}});
  EXPECT_EQ(layers["outsideLimits"][0], (json{{"limit", "maxLayers"}, {"limit_", 2}, {"board", 4}}));
  EXPECT_EQ(layers["measured"]["copperLayers"], 4);
  const json drill = fab({{"board", board}, {"args", {{"limits", {{"maxDrill", 0.5}}}}}});
  EXPECT_EQ(drill["outsideLimits"][0]["note"], "larger holes are milled (routed) instead");
  EXPECT_EQ(drill["outsideLimits"][0]["at"], (json{{"pad", "U1.1"}, {"at", {10, 10}}}));
  EXPECT_FALSE(drill["outsideLimits"][0].contains("source"));
}

TEST(FabCheck, SummaryMeasuredOnlyMismatchAndCopperWeight) {
  json r = fab({{"board", fab_board()}});
  EXPECT_EQ(r["fab"], nullptr);
  EXPECT_EQ(r["fits"], nullptr);
  EXPECT_EQ(r["limitsChecked"], json::array());
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("Measured only. Pass a fab's record"));

  const json four = {{"copperLayers", 4}, {"layers", {{{"copperUm", 70}}, json::object(), json::object(), json::object()}}};
  r = fab({{"board", fab_board()}, {"fab", fab_record()}, {"stack", four}});
  EXPECT_EQ(r["fab"]["mismatch"], "the record is for 2 layers; the board has 4: pass the 4-layer record");
  EXPECT_EQ(r["fab"]["copperOz"], 2);
  EXPECT_TRUE(r["fab"]["copperNote"].get<std::string>().starts_with("the board's outer copper is heavier"));
  r = fab({{"board", fab_board()}, {"fab", {{"layerCount", 2}}}, {"args", {{"vendor", "Given"}, {"copperOz", 0.5}}}});
  EXPECT_EQ(r["fab"]["name"], "Given");
  EXPECT_EQ(r["fab"]["copperOz"], 0.5);
  EXPECT_EQ(r["fab"]["source"], nullptr);
  r = fab({{"board", fab_board()}, {"fab", {{"minSpacing", {{"mm", 0.2}}}}}});
  EXPECT_EQ(r["fab"]["name"], "the fab");
  EXPECT_EQ(r["limitsChecked"], json{"minClearance"});
  // The record's copper clearance wins over its spacing.
  r = fab({{"board", fab_board()}, {"fab", fab_record()}, {"rules", {{{"kind", "clearance"}, {"clearanceMm", 0.2}}}}});
  EXPECT_EQ(r["measured"]["clearanceRule"], (json{{"mm", 0.2}}));
  for (const json& row : r["outsideLimits"]) EXPECT_NE(row["limit"], "minClearance") << row.dump();
}

// ---- clearance values of rule rows ----

TEST(RuleClearance, RowsThatSetACopperClearance) {
  struct Case {
    const char* why;
    json row;
    std::optional<double> mm;
    bool whole_board = true;
  };
  const Case cases[] = {
      {"8 mil as a value", {{"kind", "clearance"}, {"value", "8 mil"}}, 0.2032},
      {"a disabled Clearance row", {{"kindName", "Clearance"}, {"clearanceMm", 0.15}, {"enabled", false}}, std::nullopt},
      {"a descriptor's gap in mm", {{"name", "Net clearance"}, {"descriptor", "Clearance (Gap=0.5mm)"}}, 0.5},
      {"a descriptor's gap in mil", {{"name", "Net clearance"}, {"descriptor", "Clearance (Gap=20mil)"}}, 0.508},
      {"edge clearance is no copper clearance", {{"kind", "edge clearance"}, {"clearanceMm", 0.3}}, std::nullopt},
      {"a bare number names no unit", {{"kind", "clearance"}, {"value", "0.2"}}, std::nullopt},
      {"a signed value does not read", {{"kind", "clearance"}, {"value", "-0.2 mm"}}, std::nullopt},
      {"an exponent does not read", {{"kind", "clearance"}, {"value", "2e-1 mm"}}, std::nullopt},
      {"inches", {{"kind", "clearance"}, {"value", " 0.01 in "}}, 0.254},
      {"micrometres", {{"kind", "clearance"}, {"value", "150 um"}}, 0.15},
      {"the kind 0 and minMm; ALL is everything", {{"kind", 0}, {"minMm", 0.1}, {"scope1", "ALL"}}, 0.1},
      {"a scope naming a net", {{"kind", "clearance"}, {"minMm", 0.1}, {"scope1", "/USB_D+"}}, 0.1, false},
      {"same-net rows never count", {{"kind", "clearance"}, {"name", "same net spacing"}, {"clearanceMm", 0.05}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto values = edachecks::rule_clearance_values({c.row});
    if (!c.mm) {
      EXPECT_TRUE(values.empty());
      continue;
    }
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0].first, *c.mm, 1e-12);
    EXPECT_EQ(values[0].second, c.whole_board);
  }
  EXPECT_EQ(edachecks::min_rule_clearance({{{"kind", "clearance"}, {"value", "8 mil"}}}), 0.203);
  EXPECT_EQ(edachecks::min_rule_clearance({{{"kind", 0}, {"minMm", 0.2}}, {{"kind", 0}, {"minMm", 0.1}, {"scope1", "X"}}}),
            0.1);
  EXPECT_FALSE(edachecks::min_rule_clearance({}));
}

// ---- estimate_cost ----

json cost_board(double w, double h) {
  return {{"outline", rect_outline(w, h)},
          {"tracks", {track("F.Cu", 0.2, 1, 1, 2, 1), track("B.Cu", 0.2, 1, 2, 2, 2)}},
          {"vias", {via(5, 5, 0.6, 0.3)}},
          {"pads", {pad("R1", "1", 3, 3, 0.5, 0.5, 0), pad("R1", "2", 4, 3, 0.5, 0.5, 0),
                    pad("J1", "1", 8, 3, 1.7, 1.7, 1.0), pad("J1", "2", 8, 5.54, 1.7, 1.7, 1.0)}},
          {"components", {{{"ref", "R1"}, {"pattern", "R_0603"}, {"side", "top"}},
                          {{"ref", "J1"}, {"pattern", "PinHeader_1x02"}},
                          {{"ref", "X9"}, {"pattern", "NoPads"}, {"side", "bottom"}}}}};
}

json price_record() {
  return {{"vendor", "ExampleFab"},
          {"url", "https://fab.example/prices"},
          {"read", "2026-02-01"},
          {"currency", "EUR"},
          {"pcb", {{{"layers", 2}, {"setup", 10}, {"perM2", 100}}}}};
}

TEST(EstimateCost, WorkedPriceAndFigures) {
  json input = {{"board", cost_board(100, 100)}, {"prices", price_record()}, {"args", {{"quantities", {5}}}}};
  json r = run("estimate_cost", input);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["prices"], (json{{{"quantity", 5}, {"board", 15.0}, {"total", 15.0}, {"perBoard", 3.0}, {"currency", "EUR"}}}));
  EXPECT_EQ(r["assumptions"][0], "Board: 10 setup plus 100 per square metre of boards, from the 2-layer row.");
  EXPECT_EQ(r["source"], (json{{"name", "ExampleFab"}, {"url", "https://fab.example/prices"}, {"read", "2026-02-01"}}));
  EXPECT_EQ(r["rough"], true);
  const json& b = r["board"];
  EXPECT_EQ(b["areaMm2"], 10000.0);
  EXPECT_EQ(b["layers"], 2);
  EXPECT_EQ(b["thicknessMm"], nullptr);
  EXPECT_EQ(b["minTrackMm"], 0.2);
  EXPECT_EQ(b["minDrillMm"], 0.3);
  EXPECT_EQ(b["holes"], 3);
  EXPECT_EQ(b["smdParts"], 1);
  EXPECT_EQ(b["thtParts"], 1);
  EXPECT_EQ(b["totalParts"], 2);
  EXPECT_EQ(b["smdJoints"], 2);
  EXPECT_EQ(b["thtJoints"], 2);
  EXPECT_EQ(b["uniqueParts"], 2);
  EXPECT_EQ(b["assemblySides"], json{"top"});
  EXPECT_EQ(r["notes"].size(), 2u);
}

TEST(EstimateCost, QuantitiesRowsPromotionThicknessAndAssembly) {
  json r = run("estimate_cost", {{"board", cost_board(50, 80)}});
  EXPECT_EQ(r["quantities"], (json{5, 10, 30, 100}));
  EXPECT_EQ(r["prices"], nullptr);
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("The board's numbers only"));
  for (const json& bad : {json{0, 2.5, "3"}, json::array()}) {
    r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"args", {{"quantities", bad}}}});
    EXPECT_EQ(r["error"], "quantities are whole numbers above 0, e.g. [5, 10, 30, 100]");
  }
  json prices = price_record();
  prices["pcb"] = {{{"layers", 2}, {"setup", 0}, {"perM2", 1000}, {"promo", {{"maxMm", {100, 50}}, {"prices", {{5, 2}, {10, 5}}}}}}};
  r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"prices", prices}, {"args", {{"quantities", {7, 0, 20}}}}});
  ASSERT_EQ(r["prices"].size(), 2u) << r.dump();
  EXPECT_EQ(r["prices"][0]["board"], 5.0);   // turned, the promotion's 10-board price
  EXPECT_EQ(r["prices"][1]["board"], 80.0);  // beyond its quantities: 1000 x 0.004 x 20
  EXPECT_EQ(r["assumptions"][1], "Boards up to 100 x 50 mm take the promotional prices [[5,2],[10,5]] where they cover the quantity.");

  prices = price_record();
  prices["pcb"] = {{{"layers", 6}, {"setup", 50}, {"perM2", 0}}, {{"layers", 2}, {"setup", 1}, {"perM2", 0}}};
  prices["thickness"] = {{"standardMm", 1.6}, {"factor", 1.2}};
  const json four = {{"copperLayers", 4}, {"totalUm", 800}};
  r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"prices", prices}, {"stack", four}, {"args", {{"quantities", {1}}}}});
  EXPECT_EQ(r["prices"][0]["board"], 60.0);
  EXPECT_EQ(r["board"]["thicknessMm"], 0.8);
  EXPECT_EQ(r["assumptions"][1], "A thickness other than 1.6 mm multiplies the board price by 1.2.");
  prices["pcb"] = {{{"layers", 2}, {"setup", 1}, {"perM2", 0}}};
  r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"prices", prices}, {"stack", four}});
  EXPECT_EQ(r, (json{{"success", false}, {"errorCode", "bad_prices"},
                     {"error", "the price record has no row for 4 copper layers"}, {"engine", "zelk-eda-checks 0.24.0"}}));

  prices = price_record();
  r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"prices", prices}, {"args", {{"assembly", true}}}});
  EXPECT_EQ(r["error"], "assembly was asked for, but the price record has no assembly rates");
  prices["assembly"] = {{"setupPerSide", 8}, {"stencilPerSide", 7}, {"perSmdJoint", 0.01}, {"perThtJoint", 0.1},
                        {"perExtendedPart", 3}};
  prices["excludes"] = {"shipping"};
  r = run("estimate_cost",
          {{"board", cost_board(50, 80)}, {"prices", prices}, {"args", {{"assembly", true}, {"quantities", {10}}}}});
  // (8 + 7) x 1 side + (0.01 x 2 + 0.1 x 2) x 10 + 3 x 2 extended parts.
  EXPECT_EQ(r["prices"][0]["assembly"], 23.2);
  EXPECT_TRUE(r["assumptions"][1].get<std::string>().ends_with(
      "(2 of 2 unique parts counted as extended; pass basicParts to count the basic ones)."));
  EXPECT_EQ(r["assumptions"].back(), "Not included: shipping.");
  r = run("estimate_cost", {{"board", cost_board(50, 80)}, {"prices", prices},
                            {"args", {{"assembly", true}, {"quantities", {10}}, {"basicParts", 20}}}});
  EXPECT_EQ(r["prices"][0]["assembly"], 17.2);
  json bare = cost_board(50, 80);
  bare["components"] = json::array();
  r = run("estimate_cost", {{"board", bare}, {"prices", prices}, {"args", {{"assembly", true}}}});
  EXPECT_FALSE(r["prices"][0].contains("assembly"));
  EXPECT_TRUE(r["assumptions"][1].get<std::string>().starts_with("Assembly: setup and stencil"));

  json three = cost_board(50, 80);
  three["tracks"].push_back(track("In1.Cu", 0.2, 1, 1, 2, 1));
  EXPECT_EQ(run("estimate_cost", {{"board", three}})["board"]["layers"], 3);
}

// ---- current_capacity ----

json vin_board(const char* layer, double width) {
  return {{"nets", {"VIN", "GND"}},
          {"tracks", {track(layer, width, 1, 2, 10, 2, "VIN")}},
          {"vias", {via(3, 3, 0.6, 0.4, "VIN"), via(4, 4, 0.6, 0.3, "VIN")}},
          {"polygons", {{{"net", "GND"}, {"layer", "B.Cu"}}}}};
}

json four_layer_stack() {
  return {{"layers", {{{"copperUm", 35}}, {{"copperUm", 18}}, {{"copperUm", 0}}, {{"copperUm", 35}}}}};
}

TEST(CurrentCapacity, WidthsFromTheChartAndViasPerLayerChange) {
  struct Case {
    const char* why;
    const char* layer;
    json args;
    json stack;
    double needed;
  };
  const Case cases[] = {
      {"3 A on F.Cu, 35 um, rise 10", "F.Cu", {{"nets", {{"VIN", 3}}}}, nullptr, 1.367},
      {"rise 30", "F.Cu", {{"nets", {{"VIN", 3}}}, {"riseC", 30}}, nullptr, 0.702},
      {"an inner layer", "In1.Cu", {{"nets", {{"VIN", 3}}}}, {{"layers", {json::object(), json::object(), json::object(), json::object()}}},
       3.556},
      {"without a stack there are two layers: In1.Cu is the bottom", "In1.Cu", {{"nets", {{"VIN", 3}}}}, nullptr, 1.367},
      {"In2.Cu of four layers: inner, and a 0 um entry falls back to 35 um", "In2.Cu", {{"nets", {{"VIN", 3}}}},
       four_layer_stack(), 3.556},
      {"In3.Cu of four layers is the bottom: outer", "In3.Cu", {{"nets", {{"VIN", 3}}}}, four_layer_stack(), 1.367},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json input = {{"board", vin_board(c.layer, 0.5)}, {"args", c.args}};
    if (!c.stack.is_null()) input["stack"] = c.stack;
    const json r = run("current_capacity", input);
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& row = r["nets"][0]["layers"][0];
    EXPECT_EQ(row["neededMm"], c.needed) << row.dump();
    EXPECT_EQ(row["narrowestMm"], 0.5);
    EXPECT_EQ(row["at"], (json{1, 2}));
    EXPECT_EQ(row["ok"], false);
    EXPECT_EQ(r["nets"][0]["shortOn"], json{c.layer});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("shortOn names"));
    EXPECT_EQ(r["assumed"].is_null(), !c.stack.is_null());
  }
  const json r = run("current_capacity", {{"board", vin_board("F.Cu", 0.5)}, {"args", {{"nets", {{"vin", 3}}}}}});
  EXPECT_EQ(r["nets"][0]["net"], "vin");
  EXPECT_EQ(r["nets"][0]["vias"], (json{{"count", 2}, {"smallestDrillMm", 0.3}, {"ampsEach", 0.95}, {"neededPerLayerChange", 4}}));
  EXPECT_EQ(r["nets"][0]["poursOn"], json::array());
  EXPECT_EQ(r["riseC"], 10);
  EXPECT_EQ(r["platingUm"], 25);

  const json wide = run("current_capacity", {{"board", vin_board("F.Cu", 1.5)}, {"args", {{"nets", {{"VIN", 3}, {"GND", 1}}}}}});
  ASSERT_EQ(wide["nets"].size(), 2u);
  EXPECT_EQ(wide["nets"][0]["net"], "GND");  // requested names in sorted order
  EXPECT_EQ(wide["nets"][0]["layers"], json::array());
  EXPECT_EQ(wide["nets"][0]["vias"], nullptr);
  EXPECT_EQ(wide["nets"][0]["poursOn"], json{"B.Cu"});
  EXPECT_EQ(wide["ok"], true);
  EXPECT_TRUE(wide["_hint"].get<std::string>().starts_with("Every routed layer"));

  json tens = vin_board("In10.Cu", 0.5);
  tens["tracks"].push_back(track("In2.Cu", 0.5, 0, 0, 1, 0, "VIN"));
  const json sorted = run("current_capacity", {{"board", tens}, {"args", {{"nets", {{"VIN", 1}}}}}});
  EXPECT_EQ(sorted["nets"][0]["layers"][0]["layer"], "In10.Cu");
  EXPECT_EQ(sorted["nets"][0]["layers"][1]["layer"], "In2.Cu");
}

TEST(CurrentCapacity, ArgumentsThatGiveNoFiniteWidthAreRefused) {
  struct Case {
    const char* why;
    json input;
    const char* code;
    std::string error;
  };
  const char* nets_error = "nets is {net: amps}, e.g. {\"VIN\": 3, \"GND\": 3}";
  const json board = vin_board("F.Cu", 0.5);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"zero amps, even without a board", {{"args", {{"nets", {{"VIN", 0}}}}}}, "bad_args", nets_error},
      {"amps as text", {{"args", {{"nets", {{"VIN", "3"}}}}}}, "bad_args", nets_error},
      {"no nets", {{"board", board}, {"args", {{"nets", json::object()}}}}, "bad_args", nets_error},
      {"NaN amps", {{"board", board}, {"args", {{"nets", {{"VIN", nan}}}}}}, "bad_args", nets_error},
      {"infinite amps", {{"board", board}, {"args", {{"nets", {{"VIN", inf}}}}}}, "bad_args", nets_error},
      {"a rise of 0", {{"board", board}, {"args", {{"nets", {{"VIN", 3}}}, {"riseC", 0}}}}, "bad_args",
       "riseC is the allowed temperature rise in degrees Celsius: a number above 0, e.g. 10"},
      {"a negative rise", {{"board", board}, {"args", {{"nets", {{"VIN", 3}}}, {"riseC", -5}}}}, "bad_args",
       "riseC is the allowed temperature rise in degrees Celsius: a number above 0, e.g. 10"},
      {"no plating", {{"board", board}, {"args", {{"nets", {{"VIN", 3}}}, {"platingUm", 0}}}}, "bad_args",
       "platingUm is the via barrel's copper plating in micrometres: a number above 0, e.g. 25"},
      {"no board", {{"args", {{"nets", {{"VIN", 3}}}}}}, "bad_args",
       "the input has no board: pass the board model (routing_state) as board"},
      {"a net the board lacks", {{"board", board}, {"args", {{"nets", {{"VIN", 3}, {"VBUS", 1}, {"AUX", 1}}}}}},
       "no_such_net", "not nets on this board: [\"AUX\", \"VBUS\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = run("current_capacity", c.input);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_EQ(run("current_capacity", {{"board", board}, {"args", {{"nets", {{"X", 1}}}}}})["nets"], (json{"VIN", "GND"}));
}

// The numbers worked by hand for each formula, in one table.
TEST(BoardChecksWorkedNumbers, HandWorkedExamples) {
  const json four = {{"layers", {json::object(), json::object(), json::object(), json::object()}}};
  const json stripline = {{"layers", {{{"name", "F.Cu"}, {"dielectricUm", 200}, {"dk1000", 4000}},
                                      {{"name", "In1.Cu"}, {"dielectricUm", 300}, {"dk1000", 4600}},
                                      {{"name", "B.Cu"}}}}};
  const json even = {{"layers", {{{"name", "F.Cu"}, {"dielectricUm", 200}, {"dk1000", 4360}},
                                 {{"name", "In1.Cu"}, {"dielectricUm", 300}, {"dk1000", 4360}},
                                 {{"name", "B.Cu"}}}}};
  struct Case {
    const char* what;
    const char* tool;
    json input;
    const char* pointer;
    json want;
  };
  const Case cases[] = {
      {"3 A on 0.5 mm of F.Cu, 35 um, rise 10", "current_capacity",
       {{"board", vin_board("F.Cu", 0.5)}, {"args", {{"nets", {{"VIN", 3}}}}}}, "/nets/0/layers/0/neededMm", 1.367},
      {"the same with a rise of 30", "current_capacity",
       {{"board", vin_board("F.Cu", 0.5)}, {"args", {{"nets", {{"VIN", 3}}}, {"riseC", 30}}}}, "/nets/0/layers/0/neededMm", 0.702},
      {"the same on an inner layer", "current_capacity",
       {{"board", vin_board("In1.Cu", 0.5)}, {"stack", four}, {"args", {{"nets", {{"VIN", 3}}}}}}, "/nets/0/layers/0/neededMm",
       3.556},
      {"one 0.3 mm via, 25 um plating, rise 10", "current_capacity",
       {{"board", vin_board("F.Cu", 0.5)}, {"args", {{"nets", {{"VIN", 3}}}}}}, "/nets/0/vias/ampsEach", 0.95},
      {"3 A needs 4 of them", "current_capacity", {{"board", vin_board("F.Cu", 0.5)}, {"args", {{"nets", {{"VIN", 3}}}}}},
       "/nets/0/vias/neededPerLayerChange", 4},
      {"setup 10, 100 per m2, 100 x 100 mm, 5 boards", "estimate_cost",
       {{"board", cost_board(100, 100)}, {"prices", price_record()}, {"args", {{"quantities", {5}}}}}, "/prices/0/total", 15.0},
      {"0.2 mm of dk 4 over 0.3 mm of dk 4.6 is er 4.36", "impedance",
       {{"stack", stripline}, {"args", {{"z0", 50}}}}, "/layers/1/width",
       run("impedance", {{"stack", even}, {"args", {{"z0", 50}}}})["layers"][1]["width"]},
      {"coupled over H = 0.5 mm", "impedance", {{"stack", stripline}, {"args", {{"diff", 90}}}}, "/layers/1/diffWidth",
       run("impedance", {{"stack", even}, {"args", {{"diff", 90}}}})["layers"][1]["diffWidth"]},
      {"a target no width reaches", "impedance", {{"stack", stripline}, {"args", {{"z0", 300}}}}, "/layers/1/z0Error",
       "300 ohm is out of reach on this layer (0.01 to 20 mm)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json r = run(c.tool, c.input);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r.at(json::json_pointer(c.pointer)), c.want);
  }
}

}  // namespace fab_cost_current_test
