#include "kicad-core/freerouting/autoroute_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/server_state/progress.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using kcore::JobClock;

TEST(RouteJobTable, IdsCountUpAndABoardHasOneRunningJobWhateverItsSpelling) {
  kcore::RouteJobTable table;
  auto lock = table.lock();
  const JobClock::time_point t0 = JobClock::now();
  const std::string key = kcore::board_job_key("C:\\Boards\\Amp.kicad_pcb");
  EXPECT_EQ(key, kcore::board_job_key("c:/boards/amp.kicad_pcb"));
  const std::string first = table.register_job(key, "C:/Boards/Amp.kicad_pcb", "agent", t0);
  const std::string second = table.register_job("other", "other", "agent", t0);
  EXPECT_EQ(first.rfind("autoroute-1-", 0), 0u) << first;
  EXPECT_EQ(first.size(), std::string("autoroute-1-").size() + 8);
  EXPECT_EQ(second.rfind("autoroute-2-", 0), 0u) << second;
  EXPECT_EQ(table.find(first)->caller, "agent");
  for (const char* blank : {"", " \t"})
    EXPECT_EQ(table.find(table.register_job("blank", "blank", blank, t0))->caller, "unknown") << "'" << blank << "'";
  ASSERT_NE(table.find_running(key), nullptr);
  EXPECT_EQ(table.find_running(key)->job, first);
  const json busy = kcore::job_busy_fields(*table.find_running(key), t0 + 2400ms);
  EXPECT_EQ(busy["job"], first);
  EXPECT_EQ(busy["elapsedSec"], 2.0) << "rounded half away from zero";
  EXPECT_EQ(busy["percent"], 0);
  table.finish(first, {{"success", true}}, t0 + 3s);
  EXPECT_EQ(table.find_running(key), nullptr) << "an ended job frees its board";
  const json listed = kcore::jobs_list_json(table);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(json({listed[0], listed[1]}),
            json::parse(R"([{"job":")" + first + R"(","status":"done","boardPath":"C:/Boards/Amp.kicad_pcb"},
                           {"job":")" + second + R"(","status":"running","boardPath":"other"}])"));
}

TEST(RouteJobTable, StepsNeverLowerThePercentAndStopAtTheEnd) {
  kcore::RouteJobTable table;
  auto lock = table.lock();
  const JobClock::time_point t0 = JobClock::now();
  const std::string id = table.register_job("k", "k", "agent", t0);
  table.update_step(id, "pass 5", 55);
  table.update_step(id, "pass 2 again", 40);
  EXPECT_EQ(table.find(id)->percent, 55);
  EXPECT_EQ(table.find(id)->stepLabel, "pass 2 again");
  table.update_step(id, "no percent", std::nullopt);
  EXPECT_EQ(table.find(id)->percent, 55);
  const json running = kcore::job_status_fields(*table.find(id), t0 + 10s);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["elapsedSec"], 10.0);
  EXPECT_FALSE(running.contains("finishedAgoSec"));

  // A failed run: the label shows the first 80 characters of its error.
  table.finish(id, {{"success", false}, {"errorCode", "x"}, {"error", std::string(200, 'e')}}, t0 + 20s);
  table.update_step(id, "late", 99);
  const kcore::RouteJob& ended = *table.find(id);
  EXPECT_EQ(ended.stepLabel, std::string(80, 'e')) << "a step after the end changes nothing";
  EXPECT_EQ(ended.percent, 100);
  const json done = kcore::job_status_fields(ended, t0 + 50s);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["errorCode"], "x");
  EXPECT_EQ(done["jobElapsedSec"], 20.0);
  EXPECT_EQ(done["finishedAgoSec"], 30.0);
  EXPECT_EQ(done["keptForSec"], 3600);

  const std::string bare = table.register_job("k2", "k2", "agent", t0);
  table.finish(bare, {{"success", false}}, t0);
  EXPECT_EQ(table.find(bare)->stepLabel, "failed");
  const std::string plain = table.register_job("k3", "k3", "agent", t0);
  table.finish(plain, {{"applied", "file"}}, t0);
  EXPECT_EQ(kcore::job_status(*table.find(plain)), "done") << "no success key counts as done";
}

