// What one request may hold of the server, on a real server over loopback:
// JSON nested past the bound is refused as it is read, requests that are not
// well-formed HTTP/1.1 get an answer in the error shape, and many large
// bodies at once are answered 503 past the bytes the server keeps for them.
// Each time the server stays up, answers, and its peak memory stays bounded.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/peak_memory.h"
#include "tests/support/server_process.h"

namespace trelvo_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RequestLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Capped, so a fault shows as a failed case and not a machine out of memory.
    server_ = new ServerProcess(ServerOptions().with_data_limit(3ull << 30));
    post_command(server_->port(), {{"command", "describe"}});  // the first-command slot
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static void expect_up() {
    EXPECT_FALSE(server_->wait_exit(std::chrono::milliseconds(0))) << "the server died";
    EXPECT_EQ(get(server_->port(), "/status").status, 200);
  }
  static ServerProcess* server_;
};
ServerProcess* RequestLimits::server_ = nullptr;

std::string nested(std::size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  out.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST_F(RequestLimits, JsonNestedPastTheBoundIsRefusedAsItIsRead) {
  TempDir tmp("deep-json-");
  copy_project(kDemos9 / "pic_programmer", tmp.path / "p");
  const std::string board = (tmp.path / "p" / "pic_programmer.kicad_pcb").string();
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // the start of the error; empty for a verb's own reply
  };
  const std::string args_head = R"({"command":"kicad_board_summary","args":{"filePath":")" + board + R"(","x":)";
  const Case cases[] = {
      // 100,000 levels: a 1.2 MB body that ended the process on a worker's stack.
      {"arrays a hundred thousand deep", args_head + nested(100000, "[", "", "]") + "}}", 400,
       "bad JSON: parse error at line 1, column "},
      {"objects a hundred thousand deep", args_head + nested(100000, R"({"a":)", "1", "}") + "}}", 400,
       "bad JSON: parse error at line 1, column "},
      {"one level past the bound", args_head + nested(255, "[", "", "]") + "}}", 400,
       "bad JSON: parse error at line 1, column "},
      {"at the bound: the verb reads its arguments", args_head + nested(254, "[", "", "]") + "}}", 200, ""},
      {"brackets inside a text are no nesting", args_head + '"' + std::string(100000, '[') + "\"}}", 200, ""},
      // The same bound before a verb is known.
      {"a body that is only brackets", nested(100000, "[", "", "]"), 400, "bad JSON: parse error at line 1, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_peak_resident(server_->pid());
    const HttpResult r = post_command_text(server_->port(), c.body);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 600);
    const json reply = r.json();
    if (c.status == 400) {
      EXPECT_EQ(reply["success"], false);
      const std::string error = reply.value("error", "");
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_NE(error.find("nest deeper than 256 levels"), std::string::npos) << error;
      EXPECT_TRUE(reply["_reportIssues"].is_string());
    } else {
      EXPECT_EQ(reply["success"], true) << r.body.substr(0, 600);
    }
    if (kResidentBoundsHold) {
      EXPECT_LT(peak_resident_bytes(server_->pid()), 300ull << 20);
    }
    expect_up();
  }

  // A net class pattern is a regular expression the project keeps: groups a
  // hundred thousand deep void its regular reading instead of the server.
  const json assign = {{"command", "kicad_netclasses"},
                       {"args",
                        {{"filePath", board},
                         {"dryRun", true},
                         {"set", {{"name", "Deep"}}},
                         {"assign", {{"netclass", "Deep"}, {"patterns", {nested(100000, "(", "GND", ")")}}}}}}};
  const HttpResult r = post_command(server_->port(), assign);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 600);
  EXPECT_EQ(r.json()["success"], true) << r.body.substr(0, 600);
  expect_up();
}

