// KiCad's own netlist: the file check, the kicad-cli export and its failures
// produced for real, the XML reader against Python's on every demo, and the
// JSON views.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/sheet_file.h"
#include "tests/core/sch_test_helpers.h"
#include "tests/support/run_argv.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

std::string detail_text(const kcore::CoreError& e, const char* key) {
  const json& d = e.detail_or_empty();
  return d.contains(key) ? d[key].get<std::string>() : std::string("<none>");
}

TEST(SchNetlistFileCheck, HeaderDecidesAndVersionIsRead) {
  trelvo_test::TempDir t("zelk-sch-net-");
  struct Case { const char* name; std::string bytes; const char* code; std::optional<std::uint64_t> version; std::string message; };
  const Case cases[] = {
      {"board.kicad_sch", "(kicad_pcb (version 20241229))", "wrong_file_type", {},
       "file is not a kicad_sch (first bytes: \"(kicad_pcb (version 20241229))\")"},
      {"x.txt", "(kicad_sch (version 20231120) (generator eeschema))", "", 20231120, ""},
      {"blank.kicad_sch", "\n\t (kicad_sch (version 20231120 ) (x))", "", {}, ""},
      {"noversion.kicad_sch", "(kicad_sch (generator eeschema))", "", {}, ""},
      {"bom.kicad_sch", "\xEF\xBB\xBF(kicad_sch (version 1))", "wrong_file_type", {},
       "file is not a kicad_sch (first bytes: \"\\u{feff}(kicad_sch (version 1))\")"},
      {"bytes.kicad_sch", std::string("a\"b\\c\nd\te\x01\xff") + std::string(100, 'z'), "wrong_file_type", {},
       "file is not a kicad_sch (first bytes: \"a\\\"b\\\\c\\nd\\te\\u{1}\xEF\xBF\xBD" + std::string(69, 'z') + "\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t.path / c.name, c.bytes);
    auto v = kcore::check_sch_file(t.path / c.name);
    if (!*c.code) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, c.version);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, c.code);
    EXPECT_EQ(v.error().message, c.message);
  }
  EXPECT_EQ(kcore::reason_of<kcore::SchReason>(kcore::check_sch_file(t.path / "board.kicad_sch").error()),
            kcore::SchReason::BoardGivenForSchematic);
  EXPECT_EQ(kcore::reason_of<kcore::SchReason>(kcore::check_sch_file(t.path / "bom.kicad_sch").error()),
            kcore::SchReason::NotSchematicHeader);
  auto missing = kcore::check_sch_file(t.path / "none.kicad_sch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "file_not_found");
  EXPECT_EQ(missing.error().message, "file not found: " + (t.path / "none.kicad_sch").string());
  auto folder = kcore::check_sch_file(t.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "not_a_file");
}

const char* kTwice = R"xml(<?xml version="1.0"?>
<export version="E">
  <design><sheet number="1" name="/"><title_block><title>T</title></title_block></sheet></design>
  <components>
    <comp ref="R1"><value>1k</value><value>2k</value>
      <fields><field name="Footprint">R_0603</field><field name="MPN">  </field><field name="Note">~</field>
        <field name="Tol">1 &amp; 2<![CDATA[ <x> ]]></field></fields>
      <libsource lib="Device" part="R" description=" A resistor "/>
      <property name="Sheetfile" value="a.kicad_sch"/>
      <sheetpath names="/" tstamps="/"/><tstamps>u1</tstamps></comp>
    <comp ref="C1"><value>100n</value><description>Cap</description><libsource lib="" part="C"/></comp>
    <comp ref="R1"><value>4k7</value><libsource lib="Device" part="R"/></comp>
  </components>
  <libparts><libpart lib="Device" part="R"><pins><pin num="1" name="~" type="passive"/></pins></libpart></libparts>
  <nets>
    <net code="1" name="/SDA"><node ref="R1" pin="1" pintype="passive+no_connect"/><node ref="C1" pin="1" pinfunction="A" pintype="free"/></net>
    <net code="2" name="SDA"><node ref="R1" pin="2" pintype="unspecified"/></net>
    <net code="3" name="unconnected-(C1-Pad2)"><node ref="C1" pin="2" pintype="power_in"/></net>
  </nets>
</export>)xml";

