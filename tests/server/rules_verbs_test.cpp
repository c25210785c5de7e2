// The net classes and board constraints of a project over real HTTP on
// loopback: reads of a KiCad demo, every refusal answered in the rules
// family's shape with nothing written, dry runs, writes with their backup,
// KiCad's lock files, and the differential-pair verb writing its class
// through the real verb.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/families/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRulesHintText = "Read the project with no edit arguments first; every value is in mm.";

class RulesVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  void SetUp() override {
    for (const char* ext : {".kicad_pro", ".kicad_pcb"})
      fs::copy_file(trelvo_test::kDemos9 / "complex_hierarchy" / (std::string("complex_hierarchy") + ext),
                    dir_.path / (std::string("c") + ext));
    original_ = text();
  }
  static json verb(const std::string& name, const json& args) { return command({{"command", name}, {"args", args}}); }
  json classes(json args) {
    args["filePath"] = board().string();
    return verb("kicad_netclasses", args);
  }
  json board_rules(json args) {
    args["projectPath"] = project().string();
    return verb("kicad_board_rules", args);
  }
  fs::path board() const { return dir_.path / "c.kicad_pcb"; }
  fs::path project() const { return dir_.path / "c.kicad_pro"; }
  fs::path backup() const { return fs::path(project().string() + ".zelk-bak"); }
  std::string text() const { return trelvo_test::read_file(project()); }
  json stored() const { return json::parse(text()); }
  // A lock file left by KiCad on another machine: nothing here can tell it
  // is stale, so it holds the project.
  void lock(const std::string& ext) const {
    trelvo_test::write_file(dir_.path / ("~c" + ext + ".lck"),
                            json{{"hostname", "another-host"}, {"username", "someone"}}.dump());
  }

  trelvo_test::TempDir dir_{"rules-verbs-"};
  std::string original_;
};

// A class of a project file, by name.
const json* stored_class(const json& project, const std::string& name) {
  static const json kNone;
  for (const json& c : project["net_settings"]["classes"])
    if (c["name"] == name) return &c;
  return &kNone;
}

const json* class_named(const json& reply, const std::string& name) {
  for (const json& c : reply["classes"])
    if (c["name"] == name) return &c;
  return nullptr;
}

TEST_F(RulesVerbs, ReadsClassesWithTheirNetsAndPatterns) {
  const json read = classes({});
  ASSERT_EQ(read["success"], true) << read.dump(2);
  EXPECT_EQ(read["mutated"], false);
  EXPECT_EQ(read["kicadOpen"], false);
  EXPECT_EQ(read["projectPath"], project().generic_string());
  EXPECT_EQ(read["_hint"],
            "Read only. Edit with set / assign / unassign / remove (several in one call land as one write).");
  EXPECT_EQ(read["classCount"], 2);
  EXPECT_EQ(read["patternCount"], 5);
  const json* power = class_named(read, "power");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ((*power)["trackWidth"], 0.6);
  EXPECT_EQ((*power)["priority"], 0);
  std::vector<std::string> members = (*power)["nets"];
  for (const char* net : {"GND", "VCC", "/12Vext", "HT", "-VAA"})
    EXPECT_NE(std::find(members.begin(), members.end(), net), members.end()) << net;
  int total = 0;
  for (const json& c : read["classes"]) total += c["netCount"].get<int>();
  EXPECT_EQ(total, read["boardNetCount"]) << "every board net falls in exactly one class";
  EXPECT_EQ(read["raw"], stored()["net_settings"]);

  // Any of the three path keys; a key that is not text is passed over.
  const json by_project = verb("kicad_netclasses", {{"projectPath", 42}, {"boardPath", project().string()}});
  EXPECT_EQ(by_project["classCount"], 2) << by_project.dump(2);
  EXPECT_EQ(verb("kicad_net_classes", {{"filePath", board().string()}})["classes"], read["classes"]) << "the old name";
  const json boards = verb("kicad_board_rules", {{"filePath", board().string()}});
  ASSERT_EQ(boards["success"], true) << boards.dump(2);
  EXPECT_EQ(boards["constraints"].size(), 16u);
  EXPECT_EQ(boards["trackWidths"], json::array()) << "KiCad's zero row is hidden";
  EXPECT_EQ(boards["_hint"], "Read only. Edit with rules / trackWidths / viaSizes / diffPairs.");
  EXPECT_EQ(text(), original_);
  EXPECT_FALSE(fs::exists(backup()));
}

