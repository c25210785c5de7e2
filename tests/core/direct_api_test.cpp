#include "kicad-core/direct_api.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/doc_users.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "s3cret-bridge-token";

class DirectApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = trelvo_test::make_temp_dir("zelk-zq-");
    env_.set("HOME", home_.string()).set("USERPROFILE", home_.string());
    env_.unset("ZELK_DIRECT_API_URL").unset("ZELK_BRIDGE_TOKEN");
    kcore::zq_reset_backoff();
  }
  void TearDown() override {
    kcore::zq_reset_backoff();
    kcore::set_current_caller({});
    fs::remove_all(home_);
  }
  void write_port_file(const std::string& text) {
    fs::create_directories(home_ / ".zelk");
    std::ofstream(home_ / ".zelk" / "direct-api-port") << text;
  }
  // A loopback port that refuses connections.
  static std::string dead_url() {
    std::uint16_t port;
    { trelvo_test::FakeDesktopApi closed; port = closed.port(); }
    return "http://127.0.0.1:" + std::to_string(port);
  }
  fs::path home_;
  trelvo_test::ScopedEnv env_;
};

}  // namespace

TEST_F(DirectApiTest, BaseUrlFromTheEnvironmentOrThePortFile) {
  struct Case {
    const char* env;   // nullptr: unset
    const char* file;  // nullptr: no port file
    const char* want;  // nullptr: no URL
  };
  const Case kCases[] = {
      {nullptr, "8080", "http://127.0.0.1:8080"},
      {nullptr, " +8080\n", "http://127.0.0.1:8080"},
      {nullptr, "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {nullptr, "http://localhost:7000//", "http://localhost:7000"},
      {nullptr, "70000", nullptr},
      {nullptr, "-1", nullptr},
      {nullptr, "+", nullptr},
      {nullptr, "port", nullptr},
      {nullptr, "   ", nullptr},
      {nullptr, nullptr, nullptr},
      {" http://127.0.0.1:5000/ ", "8080", "http://127.0.0.1:5000"},
      {"  ", "8080", "http://127.0.0.1:8080"},
      {"http://[::1]:5000", nullptr, "http://[::1]:5000"},
      // Never off the machine: the token and the caller's identity go with every call.
      {"http://192.168.1.20:5000", "8080", nullptr},
      {"https://bridge.example.com", nullptr, nullptr},
      {"http://127.0.0.1.evil.com:80", nullptr, nullptr},
      {"http://user@10.0.0.1:80", nullptr, nullptr},
      {nullptr, "10.1.1.1:9000", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.file ? c.file : "(no file)"));
    if (c.env) env_.set("ZELK_DIRECT_API_URL", c.env);
    else env_.unset("ZELK_DIRECT_API_URL");
    fs::remove(home_ / ".zelk" / "direct-api-port");
    if (c.file) write_port_file(c.file);
    const auto got = kcore::zq_base_url();
    if (c.want) EXPECT_EQ(got.value_or("<none>"), c.want);
    else EXPECT_FALSE(got) << *got;
  }
}

TEST(DirectApiLoopback, OnlyLoopbackHostsCount) {
  const std::pair<const char*, bool> kCases[] = {
      {"http://127.0.0.1:1", true},      {"http://127.9.8.7", true},     {"http://localhost:5", true},
      {"http://LOCALHOST/x", true},      {"http://[::1]:80/", true},     {"https://127.0.0.1", true},
      {"http://128.0.0.1", false},       {"http://[::2]:80", false},     {"http://0.0.0.0:80", false},
      {"ftp://127.0.0.1", false},        {"127.0.0.1:80", false},        {"http://localhost.evil:80", false},
      {"http://evil@127.0.0.1", true},   {"http://127.0.0.1@evil", false},
  };
  for (auto [url, loopback] : kCases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(kcore::is_loopback_url(url), loopback);
  }
}

TEST_F(DirectApiTest, CallCarriesThisThreadsCallerAndTheToken) {
  trelvo_test::FakeDesktopApi host;
  env_.set("ZELK_DIRECT_API_URL", host.base_url()).set("ZELK_BRIDGE_TOKEN", kToken);
  kcore::set_current_caller({"agent-7", "box", "checking"});
  testing::internal::CaptureStderr();
  ASSERT_FALSE(kcore::zq_desktop_taskbar(42, {{"progress", {{"state", "none"}}}, {"hwnd", 43}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kToken), std::string::npos);

  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/command");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("x-zelk-caller-thread"), "agent-7");
  EXPECT_EQ(r.header("x-zelk-caller-container"), "box");
  EXPECT_EQ(r.header("x-zelk-caller-reason"), "checking");
  EXPECT_EQ(r.header("x-zelk-caller-delegate"), "kicad");
  EXPECT_EQ(r.header("x-zelk-bridge-token"), kToken);
  EXPECT_EQ(r.json(), json({{"command", "desktop_taskbar"},
                            {"args", {{"hwnd", 43}, {"progress", {{"state", "none"}}}}}}));
}

TEST_F(DirectApiTest, WithoutACallerTheServerNamesItselfAndSendsNoEmptyHeaders) {
  trelvo_test::FakeDesktopApi host;
  write_port_file(std::to_string(host.port()));
  kcore::set_current_caller({"  ", "box", ""});  // a blank thread counts as none
  ASSERT_FALSE(kcore::zq_call("desktop_list_windows", json::array(), 2s));
  kcore::set_current_caller({"agent", "", ""});
  ASSERT_FALSE(kcore::zq_call("desktop_list_windows", {{"caller", "theirs"}}, 2s));
  kcore::set_current_caller({});
  ASSERT_FALSE(kcore::zq_call("desktop_list_windows", {{"caller", "theirs"}}, 2s));
  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].has_header("x-zelk-caller-thread"));
  EXPECT_FALSE(reqs[0].has_header("x-zelk-bridge-token"));
  EXPECT_EQ(reqs[0].json()["args"],
            json({{"caller", {{"aiThread", "kicad trelvo (self)"}, {"containerName", "local"}}}}));
  EXPECT_EQ(reqs[1].header("x-zelk-caller-thread"), "agent");
  EXPECT_FALSE(reqs[1].has_header("x-zelk-caller-container"));  // empty values are left out
  EXPECT_EQ(reqs[2].json()["args"]["caller"], "theirs");
}

