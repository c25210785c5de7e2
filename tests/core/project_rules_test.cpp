// The read-plan-write cycle of a project file's rules: finding the file,
// KiCad's lock files, dry runs, refusals that write nothing, two writers at
// once, and kicad-cli 10's DRC agreeing with every edit.
#include "kicad-core/project/project_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_template.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/process_names.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t rules_field(std::string_view arg) {
  const auto fields = kcore::netclass_fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].arg == arg) return i;
  ADD_FAILURE() << "no field " << arg;
  return 0;
}

kcore::KicadProcessProbe kicad_running(bool yes) {
  return [yes] {
    kplat::KicadProcesses p;
    p.running = yes ? kplat::KicadRunning::yes : kplat::KicadRunning::no;
    if (yes) p.pids = {4242};
    return p;
  };
}

// A netclass edit as a cycle step.
std::function<kcore::Status(json&, json&)> netclass_step(kcore::NetclassEdit edit) {
  return [edit = std::move(edit)](json& project, json& changes) {
    return kcore::apply_netclass_edit(project, edit, changes);
  };
}

kcore::NetclassEdit set_clearance(const std::string& cls, double mm) {
  return {.set = std::vector<kcore::NetclassUpdate>{{cls, {{rules_field("clearance"), mm}}}}};
}

json classes_report(const json& project, const fs::path& file) {
  fs::path board = file;
  board.replace_extension(".kicad_pcb");
  return kcore::netclass_report(project, kcore::board_net_names(board));
}

class ProjectRulesCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = dir_.path / "p.kicad_pro";
    original_ = kcore::project_json_text(json::parse(R"j({"net_settings": {"classes": [
        {"name": "Default", "clearance": 0.2, "priority": 2147483647}], "meta": {"version": 4},
        "netclass_patterns": []}, "board": {"design_settings": {"rules": {"min_clearance": 0.2}}},
        "unknown_tool_key": {"kept": [1, 2.5, "x"]}})j"));
    trelvo_test::write_file(project_, original_);
  }

  kcore::Result<kcore::ProjectRulesOutcome> run(kcore::ProjectRulesCall call) {
    if (call.given.empty()) call.given = (dir_.path / "p.kicad_pcb").string();
    if (!call.report) call.report = classes_report;
    return kcore::run_project_rules(call);
  }

  void lock(const std::string& name, const std::string& host) {
    trelvo_test::write_file(dir_.path / name, json{{"hostname", host}, {"username", "someone"}}.dump());
  }

  std::string text() const { return trelvo_test::read_file(project_); }
  fs::path backup() const { return fs::path(project_.string() + ".zelk-bak"); }

  trelvo_test::TempDir dir_;
  fs::path project_;
  std::string original_;
};

TEST_F(ProjectRulesCycle, FindsTheProjectBesideABoardOrNothing) {
  struct Case {
    std::string given;
    const char* found;  // null: project_not_found
    const char* why;
  };
  fs::create_directories(dir_.path / "folder.kicad_pro");
  trelvo_test::write_file(dir_.path / "other.kicad_pcb", "(kicad_pcb)");
  const std::vector<Case> cases = {
      {(dir_.path / "p.kicad_pcb").string(), "p.kicad_pro", "a board names its project"},
      {(dir_.path / "p.kicad_pro").string(), "p.kicad_pro", "the project itself"},
      {(dir_.path / "p").string(), "p.kicad_pro", "a path without an extension gets one"},
      {(dir_.path / "p.KICAD_PRO").string(), "p.kicad_pro", "the extension is compared exactly, then replaced"},
      {(dir_.path / "other.kicad_pcb").string(), nullptr, "a board whose stem has no project"},
      {(dir_.path / "folder.kicad_pro").string(), nullptr, "a folder is no project file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::Result<fs::path> got = kcore::rules_project_file(c.given);
    if (c.found) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->filename(), c.found);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "project_not_found");
    fs::path expected(c.given);
    if (expected.extension() != ".kicad_pro") expected.replace_extension(".kicad_pro");
    EXPECT_EQ(got.error().message, "no project file at " + expected.string());
    EXPECT_FALSE(got.error().detail_or_empty().contains("_hint")) << "the verb words the advice";
  }
}