TEST(RouteJobTable, AFinishedJobIsKeptFor3599SecondsAndPrunedAt3600) {
  kcore::RouteJobTable table;
  auto lock = table.lock();
  const JobClock::time_point t0 = JobClock::now();
  const std::string ended = table.register_job("a", "a", "agent", t0);
  const std::string running = table.register_job("b", "b", "agent", t0);
  table.finish(ended, {{"success", true}}, t0 + 5s);
  const struct {
    std::chrono::milliseconds after_end;
    bool kept;
  } cases[] = {{3599s, true}, {3599s + 999ms, true}, {3600s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_end.count());
    EXPECT_EQ(kcore::job_still_kept(t0 + 5s + c.after_end, t0 + 5s), c.kept);
  }
  table.prune(t0 + 5s + 3599s);
  ASSERT_NE(table.find(ended), nullptr);
  table.prune(t0 + 5s + 3600s);
  EXPECT_EQ(table.find(ended), nullptr);
  EXPECT_NE(table.find(running), nullptr) << "a running job is never pruned";
  table.prune(t0 + 100000s);
  EXPECT_NE(table.find(running), nullptr);
}

TEST(CancelRequests, AnEntryIsTakenOnceByItsOwnName) {
  kcore::CancelRequests list;
  list.add("kicad-autoroute-1-aaaaaaaa");
  EXPECT_FALSE(list.take("kicad-autoroute-2-bbbbbbbb")) << "another job's entry leaves this one alone";
  EXPECT_TRUE(list.take("kicad-autoroute-1-aaaaaaaa"));
  EXPECT_FALSE(list.take("kicad-autoroute-1-aaaaaaaa"));
  EXPECT_FALSE(list.take(""));
}

TEST(ProgressGuard, RegistersStepsToTheSinkAndLeavesTheRegistryOnce) {
  trelvo_test::TempDir dir("zelk-guard-");
  kcore::ProgressRegistry registry(dir.path);
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> seen;
  {
    kcore::ProgressGuard guard(
        "autoroute", "reading the board", "agent-7",
        [&](const std::string& label, std::optional<std::uint64_t> p) { seen.emplace_back(label, p); }, registry);
    EXPECT_EQ(registry.operation_count(), 1u);
    guard.step("writing DSN", 3);
    const json ops = registry.active_operations(true, std::string("agent-7"));
    ASSERT_EQ(ops.size(), 1u) << ops.dump();
    EXPECT_NE(ops[0].dump().find("writing DSN"), std::string::npos) << ops.dump();
    guard.end();
    EXPECT_EQ(registry.operation_count(), 0u);
    guard.step("after the end", 50);
  }
  EXPECT_EQ(registry.operation_count(), 0u);
  const decltype(seen) want = {{"reading the board", std::nullopt}, {"writing DSN", 3}};
  EXPECT_EQ(seen, want) << "a step after the end goes nowhere";
  {
    kcore::ProgressGuard dropped("autoroute", "early return", "agent-8", {}, registry);
    EXPECT_EQ(registry.operation_count(), 1u);
  }
  EXPECT_EQ(registry.operation_count(), 0u) << "dropping the guard ends it";

  // Two jobs of one caller on two boards: the first to end leaves the other shown.
  auto first = std::make_unique<kcore::ProgressGuard>("autoroute", "board a", "agent-9", nullptr, registry);
  kcore::ProgressGuard second("autoroute", "board b", "agent-9", {}, registry);
  first->end();
  first.reset();
  ASSERT_EQ(registry.operation_count(), 1u) << "the second job still runs";
  second.step("pass 3", 40);
  EXPECT_NE(registry.active_operations(true, std::string("agent-9")).dump().find("pass 3"), std::string::npos);
  second.end();
  EXPECT_EQ(registry.operation_count(), 0u);
}

}  // namespace
