// The sheet check, point tracing and near-miss repair over real HTTP on
// copies of KiCad's ecc83 demo, each copy doctored with one fault, with
// kicad-cli 10's ERC and netlist as the judges of what is wrong and where.
#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace sch_check_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;
using Point = std::pair<double, double>;

// The wire from the grid input of U1 (pin 7, an input) to its resistor.
constexpr const char* kGridWire = "(xy 152.4 64.77) (xy 149.86 64.77)";
const Point kGridPin{152.4, 64.77};

// Where an ERC violation's first item sits, and that item's uuid.
struct ErcPlace {
  double x = 0, y = 0;
  std::string uuid;
};

// (type, place) of every ERC violation. kicad-cli 10 writes the places of its
// JSON report in hundreds of millimetres.
std::multimap<std::string, ErcPlace> erc_places(const fs::path& sheet) {
  const kcore::CheckRun erc =
      kcore::run_check_report(trelvo_test::kCli10, kcore::CheckKind::Erc, sheet, {}, std::chrono::seconds(120));
  EXPECT_TRUE(erc.report) << "kicad-cli 10 could not check " << sheet << ": " << erc.run.stderr_text;
  std::multimap<std::string, ErcPlace> out;
  // The report itself: its items carry their uuids.
  if (erc.report)
    for (const json& sheet_report : erc.report->value("sheets", json::array()))
      for (const json& v : sheet_report.value("violations", json::array()))
        if (v.contains("items") && !v["items"].empty() && v["items"][0].contains("pos")) {
        const json& item = v["items"][0];
        out.emplace(v["type"].get<std::string>(),
                    ErcPlace{item["pos"]["x"].get<double>() * 100, item["pos"]["y"].get<double>() * 100,
                             item.value("uuid", std::string())});
      }
  return out;
}

bool same_place(const Point& a, const Point& b) {
  return std::fabs(a.first - b.first) < 0.01 && std::fabs(a.second - b.second) < 0.01;
}
bool same_place(const ErcPlace& a, const Point& b) { return same_place(Point{a.x, a.y}, b); }

// Every (net name -> sorted "ref.pin" list) of kicad-cli 10's netlist.
std::map<std::string, std::set<std::string>> kicad_nets(const fs::path& sheet) {
  auto parsed = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(trelvo_test::kCli10, sheet));
  EXPECT_TRUE(parsed) << parsed.error().message;
  std::map<std::string, std::set<std::string>> out;
  if (parsed)
    for (const kcore::NetlistNet& n : parsed->nets)
      for (const kcore::NetlistNode& node : n.nodes) out[n.name].insert(node.ref + "." + node.pin);
  return out;
}

// Items added just before the sheet's (sheet_instances ...) list.
void add_items(const fs::path& sheet, const std::string& items) {
  std::string text = read_file(sheet);
  const std::size_t at = text.rfind("(sheet_instances");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, items + "\n\t");
  write_file(sheet, text);
}

std::string wire(double x1, double y1, double x2, double y2, int n) {
  char out[256];
  std::snprintf(out, sizeof out,
                "(wire (pts (xy %g %g) (xy %g %g)) (stroke (width 0) (type default)) "
                "(uuid \"5eed0000-0000-4000-8000-%012d\"))",
                x1, y1, x2, y2, n);
  return out;
}

std::string label(const std::string& text, double x, double y, int n) {
  char out[256];
  std::snprintf(out, sizeof out,
                "(label \"%s\" (at %g %g 0) (effects (font (size 1.27 1.27)) (justify left bottom)) "
                "(uuid \"5eed0000-0000-4000-8000-%012d\"))",
                text.c_str(), x, y, n);
  return out;
}

// The sheet without the wire that holds `points`.
void drop_wire(const fs::path& sheet, const std::string& points) {
  std::string text = read_file(sheet);
  const std::size_t at = text.find(points);
  ASSERT_NE(at, std::string::npos);
  const std::size_t begin = text.rfind("\t(wire", at);
  const std::size_t end = text.find("\n\t)\n", at);
  text.erase(begin, end + 4 - begin);
  write_file(sheet, text);
}