// Every refusal: its code and words, the family's hint, no _reportIssues,
// and the file as it was.
TEST_F(RulesVerbs, RefusalsWriteNothing) {
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"kicad_netclasses", {{"set", 5}}, "invalid_set",
       "set is {name, clearance?, trackWidth?, viaDiameter?, viaDrill?, diffPairWidth?, diffPairGap?, ...} or a list "
       "of them"},
      {"kicad_netclasses", {{"set", nullptr}, {"remove", "X"}}, "invalid_set",
       "set is {name, clearance?, trackWidth?, viaDiameter?, viaDrill?, diffPairWidth?, diffPairGap?, ...} or a list "
       "of them"},
      {"kicad_netclasses", {{"set", {{"name", "  "}}}}, "invalid_set", "every class in set needs a name"},
      {"kicad_netclasses", {{"set", {{"name", "X"}, {"trackWidth", -0.1}}}}, "invalid_value",
       "trackWidth must be a finite, non-negative number in mm"},
      {"kicad_netclasses", {{"set", {{"name", "X"}, {"viaDrill", "0.3"}}}}, "invalid_value",
       "viaDrill must be a number in mm"},
      {"kicad_netclasses", {{"set", {{"name", "X"}, {"track_width", "wide"}}}}, "invalid_value",
       "trackWidth must be a number in mm"},
      {"kicad_netclasses", {{"set", {{"name", "P"}, {"viaDiameter", 0.4}, {"viaDrill", 0.4}}}}, "invalid_value",
       "class P: viaDrill 0.4 must be smaller than viaDiameter 0.4"},
      {"kicad_netclasses", {{"set", {{{"name", "A"}}, {{"name", "B"}, {"clearance", -1}}}}}, "invalid_value",
       "clearance must be a finite, non-negative number in mm"},
      {"kicad_netclasses", {{"assign", {{"patterns", {"GND"}}}}}, "invalid_assign",
       "assign is {netclass, patterns:[\"USB_*\", \"GND\"]}"},
      {"kicad_netclasses", {{"assign", {{"netclass", "power"}, {"patterns", {1, 2}}}}}, "invalid_assign",
       "assign.patterns lists at least one pattern or net name"},
      {"kicad_netclasses", {{"assign", {{"netclass", "Nope"}, {"patterns", {"GND"}}}}}, "unknown_netclass",
       "no netclass named Nope; create it with set first (both may go in one call)"},
      {"kicad_netclasses", {{"remove", "Default"}}, "invalid_remove", "the Default netclass cannot be removed"},
      {"kicad_netclasses", {{"set", {{"name", "Z"}}}, {"remove", "Nope"}}, "unknown_netclass", "no netclass named Nope"},
      {"kicad_board_rules", {{"rules", nullptr}, {"trackWidths", {0.2}}}, "invalid_rules",
       "rules is an object like {\"minClearance\": 0.15}"},
      {"kicad_board_rules", {{"rules", {{"clearance", 0.2}}}}, "unknown_rule", "unknown board constraint clearance"},
      {"kicad_board_rules", {{"rules", {{"minClearance", "0.2"}}}}, "invalid_value",
       "minClearance must be a number in mm"},
      {"kicad_board_rules", {{"rules", {{"min_track_width", -0.0001}}}}, "invalid_value",
       "min_track_width must be a finite, non-negative number in mm"},
      {"kicad_board_rules", {{"trackWidths", {0.2, 0}}}, "invalid_value", "every track width must be positive"},
      {"kicad_board_rules", {{"trackWidths", 0.2}}, "invalid_track_widths", "trackWidths is a list of widths in mm"},
      {"kicad_board_rules", {{"viaSizes", {{{"diameter", 0.6}, {"drill", 0.6}}}}}, "invalid_value",
       "via 0.6/0.6: drill must be positive and smaller than the diameter"},
      {"kicad_board_rules", {{"viaSizes", {{{"diameter", 0.6}}}}}, "invalid_value",
       "viaSizes[].drill must be a number in mm"},
      {"kicad_board_rules", {{"viaSizes", "0.6/0.3"}}, "invalid_via_sizes",
       "viaSizes is a list of {diameter, drill} in mm"},
      {"kicad_board_rules", {{"diffPairs", {{{"width", 0.2}, {"gap", 0.15}, {"viaGap", nullptr}}}}}, "invalid_value",
       "diffPairs[].viaGap must be a number in mm"},
      {"kicad_board_rules", {{"diffPairs", {{"width", 0.2}}}}, "invalid_diff_pairs",
       "diffPairs is a list of {width, gap, viaGap?} in mm"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["filePath"] = board().string();
    const json reply = verb(c.verb, args);
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(2);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["_hint"], kRulesHintText);
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  const json unknown = board_rules({{"rules", {{"clearance", 0.2}}}});
  EXPECT_EQ(unknown["known"].size(), 16u);
  EXPECT_EQ(unknown["known"][0], "minClearance");
  EXPECT_EQ(unknown["known"][15], "solderMaskToCopperClearance");

  const json blank = verb("kicad_netclasses", {{"projectPath", "  "}, {"filePath", board().string()}});
  EXPECT_EQ(blank["errorCode"], "missing_arg");
  EXPECT_EQ(blank["error"], "Pass projectPath (the .kicad_pro) or filePath (the board beside it)");
  const json elsewhere = verb("kicad_netclasses", {{"filePath", (dir_.path / "other.kicad_pcb").string()}});
  EXPECT_EQ(elsewhere["errorCode"], "project_not_found");
  EXPECT_EQ(elsewhere["error"], "no project file at " + (dir_.path / "other.kicad_pro").generic_string());
  EXPECT_EQ(elsewhere["_hint"],
            "Netclasses and board constraints live in the .kicad_pro beside the board (same stem). Open the board in "
            "KiCad once and save to create it.");
  EXPECT_EQ(text(), original_);
  EXPECT_FALSE(fs::exists(backup()));

  // A project file that is not JSON is never overwritten.
  trelvo_test::write_file(project(), "{\"net_settings\": ");
  const json broken = classes({{"set", {{"name", "X"}}}});
  EXPECT_EQ(broken["errorCode"], "project_unparsable") << broken.dump(2);
  EXPECT_EQ(broken["_hint"], "Open the project in KiCad and save it to rewrite the file.");
  EXPECT_EQ(broken.contains("_reportIssues"), !trelvo::is_user_failure(broken)) << broken.dump();
  EXPECT_EQ(text(), "{\"net_settings\": ");
  // JSON that is no object reads as empty, and is never edited.
  trelvo_test::write_file(project(), "[1, 2]\n");
  EXPECT_EQ(classes({})["classCount"], 0);
  EXPECT_EQ(board_rules({})["trackWidths"], json::array());
  const json listed = classes({{"set", {{"name", "X"}}}});
  EXPECT_EQ(listed["errorCode"], "project_unparsable") << listed.dump(2);
  EXPECT_EQ(listed["_hint"], "Open the project in KiCad and save it to rewrite the file.");
  EXPECT_EQ(text(), "[1, 2]\n");
  // Nor is one whose settings KiCad never wrote given invented ones; a read
  // of it works.
  trelvo_test::write_file(project(), "{\"meta\": {\"version\": 1}}\n");
  EXPECT_EQ(board_rules({})["constraints"]["minClearance"], nullptr);
  const json bare = board_rules({{"rules", {{"nonsense", "x"}}}});
  EXPECT_EQ(bare["errorCode"], "project_without_design_settings") << "tested before any argument";
  EXPECT_EQ(text(), "{\"meta\": {\"version\": 1}}\n");
}

