#include "kicad-platform/process.h"

#include "kicad-platform/child_output.h"
#include "tests/platform/env_guard.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kplat::ChildRun;
using kplat::ChildSpec;
using kplat::Liveness;

ChildSpec sh(const std::string& script, std::chrono::milliseconds limit = 20s) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.time_limit = limit;
  return spec;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A process started behind the runner's back, killed and reaped at scope end.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // A group of its own, so that grandchildren (a wrapper's sleep) end too
    // and no one is left holding the test's output open.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, raw[0], nullptr, &attr, raw.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

bool scan_has(const kplat::ProcessScan& scan, pid_t pid) {
  return std::any_of(scan.processes.begin(), scan.processes.end(),
                     [&](const kplat::ProcessInfo& p) { return p.pid == pid; });
}

// An argument cut at a NUL would name another file than the caller
// checked: the child is never started.
TEST(ChildRunner, AnArgumentHoldingANulIsNeverPassed) {
  kplat::ChildSpec spec;
  spec.program = "touch";
  trelvo_test::TempDir tmp("runner-nul-");
  spec.args = {(tmp.path / "made").string() + std::string(1, '\0') + ".kicad_pcb"};
  const kplat::ChildRun run = kplat::run_child(spec);
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.stderr_text, "spawn failed: an argument holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "made"));
}

