// Start-up of the real executable: port selection, the banner, bind failures,
// the simulator worker role and the threads it starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace trelvo_test {
namespace {

using namespace std::chrono_literals;

TEST(ServerStart, PortZeroBannerNamesTheChosenPort) {
  ServerProcess server;
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.banner(), "[kicad-trelvo] v1.0.108 listening on 127.0.0.1:" +
                                 std::to_string(server.port()) + " (6 workers)");
  EXPECT_EQ(get(server.port(), "/status").status, 200);
}

TEST(ServerStart, PortArgumentForms) {
  const std::uint16_t p1 = free_loopback_port();
  const std::uint16_t p2 = free_loopback_port();
  struct Case {
    std::vector<std::string> args;
    std::uint16_t expected;  // 0: any port the system chose
    const char* why;
  };
  const Case cases[] = {
      {{"--port", std::to_string(p1)}, p1, "--port then the number"},
      {{"--port=" + std::to_string(p1)}, p1, "--port= with the number"},
      {{"--port=+" + std::to_string(p1)}, p1, "a leading plus is allowed"},
      {{"--port=" + std::to_string(p1), "--port", std::to_string(p2)}, p1, "the first wins"},
      {{"--port", "eighty"}, 0, "a word gives a system port"},
      {{"--port"}, 0, "--port as the last argument does not count"},
      {{"--port=70000"}, 0, "over 16 bits"},
      {{"--port= 80"}, 0, "white space is not a number"},
      {{"--port=-5"}, 0, "negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ServerProcess server(ServerOptions().with_args(c.args));
    if (c.expected) {
      EXPECT_EQ(server.port(), c.expected);
    } else {
      EXPECT_NE(server.port(), 0);
    }
  }
}

TEST(ServerStart, PortInUseEndsWithTheBindFailureLine) {
  ServerProcess first;
  ServerProcess second(ServerOptions().with_args({"--port", std::to_string(first.port())}).no_banner());
  const auto status = second.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const auto lines = second.stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("[kicad-trelvo] bind 127.0.0.1:" + std::to_string(first.port()) +
                                    " failed: ",
                                0),
            0u)
      << lines.front();
}

TEST(ServerStart, UnresolvableHostFailsToBind) {
  ServerProcess server(ServerOptions().with_env("ZELK_BIND_HOST", "no-such-host.invalid").no_banner());
  ASSERT_NE(server.wait_exit(30s).value_or(0), 0);
  const auto lines = server.stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("[kicad-trelvo] bind no-such-host.invalid:0 failed: ", 0), 0u)
      << lines.front();
}

TEST(ServerStart, NamedLoopbackHostAndIpv6Loopback) {
  {
    ServerProcess server(ServerOptions().with_env("ZELK_BIND_HOST", "localhost"));
    EXPECT_NE(server.banner().find("listening on localhost:"), std::string::npos);
  }
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ServerProcess server(ServerOptions().with_env("ZELK_BIND_HOST", "::1"));
  EXPECT_NE(server.banner().find("listening on ::1:"), std::string::npos);
  HttpCall call;
  call.address = "::1";
  EXPECT_EQ(http_call(server.port(), call).status, 200);
}

TEST(ServerStart, NonLoopbackHostNeedsAToken) {
  ServerProcess refused(
      ServerOptions().with_env("ZELK_BIND_HOST", "0.0.0.0").without_env("ZELK_SERVER_TOKEN").no_banner());
  ASSERT_NE(refused.wait_exit(10s).value_or(0), 0);
  const auto lines = refused.stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("[kicad-trelvo] bind 0.0.0.0:0 failed: ", 0), 0u);
  EXPECT_NE(lines.front().find("ZELK_SERVER_TOKEN"), std::string::npos);
}

TEST(ServerStart, WorkerModeAnswersOneRequestAndBindsNothing) {
  ServerProcess worker(
      ServerOptions().with_args({"--port", "0", "--ngspice-worker"}).no_banner().with_stdin("{}"));
  ASSERT_EQ(worker.wait_exit(10s), std::optional<int>(0));
  for (const auto& line : worker.stderr_lines())
    EXPECT_EQ(line.find("listening on"), std::string::npos) << line;
  const auto reply = nlohmann::json::parse(worker.stdout_text(), nullptr, false);
  EXPECT_TRUE(reply.is_object()) << worker.stdout_text();
}

// Linux keeps 15 characters of a thread name: that is what /proc shows.
TEST(ServerStart, StartsFocusThreadsAndSixWorkers) {
  ServerProcess server;
  ASSERT_EQ(get(server.port(), "/status").status, 200);
  // The first worker may answer before the last one has started: look again
  // for a while before judging.
  std::multiset<std::string> names;
  std::size_t workers = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    names.clear();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(server.pid()) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    workers = 0;
    for (const auto& n : names) workers += n.rfind("kicad-worker-", 0) == 0;
    if (workers == 6 && names.count("kicad-focus-sen") == 1 && names.count("kicad-focus-eve") == 1 &&
        names.count("kicad-http-acce") == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(names.count("kicad-focus-sen"), 1u);
  EXPECT_EQ(names.count("kicad-focus-eve"), 1u);
  EXPECT_EQ(names.count("kicad-http-acce"), 1u);
  EXPECT_EQ(workers, 6u);
}

}  // namespace
}  // namespace trelvo_test
