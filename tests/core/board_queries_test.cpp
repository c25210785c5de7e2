#include "kicad-core/board_model/queries.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "kicad-core/board_model/diff_pairs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json pad(const char* ref, const char* name, const char* net, double x, double y, const char* layer = "F.Cu") {
  return {{"ref", ref}, {"name", name}, {"net", net}, {"x", x}, {"y", y}, {"sizeX", 1.0},
          {"sizeY", 2.0}, {"rotation", 0.0}, {"layer", layer}, {"drill", 0.0}, {"shape", "rect"}};
}

json board() {
  json s = json::object();
  s["file"] = "b.kicad_pcb";
  s["revision"] = "0123456789abcdef";
  s["unconnected"] = 0;
  s["counts"] = {{"nets", 2}};
  s["copperLayers"] = {"F.Cu", "In1.Cu", "B.Cu"};
  s["nets"] = {"GND", "VCC"};
  s["pads"] = {pad("U1", "10", "GND", 0, 0), pad("U1", "2", "GND", 3, 0), pad("U1", "1", "GND", 3, 4),
               pad("R10", "1", "VCC", 10, 0), pad("R2", "1", "", 20, 0),
               pad("J1", "A1", "VCC", 0, 10, "*.Cu")};
  s["components"] = {{{"ref", "U1"}, {"side", "top"}, {"value", "MCU"}, {"x", 1.0}, {"y", 2.0}},
                     {{"ref", "R10"}, {"side", "bottom"}},
                     {{"ref", "R2"}, {"side", "top"}},
                     {{"ref", "J"}, {"side", "top"}},
                     {{"ref", "J1"}, {"side", "top"}}};
  s["tracks"] = {{{"layer", "F.Cu"}}, {{"layer", "Dwgs.User"}}};
  s["vias"] = {{{"layers", {"F.Cu", "B.Cu"}}}};
  s["outline"] = {{0.0, 0.0}, {50.0, 0.0}, {50.0, 30.0}, {0.0, 30.0}};
  s["outlineEdges"] = {{{"kind", "line"}, {"start", {0, 0}}, {"end", {50, 0}}},
                       {{"kind", "line"}, {"start", {50, 0}}, {"end", {50, 30}}},
                       {{"kind", "line"}, {"start", {50, 30}}, {"end", {0, 30}}},
                       {{"kind", "line"}, {"start", {0, 30}}, {"end", {0, 0}}}};
  return s;
}

json ask(const char* query, const kcore::BoardQueryArgs& args = {}, const json& snap = board()) {
  kcore::Result<json> r = kcore::standard_board_query(snap, query, args);
  if (!r) return {{"code", r.error().code}, {"message", r.error().message}};
  return *r;
}

TEST(StandardBoardQueries, NetsAndConnections) {
  EXPECT_EQ(ask("list_nets"), json({{"count", 2}, {"nets", {{{"name", "GND"}, {"pads", 3}}, {{"name", "VCC"}, {"pads", 2}}}}}));
  const json gnd = ask("net_connections", {.net = "gnd"});
  EXPECT_EQ(gnd["data"]["count"], 3);
  EXPECT_EQ(gnd["data"]["nets"][0]["airlineMm"], 7.0);  // 3 + 4, not 5 + 3
  EXPECT_EQ(gnd["data"]["pads"][0]["pad"], "U1.10");
  const json limited = ask("net_connections", {.limit = 2});
  EXPECT_EQ(limited["data"]["count"], 5);
  EXPECT_EQ(limited["data"]["pads"].size(), 2u);
  EXPECT_EQ(limited["data"]["nets"].size(), 2u);
  EXPECT_EQ(limited["truncated"], true);
  EXPECT_EQ(ask("net_connections", {.net = "NOPE"}), json({{"code", "unknown_net"}, {"message", "no pad is on net NOPE"}}));
}