TEST(SchNetlistXml, ReaderKeepsTheRulesOfTheFormat) {
  auto n = kcore::parse_kicadxml_netlist(kTwice);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(n->components.size(), 2u);
  EXPECT_EQ(n->components[0].ref, "R1") << "a repeated component keeps its first place";
  EXPECT_EQ(n->components[0].value, "4k7") << "and takes the contents of the later one";
  EXPECT_EQ(n->components[1].description, "Cap");
  EXPECT_EQ(n->components[1].libsource, "") << "both lib and part must be there";
  EXPECT_EQ(n->nets.size(), 3u);
  EXPECT_EQ(n->nets[0].nodes[0].pintype, "passive+no_connect");

  // Without the later copy the first value of the two stays, and fields keep
  // their text with escapes and CDATA, and the spaces at its ends: KiCad
  // writes them so, and its parity check compares them with the board's.
  auto only = kcore::parse_kicadxml_netlist(std::string(kTwice).replace(std::string(kTwice).find("<comp ref=\"R1\"><value>4k7"),
                                                                       std::string("<comp ref=\"R1\"><value>4k7</value><libsource lib=\"Device\" part=\"R\"/></comp>").size(), ""));
  ASSERT_TRUE(only) << only.error().message;
  const auto& r1 = only->components[0];
  EXPECT_EQ(r1.value, "1k");
  EXPECT_EQ(r1.libsource, "Device:R");
  EXPECT_EQ(r1.description, "A resistor");
  EXPECT_EQ(r1.tstamps, "u1");
  EXPECT_EQ(r1.sheetpath, "/");
  EXPECT_EQ(r1.fields, (std::vector<std::pair<std::string, std::string>>{
                           {"Footprint", "R_0603"}, {"MPN", "  "}, {"Note", "~"}, {"Tol", "1 & 2 <x> "}}));
  EXPECT_EQ(r1.properties, (std::vector<std::pair<std::string, std::string>>{{"Sheetfile", "a.kicad_sch"}}));

  const auto [parts, nets] = kcore::netlist_standard_json(*only);
  EXPECT_EQ(nets, json::parse(R"({"nets": {"SDA": ["R1.2"]}})")) << "the later of /SDA and SDA wins";
  EXPECT_EQ(parts["components"][1]["designator"], "R1");
  EXPECT_EQ(parts["components"][1]["pins"], json::parse(R"([{"number":"1","name":"","electrical":"not_connected"},
                                                            {"number":"2","name":"","electrical":"unknown"}])"));
  EXPECT_EQ(parts["components"][1]["params"],
            json::parse(R"([{"name":"Footprint","value":"R_0603"},{"name":"Tol","value":"1 & 2 <x> "}])"));
  EXPECT_EQ(parts["components"][0]["pins"][0]["electrical"], "passive") << "free is passive";
  EXPECT_EQ(parts["components"][0]["pins"][1]["electrical"], "power") << "an unconnected net still lists its pins";

  std::size_t cursor = 0;
  const auto single = kcore::next_single_node_net(only->nets, cursor);
  ASSERT_TRUE(single);
  EXPECT_EQ(std::get<0>(*single), "SDA");
  cursor = 0;
  EXPECT_FALSE(kcore::next_node_of_other_reference(only->nets[1].nodes, "R1", cursor));
  cursor = 0;
  EXPECT_EQ(kcore::next_power_net(only->nets, cursor), std::make_pair(std::string("unconnected-(C1-Pad2)"), std::size_t(1)));

  auto bad = kcore::parse_kicadxml_netlist("<export><components><comp ref=\"R1\"></components>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "parse_failed");
  EXPECT_EQ(bad.error().message,
            "could not parse netlist XML: end tag </components> does not close <comp> at byte 35");
}

// One pass over the text, with no tree: a text cut short keeps what closed
// before the cut, and an attribute written without a value reads as empty.
TEST(SchNetlistXml, OnePassKeepsWhatClosedBeforeTheEnd) {
  struct Case {
    const char* why;
    const char* xml;
    const char* components;  // ref=value, in order
    const char* nets;        // name:ref.pin/pintype, in order
  };
  const Case cases[] = {
      {"a component cut short is dropped",
       "<export><components><comp ref=\"R1\"><value>1k</value></comp><comp ref=\"R2\"><value>2k", "R1=1k", ""},
      {"a net cut short is dropped",
       "<export><nets><net code=\"1\" name=\"A\"><node ref=\"R1\" pin=\"1\" pintype=\"passive\"/></net>"
       "<net code=\"2\" name=\"B\"><node ref=\"R2\" pin=\"1\"/>",
       "", "A:R1.1/passive"},
      {"an attribute without a value",
       "<export><nets><net code=\"1\" name=\"N\"><node ref=\"R1\" pin pintype=\"input\"/></net></nets></export>", "",
       "N:R1./input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto n = kcore::parse_kicadxml_netlist(c.xml);
    ASSERT_TRUE(n) << n.error().message;
    std::string comps, nets;
    for (const auto& comp : n->components) comps += (comps.empty() ? "" : " ") + comp.ref + "=" + comp.value;
    for (const auto& net : n->nets)
      for (const auto& node : net.nodes)
        nets += (nets.empty() ? "" : " ") + net.name + ":" + node.ref + "." + node.pin + "/" + node.pintype;
    EXPECT_EQ(comps, c.components);
    EXPECT_EQ(nets, c.nets);
  }
}

// Every demo root KiCad 9 ships: (root sheet, netlist file).
std::vector<fs::path> demo_roots(const fs::path& demos) {
  std::vector<fs::path> out;
  for (const fs::path& sch : sheets_under(demos)) {
    fs::path pro = sch;
    pro.replace_extension(".kicad_pro");
    if (fs::exists(pro)) out.push_back(sch);
  }
  return out;
}

json our_view(const kcore::KicadNetlist& n) {
  json comps = json::array(), nets = json::array();
  for (const auto& c : n.components) {
    json fields = json::array(), props = json::array();
    for (const auto& [k, v] : c.fields) fields.push_back({k, v});
    for (const auto& [k, v] : c.properties) props.push_back({k, v});
    comps.push_back({{"ref", c.ref},
                     {"value", c.value},
                     {"footprint", c.footprint},
                     {"libsource", c.libsource},
                     {"description", c.description},
                     {"tstamps", c.tstamps},
                     {"sheetpath", c.sheetpath},
                     {"fields", fields},
                     {"properties", props}});
  }
  for (const auto& net : n.nets) {
    json nodes = json::array();
    for (const auto& x : net.nodes) nodes.push_back({x.ref, x.pin, x.pinfunction, x.pintype});
    nets.push_back({{"name", net.name}, {"code", net.code}, {"nodes", nodes}});
  }
  return {{"components", comps}, {"nets", nets}};
}

TEST(SchNetlistXml, EveryDemoAgreesWithPythonsReader) {
  SCH_REQUIRE_PEER(kCli9);
  SCH_REQUIRE_PEER(kDemos9);
  const std::vector<fs::path> roots = demo_roots(kDemos9);
  ASSERT_GE(roots.size(), 15u);
  trelvo_test::TempDir t("zelk-sch-net-");
  // kicad-cli starts slowly; two exports run at once, and the run's other
  // tests of these demos share them.
  std::vector<std::string> texts(roots.size());
  for (std::size_t start = 0; start < roots.size(); start += 2) {
    std::vector<std::future<std::string>> runs;
    for (std::size_t i = start; i < std::min(start + 2, roots.size()); ++i)
      runs.push_back(std::async(std::launch::async, [&, i] { return trelvo_test::kicad_netlist_export(kCli9, roots[i]); }));
    for (std::size_t i = start; i < std::min(start + 2, roots.size()); ++i) {
      texts[i] = runs[i - start].get();
      ASSERT_FALSE(texts[i].empty()) << roots[i];
    }
  }
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/netlist_xml_reader.py").string()};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const fs::path f = t.path / (std::to_string(i) + ".xml");
    write_file(f, texts[i]);
    argv.push_back(f.string());
  }
  const auto py = trelvo_test::run_argv(argv);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const json theirs = json::parse(py.out);
  ASSERT_EQ(theirs.size(), roots.size());
  std::size_t nodes = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(roots[i]);
    auto ours = kcore::parse_kicadxml_netlist(texts[i]);
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_FALSE(ours->components.empty());
    const json mine = our_view(*ours);
    EXPECT_EQ(mine["components"], theirs[i]["components"]);
    EXPECT_EQ(mine["nets"], theirs[i]["nets"]);
    for (const auto& n : ours->nets) nodes += n.nodes.size();
  }
  std::cerr << roots.size() << " demo netlists, " << nodes << " nodes agree\n";
}