TEST_F(ProjectRulesCycle, LockFilesInKicadsOrder) {
  EXPECT_TRUE(kcore::project_lock_files(project_).empty());
  lock("~p.kicad_sch.lck", "elsewhere");
  EXPECT_EQ(kcore::project_lock_files(project_), std::vector<std::string>{(dir_.path / "~p.kicad_sch.lck").string()});
  lock("~p.kicad_pro.lck", "elsewhere");
  lock("~p.kicad_pcb.lck", "elsewhere");
  lock("~q.kicad_pcb.lck", "elsewhere");
  const std::vector<std::string> all = kcore::project_lock_files(project_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].ends_with("~p.kicad_pro.lck") && all[1].ends_with("~p.kicad_pcb.lck") &&
              all[2].ends_with("~p.kicad_sch.lck"));
}

TEST_F(ProjectRulesCycle, ReadsWriteNothing) {
  auto read = run({.edit = {}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->stage, kcore::ProjectRulesStage::Read);
  EXPECT_EQ(read->projectPath, project_.string());
  EXPECT_FALSE(read->kicadOpen);
  EXPECT_EQ(*read->changes, json::array());
  EXPECT_EQ((*read->report)["classCount"], 1);
  EXPECT_EQ(text(), original_);
  EXPECT_FALSE(fs::exists(backup()));
}

// The answers that come before the open check, and the check itself: a
// project KiCad holds (a lock file while KiCad runs) is refused, and neither
// the file nor its backup moves.
TEST_F(ProjectRulesCycle, OpenProjectIsRefusedAfterDryRunAndNoChange) {
  trelvo_test::write_file(backup(), "an older backup");
  lock("~p.kicad_sch.lck", kplat::host_name());
  const kcore::KicadProcessProbe running = kicad_running(true);

  auto same = run({.edit = netclass_step(set_clearance("Default", 0.2)), .probe = running});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->stage, kcore::ProjectRulesStage::NoChange);
  EXPECT_TRUE(same->kicadOpen) << "the schematic's lock alone counts";

  auto dry = run({.dryRun = true, .edit = netclass_step(set_clearance("Default", 0.3)), .probe = running});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->stage, kcore::ProjectRulesStage::DryRun);
  EXPECT_EQ(*dry->changes, json::parse(R"j([{"class": "Default", "field": "clearance", "from": 0.2, "to": 0.3}])j"));
  EXPECT_EQ((*dry->report)["classes"][0]["clearance"], 0.3) << "the report shows what the write would make";

  auto refused = run({.edit = netclass_step(set_clearance("Default", 0.3)), .probe = running});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "project_open");
  EXPECT_EQ(refused.error().message,
            "KiCad has this project open; it keeps the project settings in memory and would overwrite this edit on "
            "its next save");
  const json& detail = refused.error().detail_or_empty();
  EXPECT_EQ(detail["locks"], json::array({(dir_.path / "~p.kicad_sch.lck").string()}));
  EXPECT_EQ(detail["mutated"], false);
  EXPECT_EQ(detail["changes"], *dry->changes);
  EXPECT_EQ(text(), original_);
  EXPECT_EQ(trelvo_test::read_file(backup()), "an older backup");

  auto allowed = run({.allowOpen = true, .edit = netclass_step(set_clearance("Default", 0.3)), .probe = running});
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->stage, kcore::ProjectRulesStage::Written);
  EXPECT_EQ(allowed->backup, backup().string());
  EXPECT_EQ(trelvo_test::read_file(backup()), original_);
  json expected = json::parse(original_);
  expected["net_settings"]["classes"][0]["clearance"] = 0.3;
  EXPECT_EQ(text(), kcore::project_json_text(expected)) << "one value moved, unknown keys kept";
  EXPECT_EQ((*allowed->report)["classes"][0]["clearance"], 0.3);
}

TEST_F(ProjectRulesCycle, WhichLocksHoldTheProject) {
  struct Case {
    const char* host;  // written into the lock; null: not JSON
    bool kicad_runs;
    bool open;
    const char* why;
  };
  const std::string here = kplat::host_name();
  const std::vector<Case> cases = {
      {here.c_str(), true, true, "a lock of this machine while KiCad runs"},
      {here.c_str(), false, false, "a lock a crash here left: KiCad runs no more"},
      {nullptr, false, false, "a broken lock and no KiCad"},
      {"another-machine", false, true, "a lock of another machine may be live there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path lock = dir_.path / "~p.kicad_pcb.lck";
    if (c.host) this->lock("~p.kicad_pcb.lck", c.host);
    else trelvo_test::write_file(lock, "{not json");
    auto read = run({.edit = {}, .probe = kicad_running(c.kicad_runs)});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kicadOpen, c.open);
    EXPECT_EQ(read->staleLocks.size(), c.open ? 0u : 1u);
    EXPECT_TRUE(fs::exists(lock)) << "a read never removes a lock";
  }
}

