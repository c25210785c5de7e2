// The request road of the real server: routes, the status object, the command
// body, verb names and aliases, the shared reply keys and the remote panel.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/request_road.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"

namespace trelvo_test {
namespace {

using nlohmann::json;

using RequestRoad = SharedServerTest<>;

TEST_F(RequestRoad, RoutesAnswerByMethodAndExactPath) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/status", 200},        {"GET", "/health", 200},   {"GET", "/status?x=1", 404},
      {"POST", "/status", 404},       {"GET", "/command", 404},  {"HEAD", "/status", 404},
      {"PUT", "/command", 404},       {"GET", "/", 404},         {"GET", "/Status", 404},
      {"POST", "/demo/event", 403},   {"GET", "/demo/event", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpCall call;
    call.method = c.method;
    call.path = c.path;
    const HttpResult r = http_call(port(), call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
    EXPECT_TRUE(r.headers.count("date"));
    if (c.status == 404 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"error":"not found","success":false})");
    }
  }
}

TEST_F(RequestRoad, StatusAndHealthAnswerTheSameObjectAndCountEveryRequest) {
  const json a = get(port(), "/status").json();
  get(port(), "/nowhere");  // a 404 counts too
  post_command(port(), {{"command", "kicad_nothing"}});
  const json b = get(port(), "/health").json();
  EXPECT_EQ(b["requestCount"].get<std::uint64_t>(), a["requestCount"].get<std::uint64_t>() + 3);
  for (const json* s : {&a, &b}) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : s->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bridge", "led", "ok", "requestCount", "runtime", "summary", "tooltip",
                                              "uptimeSec", "version"}))
        << "the status object's keys and no others";
    EXPECT_EQ((*s)["ok"], true);
    EXPECT_EQ((*s)["bridge"], "kicad");
    EXPECT_EQ((*s)["version"], "1.0.108");
    EXPECT_EQ((*s)["runtime"], "native");
    // The tests put the KiCad 10 shim first on PATH.
    EXPECT_EQ((*s)["led"], "green");
    EXPECT_EQ((*s)["summary"], "KiCad 10.0.6");
    EXPECT_TRUE((*s)["uptimeSec"].is_number_integer());
  }
  EXPECT_EQ(b["tooltip"], "kicad-trelvo v1.0.108 (native)\nup " + std::to_string(b["uptimeSec"].get<int>()) +
                              "s, " + std::to_string(b["requestCount"].get<int>()) +
                              " requests\nKiCad 10.0.6 at /var/cache/kicad-trelvo (PATH)");
}