TEST(StandardBoardQueries, DesignatorsInDesignatorOrder) {
  EXPECT_EQ(ask("list_designators")["designators"], json({"J", "J1", "R2", "R10", "U1"}));
  EXPECT_TRUE(kcore::designator_less("R2", "R10"));
  EXPECT_FALSE(kcore::designator_less("R10", "R2"));
  const json pins = ask("component_pins", {.designator = "u1"});
  EXPECT_EQ(pins["designator"], "u1");
  EXPECT_EQ(pins["count"], 3);
  EXPECT_EQ(pins["pins"][0]["name"], "1");
  EXPECT_EQ(pins["pins"][1]["name"], "2");
  EXPECT_EQ(pins["pins"][2]["name"], "10");
  EXPECT_EQ(ask("component_pins"), json({{"code", "bad_args"}, {"message", "designator is required (e.g. U1)"}}));
  EXPECT_EQ(ask("component_pins", {.designator = "Q9"})["code"], "designator_not_found");
}

TEST(StandardBoardQueries, LayersAndUsage) {
  EXPECT_EQ(ask("copper_layers")["layers"][2], json({{"name", "B.Cu"}, {"index", 2}}));
  const json use = ask("layers_in_use");
  // F.Cu: 1 track + 5 pads + the via + J1; the via and J1 count on every layer.
  EXPECT_EQ(use["copperLayersInUse"][0], json({{"name", "F.Cu"}, {"primitives", 8}}));
  EXPECT_EQ(use["copperLayersInUse"].size(), 3u);
  EXPECT_EQ(use["copperLayersEmpty"], json::array());
}

TEST(StandardBoardQueries, SummaryAndComponentData) {
  const json sum = ask("board_summary")["summary"];
  EXPECT_EQ(sum["outline"]["widthMm"], 50.0);
  EXPECT_EQ(sum["outline"]["heightMm"], 30.0);
  EXPECT_EQ(sum["outline"]["areaMm2"], 1500.0);
  EXPECT_EQ(sum["componentsBottom"], 1);
  EXPECT_EQ(sum["copperLayersInUseNames"], json({"F.Cu", "In1.Cu", "B.Cu"}));
  json bare = board();
  bare["outline"] = json::array();
  EXPECT_TRUE(ask("board_summary", {}, bare)["summary"]["outline"].is_null());

  const json u1 = ask("component_data", {.designator = "u1"})["component"];
  EXPECT_EQ(u1["designator"], "U1");
  EXPECT_EQ(u1["comment"], "MCU");
  EXPECT_EQ(u1["pads"], 3);
  EXPECT_EQ(u1["nets"], json({"GND"}));
  EXPECT_EQ(u1["padsBox"], json({-0.5, -1.0, 3.5, 5.0}));
  EXPECT_EQ(ask("component_data", {.designator = "X1"}),
            json({{"code", "designator_not_found"}, {"message", "no part X1 on the board"}}));

  json many = board();
  many["components"] = json::array();
  for (int i = 0; i < 600; ++i) many["components"].push_back({{"ref", "R" + std::to_string(i)}});
  const json all = ask("component_data", {}, many);
  EXPECT_EQ(all["components"].size(), 500u);
  EXPECT_EQ(all["truncated"], true);
  EXPECT_EQ(ask("no_such"), json({{"code", "bad_args"}, {"message", "no view named no_such"}}));
}

TEST(StandardBoardQueries, WrongKindsNeverFail) {
  const json junk = {{"pads", 5}, {"components", "x"}, {"copperLayers", {1, "F.Cu"}}};
  for (const char* q : {"list_nets", "net_connections", "list_designators", "copper_layers", "layers_in_use",
                        "board_summary", "component_data"})
    EXPECT_TRUE(kcore::standard_board_query(junk, q, {}).ok()) << q;
}


