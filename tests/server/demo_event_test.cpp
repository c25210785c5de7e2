// The tour's press queue and the route its remote panel posts to, served by
// the real request handler on a loopback socket in this process, so the test
// holds the tour's secret the way the panel does.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/road/request_road.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/http_client.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
using trelvo::RemoteAction;

std::vector<RemoteAction> drain_presses() {
  std::vector<RemoteAction> taken;
  while (auto a = trelvo::pop_remote_press()) taken.push_back(*a);
  return taken;
}

TEST(TourPressQueue, NinthDroppedExitClearsPutBackGoesFirst) {
  trelvo::reset_remote_presses();
  for (int i = 0; i < 9; ++i) trelvo::queue_remote_press(RemoteAction::Next);
  EXPECT_EQ(drain_presses().size(), 8u) << "the ninth press is dropped";

  for (int i = 0; i < 8; ++i) trelvo::queue_remote_press(RemoteAction::Pause);
  trelvo::queue_remote_press(RemoteAction::Stop);
  EXPECT_EQ(drain_presses(), std::vector<RemoteAction>{RemoteAction::Stop}) << "exit empties the queue";

  trelvo::queue_remote_press(RemoteAction::Next);
  trelvo::queue_remote_press(RemoteAction::Back);
  const auto taken = trelvo::pop_remote_press();
  ASSERT_EQ(taken, RemoteAction::Next);
  trelvo::put_back_remote_press(*taken);
  EXPECT_EQ(drain_presses(), (std::vector<RemoteAction>{RemoteAction::Next, RemoteAction::Back}));

  // An exit that arrived meanwhile keeps the front.
  trelvo::queue_remote_press(RemoteAction::Stop);
  trelvo::put_back_remote_press(RemoteAction::Pause);
  EXPECT_EQ(drain_presses(), std::vector<RemoteAction>{RemoteAction::Stop});
}

TEST(TourPressQueue, InterruptsOnStopOrAPendingPressOtherThanPlay) {
  struct Case {
    std::vector<RemoteAction> pending;
    bool stop_flag;
    bool interrupts;
  };
  const Case cases[] = {
      {{}, false, false},
      {{RemoteAction::Play}, false, false},
      {{RemoteAction::Play, RemoteAction::Next}, false, false},
      {{RemoteAction::Pause}, false, true},
      {{RemoteAction::Back, RemoteAction::Play}, false, true},
      {{}, true, true},
  };
  for (const Case& c : cases) {
    trelvo::reset_remote_presses();
    for (RemoteAction a : c.pending) trelvo::queue_remote_press(a);
    trelvo::tour_stop_requested().store(c.stop_flag);
    EXPECT_EQ(trelvo::interrupt_pending(), c.interrupts) << c.pending.size() << " pending, stop " << c.stop_flag;
  }
  trelvo::reset_remote_presses();
  EXPECT_FALSE(trelvo::tour_stop_requested().load());
}

TEST(TourDemoState, ListsKeepTheNewestAndRefuseNonArrays) {
  trelvo::merge_demo_state({{"tourListProbe", nullptr}});
  for (int i = 0; i < 205; ++i) trelvo::push_demo_state_list("tourListProbe", i, 200);
  const json list = trelvo::demo_state_value("tourListProbe");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front(), 5);
  EXPECT_EQ(list.back(), 204);
  trelvo::merge_demo_state({{"tourListProbe", "text"}});
  trelvo::push_demo_state_list("tourListProbe", 1, 200);
  EXPECT_EQ(trelvo::demo_state_value("tourListProbe"), "text");
  trelvo::merge_demo_state(json::array({1, 2}));  // not an object: ignored
  EXPECT_TRUE(trelvo::demo_state_value("nope").is_null());
  trelvo::merge_demo_state({{"active", "yes"}});
  EXPECT_FALSE(trelvo::demo_active());
  trelvo::merge_demo_state({{"active", true}});
  EXPECT_TRUE(trelvo::demo_active());
  trelvo::merge_demo_state({{"active", false}});
}