TEST_F(RequestLimits, MalformedHttpIsAnsweredInTheErrorShape) {
  const std::string head = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = R"({"command":"kicad_describe"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::string many_headers, many_tiny_headers;
  for (int i = 0; i < 10000; ++i) {
    many_headers += "X-Field-" + std::to_string(i) + ": value\r\n";
    many_tiny_headers += "a: b\r\n";
  }
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"a 1 MB header", head + "X-Big: " + std::string(1 << 20, 'a') + "\r\n" + length + "\r\n" + body, 431,
       "header_too_large"},
      {"10,000 headers", head + many_headers + length + "\r\n" + body, 431, "header_too_large"},
      {"10,000 headers within the header size", head + many_tiny_headers + length + "\r\n" + body, 431,
       "header_too_large"},
      {"Content-Length -1", head + "Content-Length: -1\r\n\r\n" + body, 400, "bad_request"},
      {"two Content-Lengths", head + length + "Content-Length: 3\r\n\r\n" + body, 400, "bad_request"},
      {"Content-Length with chunked",
       head + length + "Transfer-Encoding: chunked\r\n\r\n" + "1c\r\n" + body + "\r\n0\r\n\r\n", 400, "bad_request"},
      {"a chunk size that is not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n", 400,
       "bad_request"},
      {"no request line at all", "HELLO\r\n\r\n", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResult r = raw_exchange(server_->port(), c.request);
    ASSERT_EQ(r.status, c.status) << r.body;
    const json reply = r.json();
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_TRUE(reply["error"].is_string());
    EXPECT_TRUE(reply["_hint"].is_string());
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close");
    expect_up();
  }
  // Well-formed requests on either side of the limits are served.
  const HttpResult plain = raw_exchange(server_->port(), head + "Connection: close\r\n" + length + "\r\n" + body);
  EXPECT_EQ(plain.status, 200);
}

// Every caller sends a 60 MB body at once, declared or chunked. The server
// takes as many as its budget holds and answers the others 503 with a retry
// time at once; its peak memory stays near the budget plus the bodies being
// served, whatever the number of callers (it grew by a body's worth per
// caller, 2.3 GB at 24; later a served body cost four times its size to
// read, and chunked bodies doubling as they came left holes of twice the
// budget), and once they are answered the budget is free again.
TEST_F(RequestLimits, ManyLargeBodiesAtOnceAreAnsweredWithinOneBudget) {
  constexpr std::size_t kBody = 60u << 20;
  const std::string command =
      R"({"command":"kicad_describe","args":{"pad":")" + std::string(kBody, 'x') + "\"}}";
  const std::string sized = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(command.size()) + "\r\n\r\n" + command;
  std::string chunked = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 1u << 20;
  for (std::size_t at = 0; at < command.size(); at += kChunk) {
    const std::string piece = command.substr(at, kChunk);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    chunked += size_line + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";

  constexpr int kCallers = 24;
  struct Case {
    const char* what;
    const std::string& request;
  };
  const Case cases[] = {{"declared bodies", sized}, {"chunked bodies", chunked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HttpResult> results(kCallers);
    reset_peak_resident(server_->pid());
    {
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] { results[i] = raw_exchange(server_->port(), c.request); });
      for (std::thread& t : callers) t.join();
    }
    int served = 0, busy = 0;
    for (const HttpResult& r : results) {
      if (r.status == 200) {
        ++served;
        EXPECT_EQ(r.json()["success"], true);
        continue;
      }
      ASSERT_EQ(r.status, 503) << r.body.substr(0, 600);
      ++busy;
      const json reply = r.json();
      EXPECT_EQ(reply["errorCode"], "server_busy");
      EXPECT_NE(reply.value("error", "").find("256 MiB"), std::string::npos) << reply.dump();
      EXPECT_NE(reply.value("_hint", "").find("Retry-After"), std::string::npos) << reply.dump();
      EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "2");
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(busy, 0);
    if (kResidentBoundsHold) {
      // The budget, the arguments each served body was read into, and the server's own.
      const std::uint64_t bound = (256ull << 20) + static_cast<std::uint64_t>(served) * kBody + (160ull << 20);
      EXPECT_LT(peak_resident_bytes(server_->pid()), bound) << "peak resident memory, " << served << " served";
    }
    expect_up();
    // Every answered body gave its bytes back: it is served alone.
    EXPECT_EQ(raw_exchange(server_->port(), c.request).status, 200);
  }
}

}  // namespace
}  // namespace trelvo_test
