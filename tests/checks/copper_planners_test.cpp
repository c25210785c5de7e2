// The engine's via sizing, thermal via grids, via fences, net lengths,
// serpentine length tuning and teardrops on small boards written here.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/routing_tools.h"
#include "zelk-eda-checks/planners/via_plans.h"

namespace copper_planners_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
using edachecks::engine::run;
namespace planners = edachecks::planners;

json pad(const std::string& ref, const std::string& name, double x, double y, double sx, double sy,
         const std::string& net, const std::string& layer = "F.Cu", double rotation = 0) {
  return {{"ref", ref}, {"name", name}, {"x", x}, {"y", y}, {"sizeX", sx}, {"sizeY", sy},
          {"rotation", rotation}, {"layer", layer}, {"net", net}, {"shape", "rect"}};
}

json track(double x1, double y1, double x2, double y2, const std::string& net, const std::string& layer = "F.Cu",
           double width = 0.2) {
  return {{"start", {{"x", x1}, {"y", y1}}}, {"end", {{"x", x2}, {"y", y2}}}, {"width", width},
          {"layer", layer}, {"net", net}};
}

json via(double x, double y, const std::string& net, double size = 0.6) {
  return {{"position", {{"x", x}, {"y", y}}}, {"size", size}, {"drill", 0.3}, {"net", net}};
}

json strip(json j) {
  j.erase("engine");
  return j;
}

// ---- via sizing ----

TEST(ViaSizing, NumbersAsTextDescriptorsAndTheViaChoice) {
  const json args = {{"a", "1.2"}, {"b", "1.2mm"}, {"c", " 1.2"}, {"d", true}, {"e", "1e-1"}, {"f", 2}};
  EXPECT_EQ(planners::number_or_text(args, "a", 9), 1.2);
  EXPECT_EQ(planners::number_or_text(args, "b", 9), 9);
  EXPECT_EQ(planners::number_or_text(args, "c", 9), 9);
  EXPECT_EQ(planners::number_or_text(args, "d", 9), 9);
  EXPECT_EQ(planners::number_or_text(args, "e", 9), 0.1);
  EXPECT_EQ(planners::number_or_text(args, "f", 9), 2);
  EXPECT_TRUE(std::isinf(planners::number_or_text({{"x", "1e999"}}, "x", 9))) << "too large reads as infinity";

  const planners::ViaChoice drill_only = planners::via_size_of({{"args", {{"drill", 0.25}}}});
  EXPECT_EQ(drill_only.size, 0.6);
  EXPECT_EQ(drill_only.drill, 0.25);
  EXPECT_EQ(drill_only.from, "default 0.6/0.3");
  const planners::ViaChoice null_size = planners::via_size_of(
      {{"args", {{"size", nullptr}}}, {"rules", {{{"kind", "via"}, {"sizeMm", 0.7}, {"drillMm", 0.35}}}}});
  EXPECT_EQ(null_size.size, 0.7);
  EXPECT_EQ(null_size.from, "size/drill");

  const std::string d = "(PreferredWidth=0.5mm)(PreferredHoleWidth=12mil)";
  EXPECT_DOUBLE_EQ(*edachecks::descriptor_value_mm(d, "PreferredHoleWidth"), 0.3048);
  EXPECT_EQ(*edachecks::descriptor_value_mm(d, "PreferredWidth"), 0.5);
  EXPECT_FALSE(edachecks::descriptor_value_mm(d, "Width"));
  EXPECT_FALSE(edachecks::descriptor_value_mm("(PreferredWidth=0.5 mm)", "PreferredWidth"));
  EXPECT_DOUBLE_EQ(*edachecks::descriptor_value_mm("(PreferredWidth=0.3MIL)", "PreferredWidth"), 0.00762);
  // Rules given as descriptors with "mil", or as numeric text in the args.
  const planners::ViaChoice rule = planners::via_size_of(
      {{"rules", {{{"descriptor", "Routing Via (PreferredWidth=24mil)(PreferredHoleWidth=0.3mm)"}}}},
       {"args", {{"drill", "0.35"}}}});
  EXPECT_DOUBLE_EQ(rule.size, 0.6096);
  EXPECT_EQ(rule.drill, 0.35);
  EXPECT_EQ(rule.from, "the board's via rule");
}