TEST(ChildRunner, ChattyChildOnBothPipesIsDrainedCompletely) {
  // Both pipes fill far past their buffers at the same time; without readers
  // running during the wait the child would block forever.
  const ChildRun run = kplat::run_child(
      sh("head -c 3000000 /dev/zero | tr '\\000' o & "
         "head -c 2500000 /dev/zero | tr '\\000' e >&2; wait"));
  ASSERT_TRUE(run.started) << run.stderr_text;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.timed_out);
  ASSERT_EQ(run.stdout_text.size(), 3000000u);
  ASSERT_EQ(run.stderr_text.size(), 2500000u);
  EXPECT_EQ(run.stdout_text.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(run.stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST(ChildRunner, HangingChildIsKilledWithItsGroupAtTheLimit) {
  const auto before = std::chrono::steady_clock::now();
  // The shell prints its background sleeper's id, then hangs.
  const ChildRun run = kplat::run_child(sh("sleep 60 & echo $!; echo partial >&2; sleep 60", 400ms));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -2);
  EXPECT_EQ(run.term_signal, SIGKILL);
  EXPECT_GE(run.elapsed_ms, 400u);
  EXPECT_LT(waited, 4s) << "the wait must end soon after the limit";
  EXPECT_EQ(run.stderr_text, "partial\n") << "output before the kill is kept";
  const auto sleeper = static_cast<std::uint32_t>(std::stoul(run.stdout_text));
  // The grandchild went with the group (it may linger as a zombie of init).
  for (int i = 0; i < 100 && kplat::process_alive(sleeper) != Liveness::Gone; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(kplat::process_alive(sleeper), Liveness::Gone);
}

TEST(ChildRunner, CancelledChildIsKilledWithItsGroupFromAnotherThreadOrByProbe) {
  // Requested from another thread once the child has spoken, and asked of the
  // runner's own probe: both stop the group with -3 and keep the output.
  for (const bool by_probe : {false, true}) {
    SCOPED_TRACE(by_probe ? "probe" : "request");
    kplat::CancelToken token;
    kplat::TextChannel channel = kplat::make_text_channel();
    std::atomic<bool> spoke{false};
    if (by_probe) token.probe = [&] { return spoke.load(); };
    ChildSpec spec = sh("sleep 60 & echo $!; sleep 60");
    spec.cancel = &token;
    spec.lines = &channel.sender;
    ChildRun run;
    std::thread runner([&] {
      run = kplat::run_child(spec);
      channel.sender.release();
    });
    std::optional<std::string> first = channel.receiver.recv();
    ASSERT_TRUE(first.has_value());
    if (by_probe) spoke = true;
    else token.request();
    runner.join();
    EXPECT_TRUE(run.cancelled);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, -3);
    EXPECT_TRUE(token.requested());
    const auto sleeper = static_cast<std::uint32_t>(std::stoul(*first));
    for (int i = 0; i < 100 && kplat::process_alive(sleeper) != Liveness::Gone; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(kplat::process_alive(sleeper), Liveness::Gone) << "the grandchild went with the group";
  }
  // A token never requested leaves a normal run alone.
  kplat::CancelToken idle;
  ChildSpec spec = sh("exit 4");
  spec.cancel = &idle;
  const ChildRun run = kplat::run_child(spec);
  EXPECT_FALSE(run.cancelled);
  EXPECT_EQ(run.exit_code, 4);
}

TEST(ChildRunner, StrayGrandchildHoldingThePipeDoesNotKeepTheRunnerWaiting) {
  const auto before = std::chrono::steady_clock::now();
  const ChildRun run = kplat::run_child(sh("echo started; sleep 60 & exit 3"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.stdout_text, "started\n");
}

TEST(ChildRunner, StartFailuresAreReportedInTheRun) {
  struct Case {
    std::string program;
    std::optional<fs::path> working_dir;
    std::string message_part;
  };
  const fs::path dir = trelvo_test::make_temp_dir();
  std::ofstream(dir / "plain.txt") << "not a program\n";
  fs::permissions(dir / "plain.txt", fs::perms::owner_read | fs::perms::owner_write);
  const Case cases[] = {
      {"/nonexistent/zelk-no-such-tool", std::nullopt, "No such file or directory"},
      {"zelk-no-such-tool-on-path", std::nullopt, "not found on PATH"},
      {(dir / "plain.txt").string(), std::nullopt, "Permission denied"},
      {"/bin/true", fs::path("/nonexistent/zelk-folder"), "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildSpec spec;
    spec.program = c.program;
    spec.working_dir = c.working_dir;
    const ChildRun run = kplat::run_child(spec);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.stderr_text.rfind("spawn failed: ", 0), 0u) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.message_part), std::string::npos) << run.stderr_text;
  }
  fs::remove_all(dir);
}

TEST(ChildRunner, ChildEnvironmentHasNoSecretsButKeepsTheRestAndOverrides) {
  trelvo_test::EnvGuard env;
  env.set("ZELK_BRIDGE_TOKEN", "bridge-secret-1");
  env.set("ZELK_SERVER_TOKEN", "server-secret-2");
  env.set("GITHUB_TOKEN", "gh-secret-3");
  env.set("db_password", "pw-secret-4");
  env.set("AWS_SECRET_ACCESS_KEY", "aws-secret-5");
  env.set("ZELK_KEEP_ME", "kept value");
  env.set("ZELK_DROP_ME", "dropped");
  ChildSpec spec;
  spec.program = "env";
  spec.env = {{"ZELK_EXTRA", "extra=value"},
              {"ZELK_DROP_ME", std::nullopt},
              {"ZELK_SERVER_TOKEN", "asked-for-6"}};
  const ChildRun run = kplat::run_child(spec);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::vector<std::string> lines = lines_of(run.stdout_text);
  const std::set<std::string> vars(lines.begin(), lines.end());
  EXPECT_TRUE(vars.count("ZELK_KEEP_ME=kept value"));
  EXPECT_TRUE(vars.count("ZELK_EXTRA=extra=value"));
  EXPECT_EQ(run.stdout_text.find("ZELK_DROP_ME"), std::string::npos);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("PATH=", 0) == 0; }));
  for (const char* secret : {"ZELK_BRIDGE_TOKEN", "ZELK_SERVER_TOKEN", "GITHUB_TOKEN",
                             "db_password", "AWS_SECRET", "secret-", "asked-for"}) {
    EXPECT_EQ(run.stdout_text.find(secret), std::string::npos) << secret;
  }
}

TEST(ChildRunner, SecretNamesAreRecognised) {
  for (const char* name : {"ZELK_BRIDGE_TOKEN", "ZELK_SERVER_TOKEN", "npm_token", "MY_SECRET",
                           "PGPASSWORD", "OPENAI_API_KEY", "SSH_PRIVATE_KEY", "GPG_PASSPHRASE",
                           "GOOGLE_APPLICATION_CREDENTIALS"}) {
    EXPECT_TRUE(kplat::is_secret_env_name(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "XAUTHORITY", "DISPLAY", "PWD", "TMPDIR", "LANG"}) {
    EXPECT_FALSE(kplat::is_secret_env_name(name)) << name;
  }
}

// Credentials under names that say neither token, secret nor password.
TEST(ChildRunner, CredentialsUnderOtherNamesAndInUrlsAreRecognised) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"SESSION_COOKIE", "sid", true},
      {"NPM_AUTH", "x", true},
      {"ZELK_KEY", "x", true},
      {"SSH_AUTH_SOCK", "/tmp/agent", true},
      {"HTTP_AUTHORIZATION", "Basic x", true},
      {"AZURE_CREDENTIALS", "x", true},
      {"DATABASE_URL", "postgres://app:hunter2@db/main", true},
      {"PIP_EXTRA", "a https://u:p@host/simple b", true},
      {"ANY", "://u:p@h", true},
      {"DATABASE_URL", "postgres://db/main", false},
      {"DATABASE_URL", "postgres://app@db/main", false},
      {"DATABASE_URL", "postgres://app:@db/main", false},
      {"PAGE", "https://example.org/a:b@c", false},
      {"GIT_AUTHOR_NAME", "Ada", false},
      {"GIT_AUTHOR", "Ada", false},
      {"XAUTHORITY", "/home/u/.Xauthority", false},
      {"DISPLAY", ":0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(kplat::is_secret_env_name(c.name) || kplat::is_secret_env_value(c.value), c.secret);
  }
}