TEST_F(ProjectRulesCycle, FailuresWriteNothing) {
  auto unknown = run({.edit = netclass_step({.assign = kcore::NetclassAssign{"Nope", {"X"}}})});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_netclass");
  EXPECT_EQ(text(), original_);

  // Another program rewrites the file while the edit is planned.
  const std::string theirs = original_ + "\n";
  auto raced = run({.edit = [&](json& project, json& changes) {
    trelvo_test::write_file(project_, theirs);
    return kcore::apply_netclass_edit(project, set_clearance("Default", 0.5), changes);
  }});
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code, "file_changed");
  EXPECT_EQ(raced.error().detail_or_empty()["mutated"], false);
  EXPECT_EQ(text(), theirs);
  EXPECT_FALSE(fs::exists(backup()));

  struct Broken {
    std::string bytes;
    const char* code;
    const char* message;  // after the path
    const char* why;
  };
  const std::vector<Broken> broken = {
      {"{\"net_settings\": ", "project_unparsable", " is not valid JSON: ", "cut short"},
      {"{\"a\": \"\xff\"}", "project_unreadable", ": the file is not valid UTF-8", "not UTF-8"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.why);
    trelvo_test::write_file(project_, b.bytes);
    for (bool edit : {false, true}) {
      auto got = run({.edit = edit ? netclass_step(set_clearance("Default", 0.5)) : nullptr});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, b.code);
      EXPECT_NE(got.error().message.find(b.message), std::string::npos) << got.error().message;
      EXPECT_EQ(trelvo_test::read_file(project_), b.bytes) << "never overwritten";
    }
  }
  trelvo_test::write_file(project_, "[1, 2]");
  auto listed = run({.edit = netclass_step(set_clearance("Default", 0.5))});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "project_unparsable");
  EXPECT_EQ(listed.error().message, project_.string() + " is not a KiCad project file: its JSON is not an object");
  EXPECT_TRUE(run({.edit = {}})) << "a read of it reports nothing";
  EXPECT_EQ(text(), "[1, 2]");
}

