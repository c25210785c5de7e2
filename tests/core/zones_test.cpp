#include "kicad-core/board_model/zones.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

kcore::Pcb two_layer_board() {
  auto pcb = kcore::parse_pcb(
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))"
      " (net 0 \"\") (net 1 \"GND\") (net 2 \"VCC\"))",
      "test.kicad_pcb");
  EXPECT_TRUE(pcb);
  return *pcb;
}

const json kSquare = json::parse("[[0, 0], [10, 0], [10, 10], [0, 10]]");

}  // namespace

TEST(ZoneState, SummaryOfLiveZones) {
  std::vector<kcore::LiveZone> zones(3);
  zones[0] = {"z1", "GND pour", "GND", {3, 34}, {{2, 3, 10.004}}, 100.126, 1, 0, true};
  zones[1] = {"z2", "", "GND", {3}, {{1, 3, 10.004}}, 50.0, 0, 0, true};
  zones[2] = {"z3", "", "", {33, 35}, {{1, 35, 1.0}}, 4.0, 0, 3, false};
  const json s = kcore::read_zone_state(zones, kcore::BoardBox{10, 20});
  EXPECT_EQ(s["zoneCount"], 3);
  EXPECT_EQ(s["filledAreaByLayerMm2"], json({{"F.Cu", 20.01}, {"layer35", 1.0}}))
      << "the sum is rounded, not the parts; B.Cu has no fill";
  EXPECT_EQ(s["boardBoxAreaMm2"], 200.0);
  EXPECT_EQ(s["filledCoverageByLayerPercent"], json({{"F.Cu", 10.0}, {"layer35", 0.5}}));
  EXPECT_EQ(s["zones"][0], json({{"id", "z1"}, {"name", "GND pour"}, {"net", "GND"}, {"layers", {"F.Cu", "B.Cu"}},
                                 {"type", "copper"}, {"priority", 1}, {"filled", true}, {"outlineAreaMm2", 100.13},
                                 {"fills", {{{"layer", "F.Cu"}, {"polygons", 2}, {"areaMm2", 10.0}}}}}));
  EXPECT_EQ(s["zones"][2]["type"], "keepout");
  EXPECT_EQ(s["zones"][2]["layers"], json({"In30.Cu", "layer35"}));
  EXPECT_TRUE(s["_note"].is_string());

  struct Case {
    std::optional<kcore::BoardBox> box;
  };
  for (const Case& c : {Case{std::nullopt}, Case{kcore::BoardBox{0, 10}}, Case{kcore::BoardBox{5, 5}}}) {
    const json none = kcore::read_zone_state({}, c.box);
    EXPECT_EQ(none["zones"], json::array());
    EXPECT_EQ(none["zoneCount"], 0);
    EXPECT_EQ(none["filledAreaByLayerMm2"], json::object());
    EXPECT_EQ(none["filledCoverageByLayerPercent"], json::object());
    EXPECT_EQ(none["boardBoxAreaMm2"], c.box && c.box->widthMm > 0 ? json(25.0) : json(nullptr));
  }
}