struct SchCheckVerbsServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions()
        .with_env("PATH", "/usr/sbin:/sbin:/nonexistent-zelk")
        .with_env("ProgramFiles", "/nonexistent-zelk");
  }
  static constexpr bool kWarmUp = true;
};

class SchCheckVerbs : public trelvo_test::SharedServerTest<SchCheckVerbsServer> {
 protected:
  void SetUp() override {
    for (const fs::path& need : {trelvo_test::kCli10, trelvo_test::kDemos9 / "ecc83"})
      if (!fs::exists(need)) FAIL() << "missing KiCad peer " << need << " (run scripts/install-deps.sh)";
  }
  // A fresh copy of the ecc83 demo; its sheet.
  fs::path ecc83(const std::string& name) {
    const fs::path dir = t_.path / name;
    trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", dir);
    return dir / "ecc83-pp.kicad_sch";
  }
  trelvo_test::TempDir t_{"zelk-sch-check-"};
};

TEST_F(SchCheckVerbs, EachDoctoredFaultIsFoundWhereKicadsErcFindsIt) {
  // Our check and the ERC type KiCad gives the same fault.
  // A wire with no connection at all is wire_dangling to KiCad; one with
  // one open end unconnected_wire_endpoint.
  const std::map<std::string, std::set<std::string>> erc_type_of = {
      {"dangling_wire_end", {"wire_dangling", "unconnected_wire_endpoint"}},
      {"floating_label", {"label_dangling"}},
      {"unconnected_pin", {"pin_not_connected"}}};
  struct Fault {
    const char* what;
    std::function<void(const fs::path&)> doctor;
    std::set<std::string> checks;
  };
  const Fault faults[] = {
      {"a wire with both ends in the air", [](const fs::path& s) { add_items(s, wire(20.32, 40.64, 30.48, 40.64, 1)); },
       {"dangling_wire_end"}},
      {"a label on nothing", [](const fs::path& s) { add_items(s, label("ZELK_FLOAT", 25.4, 25.4, 2)); },
       {"floating_label"}},
      // The resistor's wire that led to the grid now ends in the air too.
      {"the grid input left open", [](const fs::path& s) { drop_wire(s, kGridWire); },
       {"unconnected_pin", "dangling_wire_end"}},
  };
  const fs::path clean = ecc83("clean");
  const json untouched = call("kicad_sch_check", {{"filePath", clean.string()}});
  ASSERT_TRUE(untouched["success"]) << untouched.dump();
  EXPECT_TRUE(untouched["ok"]) << untouched.dump();
  EXPECT_EQ(untouched["output"], "0 error(s), 0 warning(s), 0 note(s)");
  std::multiset<std::string> clean_types;
  for (const auto& [type, at] : erc_places(clean)) clean_types.insert(type);
  for (const auto& [check, types] : erc_type_of)
    for (const std::string& type : types) EXPECT_FALSE(clean_types.count(type)) << type;

  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const fs::path sheet = ecc83("fault-" + std::to_string(&f - faults));
    f.doctor(sheet);
    const auto erc = erc_places(sheet);
    const std::string before = read_file(sheet);
    const json checked = call("kicad_sch_check", {{"filePath", sheet.string()}});
    ASSERT_TRUE(checked["success"]) << checked.dump();
    EXPECT_FALSE(checked["ok"]);
    EXPECT_EQ(read_file(sheet), before) << "a check writes nothing";
    // The fixes whose words do not depend on the finding.
    const std::map<std::string, std::string> fixed_fix = {
        {"floating_label",
         "A label connects only where its anchor sits on a wire or a pin end: move it there (delete with "
         "kicad_sch_delete and re-add with kicad_sch_label at the wire point), or delete it."}};
    for (const json& finding : checked["findings"]) {
      EXPECT_TRUE(f.checks.count(finding["check"])) << finding.dump();
      if (const auto fix = fixed_fix.find(finding["check"]); fix != fixed_fix.end()) {
        EXPECT_EQ(finding["fix"], fix->second);
      }
    }
    for (const std::string& check : f.checks) {
      SCOPED_TRACE(check);
      std::vector<ErcPlace> kicad;
      for (const std::string& type : erc_type_of.at(check))
        for (auto [it, end] = erc.equal_range(type); it != end; ++it) kicad.push_back(it->second);
      ASSERT_FALSE(kicad.empty()) << "kicad-cli sees the fault";
      std::vector<json> ours;
      for (const json& finding : checked["findings"])
        if (finding["check"] == check) ours.push_back(finding);
      ASSERT_FALSE(ours.empty());
      // The same places: a dangling wire is the same wire (KiCad places it
      // at its start); a pin or label the same point. KiCad also flags the
      // passive resistor pin the removed wire left open, which we leave.
      auto matches = [&](const ErcPlace& k, const json& o) {
        if (check == "dangling_wire_end") return k.uuid == o["uuid"];
        return same_place(k, Point{o["at"][0].get<double>(), o["at"][1].get<double>()});
      };
      for (const json& o : ours)
        EXPECT_TRUE(std::any_of(kicad.begin(), kicad.end(), [&](const ErcPlace& k) { return matches(k, o); }))
            << o.dump();
      if (check != "unconnected_pin") {
        for (const ErcPlace& k : kicad)
          EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [&](const json& o) { return matches(k, o); }))
              << k.x << "," << k.y << " " << k.uuid;
      }
      EXPECT_EQ(checked["byCheck"][check], ours.size());
    }
  }

  // A near miss names what it almost touches; the grid input is the fix.
  const fs::path near = ecc83("near");
  drop_wire(near, kGridWire);
  add_items(near, wire(149.86, 64.77, 152.1, 64.77, 3));
  const json nearly = call("kicad_sch_check", {{"filePath", near.string()}, {"checks", {"dangling_wire_end"}}});
  ASSERT_EQ(nearly["findings"].size(), 1u) << nearly.dump();
  EXPECT_EQ(nearly["findings"][0]["message"],
            "Wire end at (152.1, 64.77) connects to nothing; pin U1.7 is 0.3 mm away at (152.4, 64.77)");
  EXPECT_NE(nearly["findings"][0]["fix"].get<std::string>().find("kicad_sch_fix_connectivity"), std::string::npos);
  EXPECT_EQ(nearly["byCheck"].size(), 1u) << "only the asked check is reported";
}

