// The netlist verbs over HTTP on copies of KiCad 9's demos and of a KiCad 10
// project, in a folder whose path holds a space and a non-ASCII letter:
// against Python's reading of kicad-cli 10's own XML export, against
// kicad-cli 10's own exports of every format, against the checks engine run
// on the same input, and their failures with real and stand-in kicad-clis.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/arg_match.h"
#include "tests/support/doctored_sheets.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#define NETLIST_REQUIRE_PEER(path)                                                                        \
  do {                                                                                                    \
    if (!fs::exists(path)) FAIL() << "missing KiCad peer " << (path) << " (run scripts/install-deps.sh)"; \
  } while (0)

// The demos the suite copies, as (label, demo root, folder, root sheet stem).
struct NetlistDemo {
  const char* label;
  fs::path demos;
  const char* folder;
  const char* stem;
};

const std::vector<NetlistDemo>& netlist_demos() {
  static const std::vector<NetlistDemo> demos = {
      {"complex9", trelvo_test::kDemos9, "complex_hierarchy", "complex_hierarchy"},
      {"ecc83_9", trelvo_test::kDemos9, "ecc83", "ecc83-pp"},
      {"pic10", trelvo_test::kDemos10, "pic_programmer", "pic_programmer"},
  };
  return demos;
}

struct KicadTenServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions().with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class NetlistVerbs : public trelvo_test::SharedServerTest<KicadTenServer> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    dir_ = new trelvo_test::TempDir("zelk-netlist-verbs-");
    const fs::path home = dir_->path / "net é x";
    for (const NetlistDemo& d : netlist_demos())
      if (fs::exists(d.demos / d.folder)) {
        fs::create_directories(home / d.label / d.folder);
        trelvo_test::copy_project(d.demos / d.folder, home / d.label / d.folder);
      }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    SharedServerTest::TearDownTestSuite();
  }
  static fs::path root(const char* label) {
    for (const NetlistDemo& d : netlist_demos())
      if (std::string(d.label) == label) return dir_->path / "net é x" / d.label / d.folder / (std::string(d.stem) + ".kicad_sch");
    return {};
  }
  static json call(const std::string& verb, const json& args) { return command({{"command", verb}, {"args", args}}); }
  // Python's reading of kicad-cli 10's own XML export of the sheet.
  static json python_reading(const fs::path& sheet, const fs::path& cli = trelvo_test::kCli10) {
    const std::string xml = trelvo_test::kicad_netlist_export(cli, sheet);
    const fs::path file = dir_->path / (sheet.stem().string() + ".xml");
    trelvo_test::write_file(file, xml);
    const auto py = trelvo_test::run_argv(
        {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/netlist_xml_reader.py").string(), file.string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.exit_code == 0 ? json::parse(py.out)[0] : json();
  }
  static inline trelvo_test::TempDir* dir_ = nullptr;
};

TEST_F(NetlistVerbs, NetlistAndExtractMatchPythonsReadingOfKicadCli10sExport) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  for (const char* label : {"complex9", "pic10"}) {
    SCOPED_TRACE(label);
    const fs::path sheet = root(label);
    ASSERT_TRUE(fs::exists(sheet)) << sheet;
    const json theirs = python_reading(sheet);
    ASSERT_TRUE(theirs.is_object());
    auto extract = std::async(std::launch::async, [&] { return call("kicad_extract_netlist", {{"filePath", sheet.string()}}); });
    const json compiled = call("kicad_netlist", {{"filePath", "  " + sheet.string() + " "}, {"parts", true}});
    const json parsed = extract.get();
    ASSERT_EQ(parsed["success"], true) << parsed.dump().substr(0, 600);
    ASSERT_EQ(compiled["success"], true) << compiled.dump().substr(0, 600);
    EXPECT_EQ(parsed["path"], sheet.string());
    EXPECT_EQ(compiled["path"], sheet.string());

    // Components: the four texts of each, by reference.
    json components = json::object();
    for (const json& c : theirs["components"])
      components[c["ref"].get<std::string>()] = {{"value", c["value"]}, {"footprint", c["footprint"]},
                                                 {"libsource", c["libsource"]}, {"description", c["description"]}};
    EXPECT_EQ(parsed["components"], components);
    EXPECT_EQ(parsed["componentCount"], theirs["components"].size());
    // Nets in file order with their nodes in file order.
    json nets = json::array(), compact = json::object();
    std::size_t nodes = 0;
    for (const json& n : theirs["nets"]) {
      json list = json::array(), ids = json::array();
      for (const json& node : n["nodes"]) {
        list.push_back({{"ref", node[0]}, {"pin", node[1]}, {"pinfunction", node[2]}, {"pintype", node[3]}});
        ids.push_back(node[0].get<std::string>() + "." + node[1].get<std::string>());
      }
      nodes += list.size();
      nets.push_back({{"name", n["name"]}, {"code", n["code"]}, {"nodes", std::move(list)}});
      compact[n["name"].get<std::string>()] = std::move(ids);
    }
    EXPECT_EQ(parsed["nets"], nets);
    EXPECT_EQ(compiled["nets"], compact);
    EXPECT_EQ(compiled["netCount"], theirs["nets"].size());
    EXPECT_EQ(compiled["compileErrors"], json::array());
    if (std::string(label) == "complex9") {
      EXPECT_EQ(theirs["components"].size(), 68u);
      EXPECT_EQ(theirs["nets"].size(), 52u);
      EXPECT_EQ(nodes, 164u);
    }
    // parts: every component in file order; its pins are its nodes, in
    // designator order of the numbers.
    ASSERT_EQ(compiled["parts"].size(), theirs["components"].size());
    std::size_t part_pins = 0;
    for (std::size_t i = 0; i < compiled["parts"].size(); ++i) {
      const json& part = compiled["parts"][i];
      EXPECT_EQ(part["designator"], theirs["components"][i]["ref"]);
      EXPECT_EQ(part["comment"], theirs["components"][i]["value"]);
      EXPECT_EQ(part["libReference"], theirs["components"][i]["libsource"]);
      part_pins += part["pins"].size();
      for (std::size_t p = 1; p < part["pins"].size(); ++p)
        EXPECT_FALSE(kcore::designator_order(kcore::designator_sort_key(part["pins"][p]["number"].get<std::string>()),
                                             kcore::designator_sort_key(part["pins"][p - 1]["number"].get<std::string>())))
            << part["designator"];
    }
    EXPECT_EQ(part_pins, nodes);
  }
}

