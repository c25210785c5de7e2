#include "kicad-core/kicad_env/kicad_upgrade.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/software_gl.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/families/maint/upgrade_run.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(KicadVersionOrder, NumbersAndOrderFollowKicadsReleases) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(kcore::version_numbers("10.0.6-rc1"), (V{10, 0, 6, 0}));
  EXPECT_EQ(kcore::version_numbers("9.0"), (V{9, 0}));
  EXPECT_EQ(kcore::version_numbers(""), (V{0}));
  EXPECT_EQ(kcore::version_numbers("1.99999999999.2"), (V{1, 0, 2}));
  struct Case {
    const char* a;
    const char* b;
    bool a_at_least_b;
  } cases[] = {{"10.0.6", "10.0.6", true}, {"10.0.6", "10.0.6.1", false}, {"10.0", "10.0.0", false},
               {"10.0.10", "10.0.9", true}, {"9.0.8", "10.0.2", false}};
  for (const Case& c : cases)
    EXPECT_EQ(kcore::version_at_least(kcore::version_numbers(c.a), kcore::version_numbers(c.b)), c.a_at_least_b)
        << c.a << " vs " << c.b;
  for (const char* good : {"9.0", "10.0.6", "1.2.3.4"}) EXPECT_TRUE(kcore::is_plain_version(good)) << good;
  for (const char* bad : {"10", "10.0.6/../x", "v10.0.6", "10.0.6-rc1", "1.2.3.4.5", "10..6", ""})
    EXPECT_FALSE(kcore::is_plain_version(bad)) << bad;
  const json tags = json::parse(R"([{"name":"9.99.0"},{"name":"9.0.7"},{"name":"10.0.6-rc1"},{"name":"v10.0.9"},
                                    {"name":"10"},{"name":7},{"name":"10.0.2"},{}])");
  EXPECT_EQ(kcore::stable_tag_versions(tags), (std::vector<std::string>{"9.0.7", "10.0.2"}));
}

TEST(KicadInstallScope, WordsAliasesAndElevationDefault) {
  struct Case {
    json scope;
    bool admin;
    std::string want;  // "allusers", "currentuser" or the error's start
  } cases[] = {{nullptr, true, "allusers"},        {nullptr, false, "currentuser"},   {"All Users", false, "allusers"},
               {"per_machine", false, "allusers"}, {"SYSTEM", false, "allusers"},     {"per user", true, "currentuser"},
               {" Per-User ", true, "currentuser"}, {"global", true, "unknown scope \"global\": use"}};
  for (const Case& c : cases) {
    const auto got = kcore::parse_install_scope(c.scope.is_null() ? nullptr : &c.scope, c.admin);
    if (const auto* scope = std::get_if<kcore::InstallScope>(&got)) EXPECT_EQ(scope->word(), c.want) << c.scope;
    else EXPECT_EQ(std::get<std::string>(got).rfind(c.want, 0), 0u) << std::get<std::string>(got);
  }
  kplat::ElevationFacts limited;
  limited.platform = "win32";
  limited.isUserAnAdmin = true;
  limited.tokenElevationType = 3;
  limited.tokenElevated = 0;
  limited.policyKeyOpened = true;
  limited.enableLua = 1;
  const json facts = kcore::elevation_facts_json(limited);
  EXPECT_EQ(facts["isAdmin"], false);  // a filtered token is not admin, whatever the shell says
  EXPECT_EQ(facts["uacConsentPromptBehaviorAdmin"], "not set (default 5: prompt)");
  EXPECT_EQ(facts["consentPrompt"], nullptr);
  EXPECT_EQ(facts["tokenElevationTypeMeaning"], "Limited: standard filtered token, NOT admin");
}

