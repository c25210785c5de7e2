#include "kicad-core/board_model/layer_stack.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using trelvo_test::read_file;

using trelvo_test::kDemos10;
using trelvo_test::kDemos9;

constexpr const char* kStackFourLayers =
    "(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (2 \"B.Cu\" signal)"
    " (25 \"Edge.Cuts\" user))";

std::string board(const std::string& general, const std::string& layers, const std::string& stackup,
                  const std::string& items = "") {
  return "(kicad_pcb (version 20241229) (generator \"pcbnew\") " + general + " " + layers +
         " (setup " + stackup + ") " + items + ")";
}

json stack_of(const std::string& text) {
  auto stack = kcore::read_layer_stack(text);
  EXPECT_TRUE(stack) << (stack ? "" : stack.error().message);
  return stack ? *stack : json();
}

std::string zone(const std::string& net, const std::string& layer, double size) {
  const std::string s = std::to_string(size);
  return "(zone (net 1) (net_name \"" + net + "\") (layer \"" + layer + "\") (polygon (pts (xy 0 0) (xy " + s +
         " 0) (xy " + s + " " + s + ") (xy 0 " + s + "))))";
}

}  // namespace

TEST(LayerStack, DefaultsWhenTheBoardHasNoStackup) {
  const json with = stack_of(board("(general (thickness 1.6))", kStackFourLayers, ""));
  const json want = json::parse(R"({
    "copperLayers": 4, "fromDefaults": true, "copperFinish": null, "totalUm": 1600.0, "stackSumUm": 1600.0,
    "masks": {"top": null, "bottom": null},
    "layers": [
      {"name": "F.Cu", "kicadType": "signal", "kind": "signal", "copperUm": 35.0,
       "dielectricUm": 486.666667, "dk1000": 4500.0, "dielectricKinds": ["core"], "material": "FR4"},
      {"name": "In1.Cu", "kicadType": "signal", "kind": "signal", "copperUm": 35.0, "mid": 1,
       "dielectricUm": 486.666667, "dk1000": 4500.0, "dielectricKinds": ["prepreg"], "material": "FR4"},
      {"name": "In2.Cu", "kicadType": "signal", "kind": "signal", "copperUm": 35.0, "mid": 2,
       "dielectricUm": 486.666667, "dk1000": 4500.0, "dielectricKinds": ["prepreg"], "material": "FR4"},
      {"name": "B.Cu", "kicadType": "signal", "kind": "signal", "copperUm": 35.0}]})");
  EXPECT_EQ(with, want);
  EXPECT_EQ(with["totalUm"].dump(), "1600.0");

  const json without = stack_of(board("", kStackFourLayers, ""));
  EXPECT_EQ(without["totalUm"], 1600.0);
  EXPECT_EQ(without["layers"][0]["dielectricUm"], 486.666667);

  const json one = stack_of(board("", "(layers (0 \"F.Cu\" signal) (25 \"Edge.Cuts\" user))", ""));
  ASSERT_EQ(one["layers"].size(), 1u);
  EXPECT_FALSE(one["layers"][0].contains("dielectricUm"));
  const json none = stack_of(board("", "(layers (25 \"Edge.Cuts\" user))", ""));
  EXPECT_EQ(none["layers"], json::array());
  EXPECT_EQ(none["copperLayers"], 0);

  // Thinner than its copper: the negative dielectric is not below any layer.
  const json thin = stack_of(board("(general (thickness 0.05))", kStackFourLayers, ""));
  EXPECT_EQ(thin["layers"][0]["dielectricUm"], 0.0);
  EXPECT_EQ(thin["layers"][0]["dk1000"], 4500.0);
  EXPECT_EQ(thin["layers"][0]["dielectricKinds"], json::array());
  EXPECT_NEAR(thin["stackSumUm"].get<double>(), 50.0, 1e-6);
}

