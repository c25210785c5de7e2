// kicad_autoroute and kicad_cancel_run over real HTTP: the "ai" plan against
// kicad_board_pads, Freerouting runs through a replay router that lands
// KiCad's own routing of the ecc83 demo (checked by kicad-cli 10's DRC and
// against KiCad 9's ImportSpecctraSES), background jobs with their busy rule
// and cancellation, and the refusals of bad arguments.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the server is told Freerouting lives: the replay router, or the
// fake one for the tests that want a router to misbehave.
const fs::path& replay_dir() {
  static const fs::path dir = make_temp_dir("zelk-replay-");
  return dir;
}

void use_router(const char* script) {
  const fs::path exe = replay_dir() / "freerouting";
  fs::copy_file(source_dir() / "tests/support" / script, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  // The replay router reads Specctra text through its sibling module.
  fs::copy_file(source_dir() / "tests/support/specctra_text.py", replay_dir() / "specctra_text.py",
                fs::copy_options::overwrite_existing);
}

struct ReplayRouterServer {
  static ServerOptions options() {
    const fs::path exe = replay_dir() / "freerouting";
    use_router("replay_router.py");
    // The test hooks move the job table's clock for the retention test.
    return ServerOptions()
        .with_env("ZELK_TEST_HOOKS", "1")
        .with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin")
        .with_env("ZELK_FREEROUTING_EXE", exe.string());
  }
  static constexpr bool kWarmUp = true;
};

// The ecc83 demo's own routing as a session KiCad 9 made, and the copper
// KiCad 9 lands from it: made once per suite.
struct Ecc83Session {
  fs::path dir;
  fs::path session;
  json kicad;  // session_pcbnew.py's answer
};

const Ecc83Session& ecc83_session() {
  static const Ecc83Session s = [] {
    Ecc83Session out;
    out.dir = make_temp_dir("zelk-ecc83-ses-");
    const fs::path board = out.dir / "ecc83-pp.kicad_pcb";
    fs::copy_file(kDemos9 / "ecc83/ecc83-pp.kicad_pcb", board);
    const ArgvResult run = run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/session_pcbnew.py",
                                             {out.dir.string(), board.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    if (run.exit_code == 0) {
      out.kicad = json::parse(run.out);
      out.session = out.kicad["session"].get<std::string>();
    }
    return out;
  }();
  return s;
}

// The board text without its tracks, arcs and vias.
std::string without_copper(const std::string& text) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && c == '(' && depth == 1) {
      const std::string_view rest(text.data() + i, std::min<std::size_t>(10, text.size() - i));
      if (rest.starts_with("(segment ") || rest.starts_with("(via ") || rest.starts_with("(arc ") ||
          rest.starts_with("(segment\n") || rest.starts_with("(via\n")) {
        int d = 0;
        bool q = false;
        std::size_t j = i;
        for (; j < text.size(); ++j) {
          if (text[j] == '"' && text[j - 1] != '\\') q = !q;
          if (q) continue;
          if (text[j] == '(') ++d;
          if (text[j] == ')' && --d == 0) break;
        }
        i = j + 1;
        while (i < text.size() && (text[i] == '\n' || text[i] == '\t' || text[i] == ' ')) ++i;
        continue;
      }
    }
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    out += c;
    ++i;
  }
  return out;
}

// ecc83 without copper, with its project, in a folder of its own.
fs::path stripped_ecc83(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "ecc83-pp.kicad_pcb", without_copper(read_file(kDemos9 / "ecc83/ecc83-pp.kicad_pcb")));
  fs::copy_file(kDemos9 / "ecc83/ecc83-pp.kicad_pro", dir / "ecc83-pp.kicad_pro");
  return dir / "ecc83-pp.kicad_pcb";
}

// The session's layers go back under the design's names, as a router answers.
void set_replay(json conf) {
  use_router("replay_router.py");
  conf["layers"] = ecc83_session().kicad["layers"];
  write_file(replay_dir() / "replay_router.json", conf.dump());
}