TEST(ChildRunner, AnInheritListPassesOnlyItsNamesAndNoSecretOfAFamily) {
  trelvo_test::EnvGuard env;
  env.set("ZELK_LISTED", "yes");
  env.set("ZELK_FAMILY_A", "a");
  env.set("ZELK_FAMILY_TOKEN", "family-secret");
  env.set("ZELK_FAMILY_URL", "https://u:pw-secret@h/");
  env.set("ZELK_UNLISTED", "no");
  env.set("ZELK_SERVER_TOKEN", "server-secret");
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  spec.inherit_only = std::vector<std::string>{"ZELK_LISTED", "ZELK_FAMILY_*", "ZELK_SERVER_TOKEN"};
  spec.env = {{"ZELK_EXTRA", "given"}};
  const ChildRun run = kplat::run_child(spec);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::vector<std::string> lines = lines_of(run.stdout_text);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"ZELK_LISTED=yes", "ZELK_FAMILY_A=a", "ZELK_EXTRA=given"}));
}

TEST(ChildRunner, ArgumentsReachTheChildVerbatimWithoutAShell) {
  const std::vector<std::string> args = {
      "two words", "it's", "\"quoted\"", "a;rm -rf /nonexistent", "$(echo no)", "`id`",
      "*", "", "back\\slash", "new\nline", "ünïcode", "--flag=x y"};
  ChildSpec spec;
  spec.program = "/usr/bin/printf";
  spec.args = {"[%s]"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  const ChildRun run = kplat::run_child(spec);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]";
  EXPECT_EQ(run.stdout_text, expected);
}

TEST(ChildRunner, WorkingFolderStdinAndExitStatus) {
  const fs::path dir = trelvo_test::make_temp_dir();
  ChildSpec pwd;
  pwd.program = "pwd";
  pwd.working_dir = dir;
  EXPECT_EQ(kplat::run_child(pwd).stdout_text, fs::canonical(dir).string() + "\n");

  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  ChildSpec cat;
  cat.program = "cat";
  cat.stdin_text = big;
  const ChildRun echoed = kplat::run_child(cat);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_TRUE(echoed.stdout_text == big) << "stdin must arrive whole";

  // A child that never reads its input must neither hang nor hurt the server.
  ChildSpec ignore = sh("exit 0");
  ignore.stdin_text = big;
  EXPECT_EQ(kplat::run_child(ignore).exit_code, 0);

  ChildSpec no_input = sh("cat; echo done");
  EXPECT_EQ(kplat::run_child(no_input).stdout_text, "done\n") << "stdin is /dev/null";

  EXPECT_EQ(kplat::run_child(sh("exit 7")).exit_code, 7);
  const ChildRun killed = kplat::run_child(sh("kill -TERM $$"));
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);
  fs::remove_all(dir);
}