TEST(LayerStack, SublayersMasksPlanesAndNets) {
  const std::string layers =
      "(layers (0 \"F.Cu\" power) (4 \"In1.Cu\" power \"GND plane\") (6 \"In2.Cu\" power) (8 \"In3.Cu\" signal)"
      " (10 \"In4.Cu\" mixed) (2 \"B.Cu\" jumper))";
  auto cu = [](const char* name) {
    return std::string("(layer \"") + name + "\" (type \"copper\") (thickness 0.035))";
  };
  const std::string stackup =
      "(stackup (layer \"F.Mask\" (type \"Top Solder Mask\") (thickness 0.01) (epsilon_r 3.3))" + cu("F.Cu") +
      "(layer \"dielectric 1\" (type \"prepreg\") (thickness 0.1) (material \"A\") (epsilon_r 4.0)"
      " addsublayer (thickness 0.1) (material \"B\") (epsilon_r 5.0))" + cu("In1.Cu") +
      "(layer \"dielectric 2\" (type \"prepreg\") (thickness 0.1) (material \"A\") (epsilon_r 4.0)"
      " addsublayer (thickness 0.1) (material \"A\"))" + cu("In2.Cu") +
      "(layer \"dielectric 3\" (type \"core\") (thickness 0.2))" + cu("In3.Cu") +
      "(layer \"dielectric 4\" (type \"core\") (thickness 0.2) (material \"X\") (epsilon_r 4))"
      "(layer \"dielectric 5\" (type \"prepreg\") (thickness 0.1) (material \"Y\") (epsilon_r 3))" + cu("In4.Cu") +
      "(layer \"dielectric 6\" (type \"core\") (thickness 1))" + cu("B.Cu") +
      "(layer \"B.Mask\" (type \"Bottom Solder Mask\") (thickness 0.01))"
      "(copper_finish \"ENIG\"))";
  const std::string zones = zone("VCC", "F.Cu", 5) + zone("GND", "In1.Cu", 3) + zone("AGND", "In1.Cu", 3) +
                            zone("BIG", "In2.Cu", 2) + zone("BIG", "In2.Cu", 2) + zone("SMALL", "In2.Cu", 2.5) +
                            zone("SIG", "In3.Cu", 9);
  const json s = stack_of(board("(general (thickness 1.6))", layers, stackup, zones));
  ASSERT_EQ(s["copperLayers"], 6);
  EXPECT_FALSE(s["fromDefaults"]);
  EXPECT_EQ(s["copperFinish"], "ENIG");
  EXPECT_EQ(s["masks"], json::parse(R"({"top": {"um": 10.0, "dk1000": 3300.0}, "bottom": {"um": 10.0, "dk1000": null}})"));
  const json& l = s["layers"];
  // Outer power layer: a net but no plane number.
  EXPECT_EQ(l[0]["kind"], "plane");
  EXPECT_EQ(l[0]["net"], "VCC");
  EXPECT_FALSE(l[0].contains("plane"));
  EXPECT_EQ(l[0]["dielectricUm"], 200.0);
  EXPECT_EQ(l[0]["dk1000"], 4500.0);
  EXPECT_EQ(l[0]["material"], "A + B");
  // addsublayer clears the permittivity: the second half counts as 4.5.
  EXPECT_EQ(l[1]["dk1000"], 4250.0);
  EXPECT_EQ(l[1]["material"], "A");
  EXPECT_EQ(l[1]["plane"], 1);
  EXPECT_EQ(l[1]["userName"], "GND plane");
  EXPECT_EQ(l[1]["net"], "GND") << "equal areas: the name that sorts last";
  EXPECT_EQ(l[2]["plane"], 2);
  EXPECT_EQ(l[2]["net"], "BIG");
  EXPECT_EQ(l[2]["dk1000"], 4500.0) << "a core without epsilon_r counts as 4.5";
  EXPECT_FALSE(l[2].contains("material"));
  EXPECT_EQ(l[3]["mid"], 3);
  EXPECT_FALSE(l[3].contains("net"));
  EXPECT_EQ(l[3]["dielectricUm"], 300.0);
  EXPECT_EQ(l[3]["dk1000"], 3667.0);
  EXPECT_EQ(l[3]["material"], "X / Y");
  EXPECT_EQ(l[3]["dielectricKinds"], json({"core", "prepreg"}));
  EXPECT_EQ(l[4]["kind"], "signal");
  EXPECT_EQ(l[4]["kicadType"], "mixed");
  EXPECT_EQ(l[4]["mid"], 4);
  EXPECT_EQ(l[5]["kicadType"], "jumper");
  EXPECT_EQ(l[5]["kind"], "signal");
  EXPECT_FALSE(l[5].contains("dielectricUm"));
  EXPECT_NEAR(s["stackSumUm"].get<double>(), 2130.0, 1e-6);
  EXPECT_EQ(s["totalUm"], 1600.0);
}

