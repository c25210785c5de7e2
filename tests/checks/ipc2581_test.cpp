#include "zelk-eda-checks/writers/ipc2581.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

json sample_board() {
  json b;
  b["outline"] = {{0, 0}, {40, 0}, {40, 30}, {0, 30}};
  b["components"] = {{{"ref", "R1"}, {"pattern", "R_0603"}, {"value", "10k"}, {"x", 10}, {"y", 10}},
                     {{"ref", "R2"}, {"pattern", "R_0603"}, {"value", "10k"}, {"x", 20}, {"y", 10}, {"rotation", 360}},
                     {{"ref", "R3"}, {"pattern", "R_0603"}, {"value", "10k"}, {"x", 30}, {"y", 10}, {"rotation", 360}, {"side", "bottom"}},
                     {{"ref", "C<1>"}, {"pattern", ""}, {"value", "1\xc2\xb5" "F 5\xce\xa9 \xc3\xa9"}, {"x", 5}, {"y", 20}},
                     {{"ref", "H1"}, {"pattern", "MountingHole"}, {"value", ""}, {"x", 35}, {"y", 25}},
                     {{"ref", "X9"}, {"pattern", "Nothing"}}};
  b["pads"] = json::array();
  for (auto [ref, x] : {std::pair{"R1", 10.0}, {"R2", 20.0}, {"R3", 30.0}}) {
    b["pads"].push_back({{"ref", ref}, {"name", "1"}, {"x", x - 0.8}, {"y", 10}, {"sizeX", 1.0}, {"sizeY", 0.5}, {"shape", "roundrect"}, {"layer", "F.Cu"}, {"net", "N1"}});
    b["pads"].push_back({{"ref", ref}, {"name", "2"}, {"x", x + 0.8}, {"y", 10}, {"sizeX", 1.0}, {"sizeY", 0.5}, {"shape", "roundrect"}, {"layer", "F.Cu"}, {"net", "GND"}});
  }
  b["pads"][5]["layer"] = "B.Cu";
  b["pads"].push_back({{"ref", "C<1>"}, {"name", "1"}, {"x", 5}, {"y", 20}, {"sizeX", 1.2}, {"sizeY", 1.2}, {"shape", "circle"}, {"layer", "F.Cu"}, {"net", "A&B"}});
  b["pads"].push_back({{"ref", "C<1>"}, {"name", "2"}, {"x", 6}, {"y", 20}, {"sizeX", 1.2}, {"sizeY", 0.8}, {"shape", "round"}, {"layer", "F.Cu"}, {"net", "N1"}});
  b["pads"].push_back({{"ref", "H1"}, {"name", ""}, {"x", 35}, {"y", 25}, {"sizeX", 3.2}, {"sizeY", 3.2}, {"drill", 3.2}, {"shape", "circle"}, {"layer", "*.Cu"}});
  b["vias"] = {{{"position", {{"x", 15}, {"y", 15}}}, {"size", 0.6}, {"drill", 0.3}, {"net", "N1"}, {"layers", {"F.Cu", "In1.Cu"}}},
               {{"position", {{"x", 16}, {"y", 15}}}, {"size", 0.6}, {"drill", 0.3}, {"net", "GND"}}};
  b["tracks"] = {{{"start", {{"x", 9.2}, {"y", 10}}}, {"end", {{"x", 19.2}, {"y", 10}}}, {"width", 0.25}, {"layer", "F.Cu"}, {"net", "N1"}},
                 {{"start", {{"x", 1}, {"y", 1}}}, {"end", {{"x", 2}, {"y", 1}}}, {"width", 0.2}, {"layer", "In2.Cu"}, {"net", "GND"}}};
  b["arcs"] = {{{"center", {{"x", 5}, {"y", 5}}}, {"radius", 1}, {"startAngle", 0}, {"endAngle", 90}, {"width", 0.2}, {"layer", "B.Cu"}, {"net", "GND"}}};
  return b;
}