// A child answered at its exit: once every thread of it has made its exit,
// the run answers with its exit code and all it wrote, while the system
// still frees its memory (here a quarter of a gigabyte, freed by its last thread);
// it is reaped on a thread of the runner's own, and only then on_reaped.
// A first thread that ends alone (pthread_exit) while another runs on is no
// exit: that one's exit code is the child's. A child that becomes another
// program first (as the KiCad 10 shim becomes kicad-cli) is followed into it.
TEST(ChildRunner, AChildAnsweredAtItsExitGivesItsExitCodeAndAllItWrote) {
  struct Case {
    const char* why;
    std::string script;
    int exit_code;
    std::string out;
    bool early;  // answered while its memory went
    bool through_exec = false;  // started by a shell that execs it
  };
  const std::string heap_left =
      "import os, sys, threading, time\n"
      "heap = bytearray(256 << 20)\n"
      "heap[::4096] = bytes(len(heap) // 4096)\n"
      "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
      "print('wrote'); sys.stderr.write('warned\\n'); sys.stdout.flush()\n"
      "os._exit(3)\n";
  const Case cases[] = {
      {"the first thread exits the child, a sleeper and a large heap left to go", heap_left, 3, "wrote\n", true},
      {"the same child, made from a shell by exec", heap_left, 3, "wrote\n", true, true},
      {"the first thread ends alone and the last one exits the child later",
       "import ctypes, os, sys, threading, time\n"
       "def last():\n"
       "    time.sleep(0.3); print('late'); sys.stdout.flush(); sys.stderr.write('warned\\n'); os._exit(4)\n"
       "threading.Thread(target=last).start()\n"
       "ctypes.CDLL(None).pthread_exit(None)\n",
       4, "late\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ChildSpec spec;
    spec.program = c.through_exec ? "sh" : "python3";
    spec.args = c.through_exec ? std::vector<std::string>{"-c", "exec python3 -c \"$0\"", c.script}
                               : std::vector<std::string>{"-c", c.script};
    spec.time_limit = 30s;
    spec.answer_at_exit = true;
    std::promise<void> reaped;
    spec.on_reaped = [&reaped] { reaped.set_value(); };
    const ChildRun run = kplat::run_child(spec);
    EXPECT_EQ(kplat::process_alive(static_cast<std::uint32_t>(run.pid)), Liveness::Gone) << "it runs nothing more";
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.answered_at_exit, c.early);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.stdout_text, c.out);
    EXPECT_EQ(run.stderr_text, "warned\n");
    ASSERT_EQ(reaped.get_future().wait_for(20s), std::future_status::ready) << "reaped, answered early or not";
  }
  // Without the flag the run waits for the end, and calls on_reaped itself.
  ChildSpec plain = sh("echo done; exit 5");
  bool called = false;
  plain.on_reaped = [&called] { called = true; };
  const ChildRun whole = kplat::run_child(plain);
  EXPECT_FALSE(whole.answered_at_exit);
  EXPECT_EQ(whole.exit_code, 5);
  EXPECT_TRUE(called);
  ChildSpec missing;
  missing.program = "/nonexistent/kicad-cli";
  called = false;
  missing.on_reaped = [&called] { called = true; };
  EXPECT_FALSE(kplat::run_child(missing).started);
  EXPECT_TRUE(called) << "a child that never started is done with at once";
}

TEST(ChildRunner, LinesAreForwardedWhileTheWholeOutputIsKept) {
  kplat::TextChannel channel = kplat::make_text_channel();
  ChildSpec spec = sh("printf 'one\\r\\ntwo\\n'; echo oops >&2; printf last");
  spec.lines = &channel.sender;
  const ChildRun run = kplat::run_child(spec);
  channel.sender.release();
  std::multiset<std::string> got;
  while (auto line = channel.receiver.recv()) got.insert(*line);
  EXPECT_EQ(got, (std::multiset<std::string>{"one", "two", "last", "[stderr] oops"}));
  EXPECT_EQ(run.stdout_text, "one\r\ntwo\nlast");
  EXPECT_EQ(run.stderr_text, "oops\n");
}