TEST_F(RulesVerbs, DryRunThenWriteThenNothingToChange) {
  const json edit = {{"set", {{"name", "USB"}, {"diffPairWidth", 0.2}, {"diffPairGap", 0.15}}},
                     {"assign", {{"netclass", "USB"}, {"patterns", {"/ampli_ht*/PIEZO*"}}}}};
  json dry_args = edit;
  dry_args["dryRun"] = true;
  const json dry = classes(dry_args);
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["mutated"], false);
  EXPECT_EQ(dry["changeCount"], 2);
  EXPECT_EQ(dry["changes"][0]["created"], true);
  EXPECT_EQ(dry["changes"][1], json({{"assigned", "/ampli_ht*/PIEZO*"}, {"netclass", "USB"}}));
  EXPECT_EQ(dry["_hint"],
            "dryRun: the changes above were computed and nothing was written. Submit without dryRun to write them.");
  ASSERT_NE(class_named(dry, "USB"), nullptr) << "the report shows the state the write would make";
  EXPECT_GT((*class_named(dry, "USB"))["netCount"].get<int>(), 0);
  EXPECT_EQ(text(), original_);

  // A dryRun that is not a JSON boolean is refused and writes nothing.
  json stringy = edit;
  stringy["dryRun"] = "true";
  const json refused = classes(stringy);
  EXPECT_EQ(refused["errorCode"], "bad_args") << refused.dump(2);
  EXPECT_EQ(refused["argument"], "dryRun");
  EXPECT_EQ(text(), original_);
  const json written = classes(edit);
  ASSERT_EQ(written["mutated"], true) << written.dump(2);
  EXPECT_EQ(written["dryRun"], false);
  EXPECT_EQ(written["kicadMustReload"], true);
  EXPECT_EQ(written["backup"], backup().generic_string());
  EXPECT_EQ(trelvo_test::read_file(backup()), original_);
  const json usb = *stored_class(stored(), "USB");
  EXPECT_EQ(usb["diff_pair_width"], 0.2);
  EXPECT_EQ(usb["priority"], 0);
  EXPECT_EQ(usb["clearance"], 0.3) << "the rest comes from Default";
  EXPECT_EQ(written["classes"], dry["classes"]);

  const json again = classes(edit);
  EXPECT_EQ(again["changeCount"], 0);
  EXPECT_EQ(again["mutated"], false);
  EXPECT_EQ(again["_hint"], "Nothing to change: the project already has these values. Nothing was written.");

  // Board constraints and lists: one record per value moved, lists whole.
  const json rules = board_rules({{"rules", {{"minClearance", 0.15}, {"min_track_width", 0.127}}},
                                  {"trackWidths", {0.15, 0.25, 0.5}},
                                  {"viaSizes", {{{"diameter", 0.6}, {"drill", 0.3}}}},
                                  {"diffPairs", {{{"width", 0.2}, {"gap", 0.15}}}}});
  ASSERT_EQ(rules["mutated"], true) << rules.dump(2);
  EXPECT_EQ(rules["changes"][0]["constraint"], "min_clearance");
  EXPECT_EQ(rules["changes"][1]["constraint"], "min_track_width");
  EXPECT_EQ(rules["changes"][2], json({{"list", "track_widths"}, {"to", {0.15, 0.25, 0.5}}}));
  const json settings = stored()["board"]["design_settings"];
  EXPECT_EQ(settings["track_widths"], json({0.0, 0.15, 0.25, 0.5}));
  EXPECT_EQ(settings["via_dimensions"][1], json({{"diameter", 0.6}, {"drill", 0.3}}));
  EXPECT_EQ(settings["diff_pair_dimensions"][1], json({{"gap", 0.15}, {"via_gap", 0.15}, {"width", 0.2}}));
  EXPECT_EQ(rules["trackWidths"], json({0.15, 0.25, 0.5}));
  EXPECT_EQ(rules["constraints"]["minTrackWidth"], 0.127);
}

