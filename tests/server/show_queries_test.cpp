// The show family's two local queries over HTTP on the real server: the
// progress of a real long kicad-cli run polled while it runs, and the verb
// times summarised from the server's own run log, checked against the same
// summary computed by Python over the same lines.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace show_queries_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct ShowQueriesServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin");
  }
  static constexpr bool kWarmUp = true;
};
using ShowQueries = trelvo_test::SharedServerTest<ShowQueriesServer>;

TEST_F(ShowQueries, ProgressFollowsARealGerberExportWhileItRuns) {
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "video";
  ASSERT_TRUE(fs::exists(demo / "video.kicad_pcb")) << "KiCad 10's demos are missing: run scripts/install-deps.sh";
  trelvo_test::TempDir dir("zelk-progress-");
  fs::copy_file(demo / "video.kicad_pcb", dir.path / "video.kicad_pcb");

  const json idle = call("kicad_progress", json::object());
  EXPECT_EQ(idle["busy"], false) << idle.dump(1);
  EXPECT_EQ(idle["active"], json::array());
  EXPECT_TRUE(idle["history"].is_object());

  std::atomic<bool> done{false};
  json exported;
  std::thread run([&] {
    exported = call("kicad_export_gerber", {{"filePath", (dir.path / "video.kicad_pcb").string()},
                                            {"outputDir", (dir.path / "gerbers").string()}});
    done = true;
  });
  std::vector<json> seen;
  while (!done) {
    const json poll = call("kicad_progress", {{"all", true}});
    for (const json& r : poll["active"])
      if (r.value("phase", "") == "kicad.export") seen.push_back(r);
    std::this_thread::sleep_for(400ms);
  }
  run.join();
  ASSERT_EQ(exported["success"], true) << exported.dump(1);
  ASSERT_GE(seen.size(), 3u) << "the export ran long enough to be polled";
  const json& first = seen.front();
  const json& last = seen.back();
  EXPECT_GT(last["elapsedSec"].get<double>(), first["elapsedSec"].get<double>());
  EXPECT_GT(last["percent"].get<double>(), first["percent"].get<double>()) << first.dump() << last.dump();
  EXPECT_NE(last["etaSec"], first["etaSec"]);
  // Within the estimate the ETA counts down; past it (a loaded machine) the
  // estimate grows with the run instead.
  std::vector<double> on_time;
  for (const json& r : seen)
    if (r.value("overdue", true) == false) on_time.push_back(r["etaSec"].get<double>());
  if (on_time.size() >= 2) { EXPECT_LT(on_time.back(), on_time.front()); }
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i]["percent"].get<double>(), seen[i - 1]["percent"].get<double>()) << "the bar never goes back";
  EXPECT_FALSE(first.contains("blockedBy"));
  EXPECT_FALSE(first.contains("stepShot")) << "an export has no surface to picture";

  // Its run is now part of the learned history.
  const json after = call("kicad_progress", json::object());
  EXPECT_EQ(after["busy"], false);
  EXPECT_TRUE(after["history"].contains("export")) << after["history"].dump();
}

// Python over the same lines: count, p50/p90 at the nearest position, max,
// last, failures, then the rows of highest p90 (name order among equals).
constexpr const char* kVerbTimesPython = R"(
import json, math, sys
rows = {}
for line in open(sys.argv[1], encoding='utf-8'):
    try:
        v = json.loads(line)
    except ValueError:
        continue
    if not isinstance(v, dict):
        continue
    verb = v.get('verb') if isinstance(v.get('verb'), str) else '?'
    s = v.get('seconds')
    s = s if isinstance(s, (int, float)) and not isinstance(s, bool) else 0
    r = rows.setdefault(verb, {'d': [], 'failures': 0, 'last': 0})
    r['d'].append(s)
    if v.get('ok') is not True:
        r['failures'] += 1
    r['last'] = s
def pct(d, p):
    d = sorted(d)
    i = min(max(math.floor(p * (len(d) - 1) + 0.5), 0), len(d) - 1)
    return round(d[i], 2)
