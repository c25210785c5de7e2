// The rules a project file keeps: which class a net falls in (against KiCad
// 9's pcbnew on the demo projects), the read forms of classes and board
// settings, their edits, and KiCad's project files written back unchanged.
#include "kicad-core/project/design_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_template.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json rules_fixture() {
  return json::parse(R"j({
    "board": {"design_settings": {"rules": {"min_clearance": 0.15}}},
    "net_settings": {
      "classes": [
        {"name": "Default", "clearance": 0.2, "priority": 2147483647, "pcb_color": "rgba(0, 0, 0, 0.000)"},
        {"name": "Zero", "clearance": 0.1, "priority": 0},
        {"name": "Power", "clearance": 0.3, "priority": 5},
        {"name": "Fast", "clearance": 0.25, "priority": 2},
        {"name": "Loose", "clearance": 0.4},
        {"name": "Twin", "clearance": 0.45, "priority": 2}
      ],
      "netclass_assignments": {"VBUS": "Power", "VBAT": ["Missing", "Power"], "GHOST": "Missing"},
      "netclass_patterns": [
        {"netclass": "Zero", "pattern": "V*"},
        {"netclass": "Power", "pattern": "DDR_*"},
        {"netclass": "Fast", "pattern": "DDR_?"},
        {"netclass": "Loose", "pattern": "CLK*"},
        {"netclass": "Power", "pattern": "CLK_*"},
        {"netclass": "Twin", "pattern": "SYNC*"},
        {"netclass": "Fast", "pattern": "SYNC*"},
        {"netclass": "Gone", "pattern": "GHOST"},
        {"netclass": "Fast", "pattern": "^USB.*"},
        {"netclass": 7, "pattern": "NUM"}
      ]
    }})j");
}

TEST(NetclassForNet, ExplicitThenBestPatternThenDefault) {
  const json project = rules_fixture();
  struct Case {
    const char* net;
    const char* cls;
    const char* why;
  };
  static constexpr Case kCases[] = {
      {"VBUS", "Power", "an explicit assignment wins over a matching pattern of priority 0"},
      {"VBAT", "Zero", "the first assigned class is missing: the patterns decide, not the second one"},
      {"GHOST", "Default", "a missing assigned class, and a pattern naming a missing class"},
      {"DDR_A", "Fast", "two patterns match: priority 2 beats 5"},
      {"CLK_1", "Power", "a class with a priority beats one without"},
      {"SYNC_IN", "Twin", "equal priorities: the earlier pattern"},
      {"USB_D+", "Fast", "a regular expression counts, as KiCad reads it"},
      {"NUM", "Default", "a pattern entry whose class is not a text is passed over"},
      {"GND", "Default", "nothing matches"},
      {"", "Default", "a net without a name is always in Default, as in KiCad"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kcore::netclass_for_net(project, c.net)["name"], c.cls) << c.net;
  }
  EXPECT_EQ(kcore::netclass_for_net(project, "DDR_A")["clearance"], 0.25) << "the stored record itself";

  const json builtin = kcore::netclass_for_net(json::object(), "GND");
  EXPECT_EQ(builtin, kcore::builtin_netclass());
  EXPECT_EQ(builtin["priority"], 2147483647);
  EXPECT_EQ(builtin["clearance"], 0.2);
  EXPECT_EQ(kcore::netclass_for_net(nullptr, "GND")["name"], "Default");
  const json no_assignments = json::parse(R"j({"net_settings": {"classes": [{"name": "P", "priority": 1}],
      "netclass_assignments": null, "netclass_patterns": [{"netclass": "P", "pattern": "*"}]}})j");
  EXPECT_EQ(kcore::netclass_for_net(no_assignments, "X")["name"], "P") << "null assignments, as KiCad writes none";
  EXPECT_EQ(kcore::netclass_for_net(no_assignments, "")["name"], "Default") << "no Default class: the built-in record";
}