// Violations per type of a kicad-cli 10 DRC, unconnected items included.
std::map<std::string, int> drc_types(const fs::path& board) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  const kplat::ChildRun run = run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all",
                                                     "--all-track-errors", "--output", report.string(),
                                                     board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::map<std::string, int> out;
  const json parsed = json::parse(read_file(report));
  for (const json& v : parsed["violations"]) ++out[v["type"].get<std::string>()];
  out["unconnected_items"] += static_cast<int>(parsed.value("unconnected_items", json::array()).size());
  return out;
}

json poll_until_ended(std::uint16_t port, const std::string& id) {
  json reply;
  for (int i = 0; i < 600; ++i) {
    const HttpResult r = post_command(port, {{"command", "kicad_autoroute"}, {"args", {{"job", id}}}});
    reply = r.json();
    if (reply.value("status", "") != "running") return reply;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the job never ended: " << reply.dump();
  return reply;
}

using Autoroute = SharedServerTest<ReplayRouterServer>;

TEST_F(Autoroute, ReplayedSessionLandsInTheClosedFileAsKicadWouldAndClearsTheRatsnest) {
  const Ecc83Session& ses = ecc83_session();
  ASSERT_FALSE(ses.session.empty());
  TempDir tmp("zelk-autoroute-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  const fs::path before = stripped_ecc83(tmp.path / "before");
  set_replay({{"session", ses.session.string()}});

  const json reply = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  ASSERT_EQ(reply["applied"], "file") << reply["_hint"] << reply["routed"].dump() << reply["freerouting"].dump();
  EXPECT_EQ(reply["mutated"], true);
  EXPECT_EQ(reply["source"], "file");
  EXPECT_TRUE(fs::exists(reply["backup"].get<std::string>()));
  EXPECT_EQ(reply["freerouting"]["passes"], 2);
  EXPECT_EQ(reply["freerouting"]["unrouted"], 0);
  EXPECT_EQ(reply["freerouting"]["exitCode"], 0);
  EXPECT_EQ(reply["freerouting"]["threads"], nullptr);
  EXPECT_EQ(std::count(reply["freerouting"]["args"].begin(), reply["freerouting"]["args"].end(), "-mt"), 0);
  EXPECT_EQ(reply["drc"]["available"], true) << reply["drc"].dump();
  // GND joins through its pour alone: the session has no copper of it.
  EXPECT_EQ(reply["routed"]["unroutedNets"], json({"GND"})) << reply["routed"].dump();
  EXPECT_NE(reply["_hint"].get<std::string>().find("written to the closed board file"), std::string::npos);

  // kicad-cli 10 loads the result: every ratsnest line gone, nothing new wrong.
  const std::map<std::string, int> was = drc_types(before);
  const std::map<std::string, int> now = drc_types(board);
  auto n = [](const std::map<std::string, int>& m, const char* k) { return m.contains(k) ? m.at(k) : 0; };
  EXPECT_GT(n(was, "unconnected_items"), 0);
  EXPECT_EQ(n(now, "unconnected_items"), 0);
  for (const char* kind : {"clearance", "shorting_items", "tracks_crossing"})
    EXPECT_LE(n(now, kind), n(was, kind)) << kind;

  // The copper equals what KiCad 9's ImportSpecctraSES lands from the session.
  const kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(read_file(board), board.string());
  ASSERT_TRUE(pcb);
  using Seg = std::tuple<std::string, long long, long long, long long, long long, long long>;
  auto seg = [](std::string layer, long long w, long long x1, long long y1, long long x2, long long y2) {
    if (std::tie(x2, y2) < std::tie(x1, y1)) std::swap(x1, x2), std::swap(y1, y2);
    return Seg{layer, w, x1, y1, x2, y2};
  };
  const auto nm = [](double mm) { return std::llround(mm * 1e6); };
  std::vector<Seg> ours, theirs;
  for (const kcore::PcbSegment& s : pcb->segments)
    ours.push_back(seg(*s.layer, nm(*s.width), nm(s.start->x), nm(s.start->y), nm(s.end->x), nm(s.end->y)));
  for (const json& s : ses.kicad["segments"])
    theirs.push_back(seg(s[0].get<std::string>(), s[1].get<long long>(), s[2].get<long long>(), s[3].get<long long>(),
                         s[4].get<long long>(), s[5].get<long long>()));
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
  std::vector<std::tuple<long long, long long, long long, long long>> our_vias, their_vias;
  for (const kcore::PcbVia& v : pcb->vias) our_vias.emplace_back(nm(v.at->x), nm(v.at->y), nm(*v.size), nm(*v.drill));
  for (const json& v : ses.kicad["vias"])
    their_vias.emplace_back(v[0].get<long long>(), v[1].get<long long>(), v[2].get<long long>(), v[3].get<long long>());
  std::sort(our_vias.begin(), our_vias.end());
  std::sort(their_vias.begin(), their_vias.end());
  EXPECT_EQ(our_vias, their_vias);

  // Again on the routed board: nothing new, nothing written.
  const std::string routed_text = read_file(board);
  const json again = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"}});
  ASSERT_EQ(again["success"], true) << again.dump(1);
  EXPECT_EQ(again["mutated"], false);
  EXPECT_EQ(again["routed"]["netCount"], 0);
  EXPECT_NE(again["_hint"].get<std::string>().find("no new copper"), std::string::npos);
  EXPECT_EQ(read_file(board), routed_text);
}

TEST_F(Autoroute, DryRunListsTheCopperKeepsTheWorkFolderAndWritesNothing) {
  const Ecc83Session& ses = ecc83_session();
  ASSERT_FALSE(ses.session.empty());
  TempDir tmp("zelk-autoroute-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  const std::string text = read_file(board);
  set_replay({{"session", ses.session.string()}, {"lines", json::array()}});
  const json reply = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"},
                                              {"dryRun", true}, {"passes", 0}, {"threads", 200}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["dryRun"], true);
  EXPECT_EQ(reply["mutated"], false);
  EXPECT_EQ(reply["applied"], false);
  EXPECT_EQ(reply["freerouting"]["passes"], 0) << "no pass lines: no pass seen";
  EXPECT_EQ(reply["freerouting"]["maxPasses"], 1);
  EXPECT_EQ(reply["freerouting"]["threads"], 64);
  EXPECT_EQ(reply["freerouting"]["unrouted"], nullptr);
  const fs::path work = reply["workDir"].get<std::string>();
  EXPECT_TRUE(fs::exists(work / "ecc83-pp.dsn"));
  EXPECT_TRUE(fs::exists(work / "ecc83-pp.ses"));
  EXPECT_EQ(fs::status(work).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  std::size_t tracks = 0;
  for (const json& net : reply["copper"]) tracks += net["segments"].size();
  EXPECT_EQ(tracks, ses.kicad["segments"].size());
  EXPECT_EQ(read_file(board), text);
  fs::remove_all(work);
}

TEST_F(Autoroute, JobsRunInTheBackgroundOneABoardAndACancelStopsTheRouter) {
  const Ecc83Session& ses = ecc83_session();
  ASSERT_FALSE(ses.session.empty());
  TempDir tmp("zelk-autoroute-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  const std::string text = read_file(board);
  set_replay({{"session", ses.session.string()}, {"sleep", 60}});

  const json started = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "Freerouting"}, {"job", true}});
  ASSERT_EQ(started["success"], true) << started.dump(1);
  const std::string id = started["job"];
  EXPECT_EQ(started["apply"], "file");
  EXPECT_EQ(started["statusArgs"], json({{"job", id}}));

  // The same board: a second job and a call within are refused.
  for (const json& second : {json{{"job", true}}, json::object()}) {
    json args = {{"filePath", board.string()}, {"engine", "freerouting"}};
    args.update(second);
    const json busy = call("kicad_autoroute", args);
    EXPECT_EQ(busy["errorCode"], "job_busy") << busy.dump(1);
    EXPECT_EQ(busy["job"], id);
  }
  const json running = call("kicad_autoroute", {{"job", "  " + id + " "}});
  EXPECT_EQ(running["status"], "running") << running.dump(1);
  EXPECT_EQ(running["statusVerb"], "kicad_autoroute");

  const json not_ours = call("kicad_cancel_run", {{"runId", id + " "}});
  EXPECT_EQ(not_ours["cancelRequested"], false);
  EXPECT_EQ(not_ours["reason"], id + "  is not running.");
  const json cancel = call("kicad_cancel_run", json::object());
  EXPECT_EQ(cancel["cancelRequested"], true) << cancel.dump(1);
  EXPECT_EQ(cancel["runId"], id);

  const json ended = poll_until_ended(port(), id);
  EXPECT_EQ(ended["status"], "failed") << ended.dump(1);
  EXPECT_EQ(ended["errorCode"], "cancelled");
  EXPECT_EQ(ended["freerouting"]["exitCode"], -3);
  EXPECT_EQ(ended["keptForSec"], 3600);
  EXPECT_TRUE(fs::exists(ended["workDir"].get<std::string>()));
  fs::remove_all(ended["workDir"].get<std::string>());
  EXPECT_EQ(read_file(board), text) << "nothing from a cancelled run reaches the board";
  const json nothing = call("kicad_cancel_run", {{"job", id}});
  EXPECT_EQ(nothing["cancelRequested"], false);

  // A job and a call give the same answer for the same run.
  set_replay({{"session", ses.session.string()}});
  const fs::path other = stripped_ecc83(tmp.path / "c");
  const json job = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"}, {"job", true}});
  ASSERT_EQ(job["success"], true) << job.dump(1);
  const json done = poll_until_ended(port(), job["job"]);
  const json direct = call("kicad_autoroute", {{"filePath", other.string()}, {"engine", "freerouting"}});
  EXPECT_EQ(done["status"], "done") << done.dump(1);
  EXPECT_EQ(done["dsn"]["stats"], direct["dsn"]["stats"]);
  for (const char* key : {"success", "engine", "mutated", "applied", "routed", "reloaded", "source"})
    EXPECT_EQ(done[key], direct[key]) << key;
  EXPECT_EQ(done["drc"]["unconnected"], direct["drc"]["unconnected"]);
  EXPECT_EQ(kcore::parse_pcb(read_file(board), "b")->segments.size(),
            kcore::parse_pcb(read_file(other), "c")->segments.size());
}

TEST_F(Autoroute, AFinishedJobAnswersPollsFor3599SecondsAndIsGoneAt3600) {
  const Ecc83Session& ses = ecc83_session();
  ASSERT_FALSE(ses.session.empty());
  TempDir tmp("zelk-autoroute-kept-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  set_replay({{"session", ses.session.string()}});
  const json started =
      call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"}, {"job", true}, {"dryRun", true}});
  ASSERT_EQ(started["success"], true) << started.dump(1);
  const std::string id = started["job"];
  const json ended = poll_until_ended(port(), id);
  ASSERT_EQ(ended["status"], "done") << ended.dump(1);
  fs::remove_all(ended["workDir"].get<std::string>());
  // The polls move the job table's clock on; a poll reads it after the move.
  auto poll_later = [&](int seconds) {
    return call("kicad_autoroute", {{"job", id}, {"_testHold", {{"advanceJobClockSec", seconds}}}});
  };
  const json kept = poll_later(3599 - static_cast<int>(ended["finishedAgoSec"].get<double>()));
  EXPECT_EQ(kept["status"], "done") << kept.dump(1).substr(0, 600);
  EXPECT_GE(kept["finishedAgoSec"].get<double>(), 3599);
  EXPECT_EQ(kept["jobElapsedSec"], ended["jobElapsedSec"]) << "the run's own time is frozen";
  EXPECT_EQ(kept["keptForSec"], 3600);
  const json gone = poll_later(1);
  EXPECT_EQ(gone["errorCode"], "job_not_found") << gone.dump(1).substr(0, 600);
  for (const json& j : gone["jobs"]) EXPECT_NE(j["job"], id) << "pruned from the table";
}

TEST_F(Autoroute, BadArgumentsAreRefusedBeforeAnythingRuns) {
  TempDir tmp("zelk-autoroute-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  const fs::path open_board = stripped_ecc83(tmp.path / "open");
  write_file(tmp.path / "open" / "~ecc83-pp.kicad_pcb.lck", R"({"hostname":"elsewhere","username":"u"})");
  const std::string path = board.string();
  const struct {
    json args;
    const char* code;
    const char* error_has;
  } cases[] = {
      {{{"filePath", path}}, "engine_required", "needs engine"},
      {{{"filePath", path}, {"engine", "Bogus"}}, "unknown_engine", "unknown engine 'bogus'"},
      {{{"job", "autoroute-999-deadbeef"}}, "job_not_found", "no autoroute job 'autoroute-999-deadbeef'"},
      {{{"filePath", path}, {"engine", "freerouting"}, {"apply", " Sideways "}}, "bad_apply", "not 'sideways'"},
      {{{"filePath", open_board.string()}, {"engine", "freerouting"}, {"apply", "FILE"}}, "board_open", "open in KiCad"},
      {{{"engine", "freerouting"}}, "missing_arg", ""},
      {{{"filePath", path}, {"engine", "freerouting"}, {"nets", {"NO_SUCH"}}}, "nothing_to_route", "no net"},
  };
  const std::string text = read_file(board);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call("kicad_autoroute", c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_NE(reply["error"].get<std::string>().find(c.error_has), std::string::npos) << reply["error"];
    EXPECT_TRUE(reply.contains("_hint"));
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  EXPECT_EQ(read_file(board), text);
  const json unknown = call("kicad_autoroute", {{"job", "autoroute-999-deadbeef"}});
  EXPECT_TRUE(unknown["jobs"].is_array());
  const json nothing = call("kicad_autoroute", {{"filePath", path}, {"engine", "freerouting"}, {"nets", {"NO_SUCH"}}});
  EXPECT_EQ(nothing["unknownNets"], json({"NO_SUCH"}));
}

TEST_F(Autoroute, AiPlanListsTheBoardAsKicadBoardPadsDoesAndChangesNothing) {
  TempDir tmp("zelk-autoroute-");
  fs::copy_file(kDemos9 / "ecc83/ecc83-pp.kicad_pcb", tmp.path / "ecc83-pp.kicad_pcb");
  const fs::path board = tmp.path / "ecc83-pp.kicad_pcb";
  const std::string text = read_file(board);
  const json plan = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", " AI "}, {"dryRun", true}});
  const json pads = call("kicad_board_pads", {{"filePath", board.string()}});
  ASSERT_EQ(plan["success"], true) << plan.dump(1);
  EXPECT_EQ(plan["engine"], "ai");
  EXPECT_EQ(plan["mutated"], false);
  EXPECT_EQ(plan["dryRun"], true);
  EXPECT_EQ(plan["pads"], pads["pads"]);
  EXPECT_EQ(plan["copperLayers"], pads["copperLayers"]);
  EXPECT_EQ(plan["boardDimensions"], pads["boardDimensions"]);
  EXPECT_EQ(plan["defaultWidth"], pads["defaultWidth"]);
  std::map<std::string, std::pair<std::size_t, bool>> want, got;
  for (const json& n : pads["nets"])
    if (!n["name"].get<std::string>().empty()) want[n["name"]] = {n["pads"].get<std::size_t>(), n["hasCopper"].get<bool>()};
  std::size_t last = SIZE_MAX;
  for (const json& n : plan["nets"]) {
    got[n["name"]] = {n["padCount"].get<std::size_t>(), n["hasCopper"].get<bool>()};
    EXPECT_LE(n["padCount"].get<std::size_t>(), last) << "most pads first";
    last = n["padCount"];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(plan["existing"]["source"], "file");
  EXPECT_EQ(plan["existing"]["revision"], nullptr);
  EXPECT_FALSE(plan.contains("revision"));
  EXPECT_EQ(plan["existing"]["segments"].size(), pads["existingTracks"]);
  EXPECT_EQ(plan["existing"]["vias"].size(), pads["existingVias"]);
  EXPECT_EQ(plan["engines"][1]["installed"], true);
  EXPECT_EQ(plan["planRequest"]["steps"].size(), 5u);

  const json filtered = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "ai"}, {"nets", json::array()}});
  EXPECT_EQ(filtered["nets"], json::array());
  EXPECT_EQ(filtered["pads"], json::array());
  EXPECT_EQ(filtered["padCount"], 0);
  const json unknown = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "ai"}, {"nets", {"GND", "NOPE"}}});
  EXPECT_EQ(unknown["unknownNets"], json({"NOPE"}));
  ASSERT_EQ(unknown["nets"].size(), 1u);
  EXPECT_EQ(unknown["nets"][0]["name"], "GND");
  EXPECT_EQ(read_file(board), text);
}

}  // namespace
}  // namespace trelvo_test

