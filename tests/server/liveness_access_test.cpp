// Faults found by trying the real server as a careful user and as an attacker
// on the same machine would: the status routes behind busy workers, children
// that outlived a killed server, web pages of other origins, blank tokens and
// credentials handed to children. One table per group; each row reproduces
// its fault.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Row {
  const char* fault;
  std::function<void()> reproduce;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    row.reproduce();
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool gone(int pid) { return kplat::process_alive(static_cast<std::uint32_t>(pid)) == kplat::Liveness::Gone; }

// A stand-in kicad-cli in its own folder: answers `version`, and for any other
// verb writes its environment to env-<pid>; when the file `hang` exists beside
// it, it then starts a child and waits for it, writing "<own pid> <child pid>"
// to pids-<pid>.
fs::path write_fake_kicad_cli(const fs::path& bin, const std::string& version) {
  fs::create_directories(bin);
  const fs::path cli = bin / "kicad-cli";
  write_file(cli,
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "if [ \"$1\" = version ]; then echo probe >> \"$dir/probes\"; echo " + version + "; exit 0; fi\n"
             "env > \"$dir/env-$$\"\n"
             "[ -e \"$dir/hang\" ] || exit 1\n"
             "sleep 300 &\n"
             "echo \"$$ $!\" > \"$dir/pids-$$.tmp\" && mv \"$dir/pids-$$.tmp\" \"$dir/pids-$$\"\n"
             "wait\n");
  fs::permissions(cli, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return cli;
}

// The first file in `dir` whose name starts with `prefix`.
std::optional<fs::path> first_file(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.path().extension() != ".tmp")
      return entry.path();
  return std::nullopt;
}

std::set<std::string> env_names(const std::string& dump) {
  std::set<std::string> names;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos && eq > 0) names.insert(line.substr(0, eq));
  return names;
}

json command(std::uint16_t port, const std::string& verb, const json& args) {
  return post_command(port, {{"command", verb}, {"args", args}}).json();
}

ServerOptions fake_kicad_server(const fs::path& root) {
  return ServerOptions()
      .with_env("PATH", (root / "bin").string() + ":/usr/bin:/bin")
      .with_env("ProgramFiles", (root / "pf").string());
}

// kill -9 of the server while a child of it runs, which has a child of its own:
// both must be gone soon after.
void expect_children_die_with_the_server(ServerProcess& server, const std::function<void()>& start,
                                         const std::function<std::optional<fs::path>()>& pids_file) {
  auto running = std::async(std::launch::async, start);
  std::optional<fs::path> pids;
  ASSERT_TRUE(wait_until([&] { return (pids = pids_file()).has_value(); }, 20s)) << "the child never started";
  int child = 0, grandchild = 0;
  std::istringstream(read_file(*pids)) >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  ::kill(server.pid(), SIGKILL);
  server.stop();
  running.wait();
  EXPECT_TRUE(wait_until([&] { return gone(child); }, 5s)) << "the server's child lives on";
  EXPECT_TRUE(wait_until([&] { return gone(grandchild); }, 5s)) << "the child's own child lives on";
  for (int pid : {child, grandchild}) ::kill(pid, SIGKILL);  // never leave them behind
}