std::vector<fs::path> project_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".kicad_pro") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every net of the KiCad 9 demo projects that have classes with patterns or
// assignments (vme-wren, too large for a test, is in the benchmark), against
// the class KiCad's own pcbnew gives it.
TEST(NetclassForNetOnKicad, EveryDemoNetGetsPcbnewsClass) {
  ASSERT_TRUE(fs::exists("/usr/lib/python3/dist-packages/pcbnew.py"))
      << "KiCad 9's python3 pcbnew module is missing: install kicad from bookworm-backports";
  std::vector<std::string> boards;
  for (const fs::path& pro : project_files(trelvo_test::kDemos9)) {
    const json project = json::parse(trelvo_test::read_file(pro));
    const json settings = project.value("net_settings", json::object());
    const bool patterns = settings.contains("netclass_patterns") && !settings["netclass_patterns"].empty();
    const bool assigned = settings.contains("netclass_assignments") && settings["netclass_assignments"].is_object() &&
                          !settings["netclass_assignments"].empty();
    fs::path board = pro;
    board.replace_extension(".kicad_pcb");
    if ((patterns || assigned) && fs::exists(board) && pro.parent_path().filename() != "vme-wren")
      boards.push_back(board.string());
  }
  ASSERT_EQ(boards.size(), 8u) << "the demos with patterns or assignments";

  // The composite case: classes that overlap, an explicit list whose first
  // class is missing, and a pattern naming a missing class.
  trelvo_test::TempDir tmp;
  const fs::path mixed = tmp.path / "mixed.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "complex_hierarchy/complex_hierarchy.kicad_pcb", mixed);
  json project = json::parse(trelvo_test::read_file(trelvo_test::kDemos9 / "complex_hierarchy/complex_hierarchy.kicad_pro"));
  json& settings = project["net_settings"];
  const json power = settings["classes"][1];
  for (const auto& [name, priority] : std::vector<std::pair<std::string, json>>{{"A", 5}, {"B", 2}, {"C", nullptr}}) {
    json cls = power;
    cls["name"] = name;
    if (priority.is_null()) cls.erase("priority");
    else cls["priority"] = priority;
    settings["classes"].push_back(cls);
  }
  settings["netclass_patterns"] = json::parse(R"j([{"netclass": "A", "pattern": "V*"}, {"netclass": "B", "pattern": "VC?"},
      {"netclass": "C", "pattern": "G*"}, {"netclass": "power", "pattern": "GN?"}, {"netclass": "A", "pattern": "*12*"},
      {"netclass": "Missing", "pattern": "HT"}])j");
  settings["netclass_assignments"] = json::parse(R"j({"/12Vext": ["Missing", "power"], "-VAA": "B", "+12V": "B"})j");
  trelvo_test::write_file(tmp.path / "mixed.kicad_pro", project.dump(2));

  // Two classes claim VPP: Wide (the better priority) sets only the width,
  // HV the clearance; KiCad's DRC enforces both.
  const fs::path overlap = tmp.path / "overlap.kicad_pcb";
  trelvo_test::write_file(overlap, R"((kicad_pcb (version 20241229) (generator "pcbnew") (generator_version "9.0")
  (general (thickness 1.6) (legacy_teardrops no)) (paper "A4")
  (layers (0 "F.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (setup (pad_to_mask_clearance 0))
  (net 0 "") (net 1 "VPP") (net 2 "VIN") (net 3 "GND"))
)");
  const json overlap_project = json::parse(R"j({"board": {"design_settings": {"rules": {}}},
    "meta": {"filename": "overlap.kicad_pro", "version": 3},
    "net_settings": {"classes": [
        {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3,
         "diff_pair_gap": 0.25, "diff_pair_width": 0.2, "diff_pair_via_gap": 0.25, "microvia_diameter": 0.3,
         "microvia_drill": 0.1, "priority": 2147483647, "bus_width": 12, "wire_width": 6, "line_style": 0},
        {"name": "Wide", "track_width": 0.6, "priority": 0},
        {"name": "HV", "clearance": 0.45, "track_width": 0.3, "via_diameter": 0.8, "priority": 1}],
      "meta": {"version": 4}, "netclass_assignments": null,
      "netclass_patterns": [{"netclass": "Wide", "pattern": "VPP"}, {"netclass": "HV", "pattern": "V*"}]}})j");
  trelvo_test::write_file(tmp.path / "overlap.kicad_pro", overlap_project.dump(2));

  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/netclass_pcbnew.py").string(),
                                   (tmp.path / "oracle.json").string()};
  argv.insert(argv.end(), boards.begin(), boards.end());
  argv.push_back(mixed.string());
  argv.push_back(overlap.string());
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {"HOME=" + tmp.path.string()}, 300);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json oracle = json::parse(trelvo_test::read_file(tmp.path / "oracle.json"));

  std::size_t compared = 0, classed = 0;
  for (const std::string& board : boards) {
    SCOPED_TRACE(board);
    const json pro = json::parse(trelvo_test::read_file(fs::path(board).replace_extension(".kicad_pro")));
    const kcore::NetclassResolver resolver(pro);
    for (const auto& [net, kicad] : oracle.at(board).at("classes").items()) {
      EXPECT_EQ(resolver.class_for(net)["name"], kicad) << net;
      ++compared;
      if (kicad != "Default") ++classed;
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_EQ(classed, 67u) << "nets outside Default";

  // The values of every net are those of the class KiCad merges for it, on
  // every board: each value from the best class that sets it, else Default.
  // (KiCad 9 leaves a merged class's diff_pair_via_gap unset; its DRC never
  // reads it.)
  static constexpr const char* kEnforced[] = {"clearance",         "track_width",    "via_diameter",
                                              "via_drill",         "microvia_diameter", "microvia_drill",
                                              "diff_pair_width",   "diff_pair_gap"};
  const std::vector<std::pair<std::string, json>> all_boards = [&] {
    std::vector<std::pair<std::string, json>> out;
    for (const std::string& board : boards)
      out.emplace_back(board, json::parse(trelvo_test::read_file(fs::path(board).replace_extension(".kicad_pro"))));
    out.emplace_back(mixed.string(), project);
    out.emplace_back(overlap.string(), overlap_project);
    return out;
  }();
  std::size_t valued = 0;
  for (const auto& [board, pro] : all_boards) {
    SCOPED_TRACE(board);
    const kcore::NetclassResolver resolver(pro);
    for (const auto& [net, kicad] : oracle.at(board).at("values").items()) {
      const json ours = resolver.class_for(net);
      for (const char* key : kEnforced) {
        ASSERT_TRUE(ours.contains(key)) << net << " " << key;
        EXPECT_NEAR(ours[key].get<double>(), kicad.at(key).get<double>(), 1e-6) << net << " " << key;
      }
      ++valued;
    }
  }
  EXPECT_GT(valued, compared);
  const json vpp = kcore::netclass_for_net(overlap_project, "VPP");
  EXPECT_EQ(vpp["name"], "Wide") << "the one named class: the best pattern";
  EXPECT_EQ(vpp["clearance"], 0.45) << "from HV, which Wide leaves unset";
  EXPECT_EQ(vpp["track_width"], 0.6);
  EXPECT_EQ(vpp["via_diameter"], 0.8);
  EXPECT_EQ(vpp["via_drill"], 0.3) << "from Default";
  EXPECT_EQ(oracle.at(overlap.string()).at("classes").at("VPP"), "Wide,HV,Default");

  // Where several classes apply, KiCad merges them into one whose name lists
  // them all, best priority first, explicit and pattern classes alike (and a
  // missing class by its name, filled up from Default). Ours answers one
  // class: the explicit one when its first class exists, else the best
  // pattern. Named here, net by net.
  struct Differ {
    const char* net;
    const char* ours;
    const char* kicad;
    const char* why;
  };
  static constexpr Differ kDiffer[] = {
      {"VCC", "B", "B,A", "two patterns: ours is KiCad's first"},
      {"GND", "power", "power,C", "two patterns: ours is KiCad's first"},
      {"+12V", "B", "B,A", "explicit B and pattern A: explicit wins, KiCad's first too"},
      {"/12Vext", "A", "power,A,Missing", "the first explicit class is missing: ours lets the patterns decide"},
      {"HT", "Default", "Missing,Default", "a pattern naming a missing class: ours passes it over"},
      {"-VAA", "B", "B", "one explicit class: the same"},
  };
  const json& got = oracle.at(mixed.string()).at("classes");
  const kcore::NetclassResolver resolver(project);
  for (const Differ& d : kDiffer) {
    SCOPED_TRACE(d.why);
    EXPECT_EQ(got.at(d.net), d.kicad) << d.net;
    EXPECT_EQ(resolver.class_for(d.net)["name"], d.ours) << d.net;
  }
}

TEST(NetclassReport, ClassesPatternsAndNetsOfADemo) {
  const fs::path dir = trelvo_test::kDemos9 / "tiny_tapeout";
  const json project = json::parse(trelvo_test::read_file(dir / "tinytapeout-demo.kicad_pro"));
  const std::vector<std::string> nets = kcore::board_net_names(dir / "tinytapeout-demo.kicad_pcb");
  ASSERT_GT(nets.size(), 100u);
  EXPECT_EQ(std::count(nets.begin(), nets.end(), ""), 0) << "the empty net is left out";
  const json report = kcore::netclass_report(project, nets);
  EXPECT_EQ(report["classCount"], 9);
  EXPECT_EQ(report["patternCount"], 13);
  EXPECT_EQ(report["boardNetCount"], nets.size());
  EXPECT_EQ(report["raw"], project["net_settings"]);
  std::map<std::string, std::string> class_of;
  std::size_t total = 0;
  const kcore::NetclassResolver resolver(project);
  for (const json& cls : report["classes"]) {
    total += cls["netCount"].get<std::size_t>();
    ASSERT_EQ(cls["nets"].size(), cls["netCount"]);
    for (const json& net : cls["nets"]) {
      EXPECT_TRUE(class_of.emplace(net, cls["name"]).second) << net << " is in two classes";
      EXPECT_EQ(resolver.class_for(net.get<std::string>())["name"], cls["name"]);
    }
  }
  EXPECT_EQ(total, nets.size()) << "every board net in exactly one class";
  const json& ioin = report["classes"][4];
  ASSERT_EQ(ioin["name"], "ioin");
  EXPECT_EQ(ioin["patterns"], json::parse(R"j([{"pattern": "in\\d+", "regex": true,
      "matches": ["in0", "in2", "in1", "in4", "in3", "in6", "in5", "in7"]}])j"))
      << "in the board's order";
  EXPECT_EQ(ioin["nets"], ioin["patterns"][0]["matches"]);
  EXPECT_EQ(ioin["trackWidth"], project["net_settings"]["classes"][4]["track_width"]);
  EXPECT_FALSE(ioin.contains("track_width")) << "the reply form only";

  const json feather = json::parse(trelvo_test::read_file(trelvo_test::kDemos9 /
                                                          "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pro"));
  const json explicit_report = kcore::netclass_report(feather, {"/USB/D+", "/USB/D-", "GND"});
  EXPECT_EQ(explicit_report["classes"][1]["explicitNets"],
            json({"/Debugger/D+", "/Debugger/D-", "/USB/D+", "/USB/D-"}))
      << "assigned nets are listed whether or not the board has them";
  EXPECT_EQ(explicit_report["classes"][1]["nets"], json({"/USB/D+", "/USB/D-"}));

  const json bare = kcore::netclass_report(json::object(), {"A", "B"});
  EXPECT_EQ(bare, json::parse(R"j({"classes": [], "classCount": 0, "patternCount": 0, "boardNetCount": 2, "raw": null})j"));
  EXPECT_TRUE(kcore::board_net_names(dir / "missing.kicad_pcb").empty());
}