TEST(ZoneSpecs, AcceptedZonesAndTheirJson) {
  const kcore::Pcb pcb = two_layer_board();
  auto one = kcore::parse_zone_specs(pcb, {{"net", "GND"}, {"layer", "F.Cu"}, {"polygon", kSquare}});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(kcore::zone_specs_json(*one), json::parse(R"([{"net": "GND", "layers": ["F.Cu"], "points": 4,
      "name": "GND pour", "priority": 0, "clearance": 0.2, "minThickness": 0.25, "connection": "thermal",
      "outlineAreaMm2": 100.0}])"));
  EXPECT_EQ((*one)[0].thermalGapMm, 0.5);

  json closed = kSquare;
  closed.push_back({0, 0});
  const json zones = {
      {{"type", "keepout"}, {"layers", {"F.Cu"}}, {"polygon", kSquare}},
      {{"keepout", {{"tracks", true}}}, {"layers", "B.Cu"}, {"polygon", kSquare}, {"name", "no tracks"}},
      {{"type", "copperPour"}, {"net", "VCC"}, {"layers", {"F.Cu", "F.Cu", "B.Cu"}}, {"polygon", closed},
       {"connection", "full"}, {"priority", 255}, {"clearance", nullptr}, {"minThickness", 0.3}},
      {{"type", "anything"}, {"net", "VCC"}, {"layers", {"F.Cu", "B.Cu", "F.Cu"}},
       {"polygon", {{{"x", 0}, {"y", 0}}, {{"x", 5}, {"y", 0}}, {{"x", 0}, {"y", 5}}}}}};
  auto many = kcore::parse_zone_specs(pcb, {{"zones", zones}});
  ASSERT_TRUE(many) << many.error().message;
  const json out = kcore::zone_specs_json(*many);
  EXPECT_EQ(out[0], json::parse(R"({"type": "keepout", "layers": ["F.Cu"], "points": 4, "name": "keepout",
      "keepout": {"copperPour": true, "tracks": false, "vias": false, "pads": false, "footprints": false},
      "outlineAreaMm2": 100.0})"));
  EXPECT_EQ(out[1]["keepout"]["tracks"], true);
  EXPECT_EQ(out[1]["keepout"]["copperPour"], false);
  EXPECT_EQ(out[1]["name"], "no tracks");
  EXPECT_EQ(out[2]["layers"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(out[2]["points"], 4) << "the closing repeat is dropped";
  EXPECT_EQ(out[2]["connection"], "solid");
  EXPECT_EQ(out[2]["priority"], 255);
  EXPECT_EQ(out[2]["clearance"], 0.2);
  EXPECT_EQ(out[2]["minThickness"], 0.3);
  EXPECT_EQ(out[3]["layers"], json({"F.Cu", "B.Cu", "F.Cu"}));
  EXPECT_EQ(out[3]["outlineAreaMm2"], 12.5);

  const kcore::CoreError refused = kcore::zone_plan_refused("nope");
  EXPECT_EQ(refused.code, "zone_plan_refused");
  EXPECT_EQ(refused.detail_or_empty()["mutated"], false);
}

TEST(ZoneSpecs, FirstBadZoneFailsTheCall) {
  const kcore::Pcb pcb = two_layer_board();
  const json good = {{"net", "GND"}, {"layers", {"F.Cu"}}, {"polygon", kSquare}};
  auto with = [&](json patch) {
    json z = good;
    for (auto& [k, v] : patch.items()) {
      if (v.is_null() && k != "clearance" && k != "priority") z.erase(k);
      else z[k] = v;
    }
    return json{{"zones", {good, z}}};
  };
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case kCases[] = {
      {{{"zones", "x"}}, "invalid_argument", "zones must be a list of zone objects"},
      {{{"zones", json::array()}}, "invalid_argument", "zones is empty"},
      {with({{"keepout", json::object()}}), "invalid_argument",
       "zone 2: a keepout needs at least one of copperPour, tracks, vias, pads, footprints"},
      {with({{"net", "GNDD"}}), "unknown_net", "zone 2: net not found on this board"},
      {with({{"net", ""}}), "invalid_argument", "zone 2: a copper zone needs a net"},
      {with({{"layers", nullptr}}), "invalid_argument",
       "zone 2: layers is required (copper layer names such as \"F.Cu\")"},
      {with({{"layers", "In1.Cu"}}), "unknown_layer", "zone 2: In1.Cu is not a copper layer of this board"},
      {with({{"polygon", "square"}}), "invalid_argument", "zone 2: polygon needs at least three points"},
      {with({{"polygon", {{0, 0}, {1, 0}, {0, 0}}}}), "invalid_argument", "zone 2: polygon needs at least three points"},
      {with({{"polygon", {{0, 0}, {1, 0, 3}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {{"x", 1}}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {1, "2"}, {0, 1}}}}), "invalid_argument", "zone 2: every polygon point is [x, y] in mm"},
      {with({{"polygon", {{0, 0}, {0.1, 0}, {0, 0.1}}}}), "invalid_argument", "zone 2: polygon has no area"},
      {with({{"connection", "none"}}), "invalid_argument", "zone 2: connection none is not \"thermal\" or \"solid\""},
      {with({{"priority", 256}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"priority", -1}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"priority", 1.5}}), "invalid_argument", "zone 2: priority is an integer 0..255"},
      {with({{"clearance", 0}}), "invalid_geometry", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto got = kcore::parse_zone_specs(pcb, c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    if (c.message) EXPECT_EQ(got.error().message, c.message);
    else EXPECT_NE(got.error().message.find("clearance"), std::string::npos) << got.error().message;
  }
  auto unknown = kcore::parse_zone_specs(pcb, with({{"net", "GNDD"}}));
  EXPECT_EQ(unknown.error().detail_or_empty()["availableNets"], json({"GND", "VCC"}));
  auto layer = kcore::parse_zone_specs(pcb, with({{"layers", "In1.Cu"}}));
  EXPECT_EQ(layer.error().detail_or_empty()["copperLayers"], json({"F.Cu", "B.Cu"}));
}