TEST_F(RulesVerbs, AProjectKicadHoldsIsRefusedUnlessAllowOpen) {
  const json edit = {{"set", {{"name", "Default"}, {"clearance", 0.25}}}};
  classes({{"set", {{"name", "Default"}, {"clearance", 0.3}}}});  // the stored value already: no change
  lock(".kicad_sch");  // the schematic's lock alone holds the project
  const std::string before = text();
  const json read = classes({});
  EXPECT_EQ(read["kicadOpen"], true);
  const json same = classes({{"set", {{"name", "Default"}, {"clearance", 0.3}}}});
  EXPECT_EQ(same["success"], true) << "no change answers before the open check";
  json dry_args = edit;
  dry_args["dryRun"] = true;
  EXPECT_EQ(classes(dry_args)["success"], true) << "so does a dry run";

  const json refused = classes(edit);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["errorCode"], "project_open") << refused.dump(2);
  EXPECT_EQ(refused["error"],
            "KiCad has this project open; it keeps the project settings in memory and would overwrite this edit on "
            "its next save");
  EXPECT_EQ(refused["_hint"],
            "Save and close the project in KiCad (kicad_close), then repeat the call; or pass allowOpen:true and "
            "reopen the project without saving it first.");
  EXPECT_EQ(refused["locks"], json({(dir_.path / "~c.kicad_sch.lck").generic_string()}));
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_EQ(refused["changes"].size(), 1u);
  EXPECT_EQ(refused.contains("_reportIssues"), !trelvo::is_user_failure(refused)) << refused.dump();
  EXPECT_EQ(text(), before);
  EXPECT_FALSE(fs::exists(backup())) << "neither the file nor its backup moved";

  json stringy = edit;
  stringy["allowOpen"] = "true";
  EXPECT_EQ(classes(stringy)["errorCode"], "project_open") << "only the JSON value true allows it";
  json allowed = edit;
  allowed["allowOpen"] = true;
  const json written = classes(allowed);
  EXPECT_EQ(written["mutated"], true) << written.dump(2);
  EXPECT_EQ(written["kicadOpen"], true);
  EXPECT_EQ((*stored_class(stored(), "Default"))["clearance"], 0.25);
  EXPECT_EQ(trelvo_test::read_file(backup()), before);
}