// ---- net class edits ----

struct EditRun {
  json project;
  json changes = json::array();
  kcore::Status status = kcore::ok_status();
};

EditRun edit_netclasses(json project, const kcore::NetclassEdit& edit) {
  EditRun run{std::move(project)};
  run.status = kcore::apply_netclass_edit(run.project, edit, run.changes);
  return run;
}

std::size_t field_index(std::string_view arg) {
  const auto fields = kcore::netclass_fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].arg == arg) return i;
  ADD_FAILURE() << "no field " << arg;
  return 0;
}

// Two patterns put VPP of KiCad's pic_programmer demo in two classes: Wide
// (the better priority, only a width) names it, and Gap's clearance is
// merged in. The report gives those merged values beside the named class,
// as KiCad 9's pcbnew enforces them on the net, and lists every other net
// whose values are its class's own.
TEST(NetclassReportOnKicad, MergedValuesStandBesideTheNamedClass) {
  trelvo_test::TempDir tmp;
  const fs::path demo = trelvo_test::kDemos9 / "pic_programmer/pic_programmer";
  ASSERT_TRUE(fs::exists(demo.string() + ".kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  const fs::path board = tmp.path / "pic.kicad_pcb";
  fs::copy_file(demo.string() + ".kicad_pcb", board);
  json project = json::parse(trelvo_test::read_file(demo.string() + ".kicad_pro"));
  json& settings = project["net_settings"];
  settings["classes"].push_back({{"name", "Wide"}, {"priority", 0}, {"track_width", 0.6}});
  settings["classes"].push_back({{"name", "Gap"}, {"priority", 1}, {"clearance", 0.45}, {"track_width", 0.3}});
  settings["netclass_patterns"] =
      json::array({{{"netclass", "Wide"}, {"pattern", "VPP"}}, {{"netclass", "Gap"}, {"pattern", "VPP"}}});
  trelvo_test::write_file(tmp.path / "pic.kicad_pro", project.dump(2));

  const trelvo_test::ArgvResult run = trelvo_test::run_argv(
      {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/netclass_pcbnew.py").string(),
       (tmp.path / "oracle.json").string(), board.string()},
      {"HOME=" + tmp.path.string()}, 240);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json oracle = json::parse(trelvo_test::read_file(tmp.path / "oracle.json")).at(board.string());
  ASSERT_EQ(oracle["values"]["VPP"]["clearance"], 0.45);
  ASSERT_EQ(oracle["values"]["VPP"]["track_width"], 0.6);

  const json report = kcore::netclass_report(project, kcore::board_net_names(board));
  static constexpr const char* kEnforced[] = {"clearance", "track_width", "via_diameter", "via_drill",
                                              "microvia_diameter", "microvia_drill", "diff_pair_width",
                                              "diff_pair_gap"};
  std::size_t merged = 0, own = 0;
  for (const json& entry : report["classes"]) {
    SCOPED_TRACE(entry["name"].dump());
    std::map<std::string, json> values_of;
    for (const json& m : entry["mergedNets"]) values_of[m["net"]] = m["values"];
    for (const json& net : entry["nets"]) {
      const json& want = oracle["values"][net.get<std::string>()];
      const bool is_merged = values_of.contains(net);
      const json& got = is_merged ? values_of[net] : entry;
      (is_merged ? merged : own) += 1;
      for (const kcore::NetclassField& field : kcore::netclass_fields())
        for (const char* stored : kEnforced)
          if (field.stored == stored) {
            ASSERT_TRUE(got.contains(std::string(field.arg))) << net << " " << field.arg;
            EXPECT_NEAR(got[std::string(field.arg)].get<double>(), want[stored].get<double>(), 1e-9)
                << net << " " << field.arg;
          }
    }
    if (entry["name"] == "Wide") {
      EXPECT_EQ(entry["nets"], json::array({"VPP"}));
      ASSERT_EQ(entry["mergedNets"].size(), 1u);
      EXPECT_EQ(entry["mergedNets"][0]["classes"], json::array({"Wide", "Gap"}));
      EXPECT_EQ(entry["mergedNets"][0]["values"]["clearance"], 0.45);
      EXPECT_EQ(entry["mergedNets"][0]["values"]["trackWidth"], 0.6);
    }
  }
  EXPECT_EQ(merged, 1u);
  EXPECT_GT(own, 30u);
}

TEST(NetclassEdit, SetCreatesFromDefaultAndUpdatesFieldByField) {
  json project = json::parse(R"j({"net_settings": {"classes": [{"name": "Default", "clearance": 0.2, "priority": 2147483647,
      "pcb_color": "rgb(1, 2, 3)", "track_width": 0.25, "wire_width": 6}], "netclass_patterns": []}, "other": {"kept": 1}})j");
  const EditRun made = edit_netclasses(
      project, {.set = std::vector<kcore::NetclassUpdate>{
                    {"USB", {{field_index("diffPairWidth"), 0.2}, {field_index("diffPairGap"), 0.15}}}}});
  ASSERT_TRUE(made.status);
  const json usb = made.project["net_settings"]["classes"][1];
  EXPECT_EQ(usb, json::parse(R"j({"name": "USB", "clearance": 0.2, "priority": 0, "pcb_color": "rgb(1, 2, 3)",
      "track_width": 0.25, "wire_width": 6, "diff_pair_width": 0.2, "diff_pair_gap": 0.15})j"));
  EXPECT_EQ(made.changes, json::parse(R"j([{"class": "USB", "created": true, "values": {"name": "USB", "clearance": 0.2,
      "trackWidth": 0.25, "diffPairWidth": 0.2, "diffPairGap": 0.15, "wireWidth": 6, "priority": 0}}])j"));
  EXPECT_EQ(made.project["other"], project["other"]) << "keys we do not know stay";

  const EditRun again = edit_netclasses(
      made.project, {.set = std::vector<kcore::NetclassUpdate>{
                         {"USB", {{field_index("diffPairWidth"), 0.2}, {field_index("diffPairGap"), 0.15}}}}});
  EXPECT_TRUE(again.changes.empty()) << "the same set twice changes nothing";
  EXPECT_EQ(again.project, made.project);

  // Whole-number fields are cut towards zero; 1 and 1.0 differ as stored.
  const EditRun fields = edit_netclasses(
      made.project, {.set = std::vector<kcore::NetclassUpdate>{
                         {"USB", {{field_index("wireWidth"), 6}, {field_index("priority"), 3.9}}},
                         {"Default", {{field_index("clearance"), 0.2}, {field_index("trackWidth"), 1}}}}});
  EXPECT_EQ(fields.changes, json::parse(R"j([{"class": "USB", "field": "priority", "from": 0, "to": 3},
      {"class": "Default", "field": "track_width", "from": 0.25, "to": 1.0}])j"));
  EXPECT_TRUE(fields.project["net_settings"]["classes"][0]["track_width"].is_number_float());
  const EditRun huge = edit_netclasses(made.project, {.set = std::vector<kcore::NetclassUpdate>{
                                                          {"USB", {{field_index("busWidth"), 1e300}}}}});
  EXPECT_EQ(huge.project["net_settings"]["classes"][1]["bus_width"], std::numeric_limits<std::int64_t>::max());

  // A list: the second element sees the class the first one made.
  const EditRun twice = edit_netclasses(
      project, {.set = std::vector<kcore::NetclassUpdate>{{"A", {}}, {"A", {{field_index("clearance"), 0.3}}}}});
  ASSERT_EQ(twice.changes.size(), 2u);
  EXPECT_EQ(twice.changes[0]["created"], true);
  EXPECT_EQ(twice.changes[1], json::parse(R"j({"class": "A", "field": "clearance", "from": 0.2, "to": 0.3})j"));

  // Without a Default class the built-in record is the template, and a new
  // Default keeps its priority.
  const EditRun fresh = edit_netclasses(json::object(), {.set = std::vector<kcore::NetclassUpdate>{
                                                              {"Default", {{field_index("clearance"), 0.15}}}}});
  json expected = kcore::builtin_netclass();
  expected["clearance"] = 0.15;
  EXPECT_EQ(fresh.project["net_settings"]["classes"], json::array({expected}));
  EXPECT_EQ(fresh.project["net_settings"]["meta"], json({{"version", 5}}));
  EXPECT_EQ(fresh.project["net_settings"]["netclass_patterns"], json::array());
}

