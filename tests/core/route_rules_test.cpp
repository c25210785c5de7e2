// Routing rules from the project file beside a board: the Default class, the
// other classes and the nets they claim, the board minimums, and the fixed
// defaults when the project is missing or broken. (Each demo net's rules
// against KiCad 9's own are in the design file comparison.)
#include "kicad-core/routing/route_rules.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kicad-core/board_model/pcb.h"
#include "tests/support/test_paths.h"

namespace {

kcore::Pcb rules_board() {
  auto pcb = kcore::parse_pcb(
      "(kicad_pcb (net 0 \"\") (net 1 \"GND\") (net 2 \"USB_DP\") (net 3 \"usb_dp\") (net 4 \"VCC\") (net 5 \"USB_DM\"))", "b");
  EXPECT_TRUE(pcb);
  return pcb ? *pcb : kcore::Pcb{};
}

std::string rules_of(const kcore::RouteRules& r) {
  std::ostringstream out;
  out << r.clearance << "/" << r.trackWidth << "/" << r.viaDiameter << "/" << r.viaDrill;
  for (const kcore::RouteNetClass& c : r.classes) {
    out << " " << c.name << "[";
    for (const std::string& n : c.nets) out << n << ",";
    out << "]" << c.clearance << "/" << c.trackWidth << "/" << c.viaDiameter << "/" << c.viaDrill;
  }
  return out.str();
}

}  // namespace

TEST(RouteRules, ProjectClassesMinimumsAndFallbacks) {
  struct Case {
    const char* why;
    const char* project;  // nullptr: no project file
    std::string rules;
    bool from_project = false;
  };
  const Case cases[] = {
      {"no project file", nullptr, "0.2/0.25/0.8/0.4"},
      {"not JSON, even with minimums in it", "{\"board\": {\"design_settings\": {\"rules\": {\"min_clearance\": 1}}", "0.2/0.25/0.8/0.4"},
      {"a Default class", R"({"net_settings": {"classes": [{"name": "Default", "clearance": 0.15, "track_width": 0.3,
         "via_diameter": 0.6, "via_drill": 0.6}]}})", "0.15/0.3/0.6/0.3", true},
      {"uncounted values keep the defaults", R"({"net_settings": {"classes": [{"name": "Default", "clearance": 0,
         "track_width": -1, "via_diameter": "0.15"}]}})", "0.2/0.25/0.8/0.4", true},
      {"board minimums raise the defaults and every class",
       R"({"board": {"design_settings": {"rules": {"min_clearance": 0.3, "min_track_width": 0.3, "min_via_diameter": 1,
         "min_through_hole_diameter": 0.5}}},
         "net_settings": {"classes": [{"name": "Default"}, {"name": "Thin", "track_width": 0.1}],
                          "netclass_assignments": {"GND": "Thin"}}})",
       "0.3/0.3/1/0.5 Thin[GND,]0.3/0.3/1/0.5", true},
      {"no Default: defaults stay, classes still read",
       R"({"net_settings": {"classes": [{"name": "Power", "track_width": 0.5}], "netclass_assignments": {"VCC": "Power"}}})",
       "0.2/0.25/0.8/0.4 Power[VCC,]0.2/0.5/0.8/0.4"},
      {"patterns claim by KiCad's reading, with case; an assignment wins",
       R"({"net_settings": {"classes": [{"name": "Default"}, {"name": "USB", "track_width": 0.4}, {"name": "Pwr", "track_width": 0.6},
         {"name": "Unused", "track_width": 1}],
         "netclass_patterns": [{"pattern": "USB_*", "netclass": "USB"}, {"pattern": "GND", "netclass": "Pwr"}],
         "netclass_assignments": {"USB_DM": "Pwr", "NOPE": "Unused", "VCC": "Missing"}}})",
       "0.2/0.25/0.8/0.4 USB[USB_DP,]0.2/0.4/0.8/0.4 Pwr[GND,USB_DM,]0.2/0.6/0.8/0.4", true},
      {"two classes claim a net: each value from the best class that sets it, as KiCad's DRC enforces",
       R"({"net_settings": {"classes": [{"name": "Default"}, {"name": "Wide", "track_width": 0.6, "priority": 0},
         {"name": "HV", "clearance": 0.45, "track_width": 0.3, "priority": 1}],
         "netclass_patterns": [{"pattern": "VCC", "netclass": "Wide"}, {"pattern": "*", "netclass": "HV"}]}})",
       "0.2/0.25/0.8/0.4 Wide,HV[VCC,]0.45/0.6/0.8/0.4 HV[GND,USB_DM,USB_DP,usb_dp,]0.45/0.3/0.8/0.4", true},
  };
  const kcore::Pcb pcb = rules_board();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    trelvo_test::TempDir tmp("zelk-rules-");
    const auto board = tmp.path / "b.kicad_pcb";
    if (c.project) std::ofstream(tmp.path / "b.kicad_pro") << c.project;
    const kcore::RouteRules rules = kcore::load_route_rules(board, pcb);
    EXPECT_EQ(rules_of(rules), c.rules);
    EXPECT_EQ(rules.source, c.from_project ? (tmp.path / "b.kicad_pro").generic_string() : "kicad-defaults");
  }
}

TEST(RouteRules, ANetTakesItsFirstClassElseTheDefaults) {
  kcore::RouteRules rules;
  rules.classes.push_back({"A", {"GND", "VCC"}, 0.1, 0.2, 0.3, 0.15});
  rules.classes.push_back({"B", {"VCC"}, 1, 2, 3, 1.5});
  const kcore::NetRouteRule vcc = kcore::rules_for_net(rules, "VCC");
  EXPECT_EQ(vcc.trackWidth, 0.2);
  const kcore::NetRouteRule other = kcore::rules_for_net(rules, "vcc");
  EXPECT_EQ(other.trackWidth, 0.25);
  EXPECT_EQ(other.viaDrill, 0.4);
}