TEST_F(SchCheckVerbs, OverlapsHaveTheirOwnFixtures) {
  const fs::path sheet = ecc83("overlap");
  const std::string s = sheet.string();
  const json before = call("kicad_sch_check", {{"filePath", s}, {"overlaps", true}});
  ASSERT_TRUE(before["success"]) << before.dump();
  std::size_t symbol_pairs_before = 0;
  for (const json& f : before["findings"])
    symbol_pairs_before += f["check"] == "overlap" && f["message"].get<std::string>().find(" overlap (bodies") != std::string::npos;
  // R2 moved onto R1, 2.54 mm lower: two resistor bodies share most of their
  // length.
  const json where = call("kicad_sch_move", {{"filePath", s}, {"reference", "R1"}, {"to", {0, 0}}, {"dryRun", true}});
  ASSERT_TRUE(where["success"]) << where.dump();
  const double x = where["from"][0], y = where["from"][1];
  ASSERT_TRUE(call("kicad_sch_move", {{"filePath", s}, {"reference", "R2"}, {"to", {x, y + 2.54}}})["success"]);
  const json after = call("kicad_sch_check", {{"filePath", s}, {"checks", {"overlap"}}});
  ASSERT_TRUE(after["success"]) << after.dump();
  bool pair = false;
  std::size_t symbol_pairs = 0;
  for (const json& f : after["findings"]) {
    EXPECT_EQ(f["check"], "overlap");
    const std::string message = f["message"];
    if (message.find(" overlap (bodies") == std::string::npos) continue;
    ++symbol_pairs;
    if (f["refs"] == json::array({"R1", "R2"}) || f["refs"] == json::array({"R2", "R1"})) {
      pair = true;
      EXPECT_EQ(f["severity"], "warning");
      EXPECT_NE(f["fix"].get<std::string>().find("kicad_sch_move"), std::string::npos);
    }
  }
  EXPECT_TRUE(pair) << after.dump();
  EXPECT_EQ(symbol_pairs, symbol_pairs_before + 1);
  // Without overlaps the same sheet has no overlap finding.
  const json plain = call("kicad_sch_check", {{"filePath", s}});
  for (const json& f : plain["findings"]) EXPECT_NE(f["check"], "overlap");
}