TEST(NetclassEdit, AssignUnassignAndRemove) {
  const json project = json::parse(R"j({"net_settings": {"classes": [{"name": "Default"}, {"name": "Power", "priority": 1},
      {"name": "Sig", "priority": 2}], "netclass_patterns": [{"netclass": "Sig", "pattern": "USB_*"},
      {"netclass": "Power", "pattern": "USB_*"}, {"netclass": "Power", "pattern": "+5V"}],
      "netclass_assignments": {"VBUS": "Power"}}})j");
  const EditRun assigned = edit_netclasses(project, {.assign = kcore::NetclassAssign{"Power", {"VBUS", "VBUS", "+5V"}}});
  ASSERT_TRUE(assigned.status);
  EXPECT_EQ(assigned.changes, json::parse(R"j([{"assigned": "VBUS", "netclass": "Power"}])j"))
      << "a repeated pattern and one already there add nothing";
  EXPECT_EQ(assigned.project["net_settings"]["netclass_patterns"].back(),
            json::parse(R"j({"netclass": "Power", "pattern": "VBUS"})j"));

  const EditRun missing = edit_netclasses(project, {.assign = kcore::NetclassAssign{"Nope", {"X"}}});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().code, "unknown_netclass");
  EXPECT_EQ(missing.status.error().message, "no netclass named Nope; create it with set first (both may go in one call)");
  const EditRun made_then_assigned =
      edit_netclasses(project, {.set = std::vector<kcore::NetclassUpdate>{{"Nope", {}}},
                                .assign = kcore::NetclassAssign{"Nope", {"X"}}});
  EXPECT_TRUE(made_then_assigned.status) << "set and assign of a new class in one call";

  const EditRun filtered =
      edit_netclasses(project, {.unassign = kcore::NetclassUnassign{{"USB_*"}, std::string("Power")}});
  EXPECT_EQ(filtered.changes, json::parse(R"j([{"unassigned": "USB_*", "netclass": "Power"}])j"));
  EXPECT_EQ(filtered.project["net_settings"]["netclass_patterns"],
            json::parse(R"j([{"netclass": "Sig", "pattern": "USB_*"}, {"netclass": "Power", "pattern": "+5V"}])j"));
  const EditRun everywhere = edit_netclasses(project, {.unassign = kcore::NetclassUnassign{{"USB_*"}, std::nullopt}});
  EXPECT_EQ(everywhere.changes.size(), 2u);

  const EditRun removed = edit_netclasses(project, {.remove = std::string("Power")});
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.changes, json::parse(R"j([{"removedClass": "Power"}])j")) << "one record, patterns go with it";
  EXPECT_EQ(removed.project["net_settings"]["netclass_patterns"], json::parse(R"j([{"netclass": "Sig", "pattern": "USB_*"}])j"));
  EXPECT_EQ(removed.project["net_settings"]["netclass_assignments"], project["net_settings"]["netclass_assignments"])
      << "explicit assignments stay";
  const EditRun dflt = edit_netclasses(project, {.remove = std::string("Default")});
  ASSERT_FALSE(dflt.status);
  EXPECT_EQ(dflt.status.error().code, "invalid_remove");
  EXPECT_EQ(dflt.status.error().message, "the Default netclass cannot be removed");
  const EditRun unknown = edit_netclasses(project, {.remove = std::string("Gone")});
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().message, "no netclass named Gone");
}