TEST(SchNetlistXml, FailuresComeFromRealRuns) {
  SCH_REQUIRE_PEER(kCli9);
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-sch-net-");
  const fs::path board = t.path / "board.kicad_sch";
  fs::copy_file(kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb", board);
  auto wrong = kcore::netlist_from_schematic(kCli10, board);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "wrong_file_type");

  const fs::path fresh = t.path / "fresh.kicad_sch";
  write_file(fresh, kcore::blank_sheet_text().first);
  auto old_cli = kcore::netlist_from_schematic(kCli9, fresh);
  ASSERT_FALSE(old_cli);
  EXPECT_EQ(old_cli.error().code, "cli_failed");
  EXPECT_EQ(old_cli.error().message.rfind("kicad-cli netlist export failed (rc=", 0), 0u) << old_cli.error().message;
  EXPECT_NE(detail_text(old_cli.error(), "stderr"), "<none>");
  EXPECT_EQ(kcore::reason_of<kcore::SchReason>(old_cli.error()), kcore::SchReason::NetlistCliFailed);

  const fs::path demo = copy_demo(kDemos10 / "complex_hierarchy", t.path) / "complex_hierarchy.kicad_sch";
  auto slow = kcore::netlist_from_schematic(kCli10, demo, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "cli_timeout");
  EXPECT_EQ(slow.error().message, "kicad-cli timed out after 0.1s");

  auto unknown = kcore::export_netlist_cli(kCli10, demo, "kicadxml; rm -rf /");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "bad_arg");
}

}  // namespace