TEST(LivenessAndProcesses, TheServerStaysVisibleAndTakesItsChildrenAlong) {
  TempDir tmp("zelk-liveness-");
  run_rows({
      {"9: /status and /health answer while six sleeping scripts hold every worker, "
       "and a seventh command waits for a worker and is answered",
       [&] {
         ServerProcess server;
         // The first answer waits for KiCad's detection at start-up; that is not the fault here.
         ASSERT_EQ(get(server.port(), "/status").status, 200);
         const fs::path release = tmp.path / "release";
         const fs::path script = tmp.path / "hold.py";
         write_file(script,
                    "import os, sys, time\n"
                    "deadline = time.time() + 40\n"
                    "while not os.path.exists(sys.argv[1]) and time.time() < deadline:\n"
                    "    time.sleep(0.02)\n");
         std::vector<std::future<json>> holds;
         for (int i = 0; i < 6; ++i)
           holds.push_back(std::async(std::launch::async, [&] {
             return command(server.port(), "kicad_run_script",
                            {{"script", script.string()}, {"args", {release.string()}}, {"timeoutSec", 60}});
           }));
         auto taken = [&] {
           int n = 0;
           for (const auto& line : server.stderr_lines())
             n += line.rfind("[kicad-trelvo] kicad_run_script <- ", 0) == 0;
           return n;
         };
         ASSERT_TRUE(wait_until([&] { return taken() == 6; }, 20s)) << taken() << " workers took a script";
         auto seventh = std::async(std::launch::async, [&] { return command(server.port(), "kicad_describe", {}); });

         for (const char* route : {"/status", "/health"}) {
           auto status = std::async(std::launch::async, [&] { return get(server.port(), route); });
           const bool answered = status.wait_for(10s) == std::future_status::ready;
           EXPECT_TRUE(answered) << route << " waited for a worker";
           if (!answered) return write_file(release, "");
           EXPECT_EQ(status.get().json()["ok"], true);
         }
         // No worker has taken the seventh: it would have logged its start.
         EXPECT_EQ(seventh.wait_for(0s), std::future_status::timeout);
         for (const auto& line : server.stderr_lines())
           EXPECT_NE(line.rfind("[kicad-trelvo] kicad_describe <- ", 0), 0u) << "the seventh command ran beside six";

         write_file(release, "");
         for (auto& h : holds) EXPECT_EQ(h.get()["success"], true);
         EXPECT_EQ(seventh.get()["success"], true) << "a command that waited for a worker is answered";
       }},
      {"10: kill -9 of the server ends its hung kicad-cli and that child's own child",
       [&] {
         const fs::path root = tmp.path / "hung-cli";
         write_fake_kicad_cli(root / "bin", "10.9.9");
         write_file(root / "bin" / "hang", "");
         write_file(root / "b.kicad_pcb", "(kicad_pcb)\n");
         ServerProcess server(fake_kicad_server(root));
         expect_children_die_with_the_server(
             server, [&] { command(server.port(), "kicad_run_drc", {{"filePath", (root / "b.kicad_pcb").string()}}); },
             [&] { return first_file(root / "bin", "pids-"); });
       }},
      {"10: kill -9 of the server ends a running script and the process it started",
       [&] {
         const fs::path root = tmp.path / "script";
         fs::create_directories(root);
         const fs::path script = root / "spawn.py";
         const fs::path pids = root / "pids";
         write_file(script,
                    "import os, subprocess, sys, time\n"
                    "p = subprocess.Popen(['sleep', '300'])\n"
                    "open(sys.argv[1] + '.tmp', 'w').write('%d %d' % (os.getpid(), p.pid))\n"
                    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                    "time.sleep(300)\n");
         ServerProcess server;
         expect_children_die_with_the_server(
             server,
             [&] {
               command(server.port(), "kicad_run_script",
                       {{"script", script.string()}, {"args", {pids.string()}}, {"timeoutSec", 290}});
             },
             [&]() -> std::optional<fs::path> {
               if (fs::exists(pids)) return pids;
               return std::nullopt;
             });
       }},
  });
}

