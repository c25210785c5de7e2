#include "kicad-core/server_state/progress.h"
#include "kicad-core/base/rounding.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/state_files.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

void write_progress_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<json> log_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

kcore::SteadyTime seconds_ago(double s) {
  return std::chrono::steady_clock::now() -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = trelvo_test::make_temp_dir("zelk-progress-"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(ProgressTest, EstimatesFollowTheClassDefaultsAndTheOverdueRule) {
  struct Case {
    const char* phase;
    double elapsed;
    json percent;
    double estimated;
    json eta;
    const char* confidence;
    json overdue;  // null: no key
    bool far_longer;
  };
  const Case kCases[] = {
      {"demo_tour", 5, nullptr, 0.0, nullptr, "unknown", nullptr, false},
      {"show_symbol", 0, 0, 12.0, 12.0, "typical", false, false},
      {"show_symbol", 6, 40, 12.0, 6.0, "typical", false, false},
      {"show_symbol", 12, 80, 12.0, 0.0, "typical", false, false},
      {"show_symbol", 15, 83, 18.8, 3.8, "typical", true, false},
      {"show_symbol", 24, 87, 30.0, 6.0, "typical", true, false},
      {"show_symbol", 30, 89, 37.5, 7.5, "unknown", true, true},
      {"show_symbol", -3, 0, 12.0, 12.0, "typical", false, false},
      {"upgrade", 60, 20, 240.0, 180.0, "typical", false, false},
  };
  kcore::ProgressRegistry reg(dir_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.phase) + " after " + std::to_string(c.elapsed));
    const json r = reg.estimate_progress(c.phase, "opening", c.elapsed, "cold", false);
    EXPECT_EQ(r["phase"], std::string("kicad.") + c.phase);
    EXPECT_EQ(r["percent"], c.percent);
    EXPECT_DOUBLE_EQ(r["estimatedSec"].get<double>(), c.estimated);
    EXPECT_EQ(r["etaSec"], c.eta);
    EXPECT_EQ(r["confidence"], c.confidence);
    EXPECT_EQ(r["startKind"], "cold");
    if (c.overdue.is_null()) EXPECT_FALSE(r.contains("overdue"));
    else EXPECT_EQ(r["overdue"], c.overdue);
    EXPECT_EQ(r["stepLabel"], c.far_longer
                                  ? "opening (taking far longer than this machine ever has)"
                                  : "opening");
    EXPECT_FALSE(r.contains("measured"));
    EXPECT_FALSE(r.contains("kicad"));
    EXPECT_FALSE(r.contains("done"));
  }
}