// ---- board settings ----

TEST(BoardSettingsReport, ConstraintsAndListsWithoutTheZeroRow) {
  const json project = json::parse(R"j({"board": {"design_settings": {
      "rules": {"min_clearance": 0.15, "min_track_width": 0, "max_error": 0.005},
      "track_widths": [0.0, 0.2, 0.3],
      "via_dimensions": [{"diameter": 0.0, "drill": 0.0}, {"diameter": 0.6, "drill": 0.3}],
      "diff_pair_dimensions": [{"gap": 0.0, "via_gap": 0.0, "width": 0.0}, {"gap": 0.15, "width": 0.2}]}}})j");
  const json report = kcore::board_settings_report(project);
  EXPECT_EQ(report["constraints"].size(), 16u);
  EXPECT_EQ(report["constraints"]["minClearance"], 0.15);
  EXPECT_EQ(report["constraints"]["minTrackWidth"], 0);
  EXPECT_EQ(report["constraints"]["minGrooveWidth"], nullptr);
  EXPECT_FALSE(report["constraints"].contains("maxError")) << "other keys only in rawRules";
  EXPECT_EQ(report["rawRules"], project["board"]["design_settings"]["rules"]);
  EXPECT_EQ(report["trackWidths"], json({0.2, 0.3}));
  EXPECT_EQ(report["viaSizes"], json::parse(R"j([{"diameter": 0.6, "drill": 0.3}])j"));
  EXPECT_EQ(report["diffPairs"], json::parse(R"j([{"width": 0.2, "gap": 0.15, "viaGap": null}])j"));

  const json unzeroed = json::parse(R"j({"board": {"design_settings": {"track_widths": [0.25], "rules": null}}})j");
  const json second = kcore::board_settings_report(unzeroed);
  EXPECT_EQ(second["trackWidths"], json({0.25})) << "only a zero first row is hidden";
  EXPECT_EQ(second["rawRules"], nullptr);
  EXPECT_EQ(second["constraints"]["minClearance"], nullptr);
  const json none = kcore::board_settings_report(json::object());
  EXPECT_EQ(none["rawRules"], json::object());
  EXPECT_EQ(none["viaSizes"], json::array());
  EXPECT_EQ(kcore::board_constraint_keys().size(), 16u);
  EXPECT_EQ(kcore::find_board_constraint("min_track_width"), kcore::find_board_constraint("minTrackWidth"));
  EXPECT_EQ(kcore::find_board_constraint("clearance"), nullptr);
}