json pours() {
  return {{"zones", {{{"layer", "In1.Cu"}, {"net", "GND"},
                      {"fills", {{{"outline", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
                                  {"holes", {{{1, 1}, {2, 1}, {2, 2}}, {{5, 5}, {6, 5}, {6, 6}}}}},
                                 {{"outline", {{0, 0}, {1, 1}}}}}}}}}};
}

// "2026-12-13T18:55:30Z" followed by the closing quote.
bool iso_utc_stamp(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ\"";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  return true;
}

TEST(Ipc2581Writer, TextFunctions) {
  using namespace edachecks::ipc2581;
  EXPECT_EQ(mm_text(1.5), "1.5");
  EXPECT_EQ(mm_text(2), "2");
  EXPECT_EQ(mm_text(0.00004), "0");
  EXPECT_EQ(mm_text(-0.00006), "-0.0001");
  EXPECT_EQ(ascii_fold("\xc2\xb5\xce\xa9\xc3\xa9\xe2\x80\x94\xc2\xb0"), "uohm?-deg");
  EXPECT_EQ(xml_text("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

TEST(Ipc2581Writer, DocumentContent) {
  json stack = {{"totalUm", 1578}, {"copperLayers", 4}};
  stack["layers"] = json::array({{{"copperUm", 18}}, {{"copperUm", 0}}, {{"copperUm", 18}}});
  json input = {{"board", sample_board()}, {"stack", stack}, {"pours", pours()}};
  input["args"] = {{"title", "My Board (rev 2)"}, {"date", "2026-01-02"}};
  const json r = run("export_ipc2581", input);
  ASSERT_EQ(r["success"], true) << r.dump();
  const std::string t = r["text"];
  EXPECT_TRUE(t.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IPC-2581 revision=\"C\" xmlns=\"http://webstds.ipc.org/2581\">\n"));
  EXPECT_TRUE(has(t, "<StepRef name=\"My_Board__rev_2_\"/>"));
  EXPECT_TRUE(has(t, "<Bom name=\"My_Board__rev_2__BOM\">"));
  EXPECT_TRUE(has(t, "origination=\"2026-01-02\" software=\"zelk-eda-checks 0.24.0\" lastChange=\"2026-01-02\""));
  EXPECT_TRUE(has(t, "overallThickness=\"1.578\""));
  EXPECT_TRUE(has(t, "<StackupLayer layerOrGroupRef=\"INNER1\" thickness=\"0.018\""));
  EXPECT_TRUE(has(t, "<StackupLayer layerOrGroupRef=\"INNER2\" thickness=\"0.035\""));
  EXPECT_TRUE(has(t, "<Layer name=\"INNER2\" layerFunction=\"SIGNAL\" side=\"INTERNAL\" polarity=\"POSITIVE\"/>"));
  EXPECT_EQ(r["counts"]["layers"], 5);
  // Vias: one padstack for both; the F.Cu..In1.Cu via is on TOP and INNER1 only.
  EXPECT_TRUE(has(t, "<PadStackDef name=\"VIA_0_6_0_3\">"));
  EXPECT_TRUE(has(t, "<PadstackHoleDef name=\"HVIA_0_6_0_3\" diameter=\"0.3\" platingStatus=\"VIA\""));
  EXPECT_EQ(r["counts"]["vias"], 2 + 4);
  // Primitive ids.
  for (const char* id : {"RECT_1x0_5", "CIRCLE_1_2", "OVAL_1_2x0_8", "CIRCLE_0_6"}) EXPECT_TRUE(has(t, std::string("<EntryStandard id=\"") + id + "\">")) << id;
  // Escaping and folding of names.
  EXPECT_TRUE(has(t, "refDes=\"C&lt;1&gt;\" packageRef=\"PKG_C&lt;1&gt;\""));
  EXPECT_TRUE(has(t, "textualCharacteristicValue=\"1uF 5ohm ?\""));
  EXPECT_TRUE(has(t, "<LogicalNet name=\"A&amp;B\">"));
  // BOM: three 10k resistors in one item; the hole has no Textual line.
  EXPECT_TRUE(has(t, "<BomItem OEMDesignNumberRef=\"R_0603_10k\" quantity=\"3\""));
  EXPECT_TRUE(has(t, "<BomItem OEMDesignNumberRef=\"MountingHole\" quantity=\"1\" category=\"ELECTRICAL\" description=\"\">\n"
                     "      <RefDes name=\"H1\" packageRef=\"MountingHole\" populate=\"true\" layerRef=\"TOP\"/>\n"
                     "      <Characteristics category=\"ELECTRICAL\">\n      </Characteristics>"));
  // Rotation 360 on top: no Xform; on the bottom only the mirror.
  EXPECT_TRUE(has(t, "<Component refDes=\"R2\" packageRef=\"R_0603\" part=\"R_0603_10k\" layerRef=\"TOP\" mountType=\"SMT\">\n"
                     "          <Location"));
  EXPECT_TRUE(has(t, "layerRef=\"BOTTOM\" mountType=\"SMT\">\n          <Xform mirror=\"true\"/>"));
  EXPECT_FALSE(has(t, "refDes=\"X9\""));
  // The mounting hole is non-plated, in the drill set without a net.
  EXPECT_TRUE(has(t, "<LayerFeature layerRef=\"DRILL_TOP_BOTTOM\">\n          <Set>\n            <Hole name=\"H1\" diameter=\"3.2\" platingStatus=\"NONPLATED\""));
  EXPECT_EQ(r["counts"]["holes"], 3);
  EXPECT_EQ(r["counts"]["pourIslands"], 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), 'C') > 0, true);
  EXPECT_TRUE(has(t, "<Cutout>"));
  EXPECT_EQ(r["counts"]["components"], 5);
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("IPC-2581C written from the board model (valid"));
}