TEST_F(NetlistVerbs, ExpectNamesExactlyTheWrongPinAndNetMatchesIgnoringCase) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path sheet = root("complex9");
  const json gnd = call("kicad_netlist", {{"filePath", sheet.string()}, {"net", "gnd"}});
  ASSERT_EQ(gnd["success"], true) << gnd.dump().substr(0, 400);
  ASSERT_EQ(gnd["nets"].size(), 1u);
  std::vector<std::string> pins = gnd["nets"]["GND"];
  ASSERT_GE(pins.size(), 2u);
  // One pin swapped for one that is not on GND; the rest as KiCad has it.
  const std::string dropped = pins.back();
  pins.back() = "U201.99";
  fs::path project = sheet;
  project.replace_extension(".kicad_pro");
  const json checked = call("kicad_netlist", {{"projectPath", project.string()},
                                              {"expect", {{"gnd", pins}, {"NO_SUCH", {"R1.1"}}, {"+12V", gnd["nets"]["GND"]}}}});
  ASSERT_EQ(checked["success"], true) << checked.dump().substr(0, 400);
  EXPECT_EQ(checked["ok"], false);
  const json want = json::array({
      {{"net", "+12V"}, {"missing", gnd["nets"]["GND"]}, {"extra", checked["nets"]["+12V"]}},
      {{"net", "NO_SUCH"}, {"absent", true}, {"missing", {"R1.1"}}, {"extra", json::array()}},
      {{"net", "GND"}, {"missing", {"U201.99"}}, {"extra", {dropped}}},
  });
  EXPECT_EQ(checked["mismatches"], want);
  const json fine = call("kicad_netlist", {{"filePath", sheet.string()}, {"expect", {{"GND", gnd["nets"]["GND"]}}}});
  EXPECT_EQ(fine["ok"], true);
  EXPECT_EQ(fine["mismatches"], json::array());
  const json none = call("kicad_netlist", {{"filePath", sheet.string()}, {"net", "GND "}});
  EXPECT_EQ(none["errorCode"], "no_such_net");
  EXPECT_EQ(none["netCount"], 52);
}

// Lines a netlist format stamps with the time of the export.
const std::regex kDateLine(R"(\(Date: |^\.TIM |\(date "20|<date>20|created  20)");

std::string without_dates(const std::string& text) {
  std::string out, line;
  std::istringstream in(text);
  while (std::getline(in, line))
    if (!std::regex_search(line, kDateLine)) out += line + "\n";
  return out;
}

TEST_F(NetlistVerbs, EachRawFormatIsKicadCli10sOwnExportApartFromItsDateLine) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path sheet = root("ecc83_9");
  const std::vector<std::string> formats = {"allegro", "cadstar", "kicadsexpr", "kicadxml",
                                            "orcadpcb2", "pads", "spice", "spicemodel"};
  // kicad-cli 10's own export of the same file, beside each call.
  std::vector<std::future<json>> replies;
  std::vector<std::future<std::string>> exports;
  for (const std::string& f : formats) {
    replies.push_back(std::async(std::launch::async, [&, f] {
      // A format is read trimmed.
      return call("kicad_extract_netlist", {{"filePath", sheet.string()}, {"rawFormat", f == "kicadxml" ? " kicadxml\t" : f}});
    }));
    exports.push_back(std::async(std::launch::async, [&, f] {
      const fs::path out = dir_->path / ("own." + f);
      const auto run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"sch", "export", "netlist", "--format", f, "-o", out.string(), sheet.string()});
      return run.exit_code == 0 ? trelvo_test::read_file(out) : std::string();
    }));
  }
  for (std::size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(formats[i]);
    const json reply = replies[i].get();
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 400);
    EXPECT_EQ(reply["rawFormat"], formats[i]);
    EXPECT_EQ(reply["truncated"], false);
    EXPECT_FALSE(reply.contains("path"));
    const std::string theirs = exports[i].get();
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(without_dates(reply["netlist"]), without_dates(theirs));
    const std::string text = reply["netlist"];
    EXPECT_EQ(reply["bytes"], std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }))
        << "characters, not bytes";
  }
  for (const auto& [bad, named] : {std::pair{"KiCadXML", "KiCadXML"}, {"edif", "edif"}, {" KiCadXML ", "KiCadXML"}}) {
    const json refused = call("kicad_extract_netlist", {{"filePath", sheet.string()}, {"rawFormat", bad}});
    EXPECT_EQ(refused["errorCode"], "bad_arg");
    EXPECT_EQ(refused["error"], std::string("unsupported rawFormat: ") + named);
    EXPECT_EQ(refused["allowed"], json(formats));
  }
  const json blank = call("kicad_extract_netlist", {{"filePath", sheet.string()}, {"rawFormat", "  "}, {"includeNodes", false}});
  ASSERT_EQ(blank["success"], true);
  EXPECT_TRUE(blank["nets"][0].contains("nodeCount"));
  EXPECT_FALSE(blank["nets"][0].contains("nodes"));
}