TEST(TourOptionsParse, DefaultsTypesAndTheThreeRefusals) {
  struct Case {
    const char* label;
    json args;
    std::function<void(const kcore::demo::TourOptions&)> check;
    json refusal;  // {errorCode: error} of the reply, or null
  };
  using O = kcore::demo::TourOptions;
  const std::string here = std::filesystem::current_path().string();
  const std::vector<std::string> valid = {"symbol", "footprint", "footprint3d", "schematic", "board", "board3d"};
  const Case cases[] = {
      {"defaults", json::object(),
       [](const O& o) {
         EXPECT_EQ(o.chipRef, "U5");
         EXPECT_EQ(o.speed, 1.0);
         EXPECT_FALSE(o.muted || o.record || o.steps || o.project);
       },
       nullptr},
      {"speed 4 passes", {{"speed", 4}}, [](const O& o) { EXPECT_EQ(o.speed, 4.0); }, nullptr},
      {"speed 0.25 passes", {{"speed", 0.25}}, [](const O& o) { EXPECT_EQ(o.speed, 0.25); }, nullptr},
      {"speed as a text counts as 1", {{"speed", "fast"}}, [](const O& o) { EXPECT_EQ(o.speed, 1.0); }, nullptr},
      {"speed 4.5", {{"speed", 4.5}}, nullptr, {{"bad_arg", "speed 4.5 is out of range"}}},
      {"speed 0", {{"speed", 0}}, nullptr, {{"bad_arg", "speed 0 is out of range"}}},
      {"narrate false mutes", {{"narrate", false}}, [](const O& o) { EXPECT_TRUE(o.muted); }, nullptr},
      {"narrate \"no\" does not", {{"narrate", "no"}}, [](const O& o) { EXPECT_FALSE(o.muted); }, nullptr},
      {"muted true", {{"muted", true}, {"record", "yes"}},
       [](const O& o) {
         EXPECT_TRUE(o.muted);
         EXPECT_FALSE(o.record);
       },
       nullptr},
      {"steps text", {{"steps", "Symbol, ,BOARD"}},
       [](const O& o) { EXPECT_EQ(o.steps, (std::vector<std::string>{"symbol", "board"})); }, nullptr},
      {"steps array", {{"steps", json::array({" symbol ", 3})}},
       [](const O& o) { EXPECT_EQ(o.steps, std::vector<std::string>{"symbol"}); }, nullptr},
      {"steps of another type", {{"steps", 7}}, [](const O& o) { EXPECT_FALSE(o.steps); }, nullptr},
      {"steps warp", {{"steps", "warp"}}, nullptr,
       {{"bad_arg",
         "unknown step 'warp'; valid steps: symbol, footprint, footprint3d, schematic, board, board3d"}}},
      {"a project that is there", {{"project", here}, {"chipRef", "  "}},
       [here](const O& o) {
         EXPECT_EQ(o.project, here);
         EXPECT_EQ(o.chipRef, "U5");
       },
       nullptr},
      {"a project that is not", {{"project", "/nonexistent-zelk/x.kicad_pro"}}, nullptr,
       {{"project_not_found", "Project not found: /nonexistent-zelk/x.kicad_pro"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = trelvo::parse_tour_options(c.args);
    if (c.refusal.is_null()) {
      ASSERT_TRUE(std::holds_alternative<kcore::demo::TourOptions>(parsed)) << std::get<json>(parsed).dump();
      c.check(std::get<kcore::demo::TourOptions>(parsed));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<json>(parsed));
    const json& reply = std::get<json>(parsed);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.refusal.begin().key());
    EXPECT_EQ(reply["error"], c.refusal.begin().value());
    if (std::string(c.label) == "steps warp") {
      EXPECT_EQ(reply["data"]["validSteps"], json(valid));
      EXPECT_FALSE(reply.contains("_hint"));
    } else {
      EXPECT_TRUE(reply.contains("_hint"));
    }
    EXPECT_TRUE(trelvo::is_user_error(reply["errorCode"].get<std::string>()));
  }
}

TEST(TourDemoState, TheTourStartersIdentityIsForwarded) {
  struct Case {
    json fwd;
    std::optional<std::string> thread, container;
  };
  const Case cases[] = {
      {{{"thread", "agent-7"}, {"container", "box"}, {"reason", "tour"}}, "agent-7", "box"},
      {{{"thread", "agent-8"}, {"container", 3}}, "agent-8", ""},
      {{{"thread", ""}, {"container", "box"}}, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fwd.dump());
    kcore::set_current_caller({});
    trelvo::merge_demo_state({{"callerFwd", c.fwd}});
    trelvo::restore_demo_caller();
    const auto caller = kcore::current_caller();
    EXPECT_EQ(caller ? std::optional<std::string>(caller->thread) : std::nullopt, c.thread);
    if (c.container) {
      ASSERT_TRUE(caller);
      EXPECT_EQ(caller->container, *c.container);
    }
  }
  kcore::set_current_caller({});
}

// The real request handler behind a loopback socket of this process.
class TourPanelRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    trelvo::BindOptions options;
    options.host = "127.0.0.1";
    trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
    ASSERT_TRUE(bound.server) << bound.error;
    server_ = std::move(bound.server);
    state_.access.bind_host = "127.0.0.1";
    state_.access.bound_address = server_->local_address().address;
    state_.access.bound_port = server_->local_address().port;
    worker_ = std::thread([this] { trelvo::serve_worker(*server_, state_); });
    kcore::demo::reset_demo_panel_for_tour();
    trelvo::reset_remote_presses();
    key_ = kcore::demo::demo_callback_token();
    ASSERT_FALSE(key_.empty());
  }
  void TearDown() override {
    server_->close();
    worker_.join();
    trelvo::reset_remote_presses();
  }
  HttpResult press(const std::string& body, const std::string& path, const std::string& host = "") {
    HttpCall call;
    call.method = "POST";
    call.path = path;
    call.body = body;
    call.host = host;
    return http_call(server_->local_address().port, call);
  }
  HttpResult press(const std::string& body) { return press(body, "/demo/event?key=" + key_); }

  std::unique_ptr<trelvo::HttpServer> server_;
  trelvo::ServerState state_;
  std::thread worker_;
  std::string key_;
};

