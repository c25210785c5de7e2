// What the engine's schematic review reads beside the netlist: the sheets'
// drawing (with bus entries), the names that meet on one net, and KiCad's
// "unconnected-(...)" nets that a no-connect flag names though they join pins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/review_input.h"
#include "kicad-core/schematic/sch_hier.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

TEST(SchReviewInput, FlaggedNetsOfTwoNodesStayInTheNets) {
  const char* xml = R"xml(<?xml version="1.0"?>
<export version="E"><components>
  <comp ref="U3"><value>x</value></comp><comp ref="U8"><value>y</value></comp></components>
  <nets>
    <net code="1" name="unconnected-(U3-Y0-Pad18)"><node ref="U3" pin="18" pintype="tri_state"/><node ref="U8" pin="3" pintype="passive"/></net>
    <net code="2" name="unconnected-(U3-Y7-Pad11)"><node ref="U3" pin="11" pintype="tri_state+no_connect"/></net>
  </nets></export>)xml";
  auto n = kcore::parse_kicadxml_netlist(xml);
  ASSERT_TRUE(n) << n.error().message;
  const auto [parts, nets] = kcore::netlist_standard_json(*n);
  EXPECT_EQ(nets, json::parse(R"j({"nets": {"unconnected-(U3-Y0-Pad18)": ["U3.18", "U8.3"]}})j"))
      << "a flag on a wired pin names the net, it joins two pins all the same; a lone flagged pin is on no net";
  EXPECT_EQ(parts["components"][0]["pins"][1], json::parse(R"({"number":"11","name":"","electrical":"not_connected"})"));
}

TEST(SchReviewInput, DrawingsAndMergedNamesOfDemoSheets) {
  SCH_REQUIRE_PEER(kDemos9);
  struct Case {
    const char* root;
    std::size_t sheets, bus_entries;
    json sheet_pin_names;
  };
  const Case cases[] = {
      {"interf_u/interf_u.kicad_sch", 1, 36, json::object()},
      // The root wires the sheet pin SHPHLD to the sheet pin SHPLD.
      {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch", 5, 61, {{"SHPHLD", {"SHPHLD", "SHPLD"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto tree = kcore::load_sheet_tree(kDemos9 / c.root);
    ASSERT_TRUE(tree) << tree.error().message;
    const json pins_only = kcore::review_drawing_json(*tree);
    ASSERT_EQ(pins_only["sheetDrawing"].size(), c.sheets);
    std::size_t entries = 0;
    for (const json& d : pins_only["sheetDrawing"]) {
      entries += d["busEntries"].size();
      EXPECT_EQ(d["units"], "mm");
      for (const char* key : {"wires", "buses", "junctions", "noConnects", "labels", "pins", "symbols"}) EXPECT_TRUE(d[key].is_array()) << key;
    }
    EXPECT_EQ(entries, c.bus_entries);
    EXPECT_EQ(pins_only["names"], c.sheet_pin_names);
    // Every label text on a net counts too: power names and labels meet
    // their nets' other names.
    const json all = kcore::review_drawing_json(*tree, kcore::MergedNames::AllLabels);
    for (const auto& [net, names] : pins_only["names"].items()) EXPECT_TRUE(all["names"].contains(net)) << net;
    EXPECT_GE(all["names"].size(), pins_only["names"].size());
  }
  // A drawing's labels: the sheet's labels, then power pins by their names,
  // then sheet pins as hierarchical labels.
  struct Order {
    const char* root;
    const char* runs;  // the runs of label kinds, by first letter
  };
  const Order orders[] = {{"complex_hierarchy/complex_hierarchy.kicad_sch", "lp"},  // its sheets have no pins
                          {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch", "lh"}};  // no power symbols
  for (const Order& o : orders) {
    auto tree = kcore::load_sheet_tree(kDemos9 / o.root);
    ASSERT_TRUE(tree);
    const json root = kcore::review_drawing_json(*tree)["sheetDrawing"][0];
    EXPECT_EQ(root["sheet"], fs::path(o.root).filename().string());
    std::string runs;
    for (const json& l : root["labels"]) {
      const std::string k = l["kind"];
      if (runs.empty() || runs.back() != k[0]) runs += k[0];
    }
    EXPECT_EQ(runs, o.runs) << o.root;
  }
}

}  // namespace
