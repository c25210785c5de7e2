// The design review: its recognisers, each rule on small netlists, and one
// sheet of KiCad's own symbols reviewed from the compiled netlist and from
// kicad-cli's XML netlist with the same findings.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

struct P { const char* number; const char* name; const char* type; const char* net; };
struct C { const char* ref; const char* value; const char* lib; std::vector<P> pins; };

kcore::CompiledNetlist netlist(const std::vector<C>& comps, std::set<std::string> power = {}) {
  kcore::CompiledNetlist n;
  for (const C& c : comps) {
    kcore::CompiledComponent comp;
    comp.reference = c.ref;
    comp.value = c.value;
    comp.lib_id = c.lib;
    for (const P& p : c.pins) comp.pins.push_back({p.number, p.name, p.type, p.net});
    n.symbol_units.push_back({c.ref, 1, std::string("/ ") + c.ref + std::to_string(n.symbol_units.size())});
    n.components.push_back(std::move(comp));
  }
  for (std::size_t c = 0; c < n.components.size(); ++c)
    for (std::size_t p = 0; p < n.components[c].pins.size(); ++p) n.nets[n.components[c].pins[p].net].emplace_back(c, p);
  n.power_nets = std::move(power);
  return n;
}

std::vector<std::string> messages(const std::vector<kcore::ReviewFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.check + " " + f.severity + ": " + f.message);
  return out;
}

C cap(const char* ref, const char* value, const char* a, const char* b = "GND") {
  return {ref, value, "Device:C", {{"1", "~", "passive", a}, {"2", "~", "passive", b}}};
}
C res(const char* ref, const char* a, const char* b) {
  return {ref, "10k", "Device:R", {{"1", "~", "passive", a}, {"2", "~", "passive", b}}};
}

TEST(SchReviewHeuristics, NamesValuesAndClasses) {
  for (const char* g : {"GND", "/x/AGND", "GND_ISO", "DGND", "GNDISO", "VSS", "0V", "chassis"})
    EXPECT_TRUE(kcore::is_ground_name(g)) << g;
  EXPECT_TRUE(kcore::is_ground_name("GNDX_SENSE")) << "starts with GND: a ground";
  EXPECT_FALSE(kcore::is_ground_name("AGNDX")) << "GND inside the name is no ground";
  EXPECT_EQ(kcore::pin_match_key("~{RESET}"), "RESET");
  EXPECT_EQ(kcore::pin_match_key("#reset"), "RESET");
  EXPECT_EQ(kcore::pin_match_key("ON/OFF"), "ONOFF");
  EXPECT_EQ(kcore::net_base_name("/Power/+3v3"), "+3V3");

  const auto n = netlist({{"U1", "", "X:Y", {{"1", "VDD", "power_in", "/Sheet/+3V3"}, {"2", "A", "power_in", "3V3"},
                                             {"3", "B", "power_in", "V3V3"}, {"4", "C", "power_in", "3.3V"},
                                             {"5", "D", "power_in", "3.3VA"}, {"6", "E", "power_in", "VSS"},
                                             {"7", "F", "power_in", "-12V"}, {"8", "G", "power_in", "12V_AUX"},
                                             {"9", "H", "power_in", "VCCIO"}, {"10", "I", "power_out", "OUTNET"},
                                             {"11", "J", "power_in", "12VX!"}}}},
                         {"3.3VA"});
  EXPECT_EQ(kcore::rail_nets(n), (std::set<std::string>{"-12V", "/Sheet/+3V3", "12V_AUX", "3.3VA", "3V3", "OUTNET",
                                                        "V3V3", "VCCIO"}));

  struct V { const char* value; bool known; double farads; };
  const V values[] = {{"100n", true, 1e-7},       {"100nF", true, 1e-7},   {"100nF/50V", true, 1e-7},
                      {"0.1u", true, 1e-7},       {"4u7", true, 4.7e-6},  {"4.7uF 16V", true, 4.7e-6},
                      {"10\xC2\xB5" "F", true, 1e-5}, {"10\xCE\xBC" "F", true, 1e-5}, {"2m2", true, 2.2e-3},
                      {"10 uF", false, 0},        {"1", false, 0},         {"1F", false, 0},
                      {"C", false, 0},            {"", false, 0},          {"1u2n", false, 0}};
  for (const V& v : values) {
    const auto r = kcore::parse_capacitance(v.value);
    EXPECT_EQ(r.known, v.known) << v.value;
    if (v.known) {
      EXPECT_NEAR(r.farads, v.farads, v.farads * 1e-12) << v.value;
    }
  }
  EXPECT_EQ(kcore::format_capacitance(4.7e-7), "470n");
  EXPECT_EQ(kcore::format_capacitance(2.2e-6), "2.2u");
  EXPECT_EQ(kcore::format_capacitance(1e-7), "100n");
  EXPECT_EQ(kcore::format_capacitance(2.2e-11), "22p");

  struct K { C comp; kcore::PartClass want; };
  const K classes[] = {
      {{"U3", "", "Regulator_Linear:AMS1117", {}}, kcore::PartClass::Regulator},
      {{"U4", "", "X:Y", {{"1", "VIN", "power_in", "a"}, {"2", "VOUT", "power_out", "b"}}}, kcore::PartClass::Regulator},
      {{"U5", "", "X:Y", {{"1", "VIN", "power_in", "a"}, {"2", "VOUT", "output", "b"}}}, kcore::PartClass::Ic},
      {{"D1", "", "Device:LED", {}}, kcore::PartClass::Led},
      {{"D2", "", "Device:D", {}}, kcore::PartClass::Other},
      {{"C3", "", "X:Y", {}}, kcore::PartClass::Capacitor},
      {{"X1", "", "Device:C_Small", {}}, kcore::PartClass::Capacitor},
      {{"J1", "", "X:Y", {}}, kcore::PartClass::Connector},
      {{"IC2", "LDO 3.3", "X:Y", {}}, kcore::PartClass::Regulator},
  };
  for (const K& k : classes) {
    const auto one = netlist({k.comp});
    EXPECT_EQ(kcore::classify_part(one.components[0]), k.want) << k.comp.ref;
  }
  const auto caps = netlist({cap("C1", "100nF", "+3V3"), cap("C2", "C", "+3V3"), cap("C3", "1u", "+3V3", "OTHER")});
  const auto g = kcore::ground_capacitors(caps, "+3V3");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(g[0].known);
  EXPECT_DOUBLE_EQ(g[0].farads, 1e-7);
  EXPECT_FALSE(g[1].known);
}