TEST_F(NetlistVerbs, TraceAndFindAgreeWithTheXmlOnEveryNetAndComponentOfTwoDemos) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  NETLIST_REQUIRE_PEER(trelvo_test::kCli9);
  // KiCad 9's demo through a server that finds only kicad-cli 9; KiCad 10's
  // through the suite's server.
  trelvo_test::ServerProcess nine(trelvo_test::ServerOptions()
                                      .with_env("PATH", "/usr/bin:/bin")
                                      .with_env("ProgramFiles", (dir_->path / "no-programs").string()));
  fs::path ten = root("ecc83_9").parent_path().parent_path().parent_path() / "ecc83_10";
  fs::create_directories(ten);
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", ten);
  struct Demo {
    fs::path sheet, cli;
    std::uint16_t port;
  };
  for (const Demo& demo : {Demo{root("ecc83_9"), trelvo_test::kCli9, nine.port()},
                           Demo{ten / "ecc83-pp.kicad_sch", trelvo_test::kCli10, port()}}) {
    const fs::path& sheet = demo.sheet;
    SCOPED_TRACE(sheet.string());
    const json theirs = python_reading(sheet, demo.cli);
    ASSERT_TRUE(theirs.is_object());
    // What each net and each component should answer, from the XML alone.
    std::vector<std::pair<std::string, json>> asks;
    std::vector<json> wants;
    for (const json& n : theirs["nets"]) {
      json nodes = json::array();
      for (const json& node : n["nodes"])
        nodes.push_back({{"ref", node[0]}, {"pin", node[1]}, {"pinfunction", node[2]}, {"pintype", node[3]}});
      asks.emplace_back("kicad_trace_net", json{{"filePath", sheet.string()}, {"netName", n["name"]}});
      wants.push_back({{"net", n["name"]}, {"code", n["code"]}, {"nodeCount", nodes.size()}, {"nodes", nodes}});
    }
    for (const json& c : theirs["components"]) {
      const std::string ref = c["ref"];
      std::vector<std::pair<std::string, json>> pins;
      for (const json& n : theirs["nets"])
        for (const json& node : n["nodes"]) {
          if (node[0] != ref) continue;
          json peers = json::array();
          for (const json& o : n["nodes"])
            if (o[0] != ref) peers.push_back({{"ref", o[0]}, {"pin", o[1]}, {"pinfunction", o[2]}});
          pins.emplace_back(node[1], json{{"pin", node[1]}, {"pinfunction", node[2]}, {"pintype", node[3]},
                                          {"net", n["name"]}, {"connectedTo", peers}});
        }
      std::stable_sort(pins.begin(), pins.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
      });
      json list = json::array();
      for (auto& p : pins) list.push_back(p.second);
      asks.emplace_back("kicad_find_connections", json{{"filePath", sheet.string()}, {"reference", ref}});
      wants.push_back({{"reference", ref}, {"pinCount", list.size()}, {"pins", list},
                       {"component", {{"value", c["value"]}, {"footprint", c["footprint"]},
                                      {"libsource", c["libsource"]}, {"description", c["description"]}}}});
    }
    // Four calls at a time, on one unchanged design.
    for (std::size_t start = 0; start < asks.size(); start += 4) {
      std::vector<std::future<json>> running;
      for (std::size_t i = start; i < std::min(start + 4, asks.size()); ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
          return trelvo_test::post_command(demo.port, {{"command", asks[i].first}, {"args", asks[i].second}}).json();
        }));
      for (std::size_t i = start; i < std::min(start + 4, asks.size()); ++i) {
        const json reply = running[i - start].get();
        ASSERT_EQ(reply["success"], true) << asks[i].second.dump() << reply.dump().substr(0, 300);
        for (const auto& [key, value] : wants[i].items()) EXPECT_EQ(reply[key], value) << asks[i].second.dump() << " " << key;
      }
    }
  }
  // Misses answer candidates.
  const json net = call("kicad_trace_net", {{"filePath", root("ecc83_9").string()}, {"netName", "net-(u1"}});
  EXPECT_EQ(net["errorCode"], "net_not_found");
  EXPECT_FALSE(net["candidates"].empty());
  for (const json& c : net["candidates"]) EXPECT_NE(c.get<std::string>().find("Net-(U1"), std::string::npos) << c;
  const json part = call("kicad_find_connections", {{"filePath", root("ecc83_9").string()}, {"reference", "u1"}});
  EXPECT_EQ(part["errorCode"], "component_not_found");
  EXPECT_EQ(part["candidates"], json::array({"U1"}));
  // Names are read trimmed: blanks around them name the same net or part, and a miss quotes the trimmed name.
  struct Trimmed {
    const char* verb;
    const char* key;
    const char* given;
    const char* answered_key;
    json answered;
  };
  const Trimmed trimmed[] = {
      {"kicad_trace_net", "netName", " GND", "net", "GND"},
      {"kicad_trace_net", "netName", "\tgnd ", "net", "GND"},
      {"kicad_find_connections", "reference", "U1 ", "reference", "U1"},
      {"kicad_trace_net", "netName", " Nope ", "error", "net not found: Nope"},
      {"kicad_find_connections", "reference", " Q9 ", "error", "component not found: Q9"},
  };
  for (const Trimmed& t : trimmed) {
    const json reply = call(t.verb, {{"filePath", root("ecc83_9").string()}, {t.key, t.given}});
    EXPECT_EQ(reply[t.answered_key], t.answered) << t.verb << " '" << t.given << "' " << reply.dump().substr(0, 300);
  }
}