// A lock this machine's KiCad wrote, with a KiCad program really running
// here (a process of that name): the project is held, file and backup stay.
TEST_F(RulesVerbs, OurLockWithKicadRunningHoldsTheProject) {
  const fs::path fake = dir_.path / "bin" / "pcbnew";
  fs::create_directories(fake.parent_path());
  fs::copy_file("/bin/sleep", fake);
  char arg0[] = "pcbnew", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, fake.c_str(), nullptr, nullptr, argv, environ), 0);
  trelvo_test::write_file(dir_.path / "~c.kicad_pcb.lck",
                          json{{"hostname", kcore::this_machine_name()}, {"username", "me"}}.dump());
  const json refused = classes({{"set", {{"name", "Default"}, {"clearance", 0.25}}}});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(refused["errorCode"], "project_open") << refused.dump(2);
  EXPECT_EQ(refused["locks"], json({(dir_.path / "~c.kicad_pcb.lck").generic_string()}));
  EXPECT_EQ(text(), original_);
  EXPECT_FALSE(fs::exists(backup()));
}

// Two agents editing one project at once through the server: every edit
// either lands or is refused as changed under it; none is lost silently.
TEST_F(RulesVerbs, TwoWritersAtOnceLoseNoEdit) {
  classes({{"set", {{{"name", "A"}}, {{"name", "B"}}}}});
  constexpr int kRounds = 12;
  std::atomic<int> written{0}, refused{0}, other{0};
  std::map<std::string, double> last;
  std::mutex last_mutex;
  auto writer = [&](const std::string& name) {
    for (int i = 1; i <= kRounds; ++i) {
      const double mm = 0.1 + 0.01 * i;
      const json reply = classes({{"set", {{"name", name}, {"clearance", mm}}}});
      if (reply["mutated"] == true) {
        ++written;
        const std::lock_guard<std::mutex> hold(last_mutex);
        last[name] = mm;
      } else if (reply["errorCode"] == "file_changed") {
        ++refused;
        EXPECT_EQ(reply["mutated"], false);
      } else {
        ++other;
        ADD_FAILURE() << reply.dump(2);
      }
    }
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  EXPECT_EQ(written + refused, 2 * kRounds);
  EXPECT_EQ(other, 0);
  const json final_project = stored();
  for (const char* name : {"A", "B"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(last.count(name)) << "each writer landed at least once";
    EXPECT_EQ((*stored_class(final_project, name))["clearance"], last[name]) << "its last landed edit is there";
  }
  std::printf("over HTTP: written %d, refused as changed %d\n", written.load(), refused.load());
}

// Each served verb's catalogue example runs as written, as a dry run, once
// its path names a real project.
TEST_F(RulesVerbs, CatalogueExamplesRunAsDryRuns) {
  int served = 0;
  for (const trelvo::VerbSpec* spec : trelvo::verb_catalogue()) {
    if (!spec->name.starts_with("kicad_") || !spec->run) continue;
    bool ours = false;
    for (const trelvo::VerbSpec& row : trelvo::rules_catalogue()) ours = ours || row.name == spec->name;
    if (!ours) continue;
    ++served;
    SCOPED_TRACE(std::string(spec->name));
    const std::string example(spec->example);
    ASSERT_TRUE(example.starts_with(std::string(spec->name) + " "));
    json args = json::parse(example.substr(spec->name.size() + 1));
    EXPECT_EQ(args["dryRun"], true);
    args["filePath"] = board().string();
    const json reply = verb(std::string(spec->name), args);
    EXPECT_EQ(reply["success"], true) << reply.dump(2);
    EXPECT_EQ(reply["mutated"], false);
    ASSERT_TRUE(reply["changes"].is_array()) << reply.dump(2);
    EXPECT_GT(reply["changes"].size(), 0u);
    for (std::string_view text : {spec->summary, spec->input, spec->hint}) EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(text(), original_);
  EXPECT_FALSE(fs::exists(dir_.path / "c.kicad_dru"));
}

// The composite verb that defines a differential pair writes its class
// through the real net classes verb, on a copy of a demo.
TEST_F(RulesVerbs, DiffPairsWriteTheirClassThroughTheRealVerb) {
  const fs::path hub = dir_.path / "hub";
  fs::create_directories(hub);
  for (const char* ext : {".kicad_pro", ".kicad_pcb"})
    fs::copy_file(trelvo_test::kDemos9 / "stickhub" / (std::string("StickHub") + ext),
                  hub / (std::string("StickHub") + ext));
  const std::string file = (hub / "StickHub.kicad_pcb").string();
  const std::string pro = (hub / "StickHub.kicad_pro").string();
  const std::string before = trelvo_test::read_file(pro);
  const json define = {{"filePath", file}, {"name", "USB2"}, {"pos", "/U2D+"}, {"neg", "/U2D-"}, {"widthMm", 0.2},
                       {"gapMm", 0.15}};
  json dry_args = define;
  dry_args["dryRun"] = true;
  EXPECT_EQ(verb("kicad_diff_pairs", dry_args)["success"], true);
  EXPECT_EQ(trelvo_test::read_file(pro), before);
  const json defined = verb("kicad_diff_pairs", define);
  ASSERT_EQ(defined["success"], true) << defined.dump(2);
  EXPECT_EQ(defined["mutated"], true);
  EXPECT_EQ(defined["pair"], json({{"name", "USB2"}, {"pos", "/U2D+"}, {"neg", "/U2D-"}}));
  const json cls = *stored_class(json::parse(trelvo_test::read_file(pro)), "USB2");
  EXPECT_EQ(cls["diff_pair_width"], 0.2);
  EXPECT_EQ(cls["diff_pair_gap"], 0.15);
  const json listed = verb("kicad_diff_pairs", {{"filePath", file}});
  ASSERT_EQ(listed["success"], true) << listed.dump(2);
  bool found = false;
  for (const json& p : listed["pairs"])
    if (p["pos"] == "/U2D+") found = p["netclass"] == "USB2";
  EXPECT_TRUE(found) << listed["pairs"].dump();
  const json removed = verb("kicad_diff_pairs", {{"filePath", file}, {"name", "USB2"}, {"remove", true}});
  EXPECT_EQ(removed["changes"], json({{{"removedClass", "USB2"}}})) << removed.dump(2);
  const json after = json::parse(trelvo_test::read_file(pro));
  EXPECT_EQ(after["net_settings"], json::parse(before)["net_settings"]) << "the class and its patterns are gone";
}

}  // namespace