// Two writers on one project, each moving its own class: every edit that
// answered "written" is in the file at the end, and any other was refused
// as stale. None is lost.
TEST_F(ProjectRulesCycle, TwoWritersNeverLoseAnEdit) {
  json project = json::parse(original_);
  for (const char* name : {"A", "B"}) project["net_settings"]["classes"].push_back({{"name", name}, {"clearance", 0.0}});
  trelvo_test::write_file(project_, kcore::project_json_text(project));
  constexpr int kRounds = 150;
  std::atomic<int> written{0}, stale{0};
  std::map<std::string, double> last;
  std::mutex last_mutex;
  auto writer = [&](const std::string& cls) {
    for (int i = 1; i <= kRounds; ++i) {
      const double mm = i / 1000.0;
      auto got = run({.edit = netclass_step(set_clearance(cls, mm)), .report = [](const json&, const fs::path&) {
                        return json::object();
                      }});
      if (got) {
        ++written;
        const std::lock_guard<std::mutex> hold(last_mutex);
        last[cls] = mm;
      } else {
        ASSERT_EQ(got.error().code, "file_changed") << got.error().message;
        ++stale;
      }
    }
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  EXPECT_EQ(written + stale, 2 * kRounds);
  const json final_project = json::parse(text());
  for (const char* name : {"A", "B"}) {
    SCOPED_TRACE(name);
    const json* cls = kcore::find_netclass(final_project["net_settings"]["classes"], name);
    ASSERT_NE(cls, nullptr);
    ASSERT_TRUE(last.count(name));
    EXPECT_EQ((*cls)["clearance"], last[name]) << "the last edit this writer was told had landed";
  }
  std::printf("written %d, refused as stale %d\n", written.load(), stale.load());
}

// ---- KiCad's DRC agrees ----

std::map<std::string, int> drc_counts(const fs::path& board, std::vector<json>* violations = nullptr) {
  const kcore::CheckRun run =
      kcore::run_check_report(trelvo_test::kCli10, kcore::CheckKind::Drc, board, {}, std::chrono::seconds(240));
  std::map<std::string, int> counts;
  if (!run.report) {
    ADD_FAILURE() << "kicad-cli 10 gave no DRC report: " << run.run.stderr_text;
    return counts;
  }
  EXPECT_EQ((*run.report)["kicad_version"].get<std::string>().substr(0, 3), "10.") << "KiCad 10 through the shim";
  for (const json& v : (*run.report)["violations"]) {
    ++counts[v["type"].get<std::string>()];
    if (violations) violations->push_back(v);
  }
  counts["unconnected"] = static_cast<int>((*run.report)["unconnected_items"].size());
  return counts;
}

double smallest_actual(const std::vector<json>& violations) {
  double least = 1e9;
  for (const json& v : violations) {
    const std::string d = v["description"];
    const std::size_t at = d.find("actual ");
    if (v["type"] == "clearance" && at != std::string::npos) least = std::min(least, std::stod(d.substr(at + 7)));
  }
  return least;
}

// A copy of a KiCad 10 demo, edited through the cycle and checked by
// kicad-cli 10 after each step: the Default clearance, the minimum track
// width and a class given to one net by a pattern each make KiCad flag what
// they should, and undoing each returns the counts (and the file) to where
// they were.
TEST(ProjectRulesOnKicad, DrcAgreesWithEachEditAndEachUndo) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  trelvo_test::TempDir tmp;
  const fs::path demo = trelvo_test::kDemos10 / "complex_hierarchy";
  for (const char* ext : {".kicad_pro", ".kicad_pcb"})
    fs::copy_file(demo / (std::string("complex_hierarchy") + ext), tmp.path / (std::string("c") + ext));
  const fs::path board = tmp.path / "c.kicad_pcb", pro = tmp.path / "c.kicad_pro";
  const std::string original = trelvo_test::read_file(pro);
  const auto none = [](const json&, const fs::path&) { return json::object(); };
  const auto edit = [&](std::function<kcore::Status(json&, json&)> step) {
    auto got = kcore::run_project_rules({.given = board.string(), .edit = std::move(step), .report = none,
                                         .probe = kicad_running(false)});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->stage, kcore::ProjectRulesStage::Written);
  };
  const auto board_rule = [](const char* key, double mm) {
    return [key, mm](json& project, json& changes) {
      kcore::BoardRulesEdit rules;
      rules.rules = {{kcore::find_board_constraint(key), mm}};
      return kcore::apply_board_rules_edit(project, rules, changes);
    };
  };
  const std::map<std::string, int> baseline = drc_counts(board);
  EXPECT_EQ(baseline.count("clearance"), 0u);
  EXPECT_EQ(baseline.count("track_width"), 0u);
  const json start = json::parse(original);
  const double clearance = (*kcore::default_netclass(start))["clearance"];
  const double min_width = start["board"]["design_settings"]["rules"]["min_track_width"];

  // Far above every gap: clearance errors appear, and the least gap they
  // report is the board's smallest copper gap under the Default class.
  edit(netclass_step(set_clearance("Default", 2.0)));
  std::vector<json> wide;
  const std::map<std::string, int> raised = drc_counts(board, &wide);
  EXPECT_GT(raised.count("clearance") ? raised.at("clearance") : 0, 0);
  const double gap = smallest_actual(wide);
  ASSERT_LT(gap, 2.0);
  ASSERT_GE(gap, clearance) << "the board passes its own rules";
  edit(netclass_step(set_clearance("Default", gap + 0.01)));
  const std::map<std::string, int> just_above = drc_counts(board);
  EXPECT_GT(just_above.count("clearance") ? just_above.at("clearance") : 0, 0) << "a hair above the smallest gap";
  edit(netclass_step(set_clearance("Default", clearance)));
  EXPECT_EQ(drc_counts(board), baseline) << "undone";

  edit(board_rule("minTrackWidth", 0.5));
  const std::map<std::string, int> thin = drc_counts(board);
  EXPECT_GT(thin.count("track_width") ? thin.at("track_width") : 0, 0);
  edit(board_rule("min_track_width", min_width));
  EXPECT_EQ(drc_counts(board), baseline) << "undone";

  // KiCad does not check a class's track width in DRC; its clearance it
  // does, so the class is wide in both and the clearance shows which nets
  // it holds.
  const std::string net = "/ampli_ht_vertical/PIEZO_IN";
  edit(netclass_step({.set = std::vector<kcore::NetclassUpdate>{{"Wide", {{rules_field("clearance"), 1.0},
                                                                          {rules_field("trackWidth"), 1.0}}}},
                      .assign = kcore::NetclassAssign{"Wide", {net}}}));
  std::vector<json> flagged;
  const std::map<std::string, int> classed = drc_counts(board, &flagged);
  EXPECT_GT(classed.count("clearance") ? classed.at("clearance") : 0, 0);
  for (const json& v : flagged) {
    if (v["type"] != "clearance") continue;
    SCOPED_TRACE(v.dump());
    EXPECT_NE(v["description"].get<std::string>().find("netclass 'Wide'"), std::string::npos);
    bool names_net = false;
    for (const json& item : v["items"])
      names_net = names_net || item["description"].get<std::string>().find("[" + net + "]") != std::string::npos;
    EXPECT_TRUE(names_net) << "every flag touches the one net of the class";
  }
  edit(netclass_step({.remove = std::string("Wide")}));
  EXPECT_EQ(drc_counts(board), baseline) << "undone";
  EXPECT_EQ(trelvo_test::read_file(pro), original) << "every undo put the file back byte for byte";
}

}  // namespace