namespace trelvo_test {
namespace {

TEST_F(Autoroute, EachRouterOutcomeGetsItsClearReplyAndTheBoardChangesOnlyWhenCopperLands) {
  const Ecc83Session& ses = ecc83_session();
  ASSERT_FALSE(ses.session.empty());
  use_router("fake_freerouting.py");
  // The session under the design's layer names, as a router writes it.
  std::string session = read_file(ses.session);
  for (const auto& [from, to] : ses.kicad["layers"].items()) {
    for (std::size_t at = session.find("(path " + from + " "); at != std::string::npos;
         at = session.find("(path " + from + " ", at))
      session.replace(at + 6, from.size(), to.get<std::string>());
  }
  TempDir tmp("zelk-autoroute-faults-");
  write_file(tmp.path / "routed.ses", session);
  const std::string canned = (tmp.path / "routed.ses").string();
  const struct {
    const char* name;
    json fake;
    json args;
    const char* code;  // nullptr: copper lands
    int exit_code;
    bool keeps_work_dir;
  } cases[] = {
      {"the time limit", {{"lines", {"Pass 1"}}, {"sleep", 60}}, {{"timeoutSec", 1}}, "freerouting_timeout", -2, true},
      {"a non-zero exit with a session", {{"session", canned}, {"exit", 3}, {"lines", {"Pass 1", "Pass 2"}}},
       json::object(), nullptr, 3, false},
      {"no session", {{"exit", 0}}, json::object(), "freerouting_failed", 0, true},
      {"a broken session", {{"sessionText", "(session x (routes (network_out"}}, json::object(), "ses_unreadable", 0,
       true},
      // 600 MB (sparse) would be read and parsed whole without the cap.
      {"a session past the size cap", {{"sessionText", "(session x (routes"}, {"sessionSize", 600 << 20}},
       json::object(), "ses_unreadable", 0, true},
      {"no pass lines, another version", {{"session", canned}, {"version", "2.4.9"}}, json::object(), nullptr, 0, false},
      // Megabytes of output: the reply takes its facts from the lines as they
      // come and keeps the last 40, each cut to 1000 characters.
      {"a router that prints a lot",
       {{"lines", {"Pass 7", "Pass 7: 3 unrouted and 2 violations"}},
        {"chatter", {{"line", "optimizing a net of the board, " + std::string(40, 'x')}, {"count", 100000}}},
        {"lastLines", {std::string(3000, 'z')}},
        {"exit", 0}},
       json::object(), "freerouting_failed", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path board = stripped_ecc83(tmp.path / c.name);
    const std::string text = read_file(board);
    write_file(replay_dir() / "fake_freerouting.json", c.fake.dump());
    json args = {{"filePath", board.string()}, {"engine", "freerouting"}};
    args.update(c.args);
    const json reply = call("kicad_autoroute", args);
    EXPECT_EQ(reply["freerouting"]["exitCode"], c.exit_code) << reply.dump(1).substr(0, 2000);
    if (c.code) {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["errorCode"], c.code);
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_EQ(reply["engine"], "freerouting");
      EXPECT_EQ(read_file(board), text) << "nothing applied";
    } else {
      EXPECT_EQ(reply["success"], true);
      EXPECT_EQ(reply["applied"], "file");
      EXPECT_GT(reply["routed"]["segments"].get<int>(), 0);
      EXPECT_NE(read_file(board), text);
    }
    EXPECT_EQ(reply.contains("workDir"), c.keeps_work_dir);
    if (reply.contains("workDir")) {
      EXPECT_TRUE(fs::exists(fs::path(reply["workDir"].get<std::string>()) / "ecc83-pp.dsn"));
      fs::remove_all(reply["workDir"].get<std::string>());
    }
    if (std::string(c.name) == "the time limit") {
      EXPECT_EQ(reply["freerouting"]["timedOut"], true);
      EXPECT_EQ(reply["error"], "Freerouting did not finish within 10 s and was stopped; nothing was applied");
    }
    if (std::string(c.name) == "no session") {
      EXPECT_EQ(reply["error"], "Freerouting exited with 0 and wrote no session file");
    }
    if (std::string(c.name) == "a session past the size cap") {
      EXPECT_EQ(reply["error"],
                "Freerouting's session file is larger than the 67108864-byte cap for a session; nothing was applied");
    }
    if (std::string(c.name) == "a router that prints a lot") {
      const json& fr = reply["freerouting"];
      EXPECT_EQ(fr["passes"], 7);
      EXPECT_EQ(fr["unrouted"], 3);
      EXPECT_EQ(fr["violations"], 2);
      ASSERT_EQ(fr["stdoutTail"].size(), 40u);
      EXPECT_EQ(fr["stdoutTail"][0], "optimizing a net of the board, " + std::string(40, 'x') + " 99962");
      EXPECT_EQ(fr["stdoutTail"][38], "optimizing a net of the board, " + std::string(40, 'x') + " 100000");
      EXPECT_EQ(fr["stdoutTail"][39], std::string(1000, 'z'));
    }
    if (std::string(c.name) == "no pass lines, another version") {
      EXPECT_EQ(reply["freerouting"]["passes"], 0);
      EXPECT_EQ(reply["freerouting"]["version"], "2.4.9");
    }
  }

  // Without Freerouting, its absence is the answer whatever else is wrong.
  fs::rename(replay_dir() / "freerouting", replay_dir() / "moved-away");
  const fs::path board = stripped_ecc83(tmp.path / "none");
  const json missing = call("kicad_autoroute", {{"filePath", board.string()}, {"engine", "freerouting"}, {"apply", "bad"}});
  fs::rename(replay_dir() / "moved-away", replay_dir() / "freerouting");
  EXPECT_EQ(missing["errorCode"], "freerouting_not_installed") << missing.dump(1);
  EXPECT_EQ(missing["engines"][1]["installed"], false);
  EXPECT_EQ(missing["mutated"], false);
}

}  // namespace
}  // namespace trelvo_test