TEST(LayerStack, UnparsableBoardAndLayerTable) {
  auto bad = kcore::read_layer_stack("(kicad_pcb (layers) ) (extra)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "board_unparsable");

  const std::string text = board("", "(layers (0 \"F.Cu\" signal) (5 \"F.SilkS\" user \"F.Silkscreen\") "
                                     "(x \"B.Cu\" signal) (\"odd\") atom)", "");
  auto table = kcore::read_layer_table(text, std::nullopt);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ((*table)["count"], 4);
  EXPECT_EQ((*table)["copper"], 2);
  EXPECT_EQ((*table)["layers"][1], json::parse(R"({"id": 5, "name": "F.SilkS", "kind": "user", "copper": false,
                                                   "userName": "F.Silkscreen", "displayed": null})"));
  EXPECT_EQ((*table)["layers"][2]["id"], nullptr);
  EXPECT_EQ((*table)["layers"][3]["name"], "");
  auto shown = kcore::read_layer_table(text, std::vector<std::string>{"F.Cu"});
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["layers"][0]["displayed"], true);
  EXPECT_EQ((*shown)["layers"][1]["displayed"], false);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"(kicad_sch (version 1))", "not a board (the top-level list is not kicad_pcb)"},
      {"(kicad_pcb (version 1))", "the board has no (layers ..) table"},
  };
  for (const Case& c : kCases) {
    auto got = kcore::read_layer_table(c.text, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_FALSE(kcore::read_layer_table("(kicad_pcb (layers", std::nullopt));
}

// The demo boards' stack-ups as written in their files: copper thickness per
// layer, and each dielectric's total thickness and permittivity.
TEST(LayerStack, DemoBoardStackupsReadAsWritten) {
  struct Layer {
    const char* name;
    double copper_um;
    double dielectric_um;  // < 0: bottom layer
    double dk1000;
  };
  struct Case {
    fs::path file;
    std::vector<Layer> layers;
    double total_um;
    const char* finish;
    double mask_um;
  };
  const Case kCases[] = {
      {kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb",
       {{"F.Cu", 35, 1510, 4500}, {"B.Cu", 35, -1, 0}}, 1600, "None", 10},
      {kDemos9 / "tiny_tapeout" / "tinytapeout-demo.kicad_pcb",
       {{"F.Cu", 35, 136.26, 4300}, {"In1.Cu", 35, 1130, 4600}, {"In2.Cu", 35, 136.26, 4300}, {"B.Cu", 35, -1, 0}},
       1562.52, "None", 10},
      {kDemos10 / "cm5_minima" / "CM5_MINIMA_3.kicad_pcb",
       {{"F.Cu", 35, 99.4, 4450}, {"In1.Cu", 15.2, 500, 4600}, {"In2.Cu", 15.2, 130, 4450},
        {"In3.Cu", 15.2, 550, 4600}, {"In4.Cu", 15.2, 99.4, 4450}, {"B.Cu", 35, -1, 0}},
       1529.6, "ENIG", 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.string());
    ASSERT_TRUE(fs::is_regular_file(c.file)) << "KiCad demo board missing: " << c.file;
    const json s = stack_of(read_file(c.file));
    EXPECT_FALSE(s["fromDefaults"]);
    EXPECT_EQ(s["copperFinish"], c.finish);
    EXPECT_NEAR(s["totalUm"].get<double>(), c.total_um, 1e-6);
    EXPECT_NEAR(s["masks"]["top"]["um"].get<double>(), c.mask_um, 1e-6);
    ASSERT_EQ(s["layers"].size(), c.layers.size());
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      const json& got = s["layers"][i];
      const Layer& want = c.layers[i];
      EXPECT_EQ(got["name"], want.name);
      EXPECT_NEAR(got["copperUm"].get<double>(), want.copper_um, 1e-6) << want.name;
      if (want.dielectric_um < 0) {
        EXPECT_FALSE(got.contains("dielectricUm")) << want.name;
        continue;
      }
      EXPECT_NEAR(got["dielectricUm"].get<double>(), want.dielectric_um, 1e-6) << want.name;
      EXPECT_EQ(got["dk1000"], want.dk1000) << want.name;
    }
  }
}

TEST(LayerStack, StackupRecordsKeepTheFileValues) {
  const fs::path file = kDemos10 / "cm5_minima" / "CM5_MINIMA_3.kicad_pcb";
  ASSERT_TRUE(fs::is_regular_file(file)) << "KiCad 10 demo board missing: " << file;
  const auto records = kcore::read_stackup_records(read_file(file));
  ASSERT_EQ(records.size(), 17u);
  EXPECT_EQ(records[4].name, "dielectric 1");
  EXPECT_EQ(records[4].type, "prepreg");
  EXPECT_EQ(records[4].material, "2116 RC58%");
  EXPECT_DOUBLE_EQ(records[4].thicknessMm, 0.0994);
  EXPECT_TRUE(records[4].hasEpsilon);
  EXPECT_DOUBLE_EQ(records[4].epsilon, 4.45);
  EXPECT_FALSE(records[3].hasEpsilon);
}