TEST(BoardRulesEdit, ConstraintsOneByOneListsWhole) {
  const json project = json::parse(R"j({"board": {"design_settings": {"rules": {"min_clearance": 0.2, "min_track_width": 0,
      "max_error": 0.005}, "track_widths": [0.0, 0.2], "defaults": {"kept": true}}}})j");
  using kcore::find_board_constraint;
  json p = project;
  json changes = json::array();
  kcore::BoardRulesEdit edit;
  edit.rules = {{find_board_constraint("minClearance"), 0.2}, {find_board_constraint("min_track_width"), 0.2},
                {find_board_constraint("minGrooveWidth"), 0.5}};
  edit.trackWidths = std::vector<double>{0.15, 0.25};
  edit.trackWidthsGiven = std::make_shared<const json>(json({0.15, 0.25}));
  edit.viaSizes = std::vector<kcore::ViaSize>{{0.6, 0.3}};
  edit.viaSizesGiven = std::make_shared<const json>(json::parse(R"j([{"diameter": 0.6, "drill": 0.3}])j"));
  edit.diffPairs = std::vector<kcore::DiffPairSize>{{0.2, 0.15, 0.15}};
  edit.diffPairsGiven = std::make_shared<const json>(json::parse(R"j([{"width": 0.2, "gap": 0.15}])j"));
  ASSERT_TRUE(kcore::apply_board_rules_edit(p, edit, changes));
  EXPECT_EQ(changes, json::parse(R"j([
      {"constraint": "min_track_width", "from": 0, "to": 0.2},
      {"constraint": "min_groove_width", "from": null, "to": 0.5},
      {"list": "track_widths", "to": [0.15, 0.25]},
      {"list": "via_dimensions", "to": [{"diameter": 0.6, "drill": 0.3}]},
      {"list": "diff_pair_dimensions", "to": [{"width": 0.2, "gap": 0.15}]}])j"))
      << "an equal number changes nothing; a whole-number 0 differs from 0.2";
  const json& ds = p["board"]["design_settings"];
  EXPECT_EQ(ds["track_widths"].dump(), "[0.0,0.15,0.25]");
  EXPECT_EQ(ds["via_dimensions"].dump(), R"j([{"diameter":0.0,"drill":0.0},{"diameter":0.6,"drill":0.3}])j");
  EXPECT_EQ(ds["diff_pair_dimensions"].dump(),
            R"j([{"gap":0.0,"via_gap":0.0,"width":0.0},{"gap":0.15,"via_gap":0.15,"width":0.2}])j");
  EXPECT_EQ(ds["rules"]["max_error"], 0.005);
  EXPECT_EQ(ds["defaults"], project["board"]["design_settings"]["defaults"]);

  json again = p;
  json none = json::array();
  ASSERT_TRUE(kcore::apply_board_rules_edit(again, edit, none));
  EXPECT_TRUE(none.empty()) << "the same edit twice";

  kcore::BoardRulesEdit empty_list;
  empty_list.trackWidths = std::vector<double>{};
  json cleared = p;
  json one = json::array();
  ASSERT_TRUE(kcore::apply_board_rules_edit(cleared, empty_list, one));
  EXPECT_EQ(cleared["board"]["design_settings"]["track_widths"].dump(), "[0.0]") << "the zero row stays";

  json bare = json::parse(R"j({"board": {}})j");
  const kcore::Status refused = kcore::apply_board_rules_edit(bare, edit, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "project_without_design_settings");
}