TEST(SchReviewRules, EachRuleOnItsCase) {
  const C mcu = {"U1", "STM32", "MCU:X",
                 {{"1", "VDD", "power_in", "+3V3"}, {"9", "VDDA", "power_in", "+3V3"}, {"2", "VSS", "power_in", "GND"}}};
  struct Case { std::vector<C> comps; std::vector<std::string> want; const char* why; };
  const Case cases[] = {
      {{mcu},
       {"decoupling warning: U1 power pin(s) 1 VDD, 9 VDDA on +3V3 have no decoupling capacitor to ground",
        "bulk_capacitance info: Rail +3V3 has no capacitance to ground at all"},
       "an MCU without any capacitor"},
      {{mcu, cap("C1", "C", "+3V3")}, {}, "a capacitor of any value silences decoupling; unreadable stops bulk"},
      {{{"U1", "", "X:Y", {{"1", "SDA", "bidirectional", "I2C_SDA"}}}, res("R5", "I2C_SDA", "+3V3")}, {}, "pulled up"},
      {{{"U1", "", "X:Y", {{"1", "SDA", "bidirectional", "I2C_SDA"}}}, res("R5", "I2C_SDA", "GPIO3")},
       {"i2c_pullups warning: I2C line I2C_SDA has no pull-up resistor to a supply rail"},
       "pulled to a net that is no rail"},
      {{{"U1", "", "X:Y", {{"1", "IO", "bidirectional", "SDA"}}}}, {}, "a single-pin SDA net"},
      {{{"U2", "", "X:Y", {{"3", "EN", "input", "unconnected-(U2-Pad3)"}}}}, {"reset_enable error: U2.3 EN is floating"},
       "a floating enable"},
      {{{"U2", "", "X:Y", {{"3", "EN", "input", "CTRL"}}}, {"U3", "", "X:Y", {{"1", "IN", "input", "CTRL"}}}},
       {"reset_enable warning: Nothing sets the level of U2.3 EN (net CTRL)"},
       "an enable only another input sees"},
      {{{"U2", "", "X:Y", {{"3", "EN", "input", "+3V3"}}}, cap("C1", "10u", "+3V3")}, {}, "an enable tied to a rail"},
      {{{"U2", "", "X:Y", {{"3", "~{RESET}", "input", "RST"}}}, {"U3", "", "X:Y", {{"1", "GPIO", "output", "RST"}}}},
       {}, "a reset driven by another part"},
      {{{"D1", "", "Device:LED", {{"1", "K", "passive", "GND"}, {"2", "A", "passive", "GPIO1"}}}},
       {"led_resistor warning: LED D1 has no series resistor on either side"},
       "an LED straight on a GPIO"},
      {{{"U3", "AP2112", "Regulator_Linear:AP2112",
         {{"1", "VIN", "power_in", "+5V"}, {"2", "GND", "power_in", "GND"}, {"5", "VOUT", "power_out", "+3V3"}}},
        cap("C1", "100nF", "+3V3"), cap("C2", "10u", "+5V")},
       {"regulator_caps warning: Regulator U3 output +3V3 has only 100n of capacitance"},
       "an LDO with only 100 nF out"},
      {{{"U3", "AP2112", "Regulator_Linear:AP2112",
         {{"1", "VIN", "power_in", "+5V"}, {"2", "GND", "power_in", "GND"}, {"5", "VOUT", "power_out", "+3V3"}}},
        cap("C1", "100nF", "+3V3"), cap("C3", "C", "+3V3"), cap("C2", "10u", "+5V")},
       {}, "an unreadable value next to 100 nF gives no finding"},
      {{{"U3", "AP2112", "Regulator_Linear:AP2112", {{"1", "VIN", "power_in", "+5V"}, {"5", "VOUT", "power_out", "+3V3"}}}},
       {"regulator_caps warning: Regulator U3 has no input capacitor on +5V",
        "regulator_caps warning: Regulator U3 has no output capacitor on +3V3",
        "bulk_capacitance info: Rail +5V has no capacitance to ground at all"},
       "an LDO without capacitors"},
      {{mcu, cap("C1", "1u", "+3V3"), cap("C2", "100n", "+3V3")},
       {"bulk_capacitance info: Rail +3V3 has no bulk capacitor (largest is 1u)"},
       "1 uF and 100 nF are no bulk"},
      {{mcu, cap("C1", "1u", "+3V3"), cap("C2", "10uF", "+3V3")}, {}, "a 10 uF capacitor is bulk"},
      {{res("R1", "A", "B"), res("R1", "C", "D"), res("R?", "E", "F"), res("", "G", "H")},
       {"annotation error: A symbol is not annotated", "annotation error: R? is not annotated",
        "annotation error: Reference R1 is used by 2 different symbols"},
       "duplicates and unannotated symbols"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto n = netlist(c.comps);
    EXPECT_EQ(messages(kcore::run_design_review(n)), c.want);
  }
  const auto dup = netlist({res("R1", "A", "B"), res("R1", "C", "D"), res("", "G", "H")});
  const auto findings = kcore::run_design_review(dup, std::vector<std::string>{"annotation"});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].message, "A symbol is not annotated");
  EXPECT_EQ(findings[1].fix_kind, kcore::ReviewFix::Renumber) << "the verb words the renumbering";
  EXPECT_EQ(findings[1].fix, "");
  EXPECT_TRUE(kcore::run_design_review(netlist({cap("C1", "1u", "X")}), std::vector<std::string>{}).empty());
  EXPECT_EQ(kcore::review_findings_json(findings)[1]["refs"], json::array({"R1"}));
}