// The installer double: records its arguments and the digest of the file it
// was asked to run, then exits with the code it is told, or sleeps.
class DoubleRunner final : public kplat::InstallerRunner {
 public:
  explicit DoubleRunner(fs::path record) : record_(std::move(record)) {}
  int exit_code = 0;
  bool hang = false;
  kplat::InstallerRun run(const fs::path& installer, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) override {
    const std::string script =
        "import hashlib,json,sys,time\n"
        "json.dump({'argv':sys.argv[3:-1],'sha256':hashlib.sha256(open(sys.argv[2],'rb').read()).hexdigest()},"
        "open(sys.argv[1],'w'))\n"
        "time.sleep(60) if sys.argv[-1]=='hang' else sys.exit(int(sys.argv[-1]))\n";
    kplat::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-c", script, record_.string(), installer.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back(hang ? "hang" : std::to_string(exit_code));
    spec.time_limit = limit;
    const kplat::ChildRun child = kplat::run_child(spec);
    kplat::InstallerRun run;
    run.started = child.started;
    run.timed_out = child.timed_out;
    run.exit_code = child.exit_code;
    return run;
  }
  json recorded() const {
    std::ifstream in(record_);
    return in ? json::parse(in, nullptr, false) : json(nullptr);
  }

 private:
  fs::path record_;
};

kcore::KicadInstall install_of(const std::string& version) {
  kcore::KicadInstall i;
  i.version = version;
  i.cliVersion = version;
  return i;
}

class KicadUpgradeRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new trelvo_test::HttpsTestSite();
    if (!site_->error().empty()) return;
    // A 60 MB "installer": a Windows executable's first bytes, then filler.
    body_ = new std::string(60u << 20, 'k');
    (*body_)[0] = 'M';
    (*body_)[1] = 'Z';
    digest_ = new std::string(kcore::sha256_hex(*body_));
    trelvo_test::write_file(site_->dir() / "installer-kicad-10.0.6-x86_64.exe", *body_);
    std::string other = *body_;
    other[100] = 'x';
    trelvo_test::write_file(site_->dir() / "installer-kicad-10.0.5-x86_64.exe", other);   // digest differs from its pin
    trelvo_test::write_file(site_->dir() / "installer-kicad-10.0.4-x86_64.exe", *body_);
    trelvo_test::write_file(site_->dir() / "cut-kicad-10.0.4-x86_64.exe", "");          // served cut in half
    trelvo_test::write_file(site_->dir() / "installer-kicad-10.0.3-x86_64.exe", std::string(40u << 20, 'k'));
  }
  static void TearDownTestSuite() {
    delete site_;
    delete body_;
    delete digest_;
  }

  void SetUp() override {
    ASSERT_TRUE(site_->error().empty()) << site_->error();
    work_ = fs::temp_directory_path() / ("kicad-upgrade-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::remove(site_->dir() / "requests.log");
    runner_ = std::make_shared<DoubleRunner>(work_ / "ran.json");
    env_.sites.codeHost = site_->base();
    env_.sites.downloadServer = site_->base();
    env_.sites.caFile = site_->cert();
    env_.sites.pins = {{"10.0.6", *digest_}, {"10.0.5", *digest_}, {"10.0.4", *digest_},
                       {"10.0.3", kcore::sha256_hex(std::string(40u << 20, 'k'))}};
    env_.facts.platform = "linux";
    env_.facts.effectiveUid = 1000;
    env_.running = [] { return kcore::KicadRunningState{false, false, {}, std::nullopt}; };
    env_.detect = [this] { return detected_; };
    env_.runner = runner_;
    env_.seed = [](const kcore::KicadInstall& i) { return json{{"version", i.cliVersion}}; };
    env_.cacheDir = work_ / "cache";
    env_.log = [this](const std::string& line) { log_.push_back(line); };
  }
  void TearDown() override { fs::remove_all(work_); }

  json upgrade(const json& args) { return trelvo::maint_family::upgrade_kicad({install_of("9.0.8")}, args, env_); }

 public:  // the refusal table arranges the environment
  std::string requests() const { return trelvo_test::read_file(site_->dir() / "requests.log"); }

  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
  static inline std::string* body_ = nullptr;
  static inline std::string* digest_ = nullptr;
  fs::path work_;
  std::shared_ptr<DoubleRunner> runner_;
  kcore::UpgradeEnv env_;
  kcore::KicadDetection detected_;
  std::vector<std::string> log_;
};