TEST(AccessAndEnvironment, PagesBlankTokensAndChildrenGetNothingTheyShouldNot) {
  TempDir tmp("zelk-access-");
  const fs::path bin = tmp.path / "bin";
  write_fake_kicad_cli(bin, "10.9.9");
  write_file(tmp.path / "b.kicad_pcb", "(kicad_pcb)\n");
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"DATABASE_URL", "postgres://app:hunter2@db.example/main"},
      {"SESSION_COOKIE", "sid-4711"},
      {"NPM_AUTH", "npm-4711"},
      {"ZELK_KEY", "zk-4711"},
      {"SSH_AUTH_SOCK", "/tmp/zelk-agent.sock"},
      {"PIP_INDEX", "see https://pip:s3cr3t@pypi.example/simple"},
  };
  const std::vector<std::pair<std::string, std::string>> harmless = {
      {"KICAD9_3DMODEL_DIR", "/usr/share/kicad/3dmodels"},
      {"LANG", "C.UTF-8"},
      {"DISPLAY", ":97"},
      {"XAUTHORITY", (tmp.path / "Xauthority").string()},
      {"ZELK_PLAIN_SETTING", "plain"},
      {"PLAIN_URL", "https://example.org/x@y"},
      {"GIT_AUTHOR_NAME", "Ada"},
  };
  ServerOptions options = fake_kicad_server(tmp.path);
  for (const auto& [k, v] : planted) options.with_env(k, v);
  for (const auto& [k, v] : harmless) options.with_env(k, v);
  ServerProcess server(options);
  const std::string port = std::to_string(server.port());

  auto origin_status = [&](const std::optional<std::string>& origin) {
    HttpCall call;
    call.method = "POST";
    call.path = "/command";
    call.body = R"({"command":"kicad_describe"})";
    if (origin) call.headers = {{"Origin", *origin}};
    return http_call(server.port(), call).status;
  };
  auto expect_no_planted = [&](const std::string& env) {
    for (const auto& [k, v] : planted) {
      EXPECT_EQ(env.find(k + "="), std::string::npos) << k;
      EXPECT_EQ(env.find(v), std::string::npos) << v;
    }
  };
  auto script_environment = [&] {
    const fs::path script = tmp.path / "env.py";
    write_file(script, "import os\nfor k, v in os.environ.items(): print(k + '=' + v)\n");
    const json reply = command(server.port(), "kicad_run_script", {{"script", script.string()}});
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply.value("stdout", std::string());
  };

  run_rows({
      {"11: a page served from another loopback port is refused",
       [&] {
         EXPECT_EQ(origin_status("http://127.0.0.1:" + std::to_string(server.port() + 1)), 403);
         EXPECT_EQ(origin_status("http://localhost:3000"), 403);
       }},
      {"11: a page on another loopback address or name, even on our port, is refused",
       [&] {
         EXPECT_EQ(origin_status("http://127.0.0.2:" + port), 403);
         EXPECT_EQ(origin_status("http://localhost:" + port), 403) << "localhost may lead to [::1]";
         EXPECT_EQ(origin_status("https://127.0.0.1:" + port), 403);
       }},
      {"11: the server's own origin and callers without one are served",
       [&] {
         EXPECT_EQ(origin_status("http://127.0.0.1:" + port), 200);
         EXPECT_EQ(origin_status(std::nullopt), 200);
       }},
      {"12: a token of white space is refused at start-up with the reason",
       [&] {
         for (const char* blank : {" ", "\t  \t", ""}) {
           SCOPED_TRACE(std::string("token \"") + blank + "\"");
           ServerProcess refused(ServerOptions()
                                     .with_env("ZELK_BIND_HOST", "0.0.0.0")
                                     .with_env("ZELK_SERVER_TOKEN", blank)
                                     .no_banner());
           ASSERT_NE(refused.wait_exit(10s).value_or(0), 0) << "it started with a blank token";
           const auto lines = refused.stderr_lines();
           ASSERT_FALSE(lines.empty());
           EXPECT_EQ(lines.front().rfind("[kicad-trelvo] bind 0.0.0.0:0 failed: ", 0), 0u) << lines.front();
           EXPECT_NE(lines.front().find("ZELK_SERVER_TOKEN is empty or only white space"), std::string::npos)
               << lines.front();
         }
       }},
      {"13: kicad-cli gets only what KiCad needs, no credential under any name",
       [&] {
         command(server.port(), "kicad_run_drc", {{"filePath", (tmp.path / "b.kicad_pcb").string()}});
         const std::optional<fs::path> dump = first_file(bin, "env-");
         ASSERT_TRUE(dump) << "the stand-in kicad-cli never ran";
         const std::string env = read_file(*dump);
         expect_no_planted(env);
         const std::set<std::string> names = env_names(env);
         for (const char* kept : {"PATH", "HOME", "LANG", "DISPLAY", "XAUTHORITY", "KICAD9_3DMODEL_DIR"})
           EXPECT_TRUE(names.count(kept)) << kept;
         for (const char* left : {"ZELK_PLAIN_SETTING", "PLAIN_URL", "GIT_AUTHOR_NAME"})
           EXPECT_FALSE(names.count(left)) << left << " is not for KiCad";
       }},
      {"13: a script keeps the environment but no credential under any name",
       [&] {
         const std::string env = script_environment();
         expect_no_planted(env);
         const std::set<std::string> names = env_names(env);
         for (const auto& [k, v] : harmless) EXPECT_TRUE(names.count(k)) << k;
       }},
  });
}

// A refresh of the KiCad detection after a minute reuses the version of a
// kicad-cli whose file is unchanged: through the KiCad 10 shim one probe took
// 0.6-1.4 s inside whichever request found the detection old. The detection's
// clock is moved by the test hooks instead of waiting two minutes.
TEST(KicadDetection, StatusAfterTwoMinutesIdleProbesOnlyAChangedKicadCli) {
  TempDir tmp("zelk-detect-");
  const fs::path cli = write_fake_kicad_cli(tmp.path / "bin", "10.9.9");
  ServerProcess server(fake_kicad_server(tmp.path).with_env("ZELK_TEST_HOOKS", "1"));
  auto probes = [&] {
    const std::string text = read_file(tmp.path / "bin" / "probes");
    return std::count(text.begin(), text.end(), '\n');
  };
  auto idle_for_two_minutes = [&] {
    const json r = command(server.port(), "kicad_describe", {{"_testHold", {{"advanceClockSec", 120}}}});
    ASSERT_TRUE(r.contains("_testHold")) << r.dump();
  };
  auto timed_status = [&] {
    const auto start = std::chrono::steady_clock::now();
    const json status = get(server.port(), "/status").json();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(status["summary"], "KiCad 10.9.9");
    return ms.count();
  };

  timed_status();  // waits for the detection at start-up
  const auto warm_ms = timed_status();
  ASSERT_EQ(probes(), 1) << "detected once at start-up";
  idle_for_two_minutes();
  const auto idle_ms = timed_status();
  EXPECT_EQ(probes(), 1) << "an unchanged kicad-cli was run again";
  std::cout << "[ detection ] /status warm " << warm_ms << " ms, after two minutes idle " << idle_ms << " ms\n";

  // A kicad-cli replaced by another (new size) is probed again.
  write_file(cli, read_file(cli) + "# upgraded\n");
  idle_for_two_minutes();
  timed_status();
  EXPECT_EQ(probes(), 2);

  // A verb that asks to check now runs every kicad-cli again.
  EXPECT_EQ(command(server.port(), "kicad_list_versions", json::object())["success"], true);
  EXPECT_EQ(probes(), 3);
}

}  // namespace
}  // namespace trelvo_test