// ---- the project files KiCad writes ----

std::set<std::string> changed_paths(const json& before, const json& after) {
  std::set<std::string> paths;
  for (const json& op : json::diff(before, after)) paths.insert(op["path"].get<std::string>());
  return paths;
}

// Every demo project of KiCad 9 and 10: written back unedited it is the
// same bytes; an edit of one class value and one constraint moves exactly
// those two JSON paths.
TEST(ProjectFilesOnKicad, WriteBackIsByteIdenticalAndEditsMoveOnlyTheirPaths) {
  struct Root {
    fs::path dir;
    std::size_t count;
  };
  for (const Root& root : {Root{trelvo_test::kDemos9, 37}, Root{trelvo_test::kDemos10, 36}}) {
    ASSERT_TRUE(fs::exists(root.dir)) << root.dir << " is missing: install the KiCad demos";
    const std::vector<fs::path> files = project_files(root.dir);
    EXPECT_EQ(files.size(), root.count) << root.dir;
    for (const fs::path& file : files) {
      SCOPED_TRACE(file.string());
      const std::string text = trelvo_test::read_file(file);
      kcore::Result<json> project = kcore::parse_project_json(text, file);
      ASSERT_TRUE(project) << project.error().message;
      EXPECT_EQ(kcore::project_json_text(*project), text);

      json edited = *project;
      json changes = json::array();
      const std::optional<json> dflt = kcore::default_netclass(*project);
      ASSERT_TRUE(dflt);
      const double clearance = (*dflt)["clearance"].get<double>() + 0.05;
      ASSERT_TRUE(kcore::apply_netclass_edit(
          edited, {.set = std::vector<kcore::NetclassUpdate>{{"Default", {{field_index("clearance"), clearance}}}}},
          changes));
      std::set<std::string> expected;
      const json classes = kcore::netclass_list(*project);
      for (std::size_t i = 0; i < classes.size(); ++i)
        if (classes[i]["name"] == "Default") expected.insert("/net_settings/classes/" + std::to_string(i) + "/clearance");
      if (kcore::check_design_settings(*project)) {
        kcore::BoardRulesEdit rules;
        rules.rules = {{kcore::find_board_constraint("minHoleToHole"), 0.61}};
        ASSERT_TRUE(kcore::apply_board_rules_edit(edited, rules, changes));
        // Some simulation demos' settings have no rules object yet: the edit makes it.
        expected.insert((*project)["board"]["design_settings"].contains("rules")
                            ? "/board/design_settings/rules/min_hole_to_hole"
                            : "/board/design_settings/rules");
      }
      EXPECT_EQ(changed_paths(*project, edited), expected);
      const std::string written = kcore::project_json_text(edited);
      EXPECT_EQ(changed_paths(*project, json::parse(written)), expected) << "as written";
    }
  }
}