// ---- thermal vias ----

// A through-hole pad: 3 mm copper round a 1.5 mm hole, as a mounting tab's.
json drilled_pad(const std::string& ref, const std::string& name, double x, double y) {
  json p = pad(ref, name, x, y, 3, 3, "GND", "*.Cu");
  p["drill"] = 1.5;
  return p;
}

json thermal_input(json pads, json args, json vias = json::array()) {
  return {{"board", {{"pads", std::move(pads)}, {"vias", std::move(vias)}, {"nets", {"GND"}}}}, {"args", std::move(args)}};
}

TEST(ThermalVias, GridCentredInThePadAndTurnedWithIt) {
  const json nine = run("thermal_vias", thermal_input({pad("U1", "EP", 10, 20, 4, 4, "GND")},
                                                      {{"ref", "u1"}, {"pitchMm", 1.2}, {"size", 0.6}}));
  ASSERT_EQ(nine["success"], true) << nine.dump();
  EXPECT_EQ(nine["planned"]["points"],
            json::parse("[[8.8,18.8],[8.8,20.0],[8.8,21.2],[10.0,18.8],[10.0,20.0],[10.0,21.2],[11.2,18.8],[11.2,20.0],"
                        "[11.2,21.2]]"));
  EXPECT_EQ(nine["apply"]["verb"], "place_vias");
  EXPECT_EQ(nine["apply"]["args"]["vias"][0], json::parse(R"({"net":"GND","x":8.8,"y":18.8,"size":0.6,"drill":0.3})"));
  EXPECT_EQ(nine["planned"]["via"]["from"], "size/drill");
  // 3 x 3 with the default pitch 1.1: 2 x 2 at +-0.55.
  const json four = run("thermal_vias", thermal_input({pad("U1", "EP", 0, 0, 3, 3, "GND")}, {{"ref", "U1"}}));
  EXPECT_EQ(four["planned"]["points"], json::parse("[[-0.55,-0.55],[-0.55,0.55],[0.55,-0.55],[0.55,0.55]]"));
  EXPECT_EQ(four["planned"]["pitchMm"], 1.1);
  // Turned by 90 degrees, a 4 x 2 pad's three columns run along y.
  const json turned = run("thermal_vias", thermal_input({pad("U1", "EP", 0, 0, 4, 2, "GND", "F.Cu", 90)},
                                                        {{"ref", "U1"}, {"pitchMm", 1.2}}));
  ASSERT_EQ(turned["planned"]["points"].size(), 6u) << turned.dump();
  for (const json& p : turned["planned"]["points"]) {
    EXPECT_NEAR(std::fabs(p[0].get<double>()), 0.6, 1e-9);
    EXPECT_LE(std::fabs(p[1].get<double>()), 1.2 + 1e-9);
  }
  // Numeric text is accepted; the pad's name matches ignoring case; a number pad is ignored.
  const json text = run("thermal_vias", thermal_input({pad("U1", "1", 0, 0, 1, 1, "GND"), pad("U1", "EP", 5, 5, 3, 3, "GND")},
                                                      {{"ref", "U1"}, {"pad", 17}, {"size", "0.5"}}));
  EXPECT_EQ(text["planned"]["pad"], "EP");
  EXPECT_EQ(text["planned"]["via"]["sizeMm"], 0.5);
}