TEST_F(KicadUpgradeRoad, DownloadsVerifiesRunsTheInstallerOnceAndReusesTheCache) {
  detected_.found = true;
  detected_.installs = {install_of("10.0.6"), install_of("9.0.8")};
  const json first = upgrade({{"version", " 10.0.6 "}});
  ASSERT_EQ(first["success"], true) << first.dump(2);
  EXPECT_EQ(first["targetSource"], "pinned");
  EXPECT_EQ(first["previousVersion"], "9.0.8");
  EXPECT_EQ(first["installScope"], "currentuser");
  EXPECT_EQ(first["cachedInstallerReused"], false);
  EXPECT_EQ(first["firstRunSeeded"]["version"], "10.0.6");
  EXPECT_EQ(first["progress"]["percent"], 100);
  const json ran = runner_->recorded();
  EXPECT_EQ(ran["argv"], json::array({"/currentuser", "/S"}));
  EXPECT_EQ(ran["sha256"], *digest_);
  // HEAD told no size; the one-byte range request did, so nothing was read twice.
  EXPECT_NE(requests().find("HEAD /kicad/windows/explore/stable/download/kicad-10.0.6-x86_64.exe"), std::string::npos);
  EXPECT_EQ(fs::status(work_ / "cache").permissions() & fs::perms::all, fs::perms::owner_all);

  // An elevated server asks for every user, and the whole cached copy is reused.
  env_.facts.effectiveUid = 0;
  env_.facts.isUserAnAdmin = true;
  fs::remove(site_->dir() / "requests.log");
  const json again = upgrade({{"version", "10.0.6"}, {"force", true}});
  ASSERT_EQ(again["success"], true) << again.dump(2);
  EXPECT_EQ(again["cachedInstallerReused"], true);
  EXPECT_EQ(runner_->recorded()["argv"], json::array({"/allusers", "/S"}));
  EXPECT_EQ(requests().find("GET /kicad/windows/explore/stable/download/kicad-10.0.6-x86_64.exe\n"), std::string::npos)
      << requests();

  // Already there without force: nothing runs.
  fs::remove(work_ / "ran.json");
  const json current = trelvo::maint_family::upgrade_kicad({install_of("10.0.6")}, {{"version", "10.0.6"}}, env_);
  EXPECT_EQ(current["alreadyCurrent"], true);
  EXPECT_FALSE(fs::exists(work_ / "ran.json"));
}

