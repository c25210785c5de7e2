// Who may use the server: web pages (Origin), rebound host names (Host), the
// token off loopback, and the body size limit.
#include <gtest/gtest.h>

#include "kicad-trelvo/road/request_road.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace trelvo_test {
namespace {

using nlohmann::json;

void expect_refusal(const HttpResult& r, int status, const char* code) {
  EXPECT_EQ(r.status, status) << r.body;
  const json reply = r.json();
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorCode"], code);
  EXPECT_TRUE(reply["error"].is_string());
  EXPECT_TRUE(reply["_hint"].is_string());
}

class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* Access::server_ = nullptr;

TEST_F(Access, WebPageOriginsAreRefused) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  // Only the server's own origin: any other page on this machine could run
  // code through kicad_eval.
  const Case cases[] = {
      {"http://evil.example", false},           {"null", false},
      {"http://localhost.evil.example", false}, {"http://127.0.0.1.nip.io", false},
      {"http://user@127.0.0.1", false},         {"file://", false},
      {"http://localhost:3000", false},         {"http://127.0.0.1", false},
      {"https://[::1]:8443", false},            {"http://LOCALHOST", false},
      {own + "/", false},                       {"https" + own.substr(4), false},
      {own, true},                              {"HTTP" + own.substr(4), true},
  };
  for (const char* path : {"/command", "/status"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.origin);
      HttpCall call;
      call.method = std::string(path) == "/command" ? "POST" : "GET";
      call.path = path;
      call.body = call.method == "POST" ? R"({"command":"kicad_describe"})" : "";
      call.headers = {{"Origin", c.origin}};
      const HttpResult r = http_call(server_->port(), call);
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        expect_refusal(r, 403, "forbidden_origin");
      }
    }
  }
}

TEST_F(Access, ForeignHostNamesAreRefused) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"evil.example", false},      {"evil.example:" + port, false},
      {"127.0.0.1.nip.io", false},  {"192.0.2.7:" + port, false},
      {"localhost:" + port, true},  {"127.0.0.1:" + port, true},
      {"[::1]:" + port, true},      {"LocalHost", true},
      {"127.8.9.10", true},         {"-", true},  // no Host at all: not a browser
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpCall call;
    call.method = "POST";
    call.path = "/command";
    call.body = R"({"command":"kicad_describe"})";
    call.host = c.host;
    const HttpResult r = http_call(server_->port(), call);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      expect_refusal(r, 403, "forbidden_host");
    }
  }
}

TEST_F(Access, BodiesOverTheLimitGet413AndTheServerGoesOn) {
  // Declared too large: refused before a byte of the body is read.
  const std::string declared =
      "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
      std::to_string(64ull * 1024 * 1024 + 1) + "\r\n\r\n{\"command\":";
  expect_refusal(raw_exchange(server_->port(), declared), 413, "body_too_large");

  // Chunked: refused once the body passes the limit.
  std::string chunked = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 65; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  expect_refusal(raw_exchange(server_->port(), chunked), 413, "body_too_large");

  // A large body under the limit is read.
  const std::string big = R"({"command":"kicad_describe","args":{"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}}";
  EXPECT_EQ(post_command_text(server_->port(), big).status, 200);
  EXPECT_EQ(get(server_->port(), "/status").status, 200);
}

TEST(TokenAccess, OffLoopbackEveryRequestCarriesTheToken) {
  const std::string token = "s3cret-token-4711";
  ServerProcess server(
      ServerOptions().with_env("ZELK_BIND_HOST", "0.0.0.0").with_env("ZELK_SERVER_TOKEN", token));
  struct Case {
    const char* authorization;  // nullptr: no header
    bool allowed;
  };
  const std::string good = "Bearer " + token;
  const std::string lower = "bearer " + token;
  const std::string longer = "Bearer " + token + "x";
  const std::string shorter = "Bearer " + token.substr(0, token.size() - 1);
  const Case cases[] = {
      {nullptr, false},         {"Bearer", false},        {"Basic czNjcmV0", false},
      {longer.c_str(), false},  {shorter.c_str(), false}, {token.c_str(), false},
      {good.c_str(), true},     {lower.c_str(), true},
  };
  for (const char* path : {"/status", "/command"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + (c.authorization ? c.authorization : "(none)"));
      HttpCall call;
      call.method = std::string(path) == "/command" ? "POST" : "GET";
      call.path = path;
      call.body = call.method == "POST" ? R"({"command":"kicad_describe"})" : "";
      call.host = "kicad-box.example:" + std::to_string(server.port());  // any name off loopback
      if (c.authorization) call.headers = {{"Authorization", c.authorization}};
      const HttpResult r = http_call(server.port(), call);
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        expect_refusal(r, 401, "unauthorized");
      }
    }
  }
  for (const auto& line : server.stderr_lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST(TokenAccess, OnLoopbackTheTokenIsNotAsked) {
  ServerProcess server(ServerOptions().with_env("ZELK_SERVER_TOKEN", "unused"));
  EXPECT_EQ(get(server.port(), "/status").status, 200);
}

// A user error is one of three codes, or a code with one of two beginnings
// or three endings, compared exactly; every other code is one to report.
TEST(UserErrors, CodesTheCallerCausedAreUserErrors) {
  struct Case {
    const char* code;
    bool user;
  };
  const Case cases[] = {
      {"bad_arg", true},          {"bad_args", true},        {"file_not_found", true},
      {"missing_arg", true},      {"no_such_net", true},     {"board_not_open", true},
      {"reason_required", true},  {"footprint_not_found", true},
      {"cli_failed", false},      {"unknown_verb", false},
      {"not_implemented", false}, {"Bad_args", false},       {"missing", false},
      {"no_such", false},         {"", false},               {"bad_args_", false},
      {"_not_found", true},       {"not_found", false},      {"NO_SUCH_NET", false},
      // Codes a family answers for a call it refuses are reported unless their
      // words say so: a stale board, a refused DRC, a name the verb does not take.
      {"stale_board", false},     {"drc_rejected", false},   {"unknown_argument", false},
      {"ambiguous", false},       {"invalid_args", false},   {"not_supported", false},
      {"pour_not_found", true},   {"revision_required", true},
  };
  for (const Case& c : cases) EXPECT_EQ(trelvo::is_user_error(c.code), c.user) << c.code;
}

TEST(LoopbackHosts, NamesAndAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},  {"localhost:80", true},   {"127.0.0.1", true},
      {"127.255.0.1:9", true}, {"[::1]", true},      {"[::1]:7411", true},
      {"::1", true},        {"[::ffff:127.0.0.1]", true}, {"128.0.0.1", false},
      {"localhost.", false}, {"[::2]", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trelvo::is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace trelvo_test