TEST_F(ProgressTest, EstimatesLearnFromMeasuredSamples) {
  struct Case {
    const char* file;  // the timings file
    const char* phase;
    const char* kind;
    double estimate;
    const char* confidence;
  };
  const Case kCases[] = {
      {R"({"export:warm":[10,20,30]})", "export", "warm", 20, "measured"},
      {R"({"export:warm":[40,10,30,20]})", "export", "warm", 30, "measured"},
      {R"({"show_project:cold":[4]})", "show_project", "cold", 7, "typical"},
      {R"({"autoroute:warm":[2,6]})", "autoroute", "warm", 5, "typical"},
      {R"({"autoroute:warm":[2,6]})", "autoroute", "", 5, "typical"},
      {R"({"export:cold":[1,1,1]})", "export", "warm", 8, "typical"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    write_progress_file(dir_ / "kicad-trelvo-timings.json", c.file);
    kcore::ProgressRegistry reg(dir_);
    const json r = reg.estimate_progress(c.phase, "x", 0.5, c.kind, false);
    EXPECT_DOUBLE_EQ(r["estimatedSec"].get<double>(), c.estimate);
    EXPECT_EQ(r["confidence"], c.confidence);
  }
  // Overdue against a measured estimate is only "typical".
  write_progress_file(dir_ / "kicad-trelvo-timings.json", R"({"export:warm":[10,10,10]})");
  kcore::ProgressRegistry reg(dir_);
  EXPECT_EQ(reg.estimate_progress("export", "x", 15, "warm", false)["confidence"], "typical");
}

TEST_F(ProgressTest, FinishedRecordCarriesMeasuredAndNoOverdue) {
  kcore::ProgressRegistry reg(dir_);
  const json r = reg.estimate_progress("show_symbol", "done", 3.456, "warm", true);
  EXPECT_EQ(r["percent"], 100);
  EXPECT_EQ(r["etaSec"], 0.0);
  EXPECT_DOUBLE_EQ(r["elapsedSec"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(r["estimatedSec"].get<double>(), 3.5);
  EXPECT_FALSE(r.contains("overdue"));
  EXPECT_EQ(r["measured"], json({{"phase", "kicad.show_symbol"}, {"seconds", 3.46}, {"startKind", "warm"}}));
}

TEST(ProgressHelpers, TimingClassesPercentilesAndKeys) {
  for (const char* phase : {"cold_start", "warm_start", "show_3d_board", "export", "demo"})
    EXPECT_TRUE(kcore::timing_class_default_seconds(phase)) << phase;
  for (const char* phase : {"", "kicad_demo", "Export", "export_gerber"})
    EXPECT_FALSE(kcore::timing_class_default_seconds(phase)) << phase;
  EXPECT_EQ(kcore::percentile_rounded({}, 0.5), 0.0);
  EXPECT_EQ(kcore::percentile_rounded({3, 1, 2}, 0.5), 2.0);
  EXPECT_EQ(kcore::percentile_rounded({1, 2, 3, 4}, 0.5), 3.0);  // round(1.5) = 2
  EXPECT_EQ(kcore::percentile_rounded({1.234, 9}, 0.0), 1.23);
  EXPECT_EQ(kcore::percentile_rounded({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9), 9.0);
  EXPECT_EQ(kcore::sample_key("verb:export_gerber", ""), "verb:export_gerber:warm");
  EXPECT_EQ(kcore::strip_kicad_prefix("kicad_kicad_x"), "kicad_x");
  EXPECT_EQ(kcore::strip_kicad_prefix("show"), "show");
  EXPECT_EQ(kcore::round_decimals(18.75, 1), 18.8);
  EXPECT_EQ(kcore::round_decimals(-0.25, 1), -0.3);
  EXPECT_EQ(kcore::truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(kcore::truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(kcore::truncate_chars("abc", 5), "abc");
}

TEST_F(ProgressTest, SamplesKeepTheNewestTenAndTheFileMatches) {
  kcore::ProgressRegistry reg(dir_ / "fresh");  // the folder is made when missing
  for (int i = 1; i <= 11; ++i) reg.update_phase_timings("export", i + 0.004, "warm");
  reg.update_phase_timings("export", -1, "warm");
  reg.update_phase_timings("export", std::nan(""), "warm");
  reg.update_phase_timings("export", INFINITY, "warm");
  const auto samples = reg.phase_samples_snapshot();
  ASSERT_EQ(samples.at("export:warm").size(), 10u);
  EXPECT_EQ(samples.at("export:warm").front(), 2.0);
  EXPECT_EQ(samples.at("export:warm").back(), 11.0);
  const std::string text = read_file(dir_ / "fresh" / "kicad-trelvo-timings.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 19), "{\n  \"export:warm\": ");
  EXPECT_EQ(json::parse(text)["export:warm"], json({2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // A second process reads the same samples back.
  kcore::ProgressRegistry again(dir_ / "fresh");
  EXPECT_EQ(again.phase_samples_snapshot(), samples);
}

// Calls that end together write the file outside the registry's lock: the
// file must still end with every sample, never an older text over a newer one.
TEST_F(ProgressTest, TimingsWrittenByCallsEndingTogetherKeepEverySample) {
  kcore::ProgressRegistry reg(dir_);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < kEach; ++i) reg.update_phase_timings("verb:t" + std::to_string(t), i, "warm");
    });
  for (std::thread& t : threads) t.join();
  const kcore::PhaseSamples samples = reg.phase_samples_snapshot();
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [key, list] : samples) {
    SCOPED_TRACE(key);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), kEach - 1);
  }
  EXPECT_EQ(kcore::ProgressRegistry(dir_).phase_samples_snapshot(), samples);
}

// A request worker writes the file after its reply: until then the newest
// samples wait, and a registry reading meanwhile sees them already; after
// it, the file holds every key's newest sample and nothing else is left.
TEST_F(ProgressTest, TimingsWrittenAfterTheReplyKeepTheNewestSampleOnDisk) {
  const fs::path file = dir_ / "kicad-trelvo-timings.json";
  kcore::ProgressRegistry reg(dir_);
  reg.update_phase_timings("verb:a", 0.5, "warm");  // at once, outside a request
  ASSERT_EQ(json::parse(read_file(file))["verb:a:warm"], json({0.5}));
  {
    const kcore::StateWritesAfterReply after_reply;
    for (int i = 1; i <= 40; ++i) {
      reg.update_phase_timings("verb:a", i, "warm");
      reg.update_phase_timings("verb:b", 100 + i, "warm");
      EXPECT_EQ(kcore::ProgressRegistry(dir_).phase_samples_snapshot().at("verb:b:warm").back(), 100 + i);
    }
    EXPECT_EQ(json::parse(read_file(file))["verb:a:warm"], json({0.5})) << "written before the reply";
  }
  const json on_disk = json::parse(read_file(file));
  EXPECT_EQ(on_disk["verb:a:warm"].back(), 40);
  EXPECT_EQ(on_disk["verb:b:warm"].back(), 140);
  EXPECT_EQ(on_disk["verb:b:warm"].size(), kcore::kMaxSamplesPerKey);
  // Nothing but the file: the temporary of each write went with its rename.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProgressTest, TimingsFileLoadsNumbersOnlyAndSurvivesBadFiles) {
  write_progress_file(dir_ / "kicad-trelvo-timings.json", R"({"a:warm":[1,"two",2,null],"b:warm":5})");
  kcore::ProgressRegistry reg(dir_);
  const auto s = reg.phase_samples_snapshot();
  EXPECT_EQ(s.at("a:warm"), std::vector<double>({1, 2}));
  EXPECT_TRUE(s.at("b:warm").empty());
  for (const char* bad : {"not json", "[1,2]", "", "{\"a\":"}) {
    SCOPED_TRACE(bad);
    write_progress_file(dir_ / "kicad-trelvo-timings.json", bad);
    kcore::ProgressRegistry r(dir_);
    EXPECT_TRUE(r.phase_samples_snapshot().empty());
  }
}

TEST_F(ProgressTest, StepReportsNeverMoveTheBarBackAndNeedAnUnambiguousTarget) {
  kcore::ProgressRegistry reg(dir_);
  reg.begin_operation("show_symbol", "warm", "show_symbol starting", "agent-1");
  reg.set_progress_step("agent-1", "show_symbol", "loading", 50);
  reg.set_progress_step("agent-1", "show_symbol", "drawing", 30);
  json ops = reg.active_operations(false);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["stepLabel"], "drawing");
  EXPECT_EQ(ops[0]["percent"], 50);
  EXPECT_EQ(ops[0]["caller"], "agent-1");

  // A report from another caller reaches the only operation of that phase...
  reg.set_progress_step("helper", "show_symbol", "almost", 60);
  EXPECT_EQ(reg.active_operations(false)[0]["percent"], 60);
  // ...but not when two callers run it.
  reg.begin_operation("show_symbol", "warm", "second", "agent-2");
  reg.set_progress_step("agent-3", "show_symbol", "who?", 90);
  for (const json& op : reg.active_operations(false)) EXPECT_NE(op["stepLabel"], "who?");
  reg.set_progress_step("agent-9", "no_such_phase", "x", 10);  // nothing happens
  EXPECT_EQ(reg.operation_count(), 2u);
}

TEST_F(ProgressTest, ActiveOperationsSortBySequenceAndFilterByCaller) {
  kcore::ProgressRegistry reg(dir_);
  reg.begin_operation("show_symbol", "warm", "a", "zed");
  reg.begin_operation("export", "warm", "b", "amy");
  reg.begin_operation("show_symbol", "warm", "c", "amy");
  reg.begin_operation("show_symbol", "warm", "a again", "zed");  // replaces, new sequence
  json all = reg.active_operations(false);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["stepLabel"], "b");
  EXPECT_EQ(all[1]["stepLabel"], "c");
  EXPECT_EQ(all[2]["stepLabel"], "a again");
  EXPECT_EQ(all[2]["seq"], 4);
  EXPECT_EQ(reg.active_operations(true, "amy").size(), 2u);
  {
    kcore::CallerScope scope(kcore::CallerInfo{"zed", "c", ""});
    json mine = reg.active_operations(true);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["caller"], "zed");
  }
  // Without a caller the filter is "unknown".
  EXPECT_TRUE(reg.active_operations(true).empty());
  reg.end_operation("export", "amy");
  reg.end_operation("export", "nobody");
  EXPECT_EQ(reg.operation_count(), 2u);
}

TEST_F(ProgressTest, LogRotatesOnlyPastExactlyFourMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (Case c : {Case{kcore::kVerbTimesRotateBytes - 1, false}, Case{kcore::kVerbTimesRotateBytes, false},
                 Case{kcore::kVerbTimesRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    kcore::ProgressRegistry reg(dir_);
    const fs::path log = reg.verb_times_path();
    fs::remove(log);
    write_progress_file(fs::path(log.string() + ".1"), "older generation\n");
    write_progress_file(log, std::string(c.size - 1, 'x') + "\n");
    reg.append_verb_time_line("{\"n\":1}");
    if (c.rotates) {
      EXPECT_EQ(read_file(log), "{\"n\":1}\n");
      EXPECT_EQ(fs::file_size(log.string() + ".1"), c.size);
    } else {
      EXPECT_EQ(fs::file_size(log), c.size + 8);
      EXPECT_EQ(read_file(log.string() + ".1"), "older generation\n");
    }
  }
}

TEST_F(ProgressTest, ARecordAfterATornLineStaysItsOwnLine) {
  kcore::ProgressRegistry reg(dir_);
  const fs::path log = reg.verb_times_path();
  fs::remove(log);
  write_progress_file(log, "{\"n\":0}\n{\"verb\":\"cut sho");
  reg.append_verb_time_line("{\"n\":1}");
  reg.append_verb_time_line("{\"n\":2}");
  EXPECT_EQ(read_file(log), "{\"n\":0}\n{\"verb\":\"cut sho\n{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(ProgressTest, TimingLinesCutCallerAndNoteAndUseTheReplyOutcome) {
  const std::string long_caller = std::string(99, 'c') + "\xC3\xA9";  // 100 characters
  const std::string long_note = std::string(199, 'n') + "\xE2\x82\xAC";
  struct Case {
    json reply;
    bool ok;
    std::string note;
  };
  const Case kCases[] = {
      {{{"success", true}}, true, ""},
      {{{"data", 1}}, true, ""},
      {json::array(), true, ""},
      {{{"success", false}, {"error", "x"}, {"errorCode", "code"}}, false, "x"},
      {{{"success", false}, {"errorCode", "stale_board"}}, false, "stale_board"},
      {{{"success", false}}, false, "failed"},
      {{{"success", false}, {"error", long_note}}, false, std::string(120, 'n')},
  };
  kcore::ProgressRegistry reg(dir_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply.dump().substr(0, 60));
    fs::remove(reg.verb_times_path());
    json reply = c.reply;
    {
      kcore::VerbTimer timer("kicad_export_step", long_caller, std::nullopt, "warm", seconds_ago(1.5), reg);
      kcore::finish_verb_timing(timer, reply);
      EXPECT_TRUE(timer.finished());
    }  // dropping a recorded timer writes nothing more
    EXPECT_FALSE(reply.is_object() && reply.contains("progress"));  // no class, no progress
    const auto lines = log_lines(reg.verb_times_path());
    ASSERT_EQ(lines.size(), 1u);
    const json& l = lines[0];
    EXPECT_EQ(l.size(), 6u);
    EXPECT_EQ(l["verb"], "export_step");
    EXPECT_EQ(l["caller"], std::string(79, 'c') + "c");
    EXPECT_EQ(l["ok"], c.ok);
    EXPECT_EQ(l["note"], c.note);
    EXPECT_NEAR(l["seconds"].get<double>(), 1.5, 0.2);
    EXPECT_NEAR(l["at"].get<double>(), static_cast<double>(kcore::unix_now()), 5);
  }
  // A caller name that is not valid UTF-8 still gives a line.
  fs::remove(reg.verb_times_path());
  {
    kcore::VerbTimer timer("kicad_x", "bad\xFF", std::nullopt, "warm", seconds_ago(0), reg);
    (void)kcore::record_verb_timing(timer, true, "");
  }
  EXPECT_EQ(log_lines(reg.verb_times_path()).size(), 1u);
}

TEST_F(ProgressTest, OnlyRunsOfZeroToTwoHoursAreLogged) {
  struct Case {
    double seconds_ago;
    bool logged;
  };
  for (Case c : {Case{0.0, true}, Case{7199.0, true}, Case{7300.0, false}, Case{-30.0, false}}) {
    SCOPED_TRACE(c.seconds_ago);
    kcore::ProgressRegistry reg(dir_ / std::to_string(static_cast<int>(c.seconds_ago)));
    reg.begin_operation("show_symbol", "warm", "show_symbol starting", "a");
    json reply = {{"success", true}};
    {
      kcore::VerbTimer timer("kicad_show_symbol", "a", "show_symbol", "warm", seconds_ago(c.seconds_ago), reg);
      kcore::finish_verb_timing(timer, reply);
    }
    EXPECT_EQ(fs::exists(reg.verb_times_path()), c.logged);
    const auto samples = reg.phase_samples_snapshot();
    EXPECT_EQ(samples.count("verb:show_symbol:warm") == 1, c.logged);
    // The operation ends and a successful classed run adds its sample whatever t.
    EXPECT_EQ(reg.operation_count(), 0u);
    ASSERT_EQ(samples.count("show_symbol:warm"), 1u);
    EXPECT_EQ(reply["progress"]["percent"], 100);
  }
}

TEST_F(ProgressTest, ClassedVerbsGetTheirFinalProgressRecord) {
  kcore::ProgressRegistry reg(dir_);
  json ok_reply = {{"success", true}};
  {
    kcore::VerbTimer timer("kicad_show_symbol", "a", "show_symbol", "warm", seconds_ago(2), reg);
    kcore::finish_verb_timing(timer, ok_reply);
    json twice = kcore::record_verb_timing(timer, true, "");
    EXPECT_TRUE(twice.is_null());
  }
  const json& p = ok_reply["progress"];
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["stepLabel"], "done");
  EXPECT_EQ(p["etaSec"], 0.0);
  EXPECT_TRUE(p.contains("measured"));
  EXPECT_EQ(log_lines(reg.verb_times_path()).size(), 1u);

  const std::string note(200, 'z');
  json bad_reply = {{"success", false}, {"error", note}};
  {
    kcore::VerbTimer timer("kicad_show_symbol", "a", "show_symbol", "warm", seconds_ago(1), reg);
    kcore::finish_verb_timing(timer, bad_reply);
  }
  const json& f = bad_reply["progress"];
  EXPECT_TRUE(f["percent"].is_null());
  EXPECT_EQ(f["stepLabel"], std::string(80, 'z'));
  EXPECT_FALSE(f.contains("measured"));
  // The failed run added no sample to its phase: one sample from the success.
  EXPECT_EQ(reg.phase_samples_snapshot().at("show_symbol:warm").size(), 1u);
}

TEST_F(ProgressTest, DroppedTimerRecordsHandlerRaised) {
  kcore::ProgressRegistry reg(dir_);
  reg.begin_operation("export", "warm", "export_pdf starting", "a");
  { kcore::VerbTimer timer("kicad_export_pdf", "a", "export", "warm", seconds_ago(0.1), reg); }
  const auto lines = log_lines(reg.verb_times_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["note"], "handler raised");
  EXPECT_EQ(reg.operation_count(), 0u);
}

TEST_F(ProgressTest, RecentCallsFilterByCallerAndTheTailDropsACutLine) {
  const json lines = json::parse(R"([
    {"at":1,"caller":"a","note":"","ok":true,"seconds":1.5,"verb":"x"},
    {"at":2,"caller":"b","note":"boom","ok":false,"seconds":2,"verb":"y"},
    {"at":3,"note":"","ok":"yes","verb":"z"},
    {"at":4,"caller":7,"ok":false,"note":"","verb":"w"}
  ])");
  json all = kcore::recent_call_record(lines, std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], json({{"verb", "y"}, {"finishedAt", 2}, {"seconds", 2}, {"ok", false},
                          {"error", "boom"}, {"caller", "b"}}));
  EXPECT_EQ(all[2]["ok"], false);
  EXPECT_TRUE(all[2]["caller"].is_null());
  EXPECT_TRUE(all[2]["seconds"].is_null());
  EXPECT_TRUE(all[3]["error"].is_null());
  json mine = kcore::recent_call_record(lines, std::string("a"));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["error"], nullptr);

  const fs::path log = dir_ / "log.jsonl";
  std::string text;
  for (int i = 0; i < 100; ++i) text += json{{"at", i}, {"pad", std::string(50, 'p')}}.dump() + "\n";
  text += "not json\n";
  write_progress_file(log, text);
  json tail = kcore::read_verb_times_tail(log, 700);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back()["at"], 99);
  for (const json& l : tail) EXPECT_TRUE(l.contains("pad"));  // the cut first line is gone
  EXPECT_EQ(kcore::read_verb_times_tail(log).size(), 100u);
  EXPECT_TRUE(kcore::read_verb_times_tail(dir_ / "missing").empty());
}

TEST(UserStateDir, ProfileThenHomeThenTemp) {
  trelvo_test::ScopedEnv env;
  env.set("USERPROFILE", "/p").set("HOME", "/h");
  EXPECT_EQ(kcore::user_state_dir(), fs::path("/p/.zelk"));
  env.unset("USERPROFILE");
  EXPECT_EQ(kcore::user_state_dir(), fs::path("/h/.zelk"));
  env.unset("HOME");
  EXPECT_EQ(kcore::user_state_dir(), fs::temp_directory_path() / ".zelk");
}