TEST(ProjectClearances, ClassRowsThenTheBoardMinimum) {
  const json project = json::parse(R"j({"board": {"design_settings": {"rules": {"min_clearance": 0.15}}},
      "net_settings": {"classes": [{"name": "Default", "clearance": 0.2}, {"name": "Power", "clearance": 0.3},
      {"name": "Signal"}, {"name": "Text", "clearance": "0.2"}, {"clearance": 0.5}, {"name": "default", "clearance": 1}]}})j");
  EXPECT_EQ(kcore::project_clearances(project), json::parse(R"j([
      {"kind": "clearance", "name": "net class Default", "clearanceMm": 0.2},
      {"kind": "clearance", "name": "net class Power", "clearanceMm": 0.3, "scope1": "Power"},
      {"kind": "clearance", "name": "net class ?", "clearanceMm": 0.5, "scope1": "?"},
      {"kind": "clearance", "name": "net class default", "clearanceMm": 1, "scope1": "default"},
      {"kind": "clearance", "name": "Board Setup minimum clearance", "clearanceMm": 0.15}])j"));
  EXPECT_EQ(kcore::default_netclass(project)->at("clearance"), 0.2);
  const json lower = json::parse(R"j({"net_settings": {"classes": [{"name": "default"}, {"name": 5}]}})j");
  EXPECT_FALSE(kcore::default_netclass(lower)) << "the name is exact";
  EXPECT_EQ(kcore::project_clearances(lower), json::array());
  EXPECT_EQ(kcore::project_clearances(nullptr), json::array());

  trelvo_test::TempDir tmp;
  trelvo_test::write_file(tmp.path / "b.kicad_pro", "{\"net_settings\": ");
  EXPECT_EQ(kcore::project_beside_board(tmp.path / "b.kicad_pcb"), nullptr) << "a syntax error reads as nothing";
  trelvo_test::write_file(tmp.path / "b.kicad_pro", project.dump());
  EXPECT_EQ(kcore::project_beside_board(tmp.path / "b.kicad_pcb"), project);
  EXPECT_EQ(kcore::project_beside_board(tmp.path / "b"), project) << "a board name without an extension";
}

TEST(NetclassesByPriority, DefaultLastThenUnprioritised) {
  const json classes = json::parse(R"j([{"name": "Default", "priority": 0}, {"name": "A"}, {"name": "B", "priority": 3},
      {"name": "C", "priority": 1}, {"name": "D", "priority": 1.5}, {"name": "E", "priority": 1}])j");
  std::vector<std::string> order;
  for (const json& c : kcore::netclasses_by_priority(classes)) order.push_back(c["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "E", "B", "A", "D", "Default"}));
}

}  // namespace