TEST_F(NetlistVerbs, AnalyzeListsTheLargestAndTheSinglePinNetsTheXmlShows) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path sheet = root("complex9");
  const json theirs = python_reading(sheet);
  ASSERT_TRUE(theirs.is_object());
  const json reply = call("kicad_analyze_connections", {{"filePath", sheet.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 400);
  json single = json::array();
  std::vector<std::pair<std::string, std::size_t>> sizes;
  for (const json& n : theirs["nets"]) {
    sizes.emplace_back(n["name"], n["nodes"].size());
    if (n["nodes"].size() == 1) {
      const json& node = n["nodes"][0];
      single.push_back({{"net", n["name"]}, {"node", {{"ref", node[0]}, {"pin", node[1]}, {"pinfunction", node[2]}, {"pintype", node[3]}}}});
    }
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json fanout = json::array();
  for (std::size_t i = 0; i < 10 && i < sizes.size(); ++i) fanout.push_back({{"net", sizes[i].first}, {"nodeCount", sizes[i].second}});
  EXPECT_FALSE(single.empty());
  EXPECT_EQ(reply["suspectedUnconnected"], single);
  EXPECT_EQ(reply["highestFanoutNets"], fanout);
  EXPECT_EQ(reply["highestFanoutNets"][0], json({{"net", "GND"}, {"nodeCount", 26}}));
  EXPECT_EQ(reply["componentCount"], 68);
  EXPECT_EQ(reply["netCount"], 52);
  EXPECT_LE(reply["powerNets"].size(), 10u);
  EXPECT_EQ(reply["mostConnectedComponents"].size(), 10u);
}

// The review's findings with the engine's own stamp left out.
json findings_of(const json& report) {
  return {{"errors", report["errors"]}, {"warnings", report["warnings"]}, {"infos", report["infos"]}};
}

TEST_F(NetlistVerbs, SchematicReviewOfEachDoctoredFaultIsTheEnginesOnTheSameSheet) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  NETLIST_REQUIRE_PEER(trelvo_test::kDemos9 / "interf_u");
  NETLIST_REQUIRE_PEER(trelvo_test::kDemos9 / "pic_programmer");
  // Each fault in its own copy, under the path with a space and a non-ASCII
  // letter: the verb over HTTP against the engine on the input the tests
  // assemble themselves, and the doctored finding among them.
  const std::vector<trelvo_test::DoctoredFault>& faults = trelvo_test::doctored_faults();
  struct Answer {
    fs::path sheet;
    json target, reply, oracle, nets_of_pins;
    std::string failed;
  };
  auto run_case = [&](std::size_t i) {
    Answer a;
    const fs::path dir = dir_->path / "net é x" / "doctored" / std::to_string(i);
    a.sheet = dir / faults[i].demo;
    if (a.failed = trelvo_test::doctor_copy(faults[i], dir, a.target); !a.failed.empty()) return a;
    a.reply = call("kicad_schematic_review", {{"filePath", a.sheet.string()}});
    const json input = trelvo_test::review_input(trelvo_test::kCli10, a.sheet);
    a.oracle = edachecks::engine::run("schematic_review", input);
    a.nets_of_pins = trelvo_test::pin_nets(input["netlist"]);
    return a;
  };
  std::vector<Answer> answers;
  // kicad-cli starts slowly: two cases run at once.
  for (std::size_t start = 0; start < faults.size(); start += 2) {
    std::vector<std::future<Answer>> pair;
    for (std::size_t i = start; i < std::min(start + 2, faults.size()); ++i) pair.push_back(std::async(std::launch::async, run_case, i));
    for (auto& f : pair) answers.push_back(f.get());
  }
  for (std::size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(faults[i].why);
    const Answer& a = answers[i];
    ASSERT_EQ(a.failed, "");
    ASSERT_EQ(a.reply["success"], true) << a.reply.dump().substr(0, 500);
    EXPECT_EQ(a.reply["sheets"], json::array({a.sheet.string()}));
    EXPECT_EQ(findings_of(a.reply), findings_of(a.oracle));
    std::size_t named = 0;
    for (const char* list : {"errors", "warnings"})
      for (const json& f : a.reply[list]) named += f["check"] == faults[i].check && trelvo_test::names_target(f, a.target, a.nets_of_pins);
    // The verb merges the names of sheet pins only, so two power nets joined
    // by a local label stay unnamed (the engine names them given every label).
    const bool seen = faults[i].check != "shorted_nets";
    EXPECT_EQ(named > 0, seen) << faults[i].check << " naming " << a.target.dump() << " in " << a.reply.dump().substr(0, 2000);
  }

  // projectPath gives what filePath gives, with the same source and hint.
  const fs::path sheet = answers[0].sheet;
  fs::path project = sheet;
  project.replace_extension(".kicad_pro");
  const json by_project = call("kicad_schematic_review", {{"projectPath", project.string()}});
  EXPECT_EQ(findings_of(by_project), findings_of(answers[0].reply));
  EXPECT_EQ(by_project["sheets"], json::array({sheet.string()}));
  for (const json& reply : {answers[0].reply, by_project}) {
    EXPECT_EQ(reply["source"], "kicad-cli netlist (the saved schematic)");
    EXPECT_TRUE(reply["_hint"].get<std::string>().ends_with(
        " In KiCad: sch_connect is kicad_sch_connect_to_net, sch_place_part is kicad_sch_place_symbol, update_pcb is "
        "kicad_update_pcb_from_schematic."));
  }

  const json missing = call("kicad_schematic_review", json::object());
  EXPECT_EQ(missing["errorCode"], "missing_arg");
  EXPECT_EQ(missing["error"], "projectPath or filePath (the root .kicad_sch) is required");
}

TEST_F(NetlistVerbs, CrossCheckMatchesEveryPartOfEachDemoAndItsBoard) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  for (const char* label : {"complex9", "ecc83_9", "pic10"}) {
    SCOPED_TRACE(label);
    fs::path project = root(label);
    project.replace_extension(".kicad_pro");
    const json reply = call("kicad_cross_check", {{"projectPath", project.string()}, {"source", "file"}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 500);
    EXPECT_EQ(reply["matched"], reply["schematicComponents"]);
    EXPECT_EQ(reply["matched"], reply["boardComponents"]);
    EXPECT_GT(reply["matched"].get<int>(), 5);
    EXPECT_EQ(reply["onSheetNotOnBoard"], json::array());
    EXPECT_EQ(reply["onBoardNotOnSheet"], json::array());
    EXPECT_EQ(reply["sameProject"], true);
    EXPECT_EQ(reply["boardSource"], "file");
    EXPECT_FALSE(reply.contains("_warning"));
  }
  // Only the board named: the sheet beside it; a board from elsewhere warns.
  fs::path board = root("ecc83_9");
  board.replace_extension(".kicad_pcb");
  const json by_board = call("kicad_cross_check", {{"board", board.string()}, {"source", "file"}});
  EXPECT_EQ(by_board["sheet"], root("ecc83_9").string());
  const fs::path other = dir_->path / "elsewhere.kicad_pcb";
  fs::copy_file(board, other, fs::copy_options::overwrite_existing);
  const json apart = call("kicad_cross_check", {{"sheet", root("ecc83_9").string()}, {"board", other.string()}, {"source", "file"}});
  ASSERT_EQ(apart["success"], true) << apart.dump().substr(0, 400);
  EXPECT_EQ(apart["sameProject"], false);
  EXPECT_TRUE(apart.contains("_warning"));
  const json none = call("kicad_cross_check", json::object());
  EXPECT_EQ(none["errorCode"], "missing_arg");
  EXPECT_EQ(none["error"], "projectPath, or sheet and board, is required");
}

TEST_F(NetlistVerbs, DesignReviewFindsTheSameFromKicadsNetlistAndFromTheFiles) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  NETLIST_REQUIRE_PEER(fs::path("/usr/share/kicad/symbols/Device.kicad_sym"));
  const fs::path dir = dir_->path / "net é x" / "review";
  fs::create_directories(dir);
  const fs::path sheet = trelvo_test::write_review_parts_sheet(dir);
  ASSERT_FALSE(sheet.empty());
  auto netlist = std::async(std::launch::async, [&] {
    return call("kicad_design_review", {{"filePath", sheet.string()}, {"source", "NETLIST "}});
  });
  const json files = call("kicad_design_review", {{"filePath", sheet.string()}, {"source", "file"}});
  const json cli = netlist.get();
  ASSERT_EQ(cli["success"], true) << cli.dump().substr(0, 500);
  ASSERT_EQ(files["success"], true) << files.dump().substr(0, 500);
  EXPECT_EQ(cli["source"], "netlist");
  EXPECT_EQ(files["source"], "file");
  EXPECT_EQ(cli["sheetsReviewed"], nullptr);
  EXPECT_EQ(files["sheetsReviewed"], 1);
  EXPECT_EQ(cli["findings"], files["findings"]);
  EXPECT_EQ(cli["summary"], files["summary"]);
  EXPECT_TRUE(cli["output"].get<std::string>().ends_with("(kicad-cli netlist)")) << cli["output"];
  EXPECT_TRUE(files["output"].get<std::string>().ends_with("(bridge-compiled netlist)")) << files["output"];
  // The faults the sheet was built with, each by its check.
  std::multiset<std::string> checks;
  for (const json& f : cli["findings"]) checks.insert(f["check"].get<std::string>() + "/" + f["severity"].get<std::string>());
  for (const char* want : {"reset_enable/error", "annotation/error", "i2c_pullups/warning", "led_resistor/warning",
                           "regulator_caps/warning", "decoupling/warning"})
    EXPECT_EQ(checks.count(want), want == std::string("i2c_pullups/warning") ? 2u : 1u) << want << " in " << cli["findings"].dump(1);
  // The fixes that name the verbs making them, worded with the finding's own net and part.
  for (const json& f : files["findings"]) {
    const std::string check = f["check"], fix = f["fix"];
    const std::string net = f["nets"].empty() ? "" : f["nets"][0].get<std::string>();
    if (check == "decoupling") {
      EXPECT_EQ(fix, "Place a 100 nF ceramic from " + net + " to GND for each power pin group of " +
                         f["refs"][0].get<std::string>() +
                         ", beside the pin on the board (kicad_sch_place_symbol Device:C, then kicad_sch_wire both ends).");
    }
    if (check == "i2c_pullups") {
      EXPECT_TRUE(fix.starts_with("Add a resistor from " + net + " to the I/O rail") &&
                  fix.ends_with(": kicad_sch_place_symbol Device:R and wire it, once per bus."))
          << fix;
    }
    if (check == "annotation" && f["message"].get<std::string>().find(" is used by ") != std::string::npos) {
      EXPECT_EQ(fix, "Renumber one of them (kicad_sch_set_property {reference:\"" + f["refs"][0].get<std::string>() +
                         "\", name:\"Reference\", value:\"<free ref>\"} on its sheet), or re-annotate.");
    }
    EXPECT_FALSE(fix.empty()) << f.dump();
  }
  // One check only: byCheck still names all seven.
  const json one = call("kicad_design_review", {{"filePath", sheet.string()}, {"source", "file"}, {"checks", {"annotation", 3}}});
  ASSERT_EQ(one["success"], true);
  EXPECT_EQ(one["checks"], json::array({"annotation"}));
  EXPECT_EQ(one["summary"]["byCheck"].size(), 7u);
  EXPECT_EQ(one["summary"]["byCheck"]["annotation"], 1);
  EXPECT_EQ(one["summary"]["byCheck"]["decoupling"], 0);
  // A part left unannotated: its fix names the verb that gives it a reference.
  {
    std::string text = trelvo_test::read_file(sheet);
    ASSERT_NE(text.find("\"J4\""), std::string::npos);
    for (std::size_t at = text.find("\"J4\""); at != std::string::npos; at = text.find("\"J4\"", at))
      text.replace(at, 4, "\"J?\"");
    const fs::path unannotated = dir / "unannotated.kicad_sch";
    trelvo_test::write_file(unannotated, text);
    const json r = call("kicad_design_review", {{"filePath", unannotated.string()}, {"source", "file"}, {"checks", {"annotation"}}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    bool seen = false;
    for (const json& f : r["findings"])
      if (f["message"] == "J? is not annotated") {
        seen = true;
        EXPECT_EQ(f["fix"], "Annotate (in the Schematic Editor: Tools > Annotate Schematic), or give it a reference with "
                            "kicad_sch_set_property {name:\"Reference\"}.");
      }
    EXPECT_TRUE(seen) << r["findings"].dump(1);
  }
  const json bad = call("kicad_design_review", {{"filePath", sheet.string()}, {"checks", {"erc"}}});
  EXPECT_EQ(bad["errorCode"], "bad_arg");
  EXPECT_EQ(bad["allowed"].size(), 7u);
  const json cli_word = call("kicad_design_review", {{"filePath", sheet.string()}, {"source", "cli"}});
  EXPECT_EQ(cli_word["error"], "source cli is not auto, netlist or file");
}

TEST_F(NetlistVerbs, SheetFailuresComeBeforeKicadCliRuns) {
  fs::path board = root("ecc83_9");
  board.replace_extension(".kicad_pcb");
  struct Case {
    const char* verb;
    json args;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"kicad_netlist", {{"filePath", board.string()}}, "wrong_file_type"},
      {"kicad_extract_netlist", {{"filePath", board.string()}, {"rawFormat", "pads"}}, "wrong_file_type"},
      {"kicad_trace_net", {{"filePath", (dir_->path / "gone.kicad_sch").string()}, {"netName", "GND"}}, "file_not_found"},
      {"kicad_find_connections", {{"filePath", "   "}, {"reference", "U1"}}, "missing_arg"},
      {"kicad_trace_net", {{"filePath", board.string()}}, "missing_arg"},
      {"kicad_analyze_connections", {{"filePath", board.string()}}, "wrong_file_type"},
      {"kicad_cross_check", {{"sheet", board.string()}, {"board", board.string()}}, "wrong_file_type"},
  };
  for (const Case& c : cases) {
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["errorCode"], c.code) << c.verb << " " << reply.dump();
    EXPECT_TRUE(reply["_hint"].is_string() && !reply["_hint"].get<std::string>().empty()) << reply.dump();
  }
}

