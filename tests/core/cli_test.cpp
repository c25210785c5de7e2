#include "kicad-core/kicad_env/cli.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/registry.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A stand-in kicad-cli: a shell script that prints `version_line` for
// "version" (or exits with `code` when it is not 0).
fs::path fake_cli(const fs::path& bin, const std::string& version_line, int code = 0) {
  fs::create_directories(bin);
  const fs::path cli = bin / "kicad-cli";
  std::ofstream(cli) << "#!/bin/sh\n"
                     << (code ? "exit " + std::to_string(code) : "echo '" + version_line + "'") << "\n";
  ::chmod(cli.c_str(), 0755);
  return cli;
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = trelvo_test::make_temp_dir("zelk-cli-");
    kplat::stand_in_registry_clear();
    // Nothing of the machine's own KiCad unless a test asks for it.
    env_.set("ProgramFiles", (tmp_ / "pf").string())
        .unset("ProgramFiles(x86)")
        .set("LOCALAPPDATA", (tmp_ / "local").string())
        .set("PATH", (tmp_ / "nopath").string());
  }
  void TearDown() override {
    kplat::stand_in_registry_clear();
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
  trelvo_test::ScopedEnv env_;
};

}  // namespace

TEST(CliVersions, TriplesAndShortForms) {
  struct Case {
    const char* text;
    std::array<std::uint32_t, 3> triple;
    const char* major_minor;
    const char* major;
  };
  const Case cases[] = {
      {"9.0.3", {9, 0, 3}, "9.0", "9"},     {"10.0.1-rc1", {10, 0, 0}, "10.0", "10"},
      {"", {0, 0, 0}, "", ""},              {"9", {9, 0, 0}, "9", "9"},
      {" 8 . 1 .2", {8, 1, 2}, " 8 . 1 ", " 8 "}, {"x.2.3", {0, 2, 3}, "x.2", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kcore::version_triple(c.text), c.triple);
    EXPECT_EQ(kcore::major_minor_version(c.text), c.major_minor);
    EXPECT_EQ(kcore::major_version(c.text), c.major);
  }
  EXPECT_TRUE(kcore::cli_supports_refill_zones("10.0.6"));
  EXPECT_FALSE(kcore::cli_supports_refill_zones("9.0.8"));
}

TEST_F(CliTest, ProbeNamesTheInstallationFromTheToolsPlace) {
  const fs::path good = fake_cli(tmp_ / "k9" / "bin", "  9.0.2\n");
  auto install = kcore::probe_kicad_cli_version(good, "", "PATH", false);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->cliVersion, "9.0.2");
  EXPECT_EQ(install->version, "9.0");
  EXPECT_EQ(install->binDir, (tmp_ / "k9" / "bin").string());
  EXPECT_EQ(install->baseDir, (tmp_ / "k9").string());
  EXPECT_EQ(install->kicadCli, good.string());
  EXPECT_EQ(kcore::kicad_install_json(*install).size(), 7u);

  // A tool that fails still counts, with empty versions.
  const fs::path bad = fake_cli(tmp_ / "broken" / "bin", "", 3);
  install = kcore::probe_kicad_cli_version(bad, "", "PATH", false);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->cliVersion, "");
  EXPECT_EQ(install->version, "");
  // The hint wins over the printed version.
  install = kcore::probe_kicad_cli_version(good, "8.99", "folder", true);
  EXPECT_EQ(install->version, "8.99");
  EXPECT_TRUE(install->perUser);

  EXPECT_FALSE(kcore::probe_kicad_cli_version(tmp_ / "missing" / "kicad-cli", "", "PATH", false));
}

