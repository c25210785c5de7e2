// The schematic review's rules on small hand-made inputs: the tables, each
// part, pin and net check, the drawing checks, the report and its failures,
// and where its shared part rules answer differently from the schematic
// model's own review.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/part_rules/part_rules.h"
#include "kicad-core/part_rules/pin_pads.h"
#include "kicad-core/schematic/sch_review.h"
#include "tests/support/engine_inputs.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/schreview/schreview.h"

namespace {

using nlohmann::json;

struct PinSpec {
  std::string number, name;
  json electrical;
};

json rv_part(const std::string& designator, const std::vector<PinSpec>& pins, json extra = json::object()) {
  json p = {{"designator", designator}, {"pins", json::array()}};
  for (const PinSpec& s : pins) p["pins"].push_back({{"number", s.number}, {"name", s.name}, {"electrical", s.electrical}});
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

json two_pin(const std::string& designator, const std::string& value, json extra = json::object()) {
  extra["value"] = value;
  return rv_part(designator, {{"1", "~", "passive"}, {"2", "~", "passive"}}, extra);
}

json review(const json& parts, const json& nets, json more = json::object()) {
  more["sheetParts"] = parts;
  more["netlist"] = {{"nets", nets}};
  return edachecks::engine::run("schematic_review", more);
}

// Every finding of the report, in list order, as "check" and what it names:
// the net and pin, the pin or the net of a pin or net check, else the refs
// and nets of a part or drawing check.
std::vector<std::string> rv_findings(const json& r, const char* list) {
  std::vector<std::string> out;
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  for (const json& f : r[list]) {
    std::string s = f["check"].get<std::string>();
    if (f.contains("net")) s += " " + text(f["net"]);
    if (f.contains("pin")) s += " " + text(f["pin"]);
    if (!f.contains("net") && !f.contains("pin")) s += " " + f["refs"].dump() + f["nets"].dump();
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(SchReviewTables, CapacitanceReadsAsThePartsSay) {
  struct Case {
    const char* text;
    std::optional<double> farads;
  };
  const Case cases[] = {
      {"4u7", 4.7e-6},  {"100nF 50V", 1e-7}, {"1\xC2\xB5" "F", 1e-6}, {"1\xCE\xBC" "F", 1e-6},
      {"0.1", {}},      {"10 pF", {}},       {"", {}},                  {"0.1uF", 1e-7},
      {"2u2u", {}},     {"100nF/16V", 1e-7}, {"4.7uF,X7R", 4.7e-6},     {"10", {}},
      {"u", {}},        {"1.2.3n", {}},      {"22pF", 2.2e-11},         {"1mF", 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = edachecks::review_capacitance(c.text);
    ASSERT_EQ(got.has_value(), c.farads.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.farads, *c.farads * 1e-12);
    }
    // One parser: the schematic model's review reads the same texts alike.
    const kcore::CapReading k = kcore::parse_capacitance(c.text);
    EXPECT_EQ(k.known, got.has_value());
    if (got) {
      EXPECT_EQ(k.farads, *got);
    }
  }
  // Where the two reviews part: the engine trims the value first.
  EXPECT_DOUBLE_EQ(edachecks::review_capacitance("  100n ").value_or(0), 1e-7);
  EXPECT_FALSE(kcore::parse_capacitance("  100n ").known);
  // A value of hundreds of digits reads as infinity, never as a wrong number.
  EXPECT_TRUE(std::isinf(*edachecks::review_capacitance(std::string(400, '9') + "u")));
}

TEST(SchReviewTables, CapacitanceTextAndPinTypes) {
  const std::pair<double, const char*> texts[] = {
      {4.7e-6, "4.7u"}, {1e-7, "100n"}, {2.2e-11, "22p"}, {4.7e-7, "470n"}, {1.23456e-6, "1.235u"}, {1e-6, "1u"}};
  for (const auto& [f, t] : texts) EXPECT_EQ(edachecks::capacitance_text(f), t) << f;
  // The schematic model's review writes four decimals where the engine writes three.
  EXPECT_EQ(kcore::format_capacitance(1.23456e-6), "1.2346u");

  const std::pair<json, const char*> types[] = {
      {0, "input"},        {7, "power"},          {8, "unknown"},    {-1, "unknown"},  {3.0, "open_collector"},
      {2.5, "unknown"},    {"Power-In", "power"}, {"power_out", "supply"}, {"open collector", "open_collector"},
      {"bidirectional", "io"}, {"tri-state", "hiz"}, {"free", "unknown"}, {"NC", "not_connected"},
      {"passive", "passive"}, {"weird", "weird"}, {true, "unknown"}, {nullptr, "unknown"}, {json::array(), "unknown"},
  };
  for (const auto& [v, want] : types) EXPECT_EQ(edachecks::review_pin_type(&v), want) << v.dump();
  EXPECT_EQ(edachecks::review_pin_type(nullptr), "unknown");
}

// Both reviews' kinds, by name.
const char* kind_name(kcore::part_rules::PartKind k) {
  static constexpr const char* kNames[] = {"led", "capacitor", "resistor", "connector", "regulator", "ic", "other"};
  return kNames[static_cast<int>(k)];
}

const char* model_kind_name(kcore::PartClass k) {
  using K = kcore::PartClass;
  const std::pair<K, const char*> names[] = {{K::Led, "led"},       {K::Capacitor, "capacitor"}, {K::Resistor, "resistor"},
                                             {K::Connector, "connector"}, {K::Regulator, "regulator"}, {K::Ic, "ic"},
                                             {K::Other, "other"}};
  for (const auto& [kind, name] : names)
    if (kind == k) return name;
  return "?";
}

TEST(SchReviewTables, PartKindsOfBothReviewsDifferOnlyWhereNamed) {
  namespace pr = kcore::part_rules;
  struct Case {
    const char* ref;
    const char* lib;
    const char* value;
    std::vector<pr::KindPin> pins;
    pr::PartKind engine, model;
  };
  const std::vector<Case> cases = {
      {"D1", "Device:LED", "red", {}, pr::PartKind::Led, pr::PartKind::Led},
      {"D2", "Device:D", "1N4148", {}, pr::PartKind::Other, pr::PartKind::Other},
      {"LED1", "Device:D", "x", {}, pr::PartKind::Led, pr::PartKind::Other},  // the one difference
      {"X1", "Device:LED_Small", "", {}, pr::PartKind::Led, pr::PartKind::Led},
      {"C3", "x:y", "", {}, pr::PartKind::Capacitor, pr::PartKind::Capacitor},
      {"X2", "Device:CP_Small", "", {}, pr::PartKind::Capacitor, pr::PartKind::Capacitor},
      {"R9", "", "", {}, pr::PartKind::Resistor, pr::PartKind::Resistor},
      {"CN1", "", "", {}, pr::PartKind::Connector, pr::PartKind::Connector},
      {"U2", "Regulator_Linear:AMS1117-3.3", "", {}, pr::PartKind::Regulator, pr::PartKind::Regulator},
      {"U3", "x:y", "", {{"VIN", false}, {"VOUT", true}}, pr::PartKind::Regulator, pr::PartKind::Regulator},
      {"U4", "x:y", "", {{"VIN", false}, {"VOUT", false}}, pr::PartKind::Ic, pr::PartKind::Ic},
      {"IC1", "x:y", "LDO 3.3", {}, pr::PartKind::Regulator, pr::PartKind::Regulator},
      {"Q1", "x:y", "", {}, pr::PartKind::Other, pr::PartKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pr::classify_part(c.ref, c.lib, c.value, c.pins, {.led_by_prefix_alone = true}), c.engine) << c.ref;
    kcore::CompiledComponent comp{c.ref, c.value, c.lib, "", "", {}};
    for (const pr::KindPin& p : c.pins) comp.pins.push_back({"1", std::string(p.name), p.supply_output ? "power_out" : "output", "n"});
    EXPECT_EQ(model_kind_name(kcore::classify_part(comp)), kind_name(c.model)) << c.ref;
  }
  // Through the engine: LED1 alone on two nets is an LED without a resistor.
  const json r = review({rv_part("LED1", {{"1", "K", "passive"}, {"2", "A", "passive"}}, {{"libId", "Device:D"}})},
                        {{"A", {"LED1.1", "J1.1"}}, {"B", {"LED1.2", "J1.2"}}},
                        json::object());
  EXPECT_EQ(r["success"], false) << "J1 is on no sheet";
  const json ok = review({rv_part("LED1", {{"1", "K", "passive"}, {"2", "A", "passive"}}, {{"libId", "Device:D"}}),
                          two_pin("J1", "conn")},
                         {{"A", {"LED1.1", "J1.1"}}, {"B", {"LED1.2", "J1.2"}}});
  EXPECT_EQ(rv_findings(ok, "warnings"), (Lines{"led_resistor [\"LED1\"][\"A\",\"B\"]"}));
}

TEST(SchReviewTables, PinsMeetPadsByTheRuleEachCheckNames) {
  using kcore::part_rules::PadNumberMatch;
  struct Case {
    const char* why;
    Lines pins, pads;
    PadNumberMatch rule;
    Lines without_pad, without_pin;
  };
  const Case cases[] = {
      {"every pin a pad, a mounting hole and an exposed pad need none", {"1", "2", "2"}, {"2", "1", "MH1", "EP"},
       PadNumberMatch::Exact, {}, {}},
      {"KiCad joins by the exact number: a1 is no A1", {"A1", "B1"}, {"a1", "B1"}, PadNumberMatch::Exact, {"A1"}, {"a1"}},
      {"the engine's rule folds ASCII case", {"A1", "B1"}, {"a1", "B1"}, PadNumberMatch::IgnoreAsciiCase, {}, {}},
      {"a pin past the pads and a pad past the pins", {"1", "2", "3"}, {"1", "2", "4"}, PadNumberMatch::Exact, {"3"},
       {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::part_rules::PinPadMatch m = kcore::part_rules::match_pins_to_pads(c.pins, c.pads, c.rule);
    EXPECT_EQ(m.pins_without_pad, c.without_pad);
    EXPECT_EQ(m.pads_without_pin, c.without_pin);
    EXPECT_EQ(m.matches(), c.without_pad.empty() && c.without_pin.empty());
  }
}

TEST(SchReviewReport, EmptyInputsGiveAnEmptyReport) {
  const json r = review(json::array(), json::object());
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["pins"], 0);
  EXPECT_EQ(r["nets"], 0);
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(r["warnings"], json::array());
  EXPECT_EQ(r["infos"], json::array());
  EXPECT_EQ(r["decoupling"], json::array());
  EXPECT_EQ(r["drawingChecked"], false);
  EXPECT_EQ(r["unread"], json({"dangling_wire_end", "floating_label", "overlap"}));
  EXPECT_EQ(r["engine"], "zelk-eda-checks 0.24.0");
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("errors stop a board (a power pin on no net"));
  const json d = review(json::array(), json::object(), {{"sheetDrawing", {{"sheets", json::array()}}}});
  EXPECT_EQ(d["drawingChecked"], true);
  EXPECT_FALSE(d.contains("unread"));
  // Nets given as an array are no nets; a bare object of nets stands for {nets: ...}.
  EXPECT_EQ(edachecks::engine::run("schematic_review", {{"sheetParts", json::array()}, {"netlist", {{"nets", json::array()}}}})["nets"], 0);
  const json bare = edachecks::engine::run(
      "schematic_review", {{"sheetParts", {two_pin("R1", "1k"), two_pin("R2", "1k")}}, {"netlist", {{"A", {"R1.1", "R2.1"}}}}});
  EXPECT_EQ(bare["nets"], 1);
  EXPECT_EQ(bare["pins"], 4);
}

TEST(SchReviewReport, PinTableKeysAndSkippedParts) {
  const json parts = {
      rv_part("R?", {{"1", "", "passive"}}),
      rv_part("", {{"1", "", "passive"}}),
      rv_part("U9", {{"", "A", "input"}, {" ", "B", "input"}}),  // numbers all blank: no pins
      rv_part("U8", {{"1", "A", "passive"}, {"", "B", "passive"}}),
      rv_part("u1", {{"a1", "X", "passive"}}),
      rv_part("U1", {{"A1", "Y", "input"}, {"8", "Z", "passive"}}),
      two_pin("J1", "c"),
  };
  const json r = review(parts, {{"N1", {"u1.8", "J1.1", "U8.1", "U8.", "U1.A1"}}, {"N2", {"J1.2", "x"}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["pins"], 6) << "U8's two, u1's a1 (U1's A1 shares its key), U1's 8, J1's two";
  EXPECT_EQ(rv_findings(r, "errors"), (Lines{"annotation [\"A symbol\"][]", "annotation [\"R?\"][]"}));
  EXPECT_EQ(rv_findings(r, "warnings"), Lines{}) << "U8's blank pin is on N1 as \"U8.\"";
}

TEST(SchReviewPinNetChecks, UnconnectedPinsOutputsAndInputs) {
  const json parts = {
      rv_part("U1", {{"1", "~{NC}", "passive"}, {"2", "nc_1", "passive"}, {"3", "VCC", "power"},
                     {"4", "NC", "input"}, {"5", "X", "not_connected"}, {"6", "O1", "output"}, {"7", "O2", "output"},
                     {"8", "I1", "input"}}),
      rv_part("U2", {{"1", "I", "input"}, {"2", "OC", "open_collector"}, {"3", "I2", "input"}}),
      two_pin("R1", "1k"),
  };
  const json nets = {{"OUTS", {"U1.6", "U1.7"}},  {"MIXED", {"U1.8", "U2.2"}}, {"INS", {"U1.8", "U2.1"}},
                     {"ONE", {"U2.3"}},            {"RIN", {"U2.1", "R1.1"}},   {"FAR", {"Z9.1"}},
                     {"R2", {"R1.2", 42}}};
  const json r = review(parts, nets, json::object());
  EXPECT_EQ(r["success"], false) << "Z9 has no part";
  const json ok = review(parts, {{"OUTS", {"U1.6", "U1.7"}}, {"MIXED", {"U1.8", "U2.2"}}, {"INS", {"U1.8", "U2.1"}},
                                 {"ONE", {"U2.3"}}, {"RIN", {"U2.1", "R1.1"}}, {"R2", {"R1.2", 42}}});
  EXPECT_EQ(rv_findings(ok, "errors"), (Lines{"unconnected_pin U1.3", "outputs_together OUTS"}));
  EXPECT_EQ(ok["errors"][0], json({{"check", "unconnected_pin"}, {"pin", "U1.3"}, {"name", "VCC"}, {"type", "power"}}));
  EXPECT_EQ(ok["errors"][1]["outputs"], 2);
  EXPECT_EQ(rv_findings(ok, "warnings"),
            (Lines{"unconnected_pin U1.1", "undriven_input INS", "single_pin_net ONE U2.3", "undriven_input ONE"}))
      << ok["warnings"].dump(1);
}

TEST(SchReviewPinNetChecks, DecouplingRowsAndMergedNames) {
  const json parts = {
      rv_part("U1", {{"1", "VDD", "power"}, {"2", "GND", "power"}, {"3", "VIO", "power"}}),
      rv_part("U2", {{"1", "VDD", "power"}, {"2", "GND", "power"}}),
      two_pin("C5", "100n"),
      two_pin("C6", "1u"),
      rv_part("L1", {{"1", "~", "passive"}, {"2", "~", "passive"}}),
  };
  const json nets = {{"+3V3", {"U1.1", "U2.1", "C5.1"}}, {"GND", {"U1.2", "U2.2", "C5.2", "L1.2"}},
                     {"VIO", {"U1.3", "C6.1"}},          {"A", {"C6.2", "L1.1"}}};
  json more = {{"netlist", {{"nets", nets}, {"names", {{"+3V3", {"VCC", "+3V3", "VCC"}}, {"VIO", {"VIO", "VIO"}}, {"A", "x"}}}}}};
  more["sheetParts"] = parts;
  const json r = edachecks::engine::run("schematic_review", more);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["decoupling"], json::parse(R"([
    {"net":"+3V3","ics":["U1","U2"],"capacitors":["C5"],"ok":true,"switchNode":false},
    {"net":"VIO","ics":["U1"],"capacitors":[],"ok":false,"switchNode":false}])"))
      << "C6 sits between two nets that are not ground";
  const Lines warnings = rv_findings(r, "warnings");
  ASSERT_EQ(warnings.back(), "shorted_nets [][\"+3V3\"]") << r["warnings"].dump(1);
  EXPECT_EQ(r["warnings"].back()["names"], json({"+3V3", "VCC"}));
  EXPECT_EQ(r["warnings"].back()["message"], "+3V3 and VCC name the same net");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "no_decoupling VIO"), 1);

  // An inductor on the supply net makes it a switch node.
  json sw = {{"sheetParts", parts}, {"netlist", {{"nets", {{"VIO", {"U1.3", "L1.1"}}, {"GND", {"U1.2", "L1.2"}}}}}}};
  const json s = edachecks::engine::run("schematic_review", sw);
  EXPECT_EQ(s["decoupling"][0], json::parse(R"({"net":"VIO","ics":["U1"],"capacitors":[],"ok":true,"switchNode":true})"));
}

TEST(SchReviewPartChecks, EachRuleFiresAndClears) {
  using P = std::vector<json>;
  const json mcu = rv_part("U1", {{"1", "VDD", "power"}, {"2", "GND", "power"}, {"7", "~{RESET}", "input"},
                                  {"8", "SDA", "io"}, {"9", "PA1", "io"}});
  const json other_ic = rv_part("U5", {{"1", "IN", "input"}, {"2", "O", "output"}});
  const json ldo = rv_part("U2", {{"1", "GND", "power"}, {"2", "VOUT", "supply"}, {"3", "VIN", "power"}},
                           {{"libId", "Regulator_Linear:AMS1117-3.3"}});
  struct Case {
    const char* why;
    P parts;
    json nets;
    Lines errors, warnings, infos;
  };
  const std::vector<Case> cases = {
      {"an I2C net with no pull-up", {mcu, two_pin("R7", "4k7"), two_pin("J1", "c")},
       {{"/I2C_SDA", {"U1.8", "J1.1"}}, {"GND", {"U1.2", "R7.2"}}, {"+3V3", {"U1.1", "R7.1"}}, {"RST", {"U1.7", "J1.2"}}},
       {}, {"i2c_pullups [\"J1\",\"U1\"][\"/I2C_SDA\"]", "unconnected_pin U1.9", "no_decoupling +3V3"},
       {"bulk_capacitance [][\"+3V3\"]"}},
      {"a pull-up to a rail clears it; GND now on no net", {mcu, two_pin("R7", "4k7"), two_pin("J1", "c")},
       {{"/I2C_SDA", {"U1.8", "R7.2", "J1.1"}}, {"+3V3", {"U1.1", "R7.1"}}, {"RST", {"U1.7", "J1.2"}}},
       {"unconnected_pin U1.2"}, {"unconnected_pin U1.9", "no_decoupling +3V3"}, {"bulk_capacitance [][\"+3V3\"]"}},
      {"a pull-down does not", {mcu, two_pin("R7", "4k7"), two_pin("J1", "c")},
       {{"SCL_1", {"U1.9", "R7.2", "J1.1"}}, {"GND", {"U1.2", "R7.1"}}, {"RST", {"U1.7", "J1.2"}}},
       {"unconnected_pin U1.1"}, {"i2c_pullups [\"J1\",\"R7\",\"U1\"][\"SCL_1\"]", "unconnected_pin U1.8"}, {}},
      {"a net named by its pins, another not", {mcu, two_pin("J1", "c"), rv_part("U6", {{"1", "X", "io"}, {"2", "Y", "io"}})},
       {{"BUS_A", {"U1.8", "J1.1"}}, {"ISDA", {"U6.1", "U6.2"}}, {"RST", {"U1.7", "J1.2"}}, {"+3V3", {"U1.1"}}, {"GND", {"U1.2"}}},
       {}, {"i2c_pullups [\"J1\",\"U1\"][\"BUS_A\"]", "unconnected_pin U1.9", "single_pin_net +3V3 U1.1",
            "single_pin_net GND U1.2", "no_decoupling +3V3"},
       {"bulk_capacitance [][\"+3V3\"]"}},
      {"a floating reset", {mcu}, json::object(), {"reset_enable U1.7", "unconnected_pin U1.1", "unconnected_pin U1.2"},
       {"unconnected_pin U1.8", "unconnected_pin U1.9"}, {}},
      {"a reset shared only with an input", {mcu, other_ic}, {{"R", {"U1.7", "U5.1"}}},
       {"unconnected_pin U1.1", "unconnected_pin U1.2"},
       {"reset_enable U1.7", "unconnected_pin U1.8", "unconnected_pin U1.9", "unconnected_pin U5.2", "undriven_input R"}, {}},
      {"a 10k on it sets it", {mcu, other_ic, two_pin("R1", "10k")}, {{"R", {"U1.7", "U5.1", "R1.1"}}, {"+3V3", {"R1.2", "U1.1"}}},
       {"unconnected_pin U1.2"}, {"unconnected_pin U1.8", "unconnected_pin U1.9", "unconnected_pin U5.2", "no_decoupling +3V3"},
       {"bulk_capacitance [][\"+3V3\"]"}},
      {"tied to a rail (U1.9 ends under S, the later of its two nets)", {mcu},
       {{"+3V3", {"U1.7", "U1.1"}}, {"GND", {"U1.2", "U1.9"}}, {"S", {"U1.8", "U1.9"}}},
       {}, {"i2c_pullups [\"U1\"][\"S\"]", "no_decoupling +3V3"}, {"bulk_capacitance [][\"+3V3\"]"}},
      {"an LED with no resistor", {rv_part("D1", {{"1", "K", "passive"}, {"2", "A", "passive"}}, {{"libId", "Device:LED"}}), two_pin("J1", "c")},
       {{"A", {"D1.1", "J1.1"}}, {"B", {"D1.2", "J1.2"}}}, {}, {"led_resistor [\"D1\"][\"A\",\"B\"]"}, {}},
      {"an LED with one", {rv_part("D1", {{"1", "K", "passive"}, {"2", "A", "passive"}}, {{"libId", "Device:LED"}}), two_pin("R1", "330")},
       {{"A", {"D1.1", "R1.1"}}, {"B", {"D1.2", "R1.2"}}}, {}, {}, {}},
      {"a regulator with 10u out and nothing in (a member without a dot is skipped)", {ldo, two_pin("C1", "10u")},
       {{"GND", {"U2.1", "C1.2"}}, {"+3V3", {"U2.2", "C1.1"}}, {"VIN", {"U2.3", "X"}}},
       {}, {"regulator_caps [\"U2\"][\"VIN\"]", "no_decoupling VIN"}, {"bulk_capacitance [][\"VIN\"]"}},
      {"100n out", {ldo, two_pin("C1", "100n"), two_pin("C2", "10u")},
       {{"GND", {"U2.1", "C1.2", "C2.2"}}, {"+3V3", {"U2.2", "C1.1"}}, {"VIN", {"U2.3", "C2.1"}}},
       {}, {"regulator_caps [\"U2\"][\"+3V3\"]"}, {}},
      {"an unreadable output cap", {ldo, two_pin("C1", "0.1"), two_pin("C2", "10u")},
       {{"GND", {"U2.1", "C1.2", "C2.2"}}, {"+3V3", {"U2.2", "C1.1"}}, {"VIN", {"U2.3", "C2.1"}}}, {}, {}, {}},
      {"bulk: 100n and 4.7u are enough",
       {rv_part("U1", {{"1", "VDD", "power"}}), rv_part("U3", {{"1", "VDD", "power"}}), two_pin("C1", "100n"), two_pin("C2", "4.7u")},
       {{"+5V", {"U1.1", "U3.1", "C1.1", "C2.1"}}, {"GND", {"C1.2", "C2.2"}}}, {}, {}, {}},
      {"bulk: 100n alone is not",
       {rv_part("U1", {{"1", "VDD", "power"}}), rv_part("U3", {{"1", "VDD", "power"}}), two_pin("C1", "100n")},
       {{"+5V", {"U1.1", "U3.1", "C1.1"}}, {"GND", {"C1.2", "X"}}}, {}, {}, {"bulk_capacitance [\"C1\"][\"+5V\"]"}},
      {"units and repeated designators",
       {rv_part("U1", {{"1", "", "passive"}}, {{"unit", "1"}}), rv_part("U1", {{"2", "", "passive"}}, {{"unit", "2"}}),
        rv_part("U7", {{"1", "", "passive"}}, {{"unit", "1"}}), rv_part("U7", {{"2", "", "passive"}}, {{"unit", "1"}}),
        two_pin("R1", "1k"), two_pin("R1", "2k"),
        rv_part("U5", {{"1", "", "passive"}, {"2", "", "passive"}, {"3", "", "passive"}}),
        rv_part("U5", {{"5", "", "passive"}, {"6", "", "passive"}, {"7", "", "passive"}})},
       {{"A", {"U1.1", "U1.2", "U7.1", "U7.2", "R1.1", "R1.2", "U5.1", "U5.2", "U5.3", "U5.5", "U5.6", "U5.7"}}},
       {"annotation [\"R1\"][]", "annotation [\"U7\"][]"}, {}, {}},
      {"a wired no-connect pin", {rv_part("U1", {{"1", "NC", "not_connected"}, {"2", "NC", "not_connected"}}), two_pin("J1", "c")},
       {{"A", {"U1.1", "J1.1"}}, {"B", {"U1.2"}}, {"C", {"J1.2", "J1.1"}}}, {}, {"no_connect_connected U1.1", "single_pin_net B U1.2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json parts = json::array();
    for (const json& p : c.parts) parts.push_back(p);
    json nets = c.nets;
    // Members without a part ("X", "X.1") name no designator and are skipped.
    const json r = review(parts, nets);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(rv_findings(r, "errors"), c.errors) << r["errors"].dump(1);
    EXPECT_EQ(rv_findings(r, "warnings"), c.warnings) << r["warnings"].dump(1);
    EXPECT_EQ(rv_findings(r, "infos"), c.infos) << r["infos"].dump(1);
    EXPECT_EQ(r["ok"], c.errors.empty());
  }
}

TEST(SchReviewPartChecks, MessagesAndExtraKeys) {
  const json ldo = rv_part("U2", {{"1", "GND", "power"}, {"2", "VOUT", "supply"}, {"3", "VIN", "power"}, {"4", "EN", "input"}},
                           {{"libId", "Regulator_Linear:AMS1117-3.3"}});
  const json r = review({ldo, two_pin("C1", "100n"), two_pin("C2", "10u")},
                        {{"GND", {"U2.1", "C1.2", "C2.2"}}, {"+3V3", {"U2.2", "C1.1"}}, {"VIN", {"U2.3", "C2.1"}}});
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump(1);
  EXPECT_EQ(r["errors"][0], json::parse(R"({"check":"reset_enable","refs":["U2"],"nets":[],"pin":"U2.4","floating":true,
     "message":"U2.4 EN is floating",
     "fix":"Tie U2.4 to its active state (the supply for an enable that is always on, or a 10k pull-up with 100 nF to ground for a reset), or drive it from a GPIO."})"));
  EXPECT_EQ(r["warnings"][0]["message"], "Regulator U2 output +3V3 has only 100n of capacitance");
  EXPECT_EQ(r["warnings"][0]["nets"], json({"+3V3"}));
}

// ---- drawing ----

json sheet_with(json items) {
  items["sheet"] = "a.kicad_sch";
  return {{"sheets", {items}}};
}

json drawing_review(const json& drawing) {
  return edachecks::engine::run("schematic_review",
                                {{"sheetParts", json::array()}, {"netlist", json::object()}, {"sheetDrawing", drawing}});
}

TEST(SchReviewDrawing, WireEndsLabelsAndOverlaps) {
  const json pin3 = {{"ref", "U1"}, {"number", "3"}, {"at", {10, 10}}};
  struct Case {
    const char* why;
    json sheet;
    Lines messages;
  };
  const std::vector<Case> cases = {
      {"0.5 mm short of a pin", {{"wires", {{{"a", {0, 10}}, {"b", {9.5, 10}}}}}, {"pins", {pin3}}, {"labels", {{{"text", "L"}, {"at", {0, 10}}}}}},
       {"Wire end at (9.5, 10) connects to nothing; pin U1.3 is 0.5 mm away at (10, 10)"}},
      {"2 mm short of it", {{"wires", {{{"a", {0, 10}}, {"b", {8, 10}}}}}, {"pins", {pin3}}, {"labels", {{{"text", "L"}, {"at", {0, 10}}}}}},
       {"Wire end at (8, 10) connects to nothing"}},
      {"within 0.005 mm is on it", {{"wires", {{{"a", {0, 10}}, {"b", {9.995, 10}}}}}, {"pins", {pin3}}, {"labels", {{{"text", "L"}, {"at", {0, 10}}}}}}, {}},
      {"0.02 mm off is not", {{"wires", {{{"a", {0, 10}}, {"b", {9.98, 10}}}}}, {"pins", {pin3}}, {"labels", {{{"text", "L"}, {"at", {0, 10}}}}}},
       {"Wire end at (9.98, 10) connects to nothing; pin U1.3 is 0.02 mm away at (10, 10)"}},
      {"a label nearer than the pin", {{"wires", {{{"a", {0, 10}}, {"b", {9, 10}}}}}, {"pins", {pin3}},
        {"labels", {{{"text", "L"}, {"at", {0, 10}}}, {{"text", "M"}, {"kind", "global"}, {"at", {9, 10.5}}}}}},
       {"Wire end at (9, 10) connects to nothing; label M is 0.5 mm away at (9, 10.5)", "Label M at (9, 10.5) touches no wire or pin"}},
      {"ends meeting ends; an end on a middle needs a junction",
       {{"wires", {{{"a", {0, 0}}, {"b", {5, 0}}}, {{"a", {5, 0}}, {"b", {5, 5}}}, {{"a", {2, 0}}, {"b", {2, -5}}}}},
        {"noConnects", {{0, 0}, {5, 5}}}, {"junctions", {{2.001, 0}}}, {"labels", {{{"text", "N"}, {"at", {2, -5}}}}}}, {}},
      {"no junction on the middle", {{"wires", {{{"a", {0, 0}}, {"b", {5, 0}}}, {{"a", {2, 0}}, {"b", {2, -5}}}}},
        {"noConnects", {{0, 0}, {5, 0}}}, {"labels", {{{"text", "N"}, {"at", {2, -5}}}}}},
       {"Wire end at (2, 0) connects to nothing"}},
      {"a label beside its wire, one on a middle, one on a pin",
       {{"wires", {{{"a", {0, 0}}, {"b", {10, 0}}}}}, {"noConnects", {{0, 0}, {10, 0}}}, {"pins", {pin3}},
        {"labels", {{{"text", "G"}, {"kind", "global"}, {"at", {5, 0.3}}}, {{"text", "H"}, {"at", {5, 0}}}, {{"text", "P"}, {"at", {10, 10}}}}}},
       {"Label G at (5, 0.3) touches no wire or pin"}},
      {"a wire end on a bus entry is connected; a label on a bus names it",
       {{"wires", {{{"a", {0, 0}}, {"b", {5, 0}}}}}, {"noConnects", {{0, 0}}},
        {"busEntries", {{{"a", {5, 0}}, {"b", {7.54, 2.54}}}}}, {"buses", {{{"a", {7.54, -10}}, {"b", {7.54, 10}}}}},
        {"labels", {{{"text", "D[0..7]"}, {"at", {7.54, 5}}}}}},
       {}},
      {"a wire missing an end is no wire", {{"wires", {{{"a", {0, 0}}}, {{"a", {1, 1}}, {"b", "x"}}}}}, {}},
      {"overlaps, touching and a three-number box",
       {{"symbols", {{{"ref", "U1"}, {"box", {0, 0, 10, 10}}}, {{"ref", "U2"}, {"box", {19.5, 8, 9.5, 12}}},
                     {{"ref", "U3"}, {"box", {10, 0, 20, 5}}}, {{"ref", "U4"}, {"box", {0, 0, 10}}},
                     {{"ref", "U5"}, {"box", {10.05, 0, 12, 10}}}}}},
       {"U1 and U2 overlap", "U2 and U5 overlap", "U3 and U5 overlap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = drawing_review(sheet_with(c.sheet));
    ASSERT_EQ(r["success"], true) << r.dump();
    Lines got;
    for (const json& f : r["warnings"]) got.push_back(f["message"]);
    EXPECT_EQ(got, c.messages) << r["warnings"].dump(1);
  }
  const json r = drawing_review(sheet_with({{"wires", {{{"a", {0, 10}}, {"b", {9.5, 10}}}}}, {"pins", {pin3}},
                                            {"labels", {{{"text", "G"}, {"kind", "global"}, {"at", {0, 10.3}}}}}}));
  ASSERT_EQ(r["warnings"].size(), 3u) << r.dump(1);
  EXPECT_EQ(r["warnings"][0]["check"], "dangling_wire_end");
  EXPECT_EQ(r["warnings"][0]["at"], json({0, 10})) << "the end a comes first";
  EXPECT_EQ(r["warnings"][2], json::parse(R"({"check":"floating_label","sheet":"a.kicad_sch","at":[0,10.3],"refs":[],
    "nets":["G"],"kind":"global","message":"Label G at (0, 10.3) touches no wire or pin",
    "fix":"Move the label onto its wire (its anchor point must sit on the wire), or delete it: a label off its wire names nothing."})"));
}

TEST(SchReviewDrawing, ManySymbolsFindTheSamePairsAsEveryPair) {
  // A grid of symbols where each overlaps its right neighbour: the bucket
  // grid must find exactly the pairs a plain scan finds, in the same order.
  json symbols = json::array();
  for (int i = 0; i < 30; ++i)
    for (int k = 0; k < 30; ++k)
      symbols.push_back({{"ref", "U" + std::to_string(i * 30 + k)},
                         {"box", {k * 9.0, i * 20.0, k * 9.0 + 9.5 + (k % 3 == 0 ? 0 : -0.45), i * 20.0 + 5}}});
  const json r = drawing_review(sheet_with({{"symbols", symbols}}));
  Lines got, want;
  for (const json& f : r["warnings"]) got.push_back(f["message"]);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    for (std::size_t k = i + 1; k < symbols.size(); ++k) {
      const json& a = symbols[i]["box"];
      const json& b = symbols[k]["box"];
      const double dx = std::min(a[2].get<double>(), b[2].get<double>()) - std::max(a[0].get<double>(), b[0].get<double>());
      const double dy = std::min(a[3].get<double>(), b[3].get<double>()) - std::max(a[1].get<double>(), b[1].get<double>());
      if (dx > 0.1 && dy > 0.1)
        want.push_back(symbols[i]["ref"].get<std::string>() + " and " + symbols[k]["ref"].get<std::string>() + " overlap");
    }
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(got, want);
}

TEST(SchReviewDrawing, AFlagInTheDrawingMarksAWiredPin) {
  // KiCad's netlist gives a flagged pin its symbol's type once it is wired:
  // the drawing's flag marks it.
  const json parts = {rv_part("U1", {{"1", "IO1", "io"}, {"2", "IO2", "io"}}), two_pin("J1", "c")};
  const json drawing = {{"sheets", {{{"sheet", "a.kicad_sch"},
                                     {"pins", {{{"ref", "U1"}, {"number", "1"}, {"at", {0, 0}}}, {{"ref", "U1"}, {"number", 2}, {"at", {0, 5}}}}},
                                     {"noConnects", {{0, 0}, {0, 5}}}}}}};
  const json r = review(parts, {{"A", {"U1.1", "J1.1"}}, {"B", {"U1.2", "J1.2"}}}, {{"sheetDrawing", drawing}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(rv_findings(r, "warnings"), (Lines{"no_connect_connected U1.1", "no_connect_connected U1.2"}));
  EXPECT_EQ(r["warnings"][0]["message"], "No-connect flag on U1.1 IO1 but the pin is wired to A");
  EXPECT_EQ(rv_findings(review(parts, {{"A", {"U1.1", "J1.1"}}, {"B", {"U1.2", "J1.2"}}}), "warnings"), Lines{})
      << "without the drawing the pins are plain io";
}

// ---- failures ----

TEST(SchReviewFailures, BadInputAnswersTheEngineFailure) {
  const json failed = {{"success", false}, {"errorCode", "cli_failed"}, {"error", "kicad-cli failed"}};
  json failed_stamped = failed;
  failed_stamped["engine"] = "zelk-eda-checks 0.24.0";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const json good_parts = {two_pin("R1", "1k")};
  struct Case {
    const char* why;
    json input;
    json answer;  // the whole answer, or only errorCode and the start of error
  };
  const std::vector<Case> cases = {
      {"no sheetParts", {{"netlist", json::object()}},
       {{"errorCode", "bad_args"}, {"error", "pass the sheets' parts (read_sheet_file with pins, every sheet) as sheetParts"}}},
      {"sheetParts not a list", {{"sheetParts", {{"components", 3}}}, {"netlist", json::object()}},
       {{"errorCode", "bad_args"}, {"error", "pass the sheets' parts (read_sheet_file with pins, every sheet) as sheetParts"}}},
      {"no netlist", {{"sheetParts", json::array()}},
       {{"errorCode", "bad_args"}, {"error", "pass the compiled netlist ({nets: {net: [\"U1.8\", ...]}}) as netlist"}}},
      {"a failed netlist reply", {{"sheetParts", json::array()}, {"netlist", failed}}, failed_stamped},
      {"a failed parts reply", {{"sheetParts", failed}, {"netlist", failed}}, failed_stamped},
      {"a failed drawing reply", {{"sheetParts", json::array()}, {"netlist", json::object()}, {"sheetDrawing", failed}}, failed_stamped},
      {"a node of no part", {{"sheetParts", good_parts}, {"netlist", {{"nets", {{"/SDA", {"R1.1", "U9.3"}}}}}}},
       {{"errorCode", "bad_args"},
        {"error", "netlist: the node U9.3 of net /SDA names U9, which no part of sheetParts has; pass the parts and the "
                  "netlist of the same design"}}},
      {"a NaN position", {{"sheetParts", good_parts}, {"netlist", json::object()},
                          {"sheetDrawing", {{"sheets", {{{"wires", {{{"a", {0, 0}}, {"b", {nan, 1}}}}}}}}}}},
       {{"errorCode", "bad_args"}, {"error", "sheetDrawing: sheets[0].wires[0].b is not a finite position"}}},
      {"an infinite box", {{"sheetParts", good_parts}, {"netlist", json::object()},
                           {"sheetDrawing", json::array({{{"symbols", json::array({{{"ref", "U1"}, {"box", {0, 0, 1, INFINITY}}}})}}})}},
       {{"errorCode", "bad_args"}, {"error", "sheetDrawing: sheets[0].symbols[0].box is not a finite box"}}},
      {"an infinite capacitance", {{"sheetParts", {two_pin("C1", std::string(400, '9') + "u")}}, {"netlist", json::object()}},
       {{"errorCode", "bad_args"},
        {"error", "sheetParts: the value " + std::string(40, '9') + "... of C1 is not a finite capacitance"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    trelvo_test::expect_engine_answer(edachecks::engine::run("schematic_review", c.input), c.answer);
  }
}

}  // namespace