// The status text is put together from pieces kept per detection; it must be
// what the JSON writer gives for the same object, byte for byte, whatever the
// installation's texts hold.
TEST(StatusText, IsTheJsonWritersTextOfTheStatusObject) {
  const auto install = [](std::string base, std::string version) {
    kcore::KicadInstall k;
    k.baseDir = std::move(base);
    k.cliVersion = std::move(version);
    k.source = "PATH";
    return k;
  };
  struct Case {
    const char* why;
    kcore::KicadDetection kicad;
    trelvo::StatusCounters now;
  };
  const auto found = [&](std::string base, std::string version) {
    kcore::KicadDetection d;
    d.found = true;
    d.version = version;
    d.installs = {install(std::move(base), std::move(version))};
    return d;
  };
  const Case cases[] = {
      {"plain", found("/usr", "9.0.8"), {1, 0}},
      {"not found", {}, {42, 3600}},
      {"quotes, backslashes and a tab", found("C:\\Program Files\\\"KiCad\"\t", "10.0.6"), {7, 5}},
      {"non-ASCII and a control byte", found("/opt/k\xc3\xa9" "cad\x01", "10.0"), {18446744073709551615u, 1}},
      {"a byte that is not UTF-8", found("/opt/k\xff", "10.0\xfe"), {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = trelvo::status_text(trelvo::status_pieces(c.kicad), c.now);
    const json parsed = json::parse(text, nullptr, true, false);
    EXPECT_EQ(trelvo::reply_text(parsed), text);
    EXPECT_EQ(parsed["requestCount"], c.now.requestNumber);
    EXPECT_EQ(parsed["uptimeSec"], c.now.uptimeSec);
    EXPECT_EQ(parsed.size(), 9u) << text;
    EXPECT_EQ(parsed["led"], c.kicad.found ? "green" : "yellow");
    const std::string tooltip = parsed["tooltip"];
    EXPECT_EQ(tooltip.rfind("kicad-trelvo v1.0.108 (native)\nup " + std::to_string(c.now.uptimeSec) + "s, " +
                                std::to_string(c.now.requestNumber) + " requests\nKiCad",
                            0),
              0u)
        << tooltip;
  }
}

TEST_F(RequestRoad, RepliesAreCompactWithSortedKeys) {
  const HttpResult r = post_command(port(), {{"command", "kicad_describe"}});
  EXPECT_EQ(r.body, r.json().dump());  // nlohmann writes sorted, compact
}

TEST_F(RequestRoad, BodiesThatAreNotACommandGet400) {
  struct Case {
    std::string body;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"command":"describe","command":"status"})", "duplicate field `command`"},
      {R"({"command":"describe","args":{},"args":1})", "duplicate field `args`"},
      {R"({"command":"describe")", "parse error at line 1"},
      {R"({"command":"describe"} trailing)", "parse error"},
      {R"({"command":5})", "expected a string for `command`"},
      {R"({"command":null})", "expected a string for `command`"},
      {R"("describe")", "expected a Command object"},
      {"{bad}", "parse error at line 1, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult r = post_command_text(port(), c.body);
    EXPECT_EQ(r.status, 400);
    const json reply = r.json();
    EXPECT_EQ(reply["success"], false);
    const std::string error = reply.value("error", "");
    EXPECT_EQ(error.rfind("bad JSON: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    EXPECT_TRUE(reply.contains("_reportIssues"));
  }
}

TEST_F(RequestRoad, DuplicateKeysInsideArgsOrUnknownKeysAreNotErrors) {
  const HttpResult r = post_command_text(
      port(), R"({"command":"kicad_describe","args":{"a":1,"a":2},"extra":1,"extra":2})");
  EXPECT_EQ(r.status, 200);
}

TEST_F(RequestRoad, EmptyWhiteSpaceOrNonUtf8BodiesRunTheEmptyVerb) {
  for (const std::string& body : {std::string(), std::string(" \n\t "), std::string("\xff\xfe{}")}) {
    const HttpResult r = post_command_text(port(), body);
    ASSERT_EQ(r.status, 200);
    const json reply = r.json();
    EXPECT_EQ(reply["errorCode"], "unknown_verb");
    EXPECT_EQ(reply["error"], "Unknown command: kicad_");
  }
}

TEST_F(RequestRoad, NamesAreNormalisedAndAliasesResolved) {
  struct Case {
    const char* sent;
    const char* runs;  // the verb that answers: its own reply, word for word
  };
  const Case cases[] = {
      {"describe", "kicad_describe"},
      {"kicad_export_gerbers", "kicad_export_gerber"},
      {"export_gerbers", "kicad_export_gerber"},
      {"kicad_repour", "kicad_refill_zones"},
      {"repour", "kicad_refill_zones"},
      {"kicad_sch_place_part", "kicad_sch_place_symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    json reply = command({{"command", c.sent}});
    json direct = command({{"command", c.runs}});
    for (json* r : {&reply, &direct})
      for (const char* varying : {"elapsedMs", "progress", "_reportIssues", "uptimeSec", "requestCount"})
        r->erase(varying);
    EXPECT_EQ(reply, direct);
  }
  // Case matters: neither the prefix nor the alias table folds letters.
  EXPECT_EQ(command({{"command", "KICAD_REPOUR"}})["error"], "Unknown command: kicad_KICAD_REPOUR");
  EXPECT_EQ(command({{"command", "Kicad_describe"}})["errorCode"], "unknown_verb");
}

TEST_F(RequestRoad, UnknownVerbHintListsEveryCatalogueName) {
  const json reply = command({{"command", "kicad_no_such_verb"}, {"args", {{"x", 1}}}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorCode"], "unknown_verb");
  EXPECT_EQ(reply["error"], "Unknown command: kicad_no_such_verb");
  const std::string hint = reply["_hint"];
  ASSERT_EQ(hint.rfind("Valid commands: kicad_", 0), 0u);
  std::size_t names = 1;
  for (char ch : hint) names += ch == ',';
  EXPECT_EQ(names, 335u + 26u);
  EXPECT_NE(hint.find("kicad_repour"), std::string::npos);  // alias records too
  EXPECT_NE(hint.find("kicad_describe"), std::string::npos);
  EXPECT_FALSE(reply.contains("mechanism"));  // no step of the core ran
  EXPECT_TRUE(reply.contains("_reportIssues"));  // not a user error
}

TEST_F(RequestRoad, EveryReplyCarriesElapsedMsBridgeVersionAndMechanism) {
  struct Case {
    const char* verb;
    const char* mechanism;
  };
  const Case cases[] = {{"kicad_open_board", "window"},
                        {"kicad_routing_state", "ipc"},
                        {"kicad_project_info", "file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const json reply = command({{"command", c.verb}});
    EXPECT_TRUE(reply["elapsedMs"].is_number_unsigned());
    EXPECT_EQ(reply["bridgeVersion"], "1.0.108");
    EXPECT_EQ(reply["mechanism"], c.mechanism);
  }
}

TEST_F(RequestRoad, ModalHintsFollowTheOutcome) {
  // A failed opener gets no hint; the window report always gets one.
  EXPECT_FALSE(command({{"command", "kicad_open_board"}}).contains("_modalHint"));
  EXPECT_EQ(command({{"command", "kicad_window_info"}})["_modalHint"],
            "No modal dialog is up. If a later verb stalls, call this again: hasModalDialogs "
            "turns true while a dialog blocks KiCad.");
}

TEST_F(RequestRoad, FrameIsCheckedOnLiveEditVerbsOnly) {
  const json refused =
      command({{"command", "kicad_move_footprint"}, {"args", {{"frame", "upside"}, {"x", 1}}}});
  EXPECT_EQ(refused["errorCode"], "bad_args");
  EXPECT_EQ(refused["error"],
            "frame must be \"standard\" (y up, as kicad_routing_state {model:\"standard\"} "
            "reports) or \"kicad\" (y down), not \"upside\"");
  EXPECT_EQ(refused["_hint"], "Leave frame out for KiCad's own y-down coordinates.");
  EXPECT_FALSE(refused.contains("mechanism"));
  EXPECT_FALSE(refused.contains("_reportIssues"));  // a user error

  for (const char* frame : {"standard", "yup", "kicad"}) {
    SCOPED_TRACE(frame);
    const json reply = command({{"command", "kicad_move_footprint"}, {"args", {{"frame", frame}}}});
    // The frame passes and the move itself answers: it needs the board's path.
    EXPECT_EQ(reply["errorCode"], "invalid_board_path");
  }
  // Neither a live-edit verb nor one of the standard's verbs: the frame is not
  // looked at.
  const json drc = command({{"command", "kicad_run_drc"}, {"args", {{"frame", "upside"}}}});
  EXPECT_EQ(drc["error"].get<std::string>().find("frame"), std::string::npos) << drc.dump();
}

// Presses with the running tour's key are in demo_event_test.cpp; the real
// executable, with no tour started, takes none.
TEST_F(RequestRoad, RemotePanelPressesNeedTheTourKey) {
  const char* const bodies[] = {"not json", R"({"button":"exit"})", R"({"button":"mute"})"};
  const char* const paths[] = {"/demo/event", "/demo/event?key=", "/demo/event?key=0123456789abcdef"};
  for (const char* body : bodies) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(path) + " " + body);
      HttpCall call;
      call.method = "POST";
      call.path = path;
      call.body = body;
      const HttpResult r = http_call(port(), call);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.json()["errorCode"], "forbidden_demo_event");
      EXPECT_EQ(r.json()["success"], false);
    }
  }
}

TEST_F(RequestRoad, CallerHeadersAreLoggedWithTheVerb) {
  post_command(port(), {{"command", "kicad_describe"}},
               {{"x-zelk-caller-thread", "agent-7"}, {"X-Zelk-Caller-Container", "box"}});
  EXPECT_TRUE(server_->wait_for_stderr(
      "[kicad-trelvo] kicad_describe <- thread=agent-7 container=box reason=",
      std::chrono::seconds(10)));
  post_command(port(), {{"command", "status"}});
  EXPECT_TRUE(server_->wait_for_stderr("[kicad-trelvo] status <- thread=? container=? reason=",
                                       std::chrono::seconds(10)));
}

TEST_F(RequestRoad, AStandardCallRewrittenAsABatchKeepsItsCaller) {
  // The list becomes one kicad_sch_batch call that carries only the file and
  // the ops; the caller the agent named is still the call's.
  const json texts = json::array({{{"text", "A"}, {"at", {0, 0}}}, {{"text", "B"}, {"at", {10, 0}}}});
  const json batch = command({{"command", "kicad_sch_text"},
                              {"args", {{"filePath", "/nonexistent-zelk/x.kicad_sch"}, {"texts", texts},
                                        {"caller", {{"aiThread", "agent-batch"}}}}}});
  ASSERT_EQ(batch["mechanism"], "file") << batch.dump();
  const json status = command({{"command", "kicad_status"}, {"args", {{"caller", {{"aiThread", "agent-batch"}}}}}});
  std::vector<std::string> mine;
  for (const json& r : status["operations"]["yours"]["recent"]) mine.push_back(r["verb"]);
  EXPECT_EQ(mine, std::vector<std::string>{"sch_batch"}) << status["operations"].dump();
}

// Fresh servers: these are about which command is the first of the process.
TEST(FirstCommand, ReportIssuesRule) {
  ServerProcess server;
  // A 400 does not use up the first-command slot.
  EXPECT_EQ(post_command_text(server.port(), "{oops").status, 400);
  const json first =
      post_command(server.port(), {{"command", "kicad_move_footprint"}, {"args", {{"frame", "x"}}}}).json();
  EXPECT_EQ(first["errorCode"], "bad_args");
  EXPECT_TRUE(first.contains("_reportIssues")) << "the first command always gets it";

  const json user_error =
      post_command(server.port(), {{"command", "kicad_move_footprint"}, {"args", {{"frame", "x"}}}}).json();
  EXPECT_FALSE(user_error.contains("_reportIssues"));
  // A reply about the machine rather than the call (a window road on a desktop this build cannot drive) is
  // one to report.
  const json fault =
      post_command(server.port(), {{"command", "kicad_demo"}, {"args", {{"step", "board"}}}}).json();
  EXPECT_EQ(fault["errorCode"], "not_supported_on_platform") << fault.dump();
  EXPECT_TRUE(fault.contains("_reportIssues"));
  const std::string text = fault["_reportIssues"];
  EXPECT_EQ(text.rfind("THIS MAY BE A FAULT", 0), 0u);
}

// After the first command, a failure is reported unless its code is a user
// error by its words alone: "not_supported", "stale_board" and the other codes
// the families answer are reported whatever the refusal says.
TEST(FirstCommand, OnlyUserErrorsByTheirWordsGoUnreported) {
  ServerProcess server;
  const std::string board = (kDemos9 / "ecc83/ecc83-pp.kicad_pcb").string();
  ASSERT_TRUE(std::filesystem::exists(board)) << "the KiCad demos are needed: " << board;
  // The first command gets it whatever it answers.
  EXPECT_EQ(post_command(server.port(), {{"command", "kicad_move_footprint"}, {"args", {{"frame", "x"}}}}).status, 200);
  struct Case {
    const char* what;
    const char* verb;
    json args;
    const char* code;
    bool reported;
  } cases[] = {
      {"a verb KiCad has no use for", "kicad_physical_properties", json::object(), "not_supported", true},
      {"an agent verb", "kicad_agent_recover", {{"anything", 1}}, "not_supported", true},
      {"an extension verb", "kicad_install_receipt", json::object(), "not_supported", true},
      {"a fab without a price list", "kicad_estimate_cost", {{"filePath", board}, {"fab", "generic"}}, "not_supported",
       true},
      {"a 3D format KiCad does not write", "kicad_export_3d", {{"filePath", board}, {"format", "obj"}},
       "not_supported", true},
      {"a stale board", "kicad_delete_footprint",
       {{"filePath", board}, {"refs", {"R1"}}, {"expectedRevision", "0000000000000000"}, {"dryRun", true}},
       "stale_board", true},
      {"a plain user error", "kicad_move_footprint", {{"frame", "x"}}, "bad_args", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = post_command(server.port(), {{"command", c.verb}, {"args", c.args}}).json();
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(reply.contains("_reportIssues"), c.reported) << reply.dump(1);
  }
}

TEST(FirstCommand, OnlyOneOfManyConcurrentFirstCommandsIsFirst) {
  ServerProcess server;
  std::vector<std::thread> threads;
  std::atomic<int> with_report{0};
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      const json r = post_command(server.port(),
                                  {{"command", "kicad_move_footprint"}, {"args", {{"frame", "x"}}}})
                         .json();
      with_report += r.contains("_reportIssues");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(with_report.load(), 1);
}

}  // namespace
}  // namespace trelvo_test