TEST(ChildRunner, AKeptTailHoldsOnlyTheLastBytesWhileEveryLineIsForwarded) {
  // A long run of a chatty child: megabytes of lines, of which the caller
  // wants every line as it comes but only the end of the text.
  auto numbers = [](int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
    return text;
  };
  const std::string out = numbers(300000), err = numbers(1000);
  const struct {
    std::size_t keep;
    kplat::WhenFull when_full;
  } cases[] = {{100, kplat::WhenFull::DropOldest},
               {5000, kplat::WhenFull::DropOldest},
               {out.size() + 1, kplat::WhenFull::DropOldest},
               {100, kplat::WhenFull::Wait},
               {out.size() + 1, kplat::WhenFull::Wait}};
  for (const auto& c : cases) {
    const bool waits = c.when_full == kplat::WhenFull::Wait;
    SCOPED_TRACE(std::to_string(c.keep) + (waits ? ", waiting" : ", dropping"));
    kplat::TextChannel channel = kplat::make_text_channel(c.when_full);
    ChildSpec spec = sh("seq 1 300000; seq 1 1000 >&2");
    spec.lines = &channel.sender;
    spec.keep_last_bytes = c.keep;
    ChildRun run;
    std::thread runner([&] {
      run = kplat::run_child(spec);
      channel.sender.release();
    });
    // The reader falls behind at first, as a busy caller does: a dropping
    // channel holds only so many; a waiting one holds the child back instead.
    std::this_thread::sleep_for(300ms);
    std::size_t lines = 0;
    std::string first, last;
    while (auto line = channel.receiver.recv())
      if (++lines, line->rfind("[stderr] ", 0) != 0) {
        if (first.empty()) first = *line;
        last = *line;
      }
    runner.join();
    EXPECT_EQ(lines + channel.receiver.dropped(), 301000u);
    if (waits) {
      EXPECT_EQ(channel.receiver.dropped(), 0u);
      EXPECT_EQ(first, "1") << "no line is lost";
    }
    EXPECT_EQ(last, "300000");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, out.substr(out.size() - std::min(c.keep, out.size())));
    EXPECT_EQ(run.stderr_text, err.substr(err.size() - std::min(c.keep, err.size())));
  }
}

TEST(ChildRunner, ConcurrentRunsDoNotShareOrLeakPipes) {
  // A pipe leaked into a sibling child would hold its reader open until that
  // sibling ends: every run here would then take as long as the slowest.
  std::vector<std::thread> threads;
  std::vector<ChildRun> runs(8);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      runs[i] = kplat::run_child(sh(i == 0 ? "sleep 2; echo slow" : "echo " + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].stdout_text, std::to_string(i) + "\n");
    EXPECT_LT(runs[i].elapsed_ms, 1500u) << i;
  }
  EXPECT_EQ(runs[0].stdout_text, "slow\n");
}

TEST(ProcessAlive, AnswersForSelfNobodyZombiesAndOutOfRangeIds) {
  EXPECT_EQ(kplat::process_alive(0), Liveness::Gone);
  EXPECT_EQ(kplat::process_alive(static_cast<std::uint32_t>(::getpid())), Liveness::Alive);
  EXPECT_EQ(kplat::process_alive(1), Liveness::Alive);
  EXPECT_EQ(kplat::process_alive(0xffffffffu), Liveness::Gone) << "must not probe every process";

  const ChildRun done = kplat::run_child(sh("exit 0"));
  // The id of a reaped child is normally free; skip in the rare case it was reused.
  if (::kill(done.pid, 0) != 0) {
    EXPECT_EQ(kplat::process_alive(static_cast<std::uint32_t>(done.pid)), Liveness::Gone);
  }

  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  for (int i = 0; i < 200 && kplat::process_alive(static_cast<std::uint32_t>(zombie)) != Liveness::Gone; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(kplat::process_alive(static_cast<std::uint32_t>(zombie)), Liveness::Gone)
      << "an exited but unreaped process is gone";
  ::waitpid(zombie, nullptr, 0);
}

TEST(ChildRunner, AnEndlessLineAndAnUnreadChannelStayWithinTheirBounds) {
  // 40 MB without a line feed, then a short line; a receiver that reads only
  // once the run is over.
  kplat::TextChannel endless = kplat::make_text_channel();
  ChildSpec spec = sh("head -c 40000000 /dev/zero | tr '\\0' x; echo; echo after");
  spec.lines = &endless.sender;
  spec.keep_last_bytes = 100;
  const ChildRun run = kplat::run_child(spec);
  endless.sender.release();
  std::vector<std::string> got;
  while (auto line = endless.receiver.recv()) got.push_back(*line);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(kplat::kMaxLineBytes, 'x'), "after"}));
  EXPECT_EQ(run.stdout_text, std::string(93, 'x') + "\nafter\n");

  kplat::TextChannel unread = kplat::make_text_channel();
  spec = sh("seq 1 100000");
  spec.lines = &unread.sender;
  EXPECT_EQ(kplat::run_child(spec).exit_code, 0);
  unread.sender.release();
  std::size_t count = 0;
  std::string first, last;
  while (auto line = unread.receiver.recv()) {
    if (count++ == 0) first = *line;
    last = *line;
  }
  EXPECT_EQ(count, kplat::kMaxQueuedTexts);
  EXPECT_EQ(unread.receiver.dropped(), 100000 - kplat::kMaxQueuedTexts) << "the oldest lines go";
  EXPECT_EQ(first, std::to_string(100000 - kplat::kMaxQueuedTexts + 1));
  EXPECT_EQ(last, "100000");
}