// Differential pairs by name, over every demo board's nets (vme-wren aside:
// too large for a unit test) and the naming rules' corner cases.
TEST(DiffPairs, PairsByNameOnEveryDemoBoardAndTheRulesCorners) {
  using Pairs = std::vector<std::string>;  // "name:pos:neg"
  auto board_nets = [](const std::string& demo) {
    std::ifstream in("/usr/share/kicad/demos/" + demo);
    EXPECT_TRUE(in) << demo << ": KiCad 9's demos are needed (scripts/install-deps.sh)";
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<std::string> names;
    const std::regex net("\\(net [0-9]+ \"([^\"]*)\"\\)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), net); it != std::sregex_iterator(); ++it)
      if (std::find(names.begin(), names.end(), (*it)[1].str()) == names.end()) names.push_back((*it)[1].str());
    EXPECT_FALSE(names.empty()) << demo;
    return names;
  };
  auto shown = [](const std::vector<std::string>& names) {
    Pairs out;
    for (const kcore::DiffPair& p : kcore::group_diff_pairs(names)) out.push_back(p.name + ":" + p.pos + ":" + p.neg);
    return out;
  };
  struct Board {
    const char* demo;
    Pairs pairs;
  };
  const Board boards[] = {
      {"complex_hierarchy/complex_hierarchy.kicad_pcb", {}},  // S_OUT+ has no S_OUT-
      {"custom_pads_test/custom_pads_test.kicad_pcb", {}},
      {"ecc83/ecc83-pp.kicad_pcb", {}},
      {"ecc83/ecc83-pp_v2.kicad_pcb", {}},
      {"flat_hierarchy/flat_hierarchy.kicad_pcb", {}},
      {"interf_u/interf_u.kicad_pcb", {}},  // active-low names (WR-) pair with nothing
      {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb", {}},
      {"microwave/microwave.kicad_pcb", {}},
      {"multichannel/multichannel_mixer.kicad_pcb", {}},
      {"multichannel/multichannel_mixer-unrouted.kicad_pcb", {}},
      {"pic_programmer/pic_programmer.kicad_pcb", {}},
      {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb", {"/Debugger/D:/Debugger/D+:/Debugger/D-"}},
      {"sonde xilinx/sonde xilinx.kicad_pcb", {}},
      {"stickhub/StickHub.kicad_pcb",
       {"/D:/D+:/D-", "/U1D:/U1D+:/U1D-", "/U2D:/U2D+:/U2D-", "/U3D:/U3D+:/U3D-", "/U4D:/U4D+:/U4D-",
        "/U5D:/U5D+:/U5D-", "/U6D:/U6D+:/U6D-", "/U7D:/U7D+:/U7D-"}},
      {"test_xil_95108/carte_test.kicad_pcb", {}},
      {"tiny_tapeout/tinytapeout-demo.kicad_pcb", {"usb_d:usb_d+:usb_d-"}},
      {"video/video.kicad_pcb", {}},
  };
  for (const Board& b : boards) EXPECT_EQ(shown(board_nets(b.demo)), b.pairs) << b.demo;

  struct Names {
    std::vector<std::string> nets;
    Pairs pairs;
  };
  const Names corners[] = {
      {{"USB_D+", "USB_D-", "CLK_P", "CLK_N", "LVDS0P", "LVDS0N", "GND"},
       {"CLK:CLK_P:CLK_N", "LVDS0:LVDS0P:LVDS0N", "USB_D:USB_D+:USB_D-"}},
      {{"D_P", "D_N", "DATA_+", "DATA_-"}, {"DATA:DATA_+:DATA_-", "D:D_P:D_N"}},
      {{"VP", "VN", "P"}, {"V:VP:VN"}},
      {{"USB_D+", "USB_DN", "usb_dp", "usb_dn"}, {}},   // families never mix; lower case matches nothing
      {{"A+", "A-", "A+"}, {"A:A+:A-"}},                // a later name of one polarity replaces the earlier
  };
  for (const Names& c : corners) EXPECT_EQ(shown(c.nets), c.pairs) << c.nets.front();
  EXPECT_EQ(kcore::diff_pair_suffix("CLK_P")->key, "CLK|_P_N");
  EXPECT_EQ(kcore::diff_pair_suffix("USB_DP")->key, "USB_D|PN");
  EXPECT_EQ(kcore::diff_pair_suffix("P")->key, "|PN");
  EXPECT_FALSE(kcore::diff_pair_suffix("usb_dp"));
}

}  // namespace