// ---- failures with other kicad-clis: each on a server of its own ----

// A stand-in kicad-cli: answers `version`; otherwise does what the file
// `mode` beside it says: "slow" (writes its output, then sleeps), "big" (a
// netlist of 250000 characters ending in two-byte letters) or "fail" (a long
// standard error, exit 3).
fs::path write_standin_cli(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path cli = bin / "kicad-cli";
  trelvo_test::write_file(cli,
                          "#!/bin/sh\n"
                          "PATH=/usr/bin:/bin\n"
                          "dir=$(dirname \"$0\")\n"
                          "if [ \"$1\" = version ]; then echo 10.0.9; exit 0; fi\n"
                          "out=\n"
                          "while [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=$2; shift; done\n"
                          "mode=$(cat \"$dir/mode\")\n"
                          "case $mode in\n"
                          "slow) echo partial > \"$out\"; exec sleep 30 ;;\n"
                          "big) /usr/bin/python3 -c 'import sys; sys.stdout.write(\"x\" * 199999 + \"\\u00e9\" * 50001)' > \"$out\"; exit 0 ;;\n"
                          "fail) i=0; while [ $i -lt 60 ]; do echo \"line $i of a long complaint from kicad-cli\" >&2; i=$((i+1)); done; echo LAST >&2; exit 3 ;;\n"
                          "esac\n");
  fs::permissions(cli, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return cli;
}

json post(const trelvo_test::ServerProcess& server, const std::string& verb, const json& args) {
  return trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}}).json();
}