// A length in a custom rule needs its unit. KiCad refuses a bare number, or
// a unit it does not know, and then applies none of the file's rules: the
// track width rule that follows is void too. Our reading of the same file
// must say the same, rule for rule, with kicad-cli 10 as the judge.
TEST(CustomRulesOnKicad, LengthsWithoutKicadsUnitsVoidTheWholeFile) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  struct Case {
    const char* min;
    bool applies;
  };
  const Case cases[] = {{"1 mm", true}, {"40mil", true}, {"0.04in", true}, {"1", false}, {"1000um", false}, {"1MM", false}};
  const fs::path demo = trelvo_test::kDemos10 / "complex_hierarchy";
  trelvo_test::TempDir tmp;
  std::vector<std::thread> runs;
  std::vector<std::map<std::string, int>> counts(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path dir = tmp.path / std::to_string(i);
    fs::create_directories(dir);
    for (const char* ext : {".kicad_pro", ".kicad_pcb"})
      fs::copy_file(demo / (std::string("complex_hierarchy") + ext), dir / (std::string("c") + ext));
    const std::string dru = std::string("(version 1)\n(rule wide (constraint clearance (min ") + cases[i].min +
                            ")))\n(rule thin (constraint track_width (min 5mm)))\n";
    trelvo_test::write_file(dir / "c.kicad_dru", dru);
    const json ours = kcore::rules_by_kind(json::parse(trelvo_test::read_file(dir / "c.kicad_pro")), dru);
    SCOPED_TRACE(cases[i].min);
    EXPECT_EQ(ours.contains("customRulesError"), !cases[i].applies) << ours.value("customRulesError", json()).dump();
    std::size_t custom = 0;
    for (const auto& [kind, rows] : ours["rulesByKind"].items())
      for (const json& r : rows) custom += r["source"] == "custom";
    EXPECT_EQ(custom, cases[i].applies ? 2u : 0u);
    if (cases[i].applies) { EXPECT_NEAR(ours["rulesByKind"]["Clearance"][0]["minMm"].get<double>(), 1.0, 0.02); }
  }
  // Two DRC runs at a time: the machine is shared.
  for (std::size_t from = 0; from < std::size(cases); from += 2) {
    for (std::size_t i = from; i < std::min(from + 2, std::size(cases)); ++i)
      runs.emplace_back([&, i] { counts[i] = drc_counts(tmp.path / std::to_string(i) / "c.kicad_pcb"); });
    for (std::thread& t : runs) t.join();
    runs.clear();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].min);
    EXPECT_EQ(counts[i].count("clearance") > 0, cases[i].applies) << "KiCad's reading of the wide rule";
    EXPECT_EQ(counts[i].count("track_width") > 0, cases[i].applies) << "the rule after it stands or falls with it";
  }
}