TEST(Ipc2581Writer, DefaultsAndHints) {
  json r = run("export_ipc2581", {{"board", json::object()}, {"args", {{"title", ""}, {"date", 5}}}, {"pours", json::array()}});
  const std::string t = r["text"];
  EXPECT_TRUE(has(t, "<StepRef name=\"board\"/>"));
  EXPECT_TRUE(has(t, "overallThickness=\"1.6\""));
  EXPECT_TRUE(has(t, "<DictionaryStandard units=\"MILLIMETER\">\n    </DictionaryStandard>"));
  const std::size_t at = t.find("origination=\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(iso_utc_stamp(t.substr(at + 13, 21))) << t.substr(at, 40);
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("IPC-2581C written from the board model, without pours"));
  EXPECT_EQ(r["counts"]["layers"], 3);
  r = run("export_ipc2581", json::object());
  EXPECT_EQ(r["errorCode"], "bad_args");
}

// xmllint is the independent reader: even hostile names and dates give a well-formed document.
TEST(Ipc2581Writer, XmllintAcceptsTheDocument) {
  const std::string xmllint = trelvo_test::find_program("xmllint");
  ASSERT_FALSE(xmllint.empty()) << "xmllint (libxml2-utils) is needed";
  json board = sample_board();
  board["components"][0]["value"] = "\"><script>alert(1)</script>&\x01\x1f";
  board["pads"][0]["net"] = "</Set><Evil a='1'>";
  const fs::path dir = trelvo_test::make_temp_dir("zelk-ipc-");
  int k = 0;
  for (const json& input : {json{{"board", board}, {"args", {{"date", "\"/><x y=\"<&"}, {"title", "<&>"}}}, {"pours", pours()}},
                            json{{"board", json::object()}}}) {
    const json r = run("export_ipc2581", input);
    const fs::path file = dir / ("doc" + std::to_string(k++) + ".xml");
    std::ofstream(file) << r["text"].get<std::string>();
    const auto res = trelvo_test::run_argv({xmllint, "--noout", file.string()});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.err, "");
  }
  fs::remove_all(dir);
}

}  // namespace