// No export's temporary file is left in the server's temporary folder.
bool folder_empty(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("zelk-kicad-netlist-")) return false;
  return true;
}

TEST(NetlistFailures, StandInKicadCliTimesOutFailsAndWritesTooMuch) {
  trelvo_test::TempDir t("zelk-netlist-standin-");
  write_standin_cli(t.path / "bin");
  const fs::path tmp = t.path / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(t.path / "pf");
  const fs::path sheet = t.path / "ecc83-pp.kicad_sch";
  fs::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_sch", sheet);
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions()
                                        .with_env("PATH", (t.path / "bin").string())
                                        .with_env("ProgramFiles", (t.path / "pf").string())
                                        .with_env("TMPDIR", tmp.string())
                                        .with_env("ZELK_TEST_HOOKS", "1")
                                        .with_env("ZELK_TEST_NETLIST_LIMIT_MS", "1500"));
  trelvo_test::write_file(t.path / "bin/mode", "slow");
  const json slow = post(server, "kicad_netlist", {{"filePath", sheet.string()}});
  EXPECT_EQ(slow["errorCode"], "cli_timeout") << slow.dump();
  EXPECT_EQ(slow["error"], "kicad-cli timed out after 1.5s");
  EXPECT_TRUE(slow["_hint"].is_string());
  EXPECT_TRUE(folder_empty(tmp)) << "the partial export is left behind";

  trelvo_test::write_file(t.path / "bin/mode", "fail");
  const json failed = post(server, "kicad_extract_netlist", {{"filePath", sheet.string()}, {"rawFormat", "spice"}});
  EXPECT_EQ(failed["errorCode"], "cli_failed") << failed.dump();
  EXPECT_EQ(failed["error"], "raw netlist export failed (rc=3)");
  const std::string err = failed["stderr"];
  EXPECT_EQ(err.size(), 800u);
  EXPECT_TRUE(err.ends_with("LAST\n")) << err;
  const json parsed = post(server, "kicad_trace_net", {{"filePath", sheet.string()}, {"netName", "GND"}});
  EXPECT_EQ(parsed["error"], "kicad-cli netlist export failed (rc=3)");
  EXPECT_EQ(parsed["stderr"], failed["stderr"]);
  EXPECT_TRUE(folder_empty(tmp));

  trelvo_test::write_file(t.path / "bin/mode", "big");
  const json big = post(server, "kicad_extract_netlist", {{"filePath", sheet.string()}, {"rawFormat", "spice"}});
  ASSERT_EQ(big["success"], true) << big.dump().substr(0, 300);
  EXPECT_EQ(big["bytes"], 250000);
  EXPECT_EQ(big["truncated"], true);
  const std::string cut = big["netlist"];
  EXPECT_EQ(cut, std::string(199999, 'x') + "\xc3\xa9") << "200000 characters, the last one whole";
  EXPECT_TRUE(folder_empty(tmp));
}