TEST_F(DirectApiTest, ConcurrentWorkersEachSendTheirOwnCaller) {
  trelvo_test::FakeDesktopApi host;
  env_.set("ZELK_DIRECT_API_URL", host.base_url());
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([w] {
      kcore::set_current_caller({"agent-" + std::to_string(w), "", ""});
      for (int i = 0; i < 5; ++i)
        (void)kcore::zq_call("notify_events", {{"from", "agent-" + std::to_string(w)}}, 5s);
    });
  }
  for (auto& t : workers) t.join();
  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 30u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("x-zelk-caller-thread"), r.json()["args"]["from"]);
}

TEST_F(DirectApiTest, RepliesAreJudgedBySuccessThenOk) {
  trelvo_test::FakeDesktopApi host;
  env_.set("ZELK_DIRECT_API_URL", host.base_url());
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {200, R"({"success":true,"windows":[]})", nullptr},
      {500, R"({"ok":true})", nullptr},
      {200, R"({"success":false,"ok":true,"errorCode":"denied","error":"no"})", "zq refused (denied): no"},
      {200, R"({"ok":false})", "zq refused: no error text"},
      {200, R"({"data":1})", "zq refused: no error text"},
      {200, R"({"success":"yes","ok":false,"error":7})", "zq refused: no error text"},
      {200, "<html>", "zq reply unreadable: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    host.set_responder([&](const trelvo_test::RecordedRequest&) { return trelvo_test::FakeDesktopReply{c.status, c.body}; });
    json reply;
    const auto err = kcore::zq_call("desktop_list_windows", json::object(), 2s, &reply);
    if (!c.error) {
      EXPECT_FALSE(err);
      EXPECT_EQ(reply, json::parse(c.body));
      continue;
    }
    ASSERT_TRUE(err);
    const std::string text = kcore::zq_error_text(*err);
    EXPECT_EQ(text.substr(0, std::string(c.error).size()), c.error);
  }
  EXPECT_TRUE(kcore::zq_available());  // an answered call is no failure
}

TEST_F(DirectApiTest, AFailedConnectionBacksOffForThreeSecondsExceptExemptCommands) {
  env_.set("ZELK_DIRECT_API_URL", dead_url()).set("ZELK_BRIDGE_TOKEN", kToken);
  testing::internal::CaptureStderr();
  const auto first = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kcore::ZqError::Kind::Unavailable);
  EXPECT_FALSE(kcore::zq_available());
  const auto second = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "direct API failed a moment ago; backing off");
  // An exempt command still goes out (and fails on the wire, not on the back-off).
  const auto exempt = kcore::zq_call("notify_dismiss", json::object(), 2s);
  ASSERT_TRUE(exempt);
  EXPECT_NE(exempt->text, "direct API failed a moment ago; backing off");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kToken), std::string::npos);
  EXPECT_EQ(kcore::zq_error_text(*first).find(kToken), std::string::npos);

  // A live host answers again once the back-off is over; the answer clears it.
  trelvo_test::FakeDesktopApi host;
  env_.set("ZELK_DIRECT_API_URL", host.base_url());
  EXPECT_FALSE(kcore::zq_available());
  kcore::zq_reset_backoff();
  EXPECT_FALSE(kcore::zq_call("desktop_taskbar", json::object(), 2s));
  EXPECT_TRUE(kcore::zq_available());
}

TEST_F(DirectApiTest, RefusesNonLoopbackHostsAndHeaderInjection) {
  env_.set("ZELK_DIRECT_API_URL", "http://203.0.113.9:8080").set("ZELK_BRIDGE_TOKEN", kToken);
  testing::internal::CaptureStderr();
  const auto err = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "the configured desktop API address is not a loopback address");
  EXPECT_FALSE(kcore::zq_available());
  EXPECT_EQ(log.find(kToken), std::string::npos);

  trelvo_test::FakeDesktopApi host;
  env_.set("ZELK_DIRECT_API_URL", host.base_url());
  kcore::set_current_caller({"agent\r\nX-Evil: 1", "", ""});
  const auto injected = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->text, "X-Zelk-Caller-Thread holds a character that HTTP headers do not allow");
  EXPECT_TRUE(host.requests().empty());
}

TEST(DirectApiErrors, TextAndDebugForms) {
  const kcore::ZqError refused{kcore::ZqError::Kind::Refused, "", "busy", "say \"no\""};
  EXPECT_EQ(kcore::zq_error_text(refused), "zq refused (busy): say \"no\"");
  EXPECT_EQ(kcore::zq_error_debug(refused), R"(Refused { code: "busy", error: "say \"no\"" })");
  EXPECT_EQ(kcore::zq_error_debug(kcore::zq_unavailable("a\\b")), R"(Unavailable("a\\b"))");
  EXPECT_EQ(kcore::zq_error_text({kcore::ZqError::Kind::Shape, "bad", "", ""}), "zq reply unreadable: bad");
}
