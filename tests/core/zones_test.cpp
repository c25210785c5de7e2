#include "kicad-core/board_model/zones.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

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