TEST(NetlistFailures, OnlyKicad9RefusesATenSheetAndNoKicadCliAnswersNotInstalled) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli9);
  trelvo_test::TempDir t("zelk-netlist-nine-");
  const fs::path tmp = t.path / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(t.path / "pf");
  fs::create_directories(t.path / "empty");
  const fs::path sheet = t.path / "pic_programmer.kicad_sch";
  std::string text = trelvo_test::read_file(trelvo_test::kDemos10 / "pic_programmer/pic_programmer.kicad_sch");
  text.replace(text.find("(version 2026"), std::string("(version 20260101").size(), "(version 20260306");
  trelvo_test::write_file(sheet, text);
  fs::copy_file(trelvo_test::kDemos10 / "pic_programmer/pic_sockets.kicad_sch", t.path / "pic_sockets.kicad_sch");
  {
    trelvo_test::ServerProcess nine(trelvo_test::ServerOptions()
                                        .with_env("PATH", "/usr/bin:/bin")
                                        .with_env("ProgramFiles", (t.path / "pf").string())
                                        .with_env("TMPDIR", tmp.string()));
    const json reply = post(nine, "kicad_netlist", {{"filePath", sheet.string()}});
    EXPECT_EQ(reply["errorCode"], "cli_failed") << reply.dump();
    EXPECT_TRUE(reply["stderr"].is_string());
    EXPECT_LE(reply["stderr"].get<std::string>().size(), 800u);
    EXPECT_TRUE(reply["_hint"].is_string());
    EXPECT_TRUE(folder_empty(tmp));
  }
  trelvo_test::ServerProcess none(trelvo_test::ServerOptions()
                                      .with_env("PATH", (t.path / "empty").string())
                                      .with_env("ProgramFiles", (t.path / "pf").string())
                                      .with_env("TMPDIR", tmp.string()));
  for (const char* verb : {"kicad_netlist", "kicad_extract_netlist", "kicad_trace_net", "kicad_find_connections",
                           "kicad_analyze_connections", "kicad_schematic_review", "kicad_cross_check"}) {
    const json reply = post(none, verb, {{"filePath", sheet.string()}, {"netName", "GND"}, {"reference", "U1"}});
    EXPECT_EQ(reply["errorCode"], "not_installed") << verb << " " << reply.dump();
    EXPECT_EQ(reply["error"], "kicad-cli not found") << verb;
    EXPECT_TRUE(reply["alternatives"].is_array()) << verb;
  }
  const json review = post(none, "kicad_design_review", {{"filePath", sheet.string()}, {"source", "netlist"}});
  EXPECT_EQ(review["errorCode"], "not_installed");
  EXPECT_TRUE(review["alternatives"].is_array());
  const json fallback = post(none, "kicad_design_review", {{"filePath", sheet.string()}});
  EXPECT_EQ(fallback["source"], "file") << fallback.dump().substr(0, 300);
  EXPECT_EQ(fallback["sheetsReviewed"], 2);
  EXPECT_TRUE(folder_empty(tmp));
}

// ---- the cross-check against the board open in the real PCB editor ----

class NetlistLiveCrossCheck : public trelvo_test::LiveEditorSuite<NetlistLiveCrossCheck> {};

TEST_F(NetlistLiveCrossCheck, TheLiveBoardAnswersAsItsFileUntilAFootprintGoes) {
  const fs::path board = editor_->board_path();
  fs::path sheet = board;
  sheet.replace_extension(".kicad_sch");
  ASSERT_TRUE(fs::exists(sheet)) << sheet;
  auto cross = [&](const char* source) {
    std::optional<json> reply = trelvo::run_row(
        "kicad_cross_check", {{"sheet", sheet.string()}, {"board", board.string()}, {"source", source},
                              {"socketPath", editor_->socket_address()}});
    return reply ? *reply : json();
  };
  const json file = cross("file");
  const json live = cross("live");
  ASSERT_EQ(file["success"], true) << file.dump().substr(0, 400);
  ASSERT_EQ(live["success"], true) << live.dump().substr(0, 400);
  // The socket that reached the editor is an argument the verb takes.
  const json live_args = {{"sheet", sheet.string()}, {"board", board.string()}, {"source", "live"},
                          {"socketPath", editor_->socket_address()}, {"ipcTimeoutMs", 5000}};
  std::optional<json> handed;
  json ignored = json::object();
  EXPECT_FALSE(trelvo::sort_call_args(*trelvo::find_verb("kicad_cross_check"), live_args, handed, ignored));
  EXPECT_EQ(ignored, json::object());
  // Without a path the live board names no project: the sheet and the board are the caller's to name.
  const std::optional<json> unnamed =
      trelvo::run_row("kicad_cross_check", {{"source", "live"}, {"socketPath", editor_->socket_address()}});
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)["errorCode"], "missing_arg") << unnamed->dump().substr(0, 400);
  EXPECT_EQ((*unnamed)["error"], "projectPath, or sheet and board, is required");
  EXPECT_EQ((*unnamed)["_hint"],
            "Pass the project (its root .kicad_sch and .kicad_pcb sit beside the .kicad_pro), or both paths.");
  EXPECT_EQ(live["boardSource"], "live-editor");
  EXPECT_EQ(file["boardSource"], "file");
  for (const char* key : {"matched", "onSheetNotOnBoard", "onBoardNotOnSheet", "schematicComponents", "boardComponents"})
    EXPECT_EQ(live[key], file[key]) << key;
  EXPECT_EQ(file["matched"], file["schematicComponents"]);

  const json gone = call("kicad_delete_footprint", {{"refs", {"R1"}}});
  ASSERT_EQ(gone["success"], true) << gone.dump().substr(0, 400);
  const json live_after = cross("live");
  const json file_after = cross("file");
  EXPECT_EQ(file_after["matched"], file["matched"]) << "the file is unchanged";
  EXPECT_EQ(live_after["matched"], file["matched"].get<int>() - 1);
  EXPECT_EQ(live_after["onSheetNotOnBoard"], json::array({"R1"}));
}