TEST_F(KicadUpgradeRoad, APlantedCacheFileWithAnotherDigestIsNeverRun) {
  fs::create_directories(work_ / "cache");
  std::string planted = *body_;
  planted[7] = 'p';  // same size, "MZ" first, another digest
  trelvo_test::write_file(work_ / "cache" / "kicad-10.0.6-x86_64.exe", planted);
  detected_.installs = {install_of("10.0.6")};
  const json r = upgrade({{"version", "10.0.6"}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_EQ(r["cachedInstallerReused"], false);
  EXPECT_EQ(runner_->recorded()["sha256"], *digest_);
}

TEST_F(KicadUpgradeRoad, RefusalsAndFailuresAnswerTheirCodesAndRunNothing) {
  struct Case {
    const char* name;
    json args;
    std::function<void(KicadUpgradeRoad&)> arrange;
    std::string code;
    bool requests_none;
  };
  const std::vector<Case> cases = {
      {"unpinned", {{"version", "10.0.1"}}, nullptr, "unpinned_version", true},
      {"not a version", {{"version", "10.0.6/../x"}}, nullptr, "bad_args", true},
      {"running",
       {{"version", "10.0.6"}},
       [](KicadUpgradeRoad& t) { t.env_.running = [] { return kcore::KicadRunningState{true, true, {4242}, std::nullopt}; }; },
       "kicad_running",
       false},
      {"bad scope", {{"version", "10.0.6"}, {"scope", "global"}}, nullptr, "invalid_scope", false},
      {"no runner here", {{"version", "10.0.6"}}, [](KicadUpgradeRoad& t) { t.env_.runner = nullptr; },
       "not_supported_on_platform", false},
      {"wrong digest", {{"version", "10.0.5"}}, nullptr, "download_failed", false},
      {"cut body", {{"version", "10.0.4"}}, nullptr, "download_failed", false},
      {"too small", {{"version", "10.0.3"}}, nullptr, "download_incomplete", false},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.arrange) c.arrange(*this);
    const json r = upgrade(c.args);
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_EQ(r["errorCode"], c.code) << c.name << ": " << r.dump(2);
    EXPECT_FALSE(fs::exists(work_ / "ran.json")) << c.name;
    if (c.requests_none) { EXPECT_EQ(requests(), "") << c.name; }
    // Nothing stays under an installer's final name but a whole, pinned one.
    if (c.code == "download_failed") {
      EXPECT_FALSE(fs::exists(work_ / "cache" / ("kicad-" + c.args["version"].get<std::string>() + "-x86_64.exe"))) << c.name;
      EXPECT_FALSE(fs::exists(work_ / "cache" / ("kicad-" + c.args["version"].get<std::string>() + "-x86_64.exe.part")))
          << c.name;
    }
    if (c.code == "kicad_running") { EXPECT_EQ(r["error"], "KiCad is running (pids [4242]); the installer would fail on files in use."); }
    // The 40 MiB installer's download tells its progress in the line every download shares.
    if (std::string(c.name) == "too small") {
      EXPECT_NE(std::find(log_.begin(), log_.end(), "[kicad-trelvo] kicad_upgrade: downloaded 25 MB..."), log_.end())
          << c.name;
    }
  }
}

TEST_F(KicadUpgradeRoad, InstallerOutcomesAndTheDiagnosis) {
  // Exit 666661 and the new version not found: not upgraded, the NsisMultiUser hint.
  runner_->exit_code = 666661 & 0xff;  // POSIX exit codes are one byte: the double stands in for the code
  detected_.installs = {install_of("9.0.8")};
  json r = upgrade({{"version", "10.0.6"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["upgraded"], false);
  EXPECT_FALSE(r.contains("errorCode"));
  EXPECT_NE(r["_hint"].get<std::string>().find("wasn't detected"), std::string::npos) << r["_hint"];
  EXPECT_NE(r["_hint"].get<std::string>().find("Installed: 9.0.8."), std::string::npos) << r["_hint"];

  // An installer that never ends is killed at the limit.
  runner_->hang = true;
  env_.installerLimit = std::chrono::milliseconds(1500);
  r = upgrade({{"version", "10.0.6"}});
  EXPECT_EQ(r["errorCode"], "install_failed");
  EXPECT_NE(r["error"].get<std::string>().find("did not finish within 1 s; killed"), std::string::npos) << r["error"];

  // The diagnosis changes nothing: no cache folder, no run, even while KiCad runs.
  fs::remove_all(work_ / "cache");
  fs::remove(work_ / "ran.json");
  env_.running = [] { return kcore::KicadRunningState{true, true, {77}, std::nullopt}; };
  const json d = upgrade({{"diagnoseOnly", true}, {"version", "10.0.1"}});
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["kicadRunning"], true);
  EXPECT_EQ(d["pinnedSha256"], nullptr);
  EXPECT_EQ(d["serverInstallerBytes"], nullptr);  // no such installer on the fake
  EXPECT_EQ(d["scopeWouldBe"], "currentuser");
  EXPECT_FALSE(fs::exists(work_ / "cache"));
  EXPECT_FALSE(fs::exists(work_ / "ran.json"));
}

TEST_F(KicadUpgradeRoad, ReleaseLookupAndSizeProbe) {
  struct Case {
    const char* tags;  // nullptr: the listing answers 404
    std::string version, source;
  } cases[] = {{R"([{"name":"9.0.7"},{"name":"10.0.2"},{"name":"10.0.2-rc1"},{"name":"9.99.0"}])", "10.0.2", "gitlab"},
               {R"([{"name":"9.99.0"},{"name":"10.99.1"}])", "10.0.6", "fallback"},
               {R"({"message":"404 Project Not Found"})", "10.0.6", "fallback"},
               {nullptr, "10.0.6", "fallback"}};
  for (const Case& c : cases) {
    fs::remove(site_->dir() / "tags.json");
    if (c.tags) trelvo_test::write_file(site_->dir() / "tags.json", c.tags);
    const kcore::KicadRelease got = kcore::latest_kicad_release(env_.sites);
    EXPECT_EQ(got.version, c.version) << (c.tags ? c.tags : "404");
    EXPECT_EQ(got.source, c.source) << (c.tags ? c.tags : "404");
  }
  fs::remove(site_->dir() / "tags.json");
  kcore::ProbeOptions probe;
  probe.ca_file = site_->cert();
  EXPECT_EQ(kcore::probe_remote_size(kcore::installer_url(env_.sites, "10.0.6"), probe), std::optional<std::uint64_t>(60u << 20));
  EXPECT_EQ(kcore::probe_remote_size(site_->base() + "/file?size=1234", probe), std::optional<std::uint64_t>(1234));
  EXPECT_EQ(kcore::probe_remote_size(site_->base() + "/missing", probe), std::nullopt);

  const json up_to_date = trelvo::maint_family::check_kicad_updates(std::string("10.0.6"), env_.sites);
  EXPECT_EQ(up_to_date["upgradeAvailable"], false);
  EXPECT_EQ(up_to_date["recommendation"], "KiCad 10.0.6 is up to date (latest stable is 10.0.6).");
  const json old = trelvo::maint_family::check_kicad_updates(std::string("9.0.3"), env_.sites);
  EXPECT_EQ(old["ipcApiAvailable"], false);
  EXPECT_EQ(old["upgradeAvailable"], true);
  EXPECT_NE(old["recommendation"].get<std::string>().find("predates the modern IPC"), std::string::npos);
  const json none = trelvo::maint_family::check_kicad_updates(std::nullopt, env_.sites);
  EXPECT_EQ(none["currentVersion"], nullptr);
  EXPECT_EQ(none["upgradeAvailable"], true);
}

TEST(KicadInstallerCache, CandidatesNamesAndSites) {
  const fs::path dir = fs::temp_directory_path() / ("kicad-installer-cache-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string exe(60u << 20, 'x');
  exe[0] = 'M';
  exe[1] = 'Z';
  trelvo_test::write_file(dir / "small.exe", "MZ" + std::string(30u << 20, 'x'));
  trelvo_test::write_file(dir / "other.exe", std::string(60u << 20, 'x'));
  trelvo_test::write_file(dir / "good.exe", exe);
  const auto none = kcore::cached_installer_candidates({dir / "small.exe", dir / "other.exe", dir / "missing.exe"}, std::nullopt);
  EXPECT_TRUE(none.empty());
  const auto got = kcore::cached_installer_candidates({dir / "good.exe"}, std::uint64_t{1} << 30);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].truncated, std::optional<bool>(true));
  fs::remove_all(dir);

  EXPECT_EQ(kcore::installer_file_name("https://x/kicad/windows/explore/stable/download/kicad-10.0.6-x86_64.exe", "10.0.6"),
            "kicad-10.0.6-x86_64.exe");
  EXPECT_EQ(kcore::installer_file_name("https://x/download/", "9.0.8"), "kicad-9.0.8-x86_64.exe");

  const fs::path pins = fs::temp_directory_path() / ("kicad-pins-" + std::to_string(::getpid()) + ".json");
  trelvo_test::write_file(pins, R"({"downloadServer":"https://mirror.example/","pins":{"10.0.6":"AB)" + std::string(62, 'c') +
                                    R"(","../x":")" + std::string(64, 'd') + R"(","9.0.8":"short"}})");
  kcore::UpgradeSites sites = kcore::upgrade_sites(pins, json::object());
  EXPECT_EQ(sites.downloadServer, "https://mirror.example");
  EXPECT_EQ(sites.pins, (std::map<std::string, std::string>{{"10.0.6", "ab" + std::string(62, 'c')}}));
  EXPECT_EQ(kcore::download_host(sites), "mirror.example");
  sites = kcore::upgrade_sites(pins, {{"kicadInstallerPins", {{"9.0.8", std::string(64, 'e')}}}});
  EXPECT_EQ(sites.pins, (std::map<std::string, std::string>{{"9.0.8", std::string(64, 'e')}}));
  // The software-GL package is pinned in the same file, else by its built-in pin.
  EXPECT_EQ(kcore::software_gl_pin(pins).sha256, std::string(kcore::kMesaPackageSha256));
  trelvo_test::write_file(pins, R"({"softwareGl":{"site":"https://gl.example","sha256":")" + std::string(64, 'F') + R"("}})");
  EXPECT_EQ(kcore::software_gl_pin(pins).site, "https://gl.example");
  EXPECT_EQ(kcore::software_gl_pin(pins).sha256, std::string(64, 'f'));
  fs::remove(pins);
}

}  // namespace