// A net no label names is called what KiCad calls it: after its best pin
// (a pin's own name over "Pad" and its number, U1B for a unit, {slash} for
// a '/' in a pin's name, "unconnected-" with one pin), as kicad-cli 10's own
// netlist writes it. ecc83's C1.1 is on Net-(P3-P1), not Net-(C1-Pad1).
TEST_F(SchCheckVerbs, TracedNetsCarryKicadsNamesForUnlabelledNets) {
  std::size_t named = 0;
  for (const char* demo : {"ecc83/ecc83-pp.kicad_sch", "interf_u/interf_u.kicad_sch"}) {
    const fs::path dir = t_.path / fs::path(demo).parent_path();
    trelvo_test::copy_project(trelvo_test::kDemos9 / fs::path(demo).parent_path(), dir);
    const fs::path sheet = dir / fs::path(demo).filename();
    const std::map<std::string, std::string> kicad = trelvo_test::kicad_netlist_nodes(trelvo_test::kCli10, sheet);
    const json listed = call("kicad_sch_pins", {{"filePath", sheet.string()}});
    ASSERT_TRUE(listed["success"]) << listed.dump();
    for (const json& symbol : listed["symbols"])
      for (const json& pin : symbol["pins"]) {
        const std::string node = symbol["reference"].get<std::string>() + "." + pin["number"].get<std::string>();
        const auto net = kicad.find(node);
        if (net == kicad.end() || !(net->second.starts_with("Net-(") || net->second.starts_with("unconnected-(")))
          continue;
        SCOPED_TRACE(std::string(demo) + " " + node);
        const json traced = call("kicad_sch_trace_point", {{"filePath", sheet.string()}, {"at", pin["at"]}});
        std::vector<std::string> names;
        for (const json& n : traced["nets"])
          for (const json& p : n["pins"])
            if (p["pin"] == node) names.push_back(n["net"].get<std::string>());
        EXPECT_EQ(names, std::vector<std::string>{net->second}) << traced.dump();
        ++named;
      }
  }
  EXPECT_GT(named, 100u) << "the demos' unlabelled nets were traced";
}

TEST_F(SchCheckVerbs, TracedPinsAreTheMembersOfKicadsNet) {
  const fs::path sheet = ecc83("trace");
  // A label on the middle of the grid wire (no junction needed for a label).
  add_items(sheet, label("ZELK_GRID", 151.13, 64.77, 4));
  const std::map<std::string, std::set<std::string>> nets = kicad_nets(sheet);
  const std::string s = sheet.string();
  const std::pair<const char*, Point> points[] = {
      {"a pin", kGridPin}, {"a wire's middle", {150.5, 64.77}}, {"a label", {151.13, 64.77}}};
  for (const auto& [what, at] : points) {
    SCOPED_TRACE(what);
    const json traced = call("kicad_sch_trace_point", {{"filePath", s}, {"at", {at.first, at.second}}});
    ASSERT_TRUE(traced["success"]) << traced.dump();
    ASSERT_EQ(traced["nets"].size(), 1u) << traced.dump();
    std::set<std::string> pins;
    for (const json& p : traced["nets"][0]["pins"]) pins.insert(p["pin"].get<std::string>());
    EXPECT_TRUE(pins.count("U1.7"));
    std::set<std::string> kicad;
    for (const auto& [name, members] : nets)
      if (members.count("U1.7")) kicad = members;
    EXPECT_EQ(pins, kicad);
    EXPECT_EQ(traced["crossingWithoutJunction"], false);
  }

  // Nothing there: the nearest connectable point, or none within 5.08 mm;
  // a point off the page is only empty.
  const json near = call("kicad_sch_trace_point", {{"filePath", s}, {"at", {152.4, 63.77}}});
  EXPECT_TRUE(near["itemsHere"].empty());
  EXPECT_EQ(near["nearest"]["what"], "pin U1.7") << near.dump();
  EXPECT_EQ(near["nearest"]["distance"], 1);
  const json off = call("kicad_sch_trace_point", {{"filePath", s}, {"at", {-500, 5000}}, {"tolerance", 50}});
  ASSERT_TRUE(off["success"]) << off.dump();
  EXPECT_TRUE(off["nearest"].is_null());
  EXPECT_EQ(off["tolerance"], 10) << "tolerance is capped at 10 mm";
  EXPECT_EQ(off["_hint"], "Nothing within 10 mm and nothing connectable within 5.08 mm.");
}