// kicad_netlist orders part pins by the key as written; the engine's tools
// fold the prefix to upper case. They part only on lower-case prefixes.
TEST(NetlistOrders, PinNumbersSortNaturallyAndOnlyLowerCasePrefixesSetTheTwoKeysApart) {
  std::vector<std::string> pins = {"A10", "10", "A1", "2", "A2", "1"};
  std::stable_sort(pins.begin(), pins.end(), [](const std::string& a, const std::string& b) {
    return kcore::designator_order(kcore::designator_sort_key(a), kcore::designator_sort_key(b));
  });
  EXPECT_EQ(pins, (std::vector<std::string>{"1", "2", "10", "A1", "A2", "A10"}));
  auto ours = [](const char* a, const char* b) {
    return kcore::designator_order(kcore::designator_sort_key(a), kcore::designator_sort_key(b));
  };
  auto engine = [](const char* a, const char* b) {
    return edachecks::natural_key_less(edachecks::natural_designator_key(a), edachecks::natural_designator_key(b));
  };
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{{"R2", "R10"}, {"A2", "B1"}, {"2", "10"}})
    EXPECT_TRUE(ours(a, b) && engine(a, b)) << a << " before " << b;
  EXPECT_TRUE(ours("R10", "r2")) << "as written: R before r";
  EXPECT_TRUE(engine("r2", "R10")) << "folded: r2 is R2";
}

}  // namespace

// The family's verbs share one export per unchanged design; an edit of the
// sheet between two asks is exported again, never answered from the old one.
TEST(NetlistVerbsKept, OneExportServesEveryVerbUntilTheSheetChanges) {
  NETLIST_REQUIRE_PEER(trelvo_test::kCli10);
  trelvo_test::TempDir t("zelk-netlist-kept-");
  const fs::path log = t.path / "runs.log";
  trelvo_test::write_file(log, "");
  fs::create_directories(t.path / "bin");
  trelvo_test::write_file(t.path / "bin" / "kicad-cli",
                          "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + trelvo_test::kCli10.string() +
                              " \"$@\"\n");
  fs::permissions(t.path / "bin" / "kicad-cli", fs::perms::owner_all);
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", t.path / "ecc83");
  const fs::path sheet = t.path / "ecc83" / "ecc83-pp.kicad_sch";
  trelvo_test::ServerProcess server(
      trelvo_test::ServerOptions().with_env("PATH", (t.path / "bin").string() + ":/usr/bin:/bin"));
  auto exports = [&] {
    std::size_t n = 0;
    std::istringstream in(trelvo_test::read_file(log));
    for (std::string line; std::getline(in, line);) n += line.rfind("sch export netlist", 0) == 0;
    return n;
  };
  auto r1_value = [&](const json& reply) { return reply["component"]["value"]; };
  const json r1 = {{"filePath", sheet.string()}, {"reference", "R1"}};
  struct Step {
    const char* why;
    std::function<void()> change;
    const char* verb;
    json args;
    std::size_t exports;
    const char* value;  // R1's, from kicad_find_connections
  };
  const Step steps[] = {
      {"the first ask exports", nullptr, "kicad_netlist", {{"filePath", sheet.string()}}, 1, nullptr},
      {"another verb, same design", nullptr, "kicad_find_connections", r1, 1, "1.5K"},
      {"and another", nullptr, "kicad_trace_net", {{"filePath", sheet.string()}, {"netName", "GND"}}, 1, nullptr},
      {"R1's value edited",
       [&] {
         std::string text = trelvo_test::read_file(sheet);
         const std::size_t at = text.find("(property \"Value\" \"1.5K\"", text.find("(property \"Reference\" \"R1\""));
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 24, "(property \"Value\" \"2.2K\"");
         trelvo_test::write_file(sheet, text);
       },
       "kicad_find_connections", r1, 2, "2.2K"},
      {"unchanged again", nullptr, "kicad_extract_netlist", {{"filePath", sheet.string()}}, 2, nullptr},
      {"and the edit stays seen", nullptr, "kicad_find_connections", r1, 2, "2.2K"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    if (s.change) s.change();
    const json reply =
        trelvo_test::post_command(server.port(), {{"command", s.verb}, {"args", s.args}}).json();
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 400);
    EXPECT_EQ(exports(), s.exports);
    if (s.value) {
      EXPECT_EQ(r1_value(reply), s.value);
    }
  }
}