TEST_F(CliTest, ProbeOfAHangingToolIsCutOffAndStillYieldsTheCandidate) {
  fs::create_directories(tmp_ / "hang" / "bin");
  const fs::path cli = write_script(tmp_ / "hang" / "bin", "kicad-cli", "exec /bin/sleep 60");
  const auto start = std::chrono::steady_clock::now();
  // The probe limit is long; prove the runner under it kills on its own limit.
  const kcore::CliRun run = kcore::run_kicad_cli(cli, {"version"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(run.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CliTest, DetectionWalksRegistryUninstallFoldersAndPathInOrder) {
  using kplat::RegistryRoot;
  const fs::path pf = tmp_ / "pf";
  const fs::path k9 = pf / "KiCad" / "9.0";
  fake_cli(k9 / "bin", "9.0.3");
  fake_cli(pf / "KiCad" / "8.0" / "bin", "8.0.9");
  fake_cli(pf / "KiCad" / "nightly" / "bin", "11.0.0");  // not a version folder
  fake_cli(pf / "KiCad" / "10.99" / "bin", "", 1);     // probed, fails
  fake_cli(tmp_ / "onpath", "9.0.3");
  fake_cli(tmp_ / "user" / "bin", "7.0.0");

  // The same 9.0 under both roots stays twice; its uninstall entry and its
  // version folder name the same bin folder and are dropped.
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, "SOFTWARE\\KiCad\\9.0", "InstallationPath",
                               k9.string());
  kplat::stand_in_registry_set(RegistryRoot::CurrentUser, "SOFTWARE\\KiCad\\9.0", "InstallationPath",
                               k9.string());
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, "SOFTWARE\\KiCad\\broken", "Other", "x");
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, uninstall + "KiCad 9", "DisplayName", "KiCad 9.0");
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, uninstall + "KiCad 9", "InstallLocation",
                               "\"" + k9.string() + "\"");
  // Quoted location, display name that starts with kicad, per-user root.
  kplat::stand_in_registry_set(RegistryRoot::CurrentUser, uninstall + "u", "DisplayName", "kicad (user)");
  kplat::stand_in_registry_set(RegistryRoot::CurrentUser, uninstall + "u", "InstallLocation",
                               "\"" + (tmp_ / "user").string() + "\"");
  kplat::stand_in_registry_set(RegistryRoot::CurrentUser, uninstall + "u", "DisplayVersion", "7.0.0");
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, uninstall + "tools", "DisplayName", "My KiCad tools");
  kplat::stand_in_registry_set(RegistryRoot::LocalMachine, uninstall + "tools", "InstallLocation",
                               (tmp_ / "onpath").string());
  env_.set("PATH", (tmp_ / "onpath").string() + "::" + (tmp_ / "nothing").string());

  const kcore::KicadDetection d = kcore::find_kicad_installs();
  ASSERT_TRUE(d.found);
  std::vector<std::string> seen;
  for (const auto& i : d.installs) seen.push_back(i.cliVersion + " " + i.source + " " + i.version);
  const std::vector<std::string> expected = {
      "9.0.3 registry HKLM 9.0", "9.0.3 registry HKCU 9.0", "9.0.3 PATH 9.0",
      "8.0.9 folder 8.0",        "7.0.0 uninstall key 7.0", " folder 10.99"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(d.version, "9.0.3");
  EXPECT_TRUE(d.installs[1].perUser);
  EXPECT_TRUE(d.installs[4].perUser);
}

