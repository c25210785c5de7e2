#include "kicad-core/board_model/planned_copper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

TEST(NetRoutingJson, PlanOrderNumbersAsHeld) {
  kcore::PlannedCopper plan;
  plan.netName = "/SDA";
  plan.segments = {{"F.Cu", 10, 20, 15.1234567, 20, 0.25}, {"B.Cu", 15.1234567, 20, 15.1234567, 30, 0.2}};
  plan.vias = {{15.1234567, 20, {"F.Cu", "B.Cu"}, 0.6, 0.3}};
  plan.itemTexts = {"(segment)", "(segment)", "(via)"};
  const json got = kcore::net_routing_json(plan);
  EXPECT_EQ(got, json::parse(R"({"netName": "/SDA",
    "segments": [{"start": [10.0, 20.0], "end": [15.1234567, 20.0], "layer": "F.Cu", "width": 0.25},
                 {"start": [15.1234567, 20.0], "end": [15.1234567, 30.0], "layer": "B.Cu", "width": 0.2}],
    "vias": [{"at": [15.1234567, 20.0], "layers": ["F.Cu", "B.Cu"], "size": 0.6, "drill": 0.3}]})"));
  EXPECT_EQ(got["segments"][0]["start"].dump(), "[10.0,20.0]") << "floats stay floats";

  const json empty = kcore::net_routing_json(kcore::PlannedCopper{});
  EXPECT_EQ(empty, json({{"netName", ""}, {"segments", json::array()}, {"vias", json::array()}}));
}