// Gone for good: not even a zombie is left (an init that reaps nothing, as in
// a container, would keep one of a program orphaned to it).
bool vanishes(int pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500 && fs::exists(stat); ++i) std::this_thread::sleep_for(20ms);
  return !fs::exists(stat);
}

std::optional<int> start_detached(const char* program, std::vector<std::string> args, std::string& error) {
  kplat::DetachedSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  return kplat::spawn_detached(spec, &error);
}

TEST(DetachedChild, IsReapedWhenKilledAndWhenItEndsByItself) {
  std::string error;
  const std::optional<int> sleeper = start_detached("/bin/sleep", {"60"}, error);
  ASSERT_TRUE(sleeper) << error;
  EXPECT_TRUE(kplat::is_detached_child(*sleeper));
  EXPECT_NE(::getsid(*sleeper), ::getsid(0)) << "a session of its own";
  EXPECT_TRUE(kplat::kill_detached_child(*sleeper));
  EXPECT_TRUE(vanishes(*sleeper));
  EXPECT_FALSE(kplat::is_detached_child(*sleeper));
  EXPECT_FALSE(kplat::kill_detached_child(*sleeper)) << "an ended program is no longer ours to kill";

  const std::optional<int> quick = start_detached("/bin/true", {}, error);
  ASSERT_TRUE(quick) << error;
  EXPECT_TRUE(vanishes(*quick));
  EXPECT_FALSE(kplat::is_detached_child(*quick));

  EXPECT_FALSE(start_detached("/nonexistent/kicad", {}, error));
  EXPECT_EQ(error, "/nonexistent/kicad: No such file or directory");
}

TEST(ProcessList, FindsKiCadNamesDirectAndThroughWrappers) {
  const fs::path dir = trelvo_test::make_temp_dir();
  fs::create_symlink("/usr/bin/sleep", dir / "pcbnew");
  {
    std::ofstream script(dir / "kicad-cli");
    script << "sleep 30\ntrue\n";
  }
  Background direct({(dir / "pcbnew").string(), "30"});
  Background wrapped({"/bin/sh", (dir / "kicad-cli").string(), "pcb", "drc"});
  Background other({"/usr/bin/sleep", "30"});
  ASSERT_GT(direct.pid(), 0);
  ASSERT_GT(wrapped.pid(), 0);
  std::this_thread::sleep_for(100ms);  // let exec finish

  kplat::ProcessScan scan = kplat::find_processes(kplat::kicad_process_names());
  ASSERT_TRUE(scan.ok) << scan.error;
  EXPECT_TRUE(scan_has(scan, direct.pid()));
  EXPECT_TRUE(scan_has(scan, wrapped.pid()));
  EXPECT_FALSE(scan_has(scan, other.pid()));
  EXPECT_FALSE(scan_has(scan, ::getpid()));

  scan = kplat::find_processes({"PCBNEW"});
  EXPECT_TRUE(scan_has(scan, direct.pid())) << "names compare without letter case";
  EXPECT_FALSE(scan_has(scan, wrapped.pid()));

  // An editor that ended unreaped (under an init that reaps nothing) keeps
  // its name in the process table: no longer a running KiCad.
  ::kill(direct.pid(), SIGKILL);
  siginfo_t ended {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(direct.pid()), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(scan_has(kplat::find_processes({"pcbnew"}), direct.pid())) << "a zombie is not listed";
  fs::remove_all(dir);
}

}  // namespace

TEST(ProcessFacts, EnvironmentBlockOfARunningProcessIsRead) {
  // A child started with a known environment: its block holds that entry,
  // though /proc files are no regular files the file readers take.
  std::string a0 = "/bin/sleep", a1 = "30", marker = "TRELVO_ENV_MARK=seen it";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  char* envp[] = {marker.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, envp), 0);
  std::optional<std::string> block;
  // posix_spawn may return before the child has its own environment.
  for (int i = 0; i < 500; ++i) {
    block = kplat::process_environment_block(static_cast<std::uint32_t>(pid));
    if (block && block->find("TRELVO_ENV_MARK=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find(marker), std::string::npos) << *block;
  EXPECT_FALSE(kplat::process_environment_block(0x7ffffff0u)) << "no such process";
}