namespace trelvo_test {
namespace {

// A real Freerouting, when the developer's environment names one: the same
// closed-file road as the replay router, judged by kicad-cli 10's DRC only
// (a real router's copper is its own, so nothing is compared item by item).
TEST(AutorouteRealFreerouting, RoutesTheStrippedDemoAndKicadsDrcAgreesWhenOneIsNamed) {
  const char* named = std::getenv("ZELK_FREEROUTING_EXE");
  if (named == nullptr || *named == '\0')
    GTEST_SKIP() << "ZELK_FREEROUTING_EXE names no Freerouting here; set it to a Freerouting launcher to run this";
  const fs::path exe(named);
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec) || (fs::status(exe, ec).permissions() & fs::perms::owner_exec) == fs::perms::none)
    GTEST_SKIP() << "ZELK_FREEROUTING_EXE=" << exe << " is not an executable file";
  TempDir tmp("zelk-autoroute-real-");
  const fs::path board = stripped_ecc83(tmp.path / "b");
  const std::map<std::string, int> stripped = drc_types(board);
  ServerProcess server(ServerOptions()
                           .with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin")
                           .with_env("ZELK_FREEROUTING_EXE", exe.string()));
  const HttpResult r = post_command(server.port(), {{"command", "kicad_autoroute"},
                                                    {"args",
                                                     {{"filePath", board.string()},
                                                      {"engine", "freerouting"},
                                                      {"passes", 20},
                                                      {"timeoutSec", 900}}}});
  const json reply = r.json();
  ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 3000);
  EXPECT_EQ(reply["applied"], "file");
  EXPECT_FALSE(reply["freerouting"]["version"].get<std::string>().empty());
  EXPECT_GT(reply["routed"]["netCount"].get<int>(), 0);
  EXPECT_TRUE(reply["backup"].is_string()) << "the file apply keeps its backup";
  const std::map<std::string, int> routed = drc_types(board);
  auto count = [](const std::map<std::string, int>& m, const char* type) {
    const auto it = m.find(type);
    return it == m.end() ? 0 : it->second;
  };
  EXPECT_LT(count(routed, "unconnected_items"), count(stripped, "unconnected_items"));
  for (const char* type : {"clearance", "shorting_items", "tracks_crossing"})
    EXPECT_LE(count(routed, type), count(stripped, type)) << type;
}

}  // namespace
}  // namespace trelvo_test