TEST_F(SchCheckVerbs, NearMissesSnapAndTwoLooseEndsJoin) {
  const fs::path sheet = ecc83("fix");
  const std::string s = sheet.string();
  const std::map<std::string, std::set<std::string>> original = kicad_nets(sheet);
  // The grid wire stops 0.2 mm short of its pin; two new wires stop 0.2 mm
  // short of each other.
  drop_wire(sheet, kGridWire);
  add_items(sheet, wire(149.86, 64.77, 152.2, 64.77, 5) + "\n\t" + wire(20.32, 40.64, 30.48, 40.64, 6) + "\n\t" +
                       wire(30.68, 40.64, 40.64, 40.64, 7));
  const auto erc_before = erc_places(sheet);
  EXPECT_TRUE(std::any_of(erc_before.begin(), erc_before.end(), [](const auto& e) {
    return e.first == "pin_not_connected" && same_place(e.second, kGridPin);
  }));

  const std::string doctored = read_file(sheet);
  const json plan = call("kicad_sch_fix_connectivity", {{"filePath", s}});
  ASSERT_TRUE(plan["success"]) << plan.dump();
  EXPECT_EQ(plan["dryRun"], true) << "plans by default";
  EXPECT_EQ(read_file(sheet), doctored);
  EXPECT_FALSE(fs::exists(sheet.string() + ".bak"));
  ASSERT_EQ(plan["moves"].size(), 2u) << plan.dump();
  EXPECT_EQ(plan["moves"][0]["target"], "pin U1.7");
  EXPECT_EQ(plan["moves"][0]["distance"], 0.2);
  EXPECT_EQ(plan["moves"][0]["to"], json::array({152.4, 64.77}));
  EXPECT_EQ(plan["moves"][0]["diagonal"], false);
  // The later loose end moves onto the earlier, which stays.
  EXPECT_EQ(plan["moves"][1]["from"], json::array({30.68, 40.64}));
  EXPECT_EQ(plan["moves"][1]["to"], json::array({30.48, 40.64}));
  EXPECT_EQ(plan["unresolved"].size(), 2u) << "the pair's outer ends";
  EXPECT_EQ(plan["output"], "Would snap 2 wire end(s); dryRun:false applies");

  const json done = call("kicad_sch_fix_connectivity", {{"filePath", s}, {"dryRun", false}});
  ASSERT_TRUE(done["success"]) << done.dump();
  EXPECT_EQ(done["applied"], 2);
  EXPECT_EQ(done["danglingAfter"], 2);
  EXPECT_EQ(read_file(sheet.string() + ".bak"), doctored);
  // KiCad: the pin is wired again and the netlist is the demo's own.
  const auto erc_after = erc_places(sheet);
  EXPECT_FALSE(std::any_of(erc_after.begin(), erc_after.end(), [](const auto& e) {
    return e.first == "pin_not_connected" && same_place(e.second, kGridPin);
  }));
  EXPECT_EQ(kicad_nets(sheet), original);
  // The two loose wires are one now.
  const json joined = call("kicad_sch_trace_point", {{"filePath", s}, {"at", {30.48, 40.64}}});
  ASSERT_EQ(joined["nets"].size(), 1u) << joined.dump();
  EXPECT_EQ(joined["nets"][0]["wires"].size(), 2u);
  const json again = call("kicad_sch_fix_connectivity", {{"filePath", s}, {"dryRun", false}});
  EXPECT_TRUE(again["moves"].empty());
}