// ---- one sheet of KiCad's own symbols, both roads ----

std::string normalised(const kcore::ReviewFinding& f) {
  // kicad-cli names an open pin's net after the pin's name too
  // (unconnected-(U2-EN-Pad3)); the compiled netlist by its number only.
  std::string nets;
  for (const std::string& n : f.nets) nets += (n.starts_with("unconnected-(") ? "unconnected" : n) + ",";
  std::string refs;
  for (const std::string& r : f.refs) refs += r + ",";
  return f.check + "|" + f.severity + "|" + refs + "|" + nets + "|" + f.message + "|" + f.fix;
}

TEST(SchReviewOnKicadSymbols, CompiledAndKicadNetlistsGiveTheSameFindings) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kSymbols9);
  trelvo_test::TempDir t("zelk-sch-review-");
  auto sheet = kcore::parse_schematic(kcore::blank_sheet_text().first);
  ASSERT_TRUE(sheet);
  auto& root = sheet->doc.root;
  auto lib = [&](const char* file, const char* name) {
    auto s = kcore::load_symbol_flattened(read_file(kSymbols9 / file), name);
    EXPECT_TRUE(s) << name << ": " << s.error().message;
    return *s;
  };
  const auto mcu = lib("MCU_Microchip_ATtiny.kicad_sym", "ATtiny85-20P");
  const auto ldo = lib("Regulator_Linear.kicad_sym", "AP2112K-3.3");
  const auto c = lib("Device.kicad_sym", "C");
  const auto led = lib("Device.kicad_sym", "LED");
  const auto r = lib("Device.kicad_sym", "R");
  auto place = [&](const char* lib_id, const char* ref, double x, double y, const kcore::SexprNode& def,
                   std::optional<std::string> value = {}) {
    ASSERT_TRUE(kcore::place_symbol(*sheet, {lib_id, ref, x, y, 0, value, {}, 1}, &def)) << ref;
  };
  auto label = [&](const char* pin, const char* net) {
    auto p = kcore::find_symbol_pin(root, pin);
    ASSERT_TRUE(p) << pin << ": " << p.error().message;
    ASSERT_TRUE(kcore::add_label(root, net, kcore::LabelKind::Local, p->x, p->y, 0)) << pin;
  };
  place("MCU_Microchip_ATtiny:ATtiny85-20P", "U1", 63.5, 63.5, mcu);
  place("Regulator_Linear:AP2112K-3.3", "U2", 165.1, 63.5, ldo);
  place("Device:C", "C1", 165.1, 127, c, std::string("100nF"));
  place("Device:LED", "D1", 63.5, 139.7, led);
  place("Device:R", "R1", 228.6, 63.5, r);
  place("Device:R", "R9", 254, 63.5, r);
  label("U1.8", "+5V");
  label("U1.4", "GND");
  label("U1.6", "LED_A");
  label("U2.1", "+5V");
  label("U2.2", "GND");
  label("U2.5", "+3V3");
  label("C1.1", "+3V3");
  label("C1.2", "GND");
  label("D1.1", "GND");
  label("D1.2", "LED_A");
  label("R1.1", "+5V");
  label("R9.1", "+5V");
  std::string text = kcore::sexpr_to_text(sheet->doc);
  // A second R1: placing refuses a duplicate, so the second resistor is renamed in the text.
  for (std::size_t at = text.find("\"R9\""); at != std::string::npos; at = text.find("\"R9\"", at))
    text.replace(at, 4, "\"R1\"");
  const fs::path file = t.path / "review.kicad_sch";
  write_file(file, text);

  auto tree = kcore::load_sheet_tree(file);
  ASSERT_TRUE(tree) << tree.error().message;
  const auto from_files = kcore::run_design_review(kcore::compile_netlist_from_files(*tree));
  auto xml = kcore::netlist_from_schematic(kCli10, file);
  ASSERT_TRUE(xml) << xml.error().message;
  const auto from_kicad = kcore::run_design_review(kcore::compiled_netlist_from_kicad(*xml, &*tree));

  std::multiset<std::string> a, b;
  for (const auto& f : from_files) a.insert(normalised(f));
  for (const auto& f : from_kicad) b.insert(normalised(f));
  EXPECT_EQ(a, b);
  const std::set<std::string> want = {
      "decoupling warning: U1 power pin(s) 8 VCC on /+5V have no decoupling capacitor to ground",
      "reset_enable error: U2.3 EN is floating",
      "led_resistor warning: LED D1 has no series resistor on either side",
      "regulator_caps warning: Regulator U2 has no input capacitor on /+5V",
      "regulator_caps warning: Regulator U2 output /+3V3 has only 100n of capacitance",
      "bulk_capacitance info: Rail /+5V has no capacitance to ground at all",
      "annotation error: Reference R1 is used by 2 different symbols",
  };
  const auto got = messages(from_files);
  for (const std::string& w : want)
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << "\nall:\n" << testing::PrintToString(got);
}

}  // namespace