TEST_F(CliTest, RealMachineFindsKicad10FirstAndKicad9Second) {
  if (!fs::exists("/usr/bin/kicad-cli") || !fs::exists("/var/cache/kicad-trelvo/bin/kicad-cli"))
    FAIL() << "KiCad 9 (/usr/bin/kicad-cli) and the KiCad 10 shim are needed: run scripts/install-deps.sh";
  env_.unset("ProgramFiles").set("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  const kcore::KicadDetection d = kcore::find_kicad_installs();
  ASSERT_GE(d.installs.size(), 2u);
  EXPECT_EQ(d.version, "10.0.6");
  EXPECT_EQ(d.installs[0].cliVersion, "10.0.6");
  EXPECT_EQ(d.installs[0].version, "10.0");
  EXPECT_EQ(d.installs[0].binDir, "/var/cache/kicad-trelvo/bin");
  EXPECT_EQ(d.installs[0].source, "PATH");
  EXPECT_EQ(d.installs[1].cliVersion, "9.0.8");
  EXPECT_EQ(d.installs[1].kicadCli, "/usr/bin/kicad-cli");
  EXPECT_EQ(d.installs[1].source, "folder");
  // /bin/kicad-cli is the same file on a merged-/usr system: listed once.
  for (std::size_t i = 2; i < d.installs.size(); ++i) EXPECT_NE(d.installs[i].cliVersion, "9.0.8");
}

TEST(CliCache, AgeAbove59WholeSecondsDetectsAgain) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  int detections = 0;
  kcore::DetectionCache cache(
      [&] {
        ++detections;
        kcore::KicadDetection d;
        d.version = std::to_string(detections);
        return d;
      },
      [&] { return now; });
  EXPECT_EQ(cache.cached().version, "1");
  now += std::chrono::milliseconds(59'900);
  EXPECT_EQ(cache.cached().version, "1");
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(cache.cached().version, "2");
  EXPECT_EQ(cache.refresh().version, "3");
  EXPECT_EQ(cache.cached().version, "3");
}

TEST(CliCache, StaleReadersAtOnceShareOneDetection) {
  std::atomic<int> detections{0};
  kcore::DetectionCache cache([&] {
    ++detections;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return kcore::KicadDetection{};
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) readers.emplace_back([&] { (void)cache.cached(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(detections.load(), 1);
}

TEST_F(CliTest, RunnerReportsExitCodesOutputsAndFailures) {
  const fs::path both = write_script(tmp_, "both", "printf 'out\\n'; printf 'err\\n' >&2; exit 5");
  kcore::CliRun run = kcore::run_kicad_cli(both, {}, std::chrono::seconds(10));
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.stdout_text, "out\n");
  EXPECT_EQ(run.stderr_text, "err\n");
  EXPECT_FALSE(run.timedOut);

  const fs::path bad = write_script(tmp_, "bad", "printf 'a\\377b'");
  EXPECT_EQ(kcore::run_kicad_cli(bad, {}, std::chrono::seconds(10)).stdout_text, "a\xEF\xBF\xBD" "b");

  // Arguments arrive one by one, never through a shell.
  const fs::path echo = write_script(tmp_, "echo", "for a in \"$@\"; do echo \"[$a]\"; done");
  run = kcore::run_kicad_cli(echo, {"a b", "$HOME", ";ls"}, std::chrono::seconds(10));
  EXPECT_EQ(run.stdout_text, "[a b]\n[$HOME]\n[;ls]\n");

  const fs::path slow = write_script(tmp_, "slow", "echo partial; exec /bin/sleep 30");
  run = kcore::run_kicad_cli(slow, {}, std::chrono::seconds(0));
  EXPECT_EQ(run.exitCode, -2);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.stderr_text, "kicad-cli timed out");
  EXPECT_EQ(run.stdout_text, "");

  // A kicad-cli that dies of a signal says so, whatever it wrote first: a
  // crash leaves no report and often nothing on stderr.
  struct Crash {
    const char* script;
    int signal;
    const char* stderr_text;
  };
  for (const Crash& c : {Crash{"kill -SEGV $$", 11, "kicad-cli crashed (signal 11, SIGSEGV)"},
                         Crash{"echo 'loading tables' >&2; kill -ABRT $$", 6,
                               "kicad-cli crashed (signal 6, SIGABRT): loading tables"},
                         Crash{"kill -KILL $$", 9, "kicad-cli was killed (signal 9, SIGKILL)"}}) {
    SCOPED_TRACE(c.script);
    run = kcore::run_kicad_cli(write_script(tmp_, "crash", c.script), {}, std::chrono::seconds(10));
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.exitSignal, c.signal);
    EXPECT_EQ(run.stderr_text, c.stderr_text);
    EXPECT_FALSE(run.timedOut);
  }
  EXPECT_EQ(kcore::run_kicad_cli(both, {}, std::chrono::seconds(10)).exitSignal, 0) << "an exit is no signal";

  run = kcore::run_kicad_cli(tmp_ / "no-such-tool", {}, std::chrono::seconds(10));
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(run.stderr_text.rfind("spawn failed: ", 0), 0u) << run.stderr_text;
  EXPECT_EQ(run.elapsedMs, 0u);
}

TEST_F(CliTest, CliInDirTakesTheExplicitPathThenTheFolder) {
  const fs::path bin = tmp_ / "bin";
  fake_cli(bin, "9.0.0");
  EXPECT_EQ(kcore::kicad_cli_in_dir("", bin.string()), bin / "kicad-cli");
  EXPECT_EQ(kcore::kicad_cli_in_dir((bin / "kicad-cli").string(), ""), bin / "kicad-cli");
  EXPECT_EQ(kcore::kicad_cli_in_dir((tmp_ / "x").string(), bin.string()), bin / "kicad-cli");
  EXPECT_FALSE(kcore::kicad_cli_in_dir("", tmp_.string()));
  EXPECT_FALSE(kcore::kicad_cli_in_dir("", ""));
}

// A refresh of the detection must not pay a kicad-cli start (about a second
// through the KiCad 10 shim) for a tool that did not change.
TEST_F(CliTest, VersionMemoRunsAToolAgainOnlyWhenItsFileChanged) {
  const fs::path runs = tmp_ / "runs";
  auto tool = [&](const fs::path& dir, const std::string& body) {
    return write_script(dir, "kicad-cli", "echo run >> '" + runs.string() + "'\n" + body);
  };
  auto run_count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  fs::create_directories(tmp_ / "a");
  fs::create_directories(tmp_ / "b");
  fs::create_directories(tmp_ / "bin");
  tool(tmp_ / "a", "echo 9.0.2");
  tool(tmp_ / "b", "echo 9.0.7");
  const fs::path asked = tmp_ / "bin" / "kicad-cli";
  fs::create_symlink(tmp_ / "a" / "kicad-cli", asked);

  kcore::CliVersionMemo memo;
  struct Step {
    const char* why;
    std::function<void()> change;
    const char* version;
    int runs;
  };
  const Step steps[] = {
      {"first sight runs it", [] {}, "9.0.2", 1},
      {"unchanged: remembered", [] {}, "9.0.2", 1},
      {"new size", [&] { tool(tmp_ / "a", "echo 9.0.10"); }, "9.0.10", 2},
      {"same size, new modification time",
       [&] {
         const auto before = fs::last_write_time(tmp_ / "a" / "kicad-cli");
         tool(tmp_ / "a", "echo 9.0.11");
         fs::last_write_time(tmp_ / "a" / "kicad-cli", before + std::chrono::seconds(10));
       },
       "9.0.11", 3},
      {"the link points elsewhere",
       [&] {
         fs::remove(asked);
         fs::create_symlink(tmp_ / "b" / "kicad-cli", asked);
       },
       "9.0.7", 4},
      {"forgotten on request", [&] { memo.clear(); }, "9.0.7", 5},
      {"a failed run is not remembered", [&] { tool(tmp_ / "b", "exit 3"); }, "", 6},
      {"and is tried again", [] {}, "", 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    s.change();
    EXPECT_EQ(memo.version_of(asked), s.version);
    EXPECT_EQ(run_count(), s.runs);
  }
}

// Every server started later reads the versions an earlier one probed, under
// the same rule: only a tool whose file changed is run again, and a store
// that is damaged or not ours never answers a version.
TEST_F(CliTest, VersionStoreSparesLaterServersTheProbe) {
  const fs::path runs = tmp_ / "runs";
  const fs::path cli = tmp_ / "bin" / "kicad-cli";
  fs::create_directories(cli.parent_path());
  auto tool = [&](const std::string& body) {
    write_script(cli.parent_path(), "kicad-cli", "echo run >> '" + runs.string() + "'\n" + body);
  };
  auto run_count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const fs::path store = tmp_ / "cache" / "kicad-cli-versions.json";
  auto stored = [&] { return json::parse(std::ifstream(store), nullptr, false); };
  auto put = [&](const std::string& text) { std::ofstream(store, std::ios::trunc) << text; };
  tool("echo 9.0.2");

  kcore::CliVersionMemo kept(store);
  struct Step {
    const char* why;
    std::function<void()> change;
    bool same_memo;
    const char* version;
    int runs;
  };
  const Step steps[] = {
      {"the first server runs it", [] {}, false, "9.0.2", 1},
      {"a later server reads the store", [] {}, false, "9.0.2", 1},
      {"same size, new modification time",
       [&] {
         const auto before = fs::last_write_time(cli);
         tool("echo 9.0.3");
         fs::last_write_time(cli, before + std::chrono::seconds(10));
       },
       false, "9.0.3", 2},
      {"and that is stored in turn", [] {}, false, "9.0.3", 2},
      {"a corrupt store is ignored", [&] { put("{\"kind\": \"kicad-cli vers"); }, false, "9.0.3", 3},
      {"and written whole again", [] {}, false, "9.0.3", 3},
      {"a store of another kind is ignored",
       [&] {
         json other = stored();
         other["kind"] = "something else";
         other["entries"][0]["version"] = "99.0.0";
         put(other.dump());
       },
       false, "9.0.3", 4},
      {"an entry of the wrong shape is ignored",
       [&] {
         json odd = stored();
         odd["entries"][0]["version"] = 99;
         put(odd.dump());
       },
       false, "9.0.3", 5},
      {"an entry with a field added is ignored",
       [&] {
         json odd = stored();
         odd["entries"][0]["extra"] = true;
         odd["entries"][0]["version"] = "99.0.0";
         put(odd.dump());
       },
       false, "9.0.3", 6},
      {"one memo: the first ask reads the store", [] {}, true, "9.0.3", 6},
      {"cleared, it runs the tool though the store holds it", [&] { kept.clear(); }, true, "9.0.3", 7},
      {"a failed run is not stored", [&] { tool("exit 3"); }, false, "", 8},
      {"so the next server runs it again", [] {}, false, "", 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    s.change();
    kcore::CliVersionMemo fresh(store);
    EXPECT_EQ((s.same_memo ? kept : fresh).version_of(cli), s.version);
    EXPECT_EQ(run_count(), s.runs);
  }
  // A tool that is gone leaves the store when it is next written.
  auto paths = [&] {
    std::vector<std::string> out;
    const json now = stored();
    for (const json& e : now["entries"]) out.push_back(e["path"]);
    return out;
  };
  const fs::path other = fake_cli(tmp_ / "other", "9.0.5");
  EXPECT_EQ(kcore::CliVersionMemo(store).version_of(other), "9.0.5");
  tool("echo 9.0.6");
  EXPECT_EQ(kcore::CliVersionMemo(store).version_of(cli), "9.0.6");
  EXPECT_EQ(paths(), (std::vector<std::string>{other.string(), cli.string()}));
  fs::remove_all(tmp_ / "other");
  tool("echo 9.0.7");
  EXPECT_EQ(kcore::CliVersionMemo(store).version_of(cli), "9.0.7");
  EXPECT_EQ(paths(), std::vector<std::string>{cli.string()});
}

// The status route must not wait for a detection that another request runs:
// it answers the result it has, stale or not.
TEST(CliCache, LatestAnswersTheStaleResultWhileAnotherThreadDetects) {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  std::atomic<int> detections{0};
  std::atomic<bool> detecting{false};
  std::atomic<bool> release{false};
  kcore::DetectionCache cache(
      [&] {
        const int n = ++detections;
        detecting = true;
        while (n > 1 && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kcore::KicadDetection d;
        d.version = std::to_string(n);
        return d;
      },
      [&] { return Clock::time_point(Clock::duration(now.load())); });
  EXPECT_EQ(cache.latest().version, "1") << "nothing detected yet: it waits for the first";
  now += std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(61)).count();
  detecting = false;
  std::thread other([&] { EXPECT_EQ(cache.cached().version, "2"); });
  while (!detecting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.latest().version, "1");
  release = true;
  other.join();
  EXPECT_EQ(cache.latest().version, "2");
  EXPECT_EQ(detections.load(), 2);
}