TEST_F(SchCheckVerbs, BadInputIsRefusedAndTouchesNothing) {
  const fs::path sheet = ecc83("bad");
  const std::string s = sheet.string();
  struct Case {
    const char* why;
    const char* verb;
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"an unknown check", "kicad_sch_check", {{"filePath", s}, {"checks", {"overlap", "nonsense"}}}, "bad_arg",
       "unknown check nonsense"},
      {"a tolerance of 0", "kicad_sch_fix_connectivity", {{"filePath", s}, {"tolerance", 0}, {"dryRun", false}},
       "bad_arg", "tolerance 0 mm is out of range"},
      {"a tolerance of 5.09", "kicad_sch_fix_connectivity", {{"filePath", s}, {"tolerance", 5.09}}, "bad_arg",
       "tolerance 5.09 mm is out of range"},
      {"no point", "kicad_sch_trace_point", {{"filePath", s}}, "missing_arg", "at is required"},
      {"a point of text", "kicad_sch_trace_point", {{"filePath", s}, {"at", {1, "2"}}}, "bad_arg",
       "at must hold two numbers"},
      {"a board", "kicad_sch_check", {{"filePath", (sheet.parent_path() / "ecc83-pp.kicad_pcb").string()}},
       "wrong_file_type", "is not a .kicad_sch"},
      {"a missing sheet", "kicad_sch_trace_point",
       {{"filePath", (sheet.parent_path() / "nope.kicad_sch").string()}, {"at", {1, 2}}}, "file_not_found",
       "does not exist"},
  };
  const std::string text = read_file(sheet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call(c.verb, c.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_NE(reply.value("error", std::string()).find(c.message), std::string::npos) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  EXPECT_EQ(call("kicad_sch_check", {{"filePath", s}, {"checks", {"nonsense"}}})["allowed"],
            json({"dangling_wire_end", "floating_label", "unconnected_pin", "single_pin_net", "shorted_nets",
                  "no_connect_connected", "overlap"}));
  // A point off the page is no error: nothing is there, nothing is near.
  const json off = call("kicad_sch_trace_point", {{"filePath", s}, {"at", {-500.0, 9000.0}}});
  ASSERT_TRUE(off["success"]) << off.dump();
  EXPECT_TRUE(off["itemsHere"].empty());
  EXPECT_TRUE(off["nearest"].is_null());
  EXPECT_EQ(off["output"], "Nothing connectable at that point");
  EXPECT_EQ(read_file(sheet), text);
  EXPECT_FALSE(fs::exists(s + ".bak"));
}

// This suite's server sees no kicad-cli: a render cannot be made.
TEST_F(SchCheckVerbs, RenderingWithoutKicadCliNamesTheAlternatives) {
  const fs::path sheet = ecc83("render");
  const json reply = call("kicad_render_schematic", {{"filePath", sheet.string()}, {"baseline", "set"}});
  EXPECT_EQ(reply["errorCode"], "not_installed") << reply.dump();
  EXPECT_FALSE(reply["alternatives"].empty());
  EXPECT_FALSE(fs::exists(sheet.parent_path() / ".zelk")) << "nothing written";
}

TEST_F(SchCheckVerbs, HierarchyModeChecksEachSheetFileOnce) {
  trelvo_test::copy_project(trelvo_test::kDemos9 / "multichannel", t_.path / "mc");
  const fs::path root = t_.path / "mc" / "multichannel_mixer.kicad_sch";
  const json all = call("kicad_sch_check", {{"filePath", root.string()}, {"hierarchy", true}});
  ASSERT_TRUE(all["success"]) << all.dump();
  EXPECT_EQ(all["sheetsChecked"], 5) << "the root and four uses of one channel file";
  std::set<std::string> files;
  for (const json& f : all["findings"]) {
    ASSERT_TRUE(f.contains("sheet") && f.contains("file")) << f.dump();
    files.insert(f["file"].get<std::string>());
  }
  // The channel strip, used four times, is examined once: its findings are
  // those of checking it alone, once.
  const json strip = call("kicad_sch_check", {{"filePath", (t_.path / "mc" / "channel_strip.kicad_sch").string()}});
  std::size_t from_strip = 0;
  for (const json& f : all["findings"]) from_strip += f["file"].get<std::string>().ends_with("channel_strip.kicad_sch");
  EXPECT_EQ(from_strip, strip["findings"].size());
}

// Sheet pins and hierarchical labels: a pin added to one use of the channel
// strip that no label inside answers, and a label added inside the strip that
// no pin takes. KiCad's ERC calls both hier_label_mismatch; the sheet check
// keeps to its seven checks, and the sheet pin verb's validation finds them.
TEST_F(SchCheckVerbs, SheetPinMismatchesAreTheSheetPinValidationsToFind) {
  trelvo_test::copy_project(trelvo_test::kDemos9 / "multichannel", t_.path / "pins");
  const fs::path root = t_.path / "pins" / "multichannel_mixer.kicad_sch";
  const fs::path strip = t_.path / "pins" / "channel_strip.kicad_sch";
  std::string text = read_file(root);
  const std::string ch2_out = "(pin \"OUT\" output\n\t\t\t(at 115.57 71.12 0)";
  ASSERT_NE(text.find(ch2_out), std::string::npos);
  text.insert(text.find(ch2_out), "(pin \"ZELK_EXTRA\" input (at 74.93 71.12 180) "
                                  "(uuid \"5eed0000-0000-4000-8000-0000000000e1\") "
                                  "(effects (font (size 1.27 1.27)) (justify left)))\n\t\t");
  write_file(root, text);
  // The strip has no (sheet_instances ...): the label goes before the last parenthesis.
  std::string inside = read_file(strip);
  inside.insert(inside.rfind(')'), "\t(hierarchical_label \"ZELK_LONE\" (shape input) (at 250.19 91.44 0) "
                                   "(effects (font (size 1.27 1.27)) (justify left)) "
                                   "(uuid \"5eed0000-0000-4000-8000-0000000000e2\"))\n");
  write_file(strip, inside);
  const Point pin_at{74.93, 71.12};

  std::vector<ErcPlace> kicad;
  const std::multimap<std::string, ErcPlace> places = erc_places(root);
  for (auto [it, end] = places.equal_range("hier_label_mismatch"); it != end; ++it) kicad.push_back(it->second);
  ASSERT_FALSE(kicad.empty()) << "kicad-cli sees the mismatches";
  EXPECT_TRUE(std::any_of(kicad.begin(), kicad.end(), [&](const ErcPlace& k) { return same_place(k, pin_at); }));

  // The sheet check: only its seven checks, whichever way it is asked; the eighth name is unknown.
  const std::set<std::string> seven = {"dangling_wire_end", "floating_label", "unconnected_pin", "single_pin_net",
                                       "shorted_nets",      "no_connect_connected", "overlap"};
  const json asks[] = {{{"filePath", root.string()}, {"hierarchy", true}},
                       {{"filePath", root.string()}},
                       {{"filePath", strip.string()}}};
  for (const json& ask : asks) {
    const json checked = call("kicad_sch_check", ask);
    ASSERT_TRUE(checked["success"]) << checked.dump();
    for (const json& f : checked["findings"]) EXPECT_TRUE(seven.count(f["check"].get<std::string>())) << f.dump();
    for (const auto& [check, n] : checked["byCheck"].items()) EXPECT_TRUE(seven.count(check)) << check;
  }
  const json eighth = call("kicad_sch_check", {{"filePath", root.string()}, {"checks", {"sheet_pin_mismatch"}}});
  EXPECT_EQ(eighth["errorCode"], "bad_arg") << eighth.dump();
  EXPECT_EQ(eighth["error"], "unknown check sheet_pin_mismatch");

  // The pin verb's validation names both, the pin at the place KiCad names.
  const json valid = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"validate", true}});
  ASSERT_TRUE(valid["success"]) << valid.dump();
  EXPECT_FALSE(valid["ok"]);
  bool pin_seen = false, label_seen = false;
  for (const json& sheet : valid["sheets"]) {
    for (const json& p : sheet["pinsWithoutLabel"]) {
      if (p["name"] != "ZELK_EXTRA") continue;
      pin_seen = true;
      EXPECT_EQ(sheet["sheet"], "CH2");
      EXPECT_TRUE(same_place(Point{p["at"][0].get<double>(), p["at"][1].get<double>()}, pin_at)) << p.dump();
    }
    for (const json& l : sheet["labelsWithoutPin"]) label_seen |= l["name"] == "ZELK_LONE";
  }
  EXPECT_TRUE(pin_seen) << valid.dump();
  EXPECT_TRUE(label_seen) << valid.dump();
}

}  // namespace sch_check_verbs_test