TEST(ThermalVias, FailuresRefusalsAndTheCap) {
  const json small = pad("U1", "EP", 0, 0, 0.7, 0.7, "GND");
  struct Case {
    const char* why;
    json input;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"no ref", thermal_input({small}, json::object()), "bad_args", "ref names the part (e.g. U3)"},
      {"no part", thermal_input({small}, {{"ref", "U9"}}), "part_not_found", "U9 has no pads on this board"},
      {"no pad", thermal_input({small}, {{"ref", "U1"}, {"pad", "X"}}), "no_such_pad", "that pad is not on the part"},
      {"no net", thermal_input({pad("U1", "EP", 0, 0, 4, 4, "")}, {{"ref", "U1"}}), "pad_has_no_net",
       "U1.EP' is on no net: thermal vias would float"},
      {"a grid under a pad smaller than one via", thermal_input({small}, {{"ref", "U1"}}), "pad_too_small",
       "no via fits inside the pad at this size and inset"},
      {"pitch 0", thermal_input({small}, {{"ref", "U1"}, {"pitchMm", 0}}), "bad_args",
       "pitchMm must be at least the via size (0.6 mm)"},
      {"pitch as infinite text", thermal_input({small}, {{"ref", "U1"}, {"pitchMm", "inf"}}), "bad_args",
       "pitchMm must be a finite number"},
      {"NaN inset", thermal_input({small}, {{"ref", "U1"}, {"insetMm", NAN}}), "bad_args", "insetMm must be a finite number"},
      {"drill as large as the via", thermal_input({small}, {{"ref", "U1"}, {"drill", 0.6}}), "bad_args",
       "drill must be above 0 and smaller than size (the via's copper diameter)"},
      {"a part of drilled pads only", thermal_input({drilled_pad("J1", "1", 0, 0), drilled_pad("J1", "2", 0, 2.54)},
                                                    {{"ref", "J1"}}),
       "pad_is_drilled", "J1 has only drilled pads: thermal vias go in a pad without a hole (an exposed or thermal SMD pad)"},
      {"a drilled pad named", thermal_input({pad("U1", "EP", 5, 5, 3, 3, "GND"), drilled_pad("U1", "MH", 0, 0)},
                                            {{"ref", "U1"}, {"pad", "mh"}}),
       "pad_is_drilled",
       "U1.MH is drilled: its own hole leaves no room for vias; thermal vias go in a pad without a hole (an exposed or "
       "thermal SMD pad)"},
      // The part, pad and net are checked before the sizes' bounds.
      {"no ref and pitch 0", thermal_input({small}, {{"ref", nullptr}, {"pitchMm", 0}}), "bad_args",
       "ref names the part (e.g. U3)"},
      {"no part and a NaN inset", thermal_input({small}, {{"ref", "U9"}, {"insetMm", NAN}}), "part_not_found",
       "U9 has no pads on this board"},
      {"no pad and the drill as large as the via", thermal_input({small}, {{"ref", "U1"}, {"pad", "X"}, {"drill", 0.6}}),
       "no_such_pad", "that pad is not on the part"},
      {"no net and pitch 0", thermal_input({pad("U1", "EP", 0, 0, 4, 4, "")}, {{"ref", "U1"}, {"pitchMm", 0}}),
       "pad_has_no_net", "U1.EP' is on no net: thermal vias would float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = run("thermal_vias", c.input);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_EQ(run("thermal_vias", thermal_input({small}, {{"ref", "U1"}, {"pad", "X"}}))["pads"], json({"EP"}));
  // A larger drilled tab is passed over for the exposed pad.
  const json tab = run("thermal_vias", thermal_input({pad("U1", "EP", 5, 5, 2.5, 2.5, "GND"),
                                                      drilled_pad("U1", "TAB", 0, 0)}, {{"ref", "U1"}}));
  ASSERT_EQ(tab["success"], true) << tab.dump();
  EXPECT_EQ(tab["planned"]["pad"], "EP");
  const json held = run("thermal_vias", thermal_input({pad("U1", "EP", 0, 0, 2, 2, "GND")}, {{"ref", "U1"}},
                                                      {via(0, 0, "GND")}));
  EXPECT_EQ(held["errorCode"], "already_has_vias");
  EXPECT_EQ(held["planned"]["existingVias"], 1);
  // A 200 mm pad at the smallest pitch stops at the candidate cap.
  const json big = run("thermal_vias", thermal_input({pad("U1", "EP", 0, 0, 200, 200, "GND")},
                                                     {{"ref", "U1"}, {"pitchMm", 0.6}}));
  EXPECT_EQ(big["planned"]["vias"], 5000);
  EXPECT_EQ(big["planned"]["capped"], true);
}

TEST(ThermalVias, PourGridKeepsClearOfOtherCopperOnEveryScan) {
  json board = {{"outline", {{0, 0}, {30, 0}, {30, 30}, {0, 30}}},
                {"nets", {"GND", "SIG"}},
                {"polygons", {{{"net", "GND"}, {"layer", "B.Cu"}, {"points", {{1, 1}, {29, 1}, {29, 29}, {1, 29}}}}}},
                {"pads", {pad("U1", "1", 10, 10, 2, 2, "SIG", "*.Cu")}},
                {"tracks", {track(0, 15, 30, 15, "SIG", "F.Cu", 0.5)}},
                {"vias", json::array()}};
  const json input = {{"board", board}, {"args", {{"pour", {{"net", "gnd"}}}, {"pitchMm", 1.5}}}};
  const json r = run("thermal_vias", input);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["planned"]["pour"], json::parse(R"({"layer":"B.Cu","net":"GND"})"));
  for (const json& p : r["planned"]["points"]) {
    const double x = p[0], y = p[1];
    EXPECT_GE(std::fabs(y - 15), 0.25 + 0.2 + 0.3 - 1e-9) << "clear of the SIG track on another layer";
    EXPECT_FALSE(std::fabs(x - 10) < 1 + 0.5 && std::fabs(y - 10) < 1 + 0.5) << "clear of the SIG pad";
  }
  json linear = planners::thermal_vias_with(input, planners::ObstacleScan::Linear);
  EXPECT_EQ(linear.dump(), strip(r).dump());
  EXPECT_EQ(run("thermal_vias", {{"board", board}, {"args", {{"pour", {{"net", "SIG"}}}}}})["errorCode"], "no_such_pour");
}