out = {}
for verb in sorted(rows):
    d = rows[verb]['d']
    out[verb] = {'count': len(d), 'p50': pct(d, 0.5), 'p90': pct(d, 0.9), 'max': max(d),
                 'last': rows[verb]['last'], 'failures': rows[verb]['failures']}
ranked = sorted(sorted(out), key=lambda k: -out[k]['p90'])[:int(sys.argv[2])]
print(json.dumps({k: out[k] for k in ranked}))
)";

TEST_F(ShowQueries, VerbTimesEqualAPythonSummaryOfTheSameLog) {
  // A few real calls, one of them refused; the log names verbs without "kicad_".
  for (int i = 0; i < 3; ++i) call("kicad_progress", json::object());
  call("kicad_show_library", json::object());
  call("kicad_describe", {{"verb", "kicad_progress"}});
  const fs::path log = server_->home() / ".zelk" / "kicad-verb-times.jsonl";
  ASSERT_TRUE(fs::exists(log));
  // A torn last line, as a concurrent append leaves it, and a line without a verb.
  std::ofstream(log, std::ios::app) << "{\"seconds\":0.5,\"ok\":true}\n{\"verb\":\"kicad_x\",\"sec";
  for (const int limit : {40, 2}) {
    SCOPED_TRACE(limit);
    json reply = call("kicad_verb_times", {{"limit", limit == 40 ? json(0) : json(limit)}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    const trelvo_test::ArgvResult py =
        trelvo_test::run_argv({"/usr/bin/python3", "-c", kVerbTimesPython, log.string(), std::to_string(limit)});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    json expected = json::parse(py.out);
    // The call's own line is written after its reply, so the reply never counts
    // it, while the summary may already see it.
    if (limit == 40) expected.erase("verb_times");
    EXPECT_EQ(reply["verbs"], expected);
    EXPECT_EQ(reply["verbCount"], expected.size());
    if (limit == 40) {
      ASSERT_TRUE(reply["verbs"].contains("?")) << reply.dump(1);
      EXPECT_EQ(reply["verbs"]["show_library"]["failures"], 1);
      EXPECT_EQ(reply["verbs"]["?"]["count"], 1);
      EXPECT_GE(reply["verbs"]["progress"]["count"], 3);
    }
  }
}

// This build drives no X11 window yet: every show verb that would open one
// says so, and a refusal of its arguments comes first.
TEST_F(ShowQueries, OnThisDesktopTheShowVerbsSayTheyCannotOpenWindows) {
  trelvo_test::TempDir dir("zelk-show-linux-");
  const fs::path sheet = dir.path / "amp.kicad_sch";
  const fs::path board = dir.path / "amp.kicad_pcb";
  std::ofstream(sheet) << "(kicad_sch (version 20231120))\n";
  std::ofstream(board) << "(kicad_pcb (version 20240108))\n";
  struct Case {
    std::string verb;
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"kicad_show_project", json::object(), "not_supported_on_platform"},
      {"kicad_show_schematic", {{"filePath", sheet.string()}}, "not_supported_on_platform"},
      {"kicad_show_2d_board", {{"filePath", board.string()}}, "not_supported_on_platform"},
      {"kicad_show_3d_board", {{"filePath", board.string()}}, "not_supported_on_platform"},
      {"kicad_show_symbol", {{"symbolName", "R"}, {"libraryName", "Device"}}, "not_supported_on_platform"},
      {"kicad_show_footprint", {{"footprintName", "R_0603_1608Metric"}, {"library", "Resistor_SMD"}},
       "not_supported_on_platform"},
      {"kicad_show_3d_chip", {{"footprintName", "R_0603_1608Metric"}, {"library", "Resistor_SMD"}},
       "not_supported_on_platform"},
      {"kicad_show_library", {{"libraryName", "Device"}}, "not_supported_on_platform"},
      {"kicad_show_library", json::object(), "missing_arg"},
      // A width that does not parse asks the default, so the platform answers.
      {"kicad_show_2d_board", {{"filePath", board.string()}, {"captureMaxWidth", "abc"}}, "not_supported_on_platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_FALSE(reply.contains("windowEtiquette"));
    if (c.code == "not_supported_on_platform") { EXPECT_TRUE(reply.contains("surface")); }
  }
}

}  // namespace show_queries_test