TEST_F(TourPanelRoute, PressesWithTheTourKeyAreHandled) {
  struct Case {
    std::string body;
    json reply;
    std::vector<RemoteAction> queued;
  };
  const Case cases[] = {
      {"not json", {{"ok", true}, {"ignored", true}}, {}},
      {R"({"id":"other","button":"stop"})", {{"ok", true}, {"ignored", true}}, {}},
      {"{}", {{"ok", true}, {"ignored", ""}}, {}},
      {R"({"button":"BACK","at":1})", {{"ok", true}, {"queued", "prev"}}, {RemoteAction::Back}},
      {R"({"id":"kicad-demo","button":"next","at":"t-2"})", {{"ok", true}, {"queued", "next"}}, {RemoteAction::Next}},
      {R"({"button":"play"})", {{"ok", true}, {"queued", "play"}}, {RemoteAction::Play}},
      {R"({"button":"mute","muted":false})", {{"ok", true}, {"applied", "mute"}}, {}},
      {R"({"button":"dance"})", {{"ok", true}, {"ignored", "dance"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult r = press(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), c.reply);
    EXPECT_EQ(drain_presses(), c.queued);
  }
  EXPECT_TRUE(trelvo::demo_is_muted()) << "the body's muted is not consulted on a mute press";
  trelvo::set_demo_muted(false, "dashboard");

  const HttpResult stop = press(R"({"button":"stop","at":99})");
  EXPECT_EQ(stop.json(), json({{"ok", true}, {"queued", "exit"}}));
  EXPECT_TRUE(trelvo::tour_stop_requested().load());
  const json state = trelvo::demo_state_snapshot();
  EXPECT_EQ(state["stepLabel"], "Closing the demo tour");
  EXPECT_EQ(state["lastPress"], json({{"button", "stop"}, {"at", 99}, {"via", "callback"}}));
  EXPECT_EQ(state["presses"].back()["via"], "callback");
}

TEST_F(TourPanelRoute, TheSamePressDeliveredTwiceActsOnce) {
  EXPECT_EQ(press(R"({"button":"next","at":1734000000123})").json()["queued"], "next");
  const json again = press(R"({"button":"next","at":1734000000123})").json();
  EXPECT_EQ(again, json({{"ok", true}, {"ignored", "next"}, {"duplicate", true}}));
  // The same moment written as a text is another press.
  EXPECT_EQ(press(R"({"button":"next","at":"1734000000123"})").json()["queued"], "next");
  EXPECT_EQ(drain_presses(), (std::vector<RemoteAction>{RemoteAction::Next, RemoteAction::Next}));
}

TEST_F(TourPanelRoute, PressesWithoutTheKeyOrOffLoopbackAreRefused) {
  const std::string old_key = key_;
  kcore::demo::reset_demo_panel_for_tour();  // a new tour: the old address is dead
  struct Case {
    const char* label;
    std::string path;
    std::string host;
    const char* code;
  };
  const Case cases[] = {
      {"no key", "/demo/event", "", "forbidden_demo_event"},
      {"empty key", "/demo/event?key=", "", "forbidden_demo_event"},
      {"an earlier tour's key", "/demo/event?key=" + old_key, "", "forbidden_demo_event"},
      {"the key under another name", "/demo/event?token=" + kcore::demo::demo_callback_token(), "",
       "forbidden_demo_event"},
      {"a longer key", "/demo/event?key=" + kcore::demo::demo_callback_token() + "0", "", "forbidden_demo_event"},
      {"an outside Host", "/demo/event?key=" + kcore::demo::demo_callback_token(), "evil.example:80",
       "forbidden_host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpResult r = press(R"({"button":"stop"})", c.path, c.host);
    EXPECT_EQ(r.status, 403);
    const json reply = r.json();
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_TRUE(reply.contains("_hint"));
    EXPECT_EQ(r.body.find(old_key), std::string::npos) << "a key is never echoed";
    EXPECT_EQ(r.body.find(kcore::demo::demo_callback_token()), std::string::npos);
  }
  EXPECT_TRUE(drain_presses().empty());
  EXPECT_FALSE(trelvo::tour_stop_requested().load());
  key_ = kcore::demo::demo_callback_token();
  EXPECT_EQ(press(R"({"button":"pause"})").json()["queued"], "pause");
}

// The poll road: the tour asks the fake host for the panel's or the toast's events.
class TourPanelPoll : public DesktopApiTest {
 protected:
  TourPanelPoll() {
    use_fake_host();
    env_.set("ZELK_KICAD_TRELVO_PORT", "8123");
    kcore::demo::reset_demo_panel_for_tour();
    kcore::demo::set_demo_panel_retry_wait(std::chrono::milliseconds(0));
    trelvo::reset_remote_presses();
    trelvo::set_demo_muted(false, "dashboard");
    trelvo::merge_demo_state({{"paused", false}, {"beatIndex", 2}});
  }
  ~TourPanelPoll() override {
    trelvo::reset_remote_presses();
    trelvo::set_demo_muted(false, "dashboard");
  }
  // The panel is up; polls answer `poll`, other commands as the host would.
  void panel_answers(json poll) {
    kcore::demo::show_demo_panel(trelvo::demo_recorder(), 0, std::nullopt, {"symbol"});
    ASSERT_EQ(kcore::demo::demo_panel_availability(), 1);
    api_.set_responder([this, poll](const RecordedRequest& r) -> FakeDesktopReply {
      const json body = r.json();
      if (body.value("command", "") == "desktop_demo_panel" && body["args"].value("action", "") == "poll")
        return {200, json({{"success", true}, {"output", poll}}).dump()};
      return api_.default_reply(r);
    });
    api_.clear();
  }
};

TEST_F(TourPanelPoll, PanelEventsAreTakenOnceEachAndMuteAppliesAtOnce) {
  kcore::demo::note_demo_event_key("5");  // delivered by callback before
  panel_answers({{"muted", false},
                 {"events", json::array({{{"button", "next"}, {"at", 1}},
                                         {{"button", "next"}, {"at", 1}},
                                         {{"button", "Mute"}, {"at", 2}},
                                         {{"button", "exit"}, {"at", 5}},
                                         {{"button", "BACK"}, {"at", 3}}})}});
  EXPECT_EQ(trelvo::poll_remote({}), RemoteAction::Next);
  EXPECT_TRUE(trelvo::demo_is_muted());
  EXPECT_EQ(trelvo::demo_state_value("muteSource"), "panel-poll");
  EXPECT_EQ(trelvo::poll_remote({}), RemoteAction::Back) << "the rest waits in the queue";
  EXPECT_EQ(trelvo::poll_remote({}), std::nullopt) << "every event was seen";
  EXPECT_FALSE(trelvo::tour_stop_requested().load());
  const json presses = trelvo::demo_state_value("presses");
  EXPECT_EQ(presses.back(), json({{"button", "back"}, {"at", 3}, {"via", "poll"}, {"beat", 2}, {"beatIndex", 2},
                                  {"step", trelvo::demo_state_value("step")}}));
}

TEST_F(TourPanelPoll, APausedPanelPausesOnceAndALostPanelIsShownAgain) {
  panel_answers({{"state", "paused"}, {"events", json::array()}});
  EXPECT_EQ(trelvo::poll_remote({}), RemoteAction::Pause);
  trelvo::merge_demo_state({{"paused", true}});
  EXPECT_EQ(trelvo::poll_remote({}), std::nullopt);

  panel_answers({{"state", "gone"}});
  EXPECT_EQ(trelvo::poll_remote({"symbol", "board"}), std::nullopt);
  const std::vector<json> shows = api_.command_args("desktop_demo_panel");
  ASSERT_EQ(shows.size(), 2u);  // the poll, then the show
  EXPECT_EQ(shows[1]["action"], "show");
  EXPECT_EQ(shows[1]["stage"], 2);
  EXPECT_EQ(shows[1]["title"], "KiCad trelvo tour") << "shown again whole";
  EXPECT_TRUE(shows[1].contains("eventCallbackUrl"));
}

TEST_F(TourPanelPoll, WithoutAPanelTheNewestToastClickCounts) {
  api_.set_responder([this](const RecordedRequest& r) -> FakeDesktopReply {
    const std::string command = r.json().value("command", "");
    if (command == "desktop_demo_panel")
      return {200, R"({"success":false,"code":"unknown_command","error":"unknown verb desktop_demo_panel"})"};
    if (command == "notify_events")
      return {200, json({{"success", true},
                         {"output", {{"nextSeq", 3},
                                     {"events", json::array({{{"id", "kicad-demo-ctl"}, {"action", "Next"}},
                                                             {{"id", "kicad-demo-ctl"}, {"action", "Exit"}},
                                                             {{"id", "other"}, {"action", "Pause"}}})}}}})
                       .dump()};
    return api_.default_reply(r);
  });
  kcore::demo::show_demo_panel(trelvo::demo_recorder(), 0, std::nullopt, {});
  ASSERT_EQ(kcore::demo::demo_panel_availability(), 0);
  trelvo::set_notification_cursor(10);
  EXPECT_EQ(trelvo::poll_remote({}), RemoteAction::Stop);
  EXPECT_EQ(trelvo::notification_cursor(), 0) << "a host that restarted its numbering is asked from the start";
  EXPECT_EQ(api_.command_args("notify_events").back()["sinceSeq"], 10);
}

// A server reachable off loopback asks its token of every request: the
// panel is handed it with the callback address, and its presses, posted as
// the host posts them over real HTTP, pass the gate only with it.
class TourPanelBehindToken : public DesktopApiTest {
 protected:
  void SetUp() override {
    use_fake_host();
    trelvo::BindOptions options;
    options.host = "0.0.0.0";
    options.allow_non_loopback = true;
    trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
    ASSERT_TRUE(bound.server) << bound.error;
    server_ = std::move(bound.server);
    const trelvo::ListenAddress& local = server_->local_address();
    state_.access.bind_host = "0.0.0.0";
    state_.access.bound_address = local.address;
    state_.access.bound_port = local.port;
    state_.access.any_host = true;
    state_.access.token = kToken;
    worker_ = std::thread([this] { trelvo::serve_worker(*server_, state_); });
    kcore::demo::reset_demo_panel_for_tour();
    kcore::demo::set_demo_panel_retry_wait(std::chrono::milliseconds(0));
    trelvo::reset_remote_presses();
  }
  void TearDown() override {
    server_->close();
    worker_.join();
    trelvo::reset_remote_presses();
    kcore::demo::set_demo_server_address("127.0.0.1", {});
  }
  // The show the fake host was sent.
  json show_panel(const std::string& token) {
    // As `kicad-trelvo --port N` on the port the test server took.
    kcore::demo::set_demo_server_address(server_->local_address().address,
                                         {"kicad-trelvo", "--port=" + std::to_string(server_->local_address().port)}, token);
    kcore::demo::reset_demo_panel_for_tour();
    api_.clear();
    kcore::demo::show_demo_panel(trelvo::demo_recorder(), 0, std::nullopt, {"symbol"});
    const std::vector<json> shows = api_.command_args("desktop_demo_panel");
    return shows.empty() ? json() : shows.front();
  }

  static constexpr const char* kToken = "panel-gate-7f3e";
  std::unique_ptr<trelvo::HttpServer> server_;
  trelvo::ServerState state_;
  std::thread worker_;
};

TEST_F(TourPanelBehindToken, PressesCarryTheServersTokenAndPassOnlyWithIt) {
  const json show = show_panel(kToken);
  ASSERT_TRUE(show.contains("eventCallbackUrl")) << show.dump();
  ASSERT_TRUE(show.contains("eventCallbackHeaders")) << show.dump();
  EXPECT_EQ(show["eventCallbackHeaders"], json({{"Authorization", std::string("Bearer ") + kToken}}));
  const std::string url = show["eventCallbackUrl"];
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  ASSERT_EQ(url.rfind(origin + "/demo/event?key=", 0), 0u) << url;
  // What agents read of the show keeps neither secret.
  const std::string record = trelvo::demo_state_value("panel").dump();
  EXPECT_EQ(record.find(kToken), std::string::npos) << record;
  EXPECT_EQ(record.find(kcore::demo::demo_callback_token()), std::string::npos) << record;

  Headers as_sent;
  for (const auto& [name, value] : show["eventCallbackHeaders"].items()) as_sent.emplace_back(name, value);
  struct Case {
    const char* label;
    Headers headers;
    int status;
    const char* refusal;  // errorCode, or null when the press is taken
  };
  const Case cases[] = {
      {"the headers the host was given", as_sent, 200, nullptr},
      {"no Authorization", {}, 401, "unauthorized"},
      {"another token", {{"Authorization", "Bearer panel-gate-0000"}}, 401, "unauthorized"},
      {"the key alone as a bearer", {{"Authorization", "Bearer " + kcore::demo::demo_callback_token()}}, 401,
       "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpCall call;
    call.method = "POST";
    call.path = url.substr(origin.size());
    call.body = R"({"button":"next"})";
    call.headers = c.headers;
    const HttpResult r = http_call(server_->local_address().port, call);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.refusal) {
      EXPECT_EQ(r.json()["errorCode"], c.refusal);
      EXPECT_TRUE(drain_presses().empty());
    } else {
      EXPECT_EQ(r.json()["queued"], "next");
      EXPECT_EQ(drain_presses(), std::vector<RemoteAction>{RemoteAction::Next});
    }
  }

  // On loopback no token is asked and none is handed out.
  const json open_show = show_panel("");
  ASSERT_TRUE(open_show.contains("eventCallbackUrl")) << open_show.dump();
  EXPECT_FALSE(open_show.contains("eventCallbackHeaders")) << open_show.dump();
}

// A server started on a port the system chose (no --port, or --port=0) hands
// the panel no callback address even though it listens on a real port: the
// panel's presses then reach the tour through the poll alone.
TEST_F(TourPanelBehindToken, ASystemChosenPortHandsOutNoAddressAndPressesComeByThePoll) {
  ASSERT_NE(server_->local_address().port, 0);
  const std::vector<std::vector<std::string>> command_lines = {{"kicad-trelvo"}, {"kicad-trelvo", "--port=0"},
                                                               {"kicad-trelvo", "--port", "0"}};
  for (const std::vector<std::string>& args : command_lines) {
    SCOPED_TRACE(args.back());
    trelvo::merge_demo_state({{"panel", nullptr}});
    kcore::demo::set_demo_server_address(server_->local_address().address, args, kToken);
    kcore::demo::reset_demo_panel_for_tour();
    api_.clear();
    api_.set_responder([this](const RecordedRequest& r) -> FakeDesktopReply { return api_.default_reply(r); });
    kcore::demo::show_demo_panel(trelvo::demo_recorder(), 0, std::nullopt, {"symbol"});
    const std::vector<json> shows = api_.command_args("desktop_demo_panel");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_FALSE(shows.front().contains("eventCallbackUrl")) << shows.front().dump();
    EXPECT_FALSE(shows.front().contains("eventCallbackHeaders")) << shows.front().dump();
    EXPECT_EQ(trelvo::demo_state_value("panel")["callbackUrl"], json()) << "no earlier record to keep one from";
    ASSERT_EQ(kcore::demo::demo_panel_availability(), 1);

    api_.set_responder([this](const RecordedRequest& r) -> FakeDesktopReply {
      const json body = r.json();
      if (body.value("command", "") == "desktop_demo_panel" && body["args"].value("action", "") == "poll")
        return {200, json({{"success", true},
                           {"output", {{"events", json::array({{{"button", "next"}, {"at", 11}}})}}}})
                         .dump()};
      return api_.default_reply(r);
    });
    EXPECT_EQ(trelvo::poll_remote({}), RemoteAction::Next);
    trelvo::reset_remote_presses();
  }
}

}  // namespace
}  // namespace trelvo_test