// ---- via fence ----

json fence_board() {
  return {{"nets", {"GND", "RF"}},
          {"outline", {{0, 0}, {40, 0}, {40, 20}, {0, 20}}},
          {"tracks", {track(5, 10, 35, 10, "RF", "F.Cu", 0.4)}},
          {"vias", json::array()},
          {"pads", json::array()}};
}

double min_spacing(const json& points) {
  double best = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t k = i + 1; k < points.size(); ++k)
      best = std::min(best, std::hypot(points[i][0].get<double>() - points[k][0].get<double>(),
                                       points[i][1].get<double>() - points[k][1].get<double>()));
  return best;
}

TEST(ViaFence, RowsBesideTracksAtTheFrequencyPitch) {
  const json r = run("via_fence", {{"board", fence_board()}, {"args", {{"viaNet", "gnd"}, {"nets", {"rf"}}, {"freqGHz", 2.4}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["planned"]["pitchMm"], 3.387);
  EXPECT_EQ(r["apply"]["args"]["vias"][0]["net"], "gnd");
  // Offset: half the widest track + clearance + via radius + 0.1.
  EXPECT_EQ(r["planned"]["offsetMm"], 0.8);
  for (const json& p : r["planned"]["points"]) EXPECT_NEAR(std::fabs(p[1].get<double>() - 10), 0.8, 1e-9);
  EXPECT_GE(min_spacing(r["planned"]["points"]), 0.6 * 3.38717 - 1e-9);
  // A track shorter than the pitch gets one pair at its middle.
  json short_board = fence_board();
  short_board["tracks"] = {track(10, 10, 11, 10, "RF")};
  const json one = run("via_fence", {{"board", short_board}, {"args", {{"viaNet", "GND"}, {"nets", {"RF"}}}}});
  EXPECT_EQ(one["planned"]["points"], json::parse("[[10.5,10.7],[10.5,9.3]]")) << one.dump();
  // No outline: nothing is inside, the candidates are still counted.
  json no_outline = fence_board();
  no_outline.erase("outline");
  const json none = run("via_fence", {{"board", no_outline}, {"args", {{"viaNet", "GND"}, {"nets", {"RF"}}}}});
  EXPECT_EQ(none["errorCode"], "no_room");
  EXPECT_EQ(none["planned"]["candidates"], 32);
}

TEST(ViaFence, EdgeFenceOnAClosedOutlineWithArcs) {
  // A 30 x 20 board with rounded corners (radius 3), drawn clockwise.
  json edges = json::array();
  auto line = [&](double x1, double y1, double x2, double y2) {
    edges.push_back({{"kind", "line"}, {"start", {x1, y1}}, {"end", {x2, y2}}});
  };
  auto arc = [&](double cx, double cy, double a1, double a2) {
    edges.push_back({{"kind", "arc"}, {"center", {cx, cy}}, {"radius", 3}, {"angle1", a1}, {"angle2", a2}});
  };
  line(3, 20, 27, 20), arc(27, 17, 90, 0), line(30, 17, 30, 3), arc(27, 3, 0, -90);
  line(27, 0, 3, 0), arc(3, 3, 270, 180), line(0, 3, 0, 17), arc(3, 17, 180, 90);
  json board = fence_board();
  board["outlineEdges"] = edges;
  board["tracks"] = json::array();
  const json input = {{"board", board}, {"args", {{"viaNet", "GND"}, {"edge", true}, {"pitchMm", 2}}}};
  const json r = run("via_fence", input);
  ASSERT_EQ(r["success"], true) << r.dump();
  // Rows restart at the inset after every corner, the sampled arcs included.
  EXPECT_GT(r["planned"]["vias"].get<int>(), 20);
  EXPECT_GE(min_spacing(r["planned"]["points"]), 1.2 - 1e-9);
  for (const json& p : r["planned"]["points"]) {
    const double x = p[0], y = p[1];
    EXPECT_TRUE(x > 0.6 && x < 29.4 && y > 0.6 && y < 19.4) << p.dump();
  }
  json linear = planners::via_fence_with(input, planners::ObstacleScan::Linear);
  EXPECT_EQ(linear.dump(), strip(r).dump());
  EXPECT_EQ(run("via_fence", input).dump(), r.dump());
}

TEST(ViaFence, RefusalsAndTheCandidateCap) {
  struct Case {
    const char* why;
    json args;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"no via net", {{"nets", {"RF"}}}, "bad_args", "viaNet is the net the fence ties to, usually GND"},
      {"unknown via net", {{"viaNet", "AGND"}, {"nets", {"RF"}}}, "no_such_net", "AGND is not a net on this board"},
      {"nothing to fence", {{"viaNet", "GND"}, {"edge", "true"}}, "bad_args",
       "name nets to fence (e.g. [\"ANT_RF\"]) and/or edge:true for a fence round the board edge"},
      {"pitch 0", {{"viaNet", "GND"}, {"nets", {"RF"}}, {"pitchMm", 0}}, "bad_args",
       "the fence pitch must be at least the via size (0.6 mm): raise pitchMm or lower freqGHz"},
      {"a frequency too high for the via", {{"viaNet", "GND"}, {"nets", {"RF"}}, {"freqGHz", 200}}, "bad_args",
       "the fence pitch must be at least the via size (0.6 mm): raise pitchMm or lower freqGHz"},
      {"infinite offset", {{"viaNet", "GND"}, {"nets", {"RF"}}, {"offsetMm", "1e400"}}, "bad_args",
       "offsetMm must be a finite number"},
      {"negative inset", {{"viaNet", "GND"}, {"edge", true}, {"edgeInsetMm", -1}}, "bad_args",
       "clearance, offsetMm and edgeInsetMm must be 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = run("via_fence", {{"board", fence_board()}, {"args", c.args}});
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
  }
  // A 2 m edge at the smallest pitch: the cap counts candidates.
  json huge = fence_board();
  huge["outline"] = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
  const json capped = run("via_fence", {{"board", huge}, {"args", {{"viaNet", "GND"}, {"edge", true}, {"pitchMm", 0.6}}}});
  EXPECT_EQ(capped["planned"]["candidates"], 5000);
  EXPECT_EQ(capped["planned"]["capped"], true);
  EXPECT_LE(capped["planned"]["vias"].get<int>(), 5000);
}

// ---- net lengths ----

json lengths_board() {
  return {{"tracks", {track(0, 0, 3, 4, "DQ3"), track(3, 4, 3, 10, "DQ3", "B.Cu"), track(0, 0, 10, 0, "USB_P"),
                      track(0, 1, 12, 1, "USB_N"), track(0, 0, 1, 0, "")}},
          {"arcs", {{{"net", "ARC"}, {"layer", "F.Cu"}, {"radius", 2}, {"startAngle", 30}, {"endAngle", 30}},
                    {{"net", "ARC"}, {"layer", "F.Cu"}, {"radius", 1}, {"startAngle", 0}, {"endAngle", 450}}}},
          {"vias", {via(0, 0, "V"), via(3, 4, "DQ3")}}};
}

TEST(NetLengths, TracksArcsViasPairsAndGroups) {
  const json r = run("net_lengths", {{"board", lengths_board()}});
  ASSERT_EQ(r["success"], true);
  const json& nets = r["nets"];
  ASSERT_EQ(nets.size(), 5u) << nets.dump();
  EXPECT_EQ(nets[0]["net"], "ARC");
  EXPECT_EQ(nets[0]["lengthMm"], std::round((4 * M_PI + 2.5 * M_PI) * 1000) / 1000) << "equal angles: a full circle";
  EXPECT_EQ(nets[1], json::parse(R"({"net":"DQ3","lengthMm":11.0,"byLayer":{"B.Cu":6.0,"F.Cu":5.0},"vias":1,"segments":2})"));
  EXPECT_EQ(nets[4], json::parse(R"({"net":"V","lengthMm":0.0,"byLayer":{},"vias":1,"segments":0})"));
  EXPECT_EQ(r["pairs"], json::parse(R"([{"name":"USB","pos":"USB_P","neg":"USB_N","posMm":10.0,"negMm":12.0,"skewMm":-2.0}])"));
  EXPECT_EQ(r["pairsFrom"], "net names (_P/_N, +/-): pass pairs for the board's own differential pairs");
  // A name that ends with two suffixes of the table ("+" and "_D+") whose
  // partners both exist gives two pairs, one named by each rule.
  const json usb = run("net_lengths", {{"board", {{"tracks", {track(0, 0, 4, 0, "USB_D+"), track(0, 1, 5, 1, "USB_D-")}}}}});
  EXPECT_EQ(usb["pairs"], json::parse(R"([{"name":"USB_D","pos":"USB_D+","neg":"USB_D-","posMm":4.0,"negMm":5.0,"skewMm":-1.0},
                                          {"name":"USB","pos":"USB_D+","neg":"USB_D-","posMm":4.0,"negMm":5.0,"skewMm":-1.0}])"));

  const json asked = run("net_lengths", {{"board", lengths_board()},
                                         {"args", {{"nets", {"dq3", "NOPE", 3}}, {"pairs", json::array()},
                                                   {"groups", {{{"nets", {"USB_P", "DQ3", "usb_n"}}, {"toleranceMm", 1}},
                                                               {{"nets", {"DQ3", "dq3"}}},
                                                               {{"nets", json::array()}}}}}}});
  EXPECT_EQ(asked["nets"][0]["net"], "DQ3");
  EXPECT_EQ(asked["nets"][1], json::parse(R"({"net":"NOPE","lengthMm":0,"unrouted":true})"));
  EXPECT_EQ(asked["pairs"], json::array());
  EXPECT_EQ(asked["pairsFrom"], "args");
  EXPECT_EQ(asked["groups"][0]["spreadMm"], 2.0);
  EXPECT_EQ(asked["groups"][0]["withinTolerance"], false);
  EXPECT_EQ(asked["groups"][0]["longest"], "usb_n");
  EXPECT_EQ(asked["groups"][1]["longest"], "dq3") << "a later member of equal length wins";
  EXPECT_EQ(asked["groups"][2], json::parse(R"({"nets":[],"minMm":0.0,"maxMm":0.0,"spreadMm":0.0,"toleranceMm":0.5,"withinTolerance":true,"longest":null})"));
  EXPECT_EQ(asked["groupsOutOfTolerance"], 1);
}

// ---- length tuning ----

json tune_board() {
  return {{"revision", "r7"},
          {"outline", {{-5, -10}, {20, -10}, {20, 10}, {-5, 10}}},
          {"tracks", {track(0, 0, 10, 0, "DQ3"), track(10, 0, 10, 0.7, "DQ3"), track(0, 5, 20, 5, "CLK", "B.Cu")}},
          {"vias", json::array()},
          {"pads", json::array()}};
}

json tune(json board, json args) { return run("length_tune", {{"board", std::move(board)}, {"args", std::move(args)}}); }

TEST(LengthTune, SerpentineMeetsTheTarget) {
  const json r = tune(tune_board(), {{"net", "dq3"}, {"targetMm", 14.7}, {"matchTo", 5}});
  ASSERT_EQ(r["changed"], true) << r.dump();
  EXPECT_EQ(r["net"], "dq3");
  EXPECT_EQ(r["plan"]["bumps"], 1);
  EXPECT_EQ(r["plan"]["amplitudeMm"], 2.0);
  EXPECT_EQ(r["plan"]["pitchMm"], 1.2);
  EXPECT_EQ(r["plan"]["side"], "left");
  EXPECT_NEAR(r["expectedMm"].get<double>(), 14.7, 0.01);
  EXPECT_EQ(r["remove"]["tracks"][0]["net"], "dq3");
  EXPECT_EQ(r["routeNet"]["paths"][0].size(), 6u);
  EXPECT_EQ(r["revision"], "r7");
  // Seven more millimetres: two bumps of 1.75.
  const json two = tune(tune_board(), {{"net", "DQ3"}, {"targetMm", 17.7}});
  EXPECT_EQ(two["plan"]["bumps"], 2);
  EXPECT_EQ(two["plan"]["amplitudeMm"], 1.75);
  // A via of another net just left of the track sends the bumps right.
  json blocked = tune_board();
  blocked["vias"] = {via(5, 0.1 + 0.3 + 0.2, "GND", 0.2)};
  EXPECT_EQ(tune(blocked, {{"net", "DQ3"}, {"targetMm", 14.7}})["plan"]["side"], "right");
  // An outline too low for the bumps on either side.
  json low = tune_board();
  low["outline"] = {{-5, -1}, {20, -1}, {20, 1}, {-5, 1}};
  const json no_room = tune(low, {{"net", "DQ3"}, {"targetMm", 14.7}});
  EXPECT_EQ(no_room["errorCode"], "no_room");
  EXPECT_EQ(no_room["error"], "no track of DQ3 has room for 4.00 mm more");
  EXPECT_EQ(no_room["tried"], json::parse(R"([{"track":[[0.0,0.0],[10.0,0.0]],"why":"no clear room on either side for the bumps"},{"track":[[10.0,0.0],[10.0,0.7]],"why":"too short for the bumps this needs at this amplitude"}])"));
}

TEST(LengthTune, UnchangedFailuresAndRefusals) {
  EXPECT_EQ(tune(tune_board(), {{"net", "DQ3"}, {"targetMm", 10.705}})["changed"], false);
  EXPECT_EQ(tune(tune_board(), {{"net", "DQ3"}, {"targetMm", 10.72}})["changed"], true);
  EXPECT_EQ(tune(tune_board(), {{"net", "DQ3"}, {"matchTo", "clk"}})["targetMm"], 20.0);
  struct Case {
    const char* why;
    json args;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"no net", {{"targetMm", 3}}, "bad_args", "net is the net to lengthen"},
      {"not routed", {{"net", "X"}, {"targetMm", 3}}, "not_routed", "X has no routed track"},
      {"no target", {{"net", "DQ3"}}, "bad_args", "targetMm (mm) or matchTo (a net) says how long it should be"},
      {"match unrouted", {{"net", "DQ3"}, {"matchTo", "Y"}}, "not_routed", "Y has no routed track to match"},
      {"pitch 0", {{"net", "DQ3"}, {"targetMm", 20}, {"pitchMm", 0}}, "bad_args",
       "pitchMm and maxAmplitudeMm must be at least 0.05 mm"},
      {"amplitude 0", {{"net", "DQ3"}, {"targetMm", 20}, {"maxAmplitudeMm", 0}}, "bad_args",
       "pitchMm and maxAmplitudeMm must be at least 0.05 mm"},
      {"NaN target", {{"net", "DQ3"}, {"targetMm", NAN}}, "bad_args", "targetMm must be a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = tune(tune_board(), c.args);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
  }
}

// ---- teardrops ----

json drop_board(double track_width, double track_len) {
  return {{"revision", "r1"},
          {"tracks", {track(0, 0, track_len, 0, "SIG", "F.Cu", track_width)}},
          {"vias", {via(0, 0, "SIG")}},
          {"pads", json::array()}};
}

TEST(Teardrops, GeometryAndDegenerateJoints) {
  const json r = run("teardrops", {{"board", drop_board(0.2, 10)}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_EQ(r["teardrops"][0], json::parse(R"({"at":"via","net":"SIG","layer":"F.Cu","points":[[0.0,0.3],[0.6,0.1],[0.6,-0.1],[0.0,-0.3]]})"));
  EXPECT_EQ(r["targets"], json({"via", "tht"}));
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.55, 10)}})["count"], 0) << "nearly as wide as the root";
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.2, 0.5)}})["teardrops"][0]["points"][1][0], 0.4);
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.2, 0.3)}})["count"], 0);
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.2, 10)}, {"args", {{"targets", json::array()}}}})["count"], 0);
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.2, 10)}, {"args", {{"targets", "via"}}}})["count"], 1);
  EXPECT_EQ(run("teardrops", {{"board", drop_board(0.2, 10)}, {"args", {{"widthRatio", 2}}}})["teardrops"][0]["points"][0][1],
            0.3);
  json off = drop_board(0.2, 10);
  off["vias"][0]["position"]["x"] = 0.005;
  EXPECT_EQ(run("teardrops", {{"board", off}})["count"], 1);
  off["vias"][0]["position"]["x"] = 0.02;
  EXPECT_EQ(run("teardrops", {{"board", off}})["count"], 0);
  // Surface pads only with "SMD", and only on their own layer.
  json smd = drop_board(0.2, 10);
  smd["vias"] = json::array();
  smd["pads"] = {pad("U1", "3", 0, 0, 0.6, 1.0, "SIG")};
  EXPECT_EQ(run("teardrops", {{"board", smd}, {"args", {{"targets", {"SMD"}}}}})["teardrops"][0]["at"], "U1.3");
  smd["pads"][0]["layer"] = "B.Cu";
  EXPECT_EQ(run("teardrops", {{"board", smd}, {"args", {{"targets", {"smd"}}}}})["count"], 0);
}

TEST(Teardrops, ClearanceToOtherNetsOnTheSameLayer) {
  json board = drop_board(0.2, 10);
  board["tracks"].push_back(track(0, 0.45, 5, 0.45, "GND", "F.Cu", 0.2));
  const json r = run("teardrops", {{"board", board}});
  EXPECT_EQ(r["count"], 0);
  EXPECT_EQ(r["skipped"], json::parse(R"([{"at":"via","net":"SIG","layer":"F.Cu","why":"no room: it would come within 0.2 mm of GND"}])"));
  board["tracks"][1]["layer"] = "B.Cu";
  EXPECT_EQ(run("teardrops", {{"board", board}})["count"], 1);
}

TEST(CopperPlanners, AnswersAreByteIdenticalAcrossRunsAndThreads) {
  const json inputs[] = {
      {{"board", fence_board()}, {"args", {{"viaNet", "GND"}, {"nets", {"RF"}}, {"edge", true}}}},
      {{"board", lengths_board()}},
      {{"board", tune_board()}, {"args", {{"net", "DQ3"}, {"targetMm", 14.7}}}},
      {{"board", drop_board(0.2, 10)}},
      thermal_input({pad("U1", "EP", 10, 20, 4, 4, "GND")}, {{"ref", "U1"}, {"pitchMm", "1.2"}}),
  };
  const char* tools[] = {"via_fence", "net_lengths", "length_tune", "teardrops", "thermal_vias"};
  for (int i = 0; i < 5; ++i) {
    const std::string first = run(tools[i], inputs[i]).dump();
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::string& g : got) threads.emplace_back([&g, &inputs, &tools, i] { g = run(tools[i], inputs[i]).dump(); });
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_EQ(g, first) << tools[i];
  }
}

}  // namespace copper_planners_test
