#include "kicad-core/freerouting/freerouting_install.h"

#include <algorithm>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-platform/package_extractor.h"
#include "tests/support/https_site.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Copies the fake Freerouting to `to`, executable, with its settings beside it.
void place_fake_freerouting(const fs::path& to, const std::optional<json>& settings = std::nullopt) {
  fs::create_directories(to.parent_path());
  fs::copy_file(trelvo_test::source_dir() / "tests/support/fake_freerouting.py", to,
                fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
  if (settings) trelvo_test::write_file(to.parent_path() / "fake_freerouting.json", settings->dump());
}

// LOCALAPPDATA points at a fresh folder, so the Freerouting folder is its own.
class FreeroutingHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", tmp_.path.string()).unset("ZELK_FREEROUTING_EXE");
    home_ = tmp_.path / "Zelk Bridge" / "freerouting";
  }
  trelvo_test::TempDir tmp_{"zelk-fr-home-"};
  trelvo_test::ScopedEnv env_;
  fs::path home_;
};

TEST_F(FreeroutingHome, FolderSitsUnderLocalAppData) {
  EXPECT_EQ(kcore::freerouting_home_dir(), home_);
  const kcore::FreeroutingLocation none = kcore::locate_freerouting();
  EXPECT_EQ(none.home, home_);
  EXPECT_FALSE(none.exe);
  EXPECT_EQ(none.url, kcore::kFreeroutingDownloadUrl);
  EXPECT_EQ(none.bytes, 88'235'097u);
  EXPECT_EQ(none.kind, "msi");
}

// Each layout alone, then the order between them.
TEST_F(FreeroutingHome, LocateFindsEachLayoutInItsOrder) {
  struct Case {
    std::vector<std::string> files;  // below the folder
    std::optional<std::string> found;
    const char* why;
  };
  const Case cases[] = {
      {{"freerouting/freerouting.exe"}, "freerouting/freerouting.exe", "the unpacked application folder"},
      {{"freerouting.exe"}, "freerouting.exe", "an executable directly in the folder"},
      {{"bin/freerouting"}, "bin/freerouting", "a launcher in bin"},
      {{"app-2.4.1/bin/freerouting"}, "app-2.4.1/bin/freerouting", "a launcher one folder down"},
      {{"portable/freerouting.exe"}, "portable/freerouting.exe", "an executable one folder down"},
      {{"freerouting.exe", "bin/freerouting", "freerouting/freerouting.exe"}, "freerouting/freerouting.exe",
       "the application folder wins over the others"},
      {{"bin/freerouting", "freerouting.exe"}, "freerouting.exe", "the folder's own exe before bin"},
      {{"x/y/freerouting.exe"}, std::nullopt, "two folders down is not searched"},
      {{"freerouting/freerouting"}, std::nullopt, "a launcher without .exe in the application folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(home_);
    for (const std::string& f : c.files) {
      fs::create_directories((home_ / f).parent_path());
      trelvo_test::write_file(home_ / f, "x");
    }
    const kcore::FreeroutingLocation location = kcore::locate_freerouting();
    if (c.found) {
      ASSERT_TRUE(location.exe);
      EXPECT_EQ(*location.exe, home_ / *c.found);
    } else {
      EXPECT_FALSE(location.exe);
    }
  }
  // A folder where a file is expected counts for nothing.
  fs::remove_all(home_);
  fs::create_directories(home_ / "freerouting" / "freerouting.exe");
  EXPECT_FALSE(kcore::locate_freerouting().exe);
}

TEST_F(FreeroutingHome, EnvironmentExecutableWinsOnlyWhenItIsAFile) {
  fs::create_directories(home_ / "freerouting");
  trelvo_test::write_file(home_ / "freerouting" / "freerouting.exe", "x");
  const fs::path own = tmp_.path / "elsewhere" / "freerouting";
  fs::create_directories(own.parent_path());
  trelvo_test::write_file(own, "x");
  struct Case {
    std::optional<std::string> value;
    fs::path found;
    const char* why;
  };
  const Case cases[] = {
      {own.string(), own, "a file is taken and the folder not searched"},
      {(tmp_.path / "elsewhere").string(), home_ / "freerouting" / "freerouting.exe", "a folder is ignored"},
      {(tmp_.path / "nothing-here").string(), home_ / "freerouting" / "freerouting.exe", "a missing file is ignored"},
      {"", home_ / "freerouting" / "freerouting.exe", "an empty value is ignored"},
      {std::nullopt, home_ / "freerouting" / "freerouting.exe", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    trelvo_test::ScopedEnv env;
    if (c.value) env.set("ZELK_FREEROUTING_EXE", *c.value);
    else env.unset("ZELK_FREEROUTING_EXE");
    const kcore::FreeroutingLocation location = kcore::locate_freerouting();
    ASSERT_TRUE(location.exe);
    EXPECT_EQ(*location.exe, c.found);
  }
}

TEST(FreeroutingVersion, ReadsTheRunAfterTheMark) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"Freerouting v2.4.1", "2.4.1"},
      {"INFO  Freerouting v2.4.1 (build-date: 2026-01-01)", "2.4.1"},
      {"Freerouting v2.4.1-SNAPSHOT", "2.4.1"},
      {"Freerouting v10.0.1-beta", "10.0.1"},
      {"Freerouting va", std::nullopt},
      {"Freerouting v", std::nullopt},
      {"freerouting v2.4.1", std::nullopt},  // the mark is case-sensitive
      {"Usage: freerouting [options]", std::nullopt},
      {"", std::nullopt},
      {"Freerouting vx then Freerouting v1.9", std::nullopt},  // only the first mark counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kcore::parse_freerouting_version(c.text), c.version) << c.text;
  }
}

TEST(FreeroutingVersion, MegabytesRoundHalvesAwayFromZero) {
  EXPECT_EQ(kcore::freerouting_mb_one_decimal(88'235'097), 88.2);
  EXPECT_EQ(kcore::freerouting_mb_whole(88'235'097), 88u);
  EXPECT_EQ(kcore::freerouting_mb_one_decimal(150'000), 0.2);
  EXPECT_EQ(kcore::freerouting_mb_whole(1'450'000), 2u);  // 1.45 is 1.5 to one decimal, then 2
}

// The check against the fake executable and against programs that are not it.
TEST(FreeroutingVerify, ReadsTheVersionOrSaysWhyNot) {
  trelvo_test::TempDir dir("zelk-fr-verify-");
  const fs::path good = dir.path / "good" / "freerouting";
  place_fake_freerouting(good);
  const fs::path mute = dir.path / "mute" / "freerouting";
  place_fake_freerouting(mute, json{{"version", nullptr}, {"helpExit", 3}});
  const fs::path slow = dir.path / "slow" / "freerouting";
  place_fake_freerouting(slow, json{{"helpSleep", 30}});
  const fs::path missing = dir.path / "missing" / "freerouting";

  kcore::Result<std::string> ok = kcore::verify_freerouting(good);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "2.4.1");

  // Generous limits where the fake must start: the machine may be busy.
  struct Case {
    fs::path exe;
    std::chrono::seconds limit;
    std::string message;
  };
  const Case cases[] = {
      {mute, std::chrono::seconds(60), mute.string() + " did not identify itself (exit 3): Usage: freerouting [-de <design file>] "
                             "[-do <session file>] [-mp <passes>] [-mt <threads>]"},
      {missing, std::chrono::seconds(60), missing.string() + " did not identify itself (exit -1): "},
      {slow, std::chrono::seconds(1), slow.string() + " did not answer --help within 1 s"},
  };
  for (const Case& c : cases) {
    const auto failed = kcore::verify_freerouting(c.exe, c.limit);
    ASSERT_FALSE(failed) << c.exe;
    EXPECT_EQ(failed.error().code, "verify_failed");
    EXPECT_EQ(failed.error().message, c.message);
  }
}

TEST(FreeroutingVerify, NotInstalledErrorCarriesTheDownloadFacts) {
  kcore::FreeroutingLocation location;
  location.home = "/home/u/.local/share/Zelk Bridge/freerouting";
  location.url = std::string(kcore::kFreeroutingDownloadUrl);
  location.kind = "msi";
  const kcore::CoreError error = kcore::freerouting_not_installed_error(location);
  EXPECT_EQ(error.code, "freerouting_not_installed");
  EXPECT_EQ(error.message, "Freerouting is not installed on this box");
  EXPECT_EQ(error.detail_or_empty(),
            (json{{"engine", "freerouting"},
                  {"mutated", false},
                  {"dir", "/home/u/.local/share/Zelk Bridge/freerouting"},
                  {"download",
                   {{"url", kcore::kFreeroutingDownloadUrl},
                    {"bytes", 88'235'097},
                    {"mb", 88},
                    {"onDiskMb", 141},
                    {"kind", "msi"},
                    {"bundledJava", true}}}}));
}

TEST(PackageExtractor, MsiexecArgumentsAndUnsafeTargets) {
  EXPECT_EQ(kplat::msiexec_admin_args("C:/Users/a b/download.msi", "C:/Users/a b/image"),
            (std::vector<std::string>{"/a", "C:/Users/a b/download.msi", "/qn", "TARGETDIR=\"C:/Users/a b/image\""}));
  EXPECT_EQ(kplat::msiexec_unsafe_target("C:/Users/a b/image"), std::nullopt);
  EXPECT_EQ(kplat::msiexec_unsafe_target("C:/Users/a\" /qb b/image"), "a double quote");
  EXPECT_EQ(kplat::msiexec_unsafe_target("C:/Users/a\nb/image"), "a control character");
  // Nothing on this system unpacks a Windows Installer package.
  EXPECT_EQ(kplat::system_package_extractor(), nullptr);
}

}  // namespace

// ---- the install routine against the loopback HTTPS server ----

namespace {

// The body the test server sends for /file?size=N: byte i is i % 251.
std::string served_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Lays out what an administrative image of the package would hold, or fails
// as told; records what it was handed.
class ImageExtractor final : public kplat::PackageExtractor {
 public:
  struct Plan {
    int exit_code = 0;
    bool timed_out = false;
    bool no_executable = false;
    std::optional<json> fake_settings;  // fake_freerouting.json beside the executable
  };
  explicit ImageExtractor(Plan plan) : plan_(std::move(plan)) {}
  kplat::ExtractRun extract(const fs::path& package, const fs::path& image, std::chrono::milliseconds) override {
    ++calls;
    package_seen = package;
    package_bytes = trelvo_test::read_file(package).size();
    kplat::ExtractRun run;
    run.started = true;
    run.timed_out = plan_.timed_out;
    run.exit_code = plan_.exit_code;
    trelvo_test::write_file(image / "README.txt", "image");
    if (plan_.no_executable) {
      fs::create_directories(image / "PFiles" / "Freerouting");
      trelvo_test::write_file(image / "PFiles" / "Freerouting" / "freerouting.jar", "jar");
    } else {
      place_fake_freerouting(image / "freerouting" / "freerouting.exe", plan_.fake_settings);
    }
    return run;
  }
  int calls = 0;
  fs::path package_seen;
  std::size_t package_bytes = 0;

 private:
  Plan plan_;
};

class FreeroutingInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new trelvo_test::HttpsTestSite();
    site_error_ = site_->error();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(site_error_.empty()) << site_error_;
    env_.set("LOCALAPPDATA", tmp_.path.string()).unset("ZELK_FREEROUTING_EXE");
    home_ = tmp_.path / "Zelk Bridge" / "freerouting";
  }

  kcore::FreeroutingInstallRequest request(const std::string& path, kplat::PackageExtractor* extractor) const {
    kcore::FreeroutingInstallRequest r;
    r.package.url = site_->base() + path;
    r.package.bytes = kSize;
    r.package.sha256 = kcore::sha256_hex(served_body(kSize));
    r.package.ca_file = site_->cert();
    r.extractor = extractor;
    r.download_body_limit = std::chrono::seconds(2);
    r.progress = [this](const std::string& label, std::uint64_t percent) {
      steps_.push_back(label + " " + std::to_string(percent));
    };
    return r;
  }

  // The names directly in the Freerouting folder, sorted.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr std::size_t kSize = 4096;
  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
  static inline std::string site_error_;
  trelvo_test::TempDir tmp_{"zelk-fr-install-"};
  trelvo_test::ScopedEnv env_;
  fs::path home_;
  mutable std::vector<std::string> steps_;
};

TEST_F(FreeroutingInstall, EachOutcomeLeavesTheFolderAsSaid) {
  using Plan = ImageExtractor::Plan;
  const std::string good = "/file?size=4096";
  struct Case {
    const char* why;
    std::string path;
    Plan plan;
    std::optional<std::string> sha256;  // in place of the served body's
    std::string code;                   // empty: installed
    std::string message;                // "{home}" stands for the folder
    std::vector<std::string> left;      // the folder's entries afterwards
    int extractor_calls;
  };
  const Case cases[] = {
      {"a good package", good, {}, std::nullopt, "", "", {"freerouting"}, 1},
      {"a truncated package", "/file?size=4000", {}, std::nullopt, "download_truncated",
       "download truncated: got 4000 of 4096 bytes; the file was deleted", {}, 0},
      {"an oversized package", "/file?size=5000", {}, std::nullopt, "download_truncated",
       "download truncated: got 5000 of 4096 bytes; the file was deleted", {}, 0},
      {"a package with another digest", good, {}, std::string(64, '0'), "download_hash_mismatch",
       "the package's SHA-256 is " + kcore::sha256_hex(served_body(4096)) + ", expected " + std::string(64, '0') +
           "; the file was deleted",
       {}, 0},
      {"a redirect to plain http", "/redirect?to=http://127.0.0.1:1/file%3Fsize%3D4096", {}, std::nullopt,
       "download_failed", "download failed: Protocol \"http\" not supported or disabled in libcurl", {}, 0},
      {"a server that stalls", "/stall?send=100", {}, std::nullopt, "download_failed",
       "download failed: read failed after 100 bytes: the body did not arrive within 2 s", {}, 0},
      {"msiexec failing", good, Plan{.exit_code = 1603}, std::nullopt, "extract_failed",
       "extraction failed: msiexec /a exited with 1603 (1619 = package unreadable, 1602 = cancelled, 1603 = fatal)",
       {"image"}, 1},
      {"msiexec past its limit", good, Plan{.exit_code = -1, .timed_out = true}, std::nullopt, "extract_failed",
       "extraction failed: msiexec /a did not finish within 300 s; killed", {"image"}, 1},
      {"an image without the application", good, Plan{.no_executable = true}, std::nullopt, "extract_failed",
       "extraction failed: msiexec /a succeeded but no freerouting.exe under {home}", {}, 1},
      {"a -h that prints no version", good, Plan{.fake_settings = json{{"version", nullptr}}}, std::nullopt,
       "verify_failed",
       "Freerouting was extracted but does not start: {home}/freerouting/freerouting.exe did not identify itself "
       "(exit 0): Usage: freerouting [-de <design file>] [-do <session file>] [-mp <passes>] [-mt <threads>]",
       {"freerouting"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(home_);
    steps_.clear();
    ImageExtractor extractor(c.plan);
    kcore::FreeroutingInstallRequest r = request(c.path, &extractor);
    if (c.sha256) r.package.sha256 = *c.sha256;
    const auto outcome = kcore::install_freerouting(r);
    EXPECT_EQ(extractor.calls, c.extractor_calls);
    EXPECT_EQ(folder_entries(), c.left) << "the package is never left behind";
    if (c.code.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_FALSE(outcome->already_installed);
      EXPECT_EQ(outcome->version, "2.4.1");
      EXPECT_EQ(outcome->exe, home_ / "freerouting" / "freerouting.exe");
      EXPECT_EQ(outcome->home, home_);
      EXPECT_EQ(outcome->downloaded_bytes, kSize);
      EXPECT_EQ(extractor.package_seen, home_ / "download.msi");
      EXPECT_EQ(extractor.package_bytes, kSize);
      EXPECT_GT(outcome->disk_bytes, 0u);
      EXPECT_TRUE(outcome->timings.download && outcome->timings.extract && outcome->timings.verify &&
                  outcome->timings.total);
      EXPECT_EQ(steps_, (std::vector<std::string>{"downloading Freerouting 2.4.1 (0 MB) 5", "extracting 60",
                                                  "verifying (--help) 90"}));
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    std::string message = c.message;
    if (const auto at = message.find("{home}"); at != std::string::npos) message.replace(at, 6, home_.string());
    EXPECT_EQ(outcome.error().message, message);
    const json detail = outcome.error().detail_or_empty();
    // Steps past the download's start carry the timings reached.
    EXPECT_EQ(detail.contains("timings"), c.code != "download_failed") << detail.dump();
    if (c.code == "verify_failed") { EXPECT_EQ(detail["exe"], home_.string() + "/freerouting/freerouting.exe"); }
  }
}

// The install's download tells its progress to the caller, which words the
// line every download shares; the install puts no words of its own to it.
TEST_F(FreeroutingInstall, ItsDownloadTellsItsProgressToTheCaller) {
  ImageExtractor extractor({});
  kcore::FreeroutingInstallRequest r = request("/file?size=" + std::to_string(25u << 20), &extractor);
  r.download_body_limit = std::chrono::seconds(120);
  std::vector<std::uint64_t> told;
  r.download_progress = [&](std::uint64_t mib) { told.push_back(mib); };
  testing::internal::CaptureStderr();
  const auto outcome = kcore::install_freerouting(r);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "download_truncated");
  EXPECT_EQ(told, std::vector<std::uint64_t>{25});
  EXPECT_EQ(err.find("downloaded"), std::string::npos) << err;
}

TEST_F(FreeroutingInstall, AWorkingCopyIsKeptUnlessForcedAndABrokenOneIsReplaced) {
  ImageExtractor extractor({});
  // A download that could never succeed proves that nothing is fetched.
  kcore::FreeroutingInstallRequest r = request("/missing", &extractor);
  place_fake_freerouting(home_ / "freerouting" / "freerouting.exe");
  auto found = kcore::install_freerouting(r);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->already_installed);
  EXPECT_EQ(found->version, "2.4.1");
  EXPECT_EQ(found->exe, home_ / "freerouting" / "freerouting.exe");
  EXPECT_TRUE(steps_.empty());

  // ZELK_FREEROUTING_EXE's working copy counts too; the folder is not touched.
  const fs::path own = tmp_.path / "mine" / "bin" / "freerouting";
  place_fake_freerouting(own);
  {
    trelvo_test::ScopedEnv env;
    env.set("ZELK_FREEROUTING_EXE", own.string());
    auto named = kcore::install_freerouting(r);
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_TRUE(named->already_installed);
    EXPECT_EQ(named->exe, own);
    EXPECT_EQ(named->home, home_);
  }

  // force downloads again: the old copy is gone before the download.
  r.force = true;
  auto forced = kcore::install_freerouting(r);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().code, "download_failed");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{});

  // A copy that does not identify itself is replaced by a fresh install.
  place_fake_freerouting(home_ / "freerouting" / "freerouting.exe", json{{"version", nullptr}});
  trelvo_test::write_file(home_ / "stale.txt", "left from before");
  kcore::FreeroutingInstallRequest fresh = request("/file?size=4096", &extractor);
  auto replaced = kcore::install_freerouting(fresh);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_FALSE(replaced->already_installed);
  EXPECT_EQ(replaced->version, "2.4.1");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"freerouting"});
}

// The unpacking alone: the package under another name is renamed, stray
// packages and the image go, and without the application folder the search
// looks two folders down.
TEST_F(FreeroutingInstall, UnpackingRenamesSearchesAndCleansUp) {
  fs::create_directories(home_ / "old" / "bin");
  trelvo_test::write_file(home_ / "old" / "bin" / "freerouting.exe", "x");
  trelvo_test::write_file(home_ / "stray.msi", "x");
  trelvo_test::write_file(home_ / "download.bin", served_body(16));
  ImageExtractor extractor({.no_executable = true});
  auto found = kcore::extract_freerouting_msi(extractor, home_ / "download.bin", home_, std::chrono::seconds(5));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, home_ / "old" / "bin" / "freerouting.exe");
  EXPECT_EQ(extractor.package_seen, home_ / "download.msi");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"download.msi", "old"}));

  auto missing = kcore::extract_freerouting_msi(extractor, home_ / "gone.msi", home_, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (home_ / "gone.msi").string() + " does not exist");
}

TEST_F(FreeroutingInstall, RefusesBeforeDownloadingWhatCouldNotBeChecked) {
  ImageExtractor extractor({});
  kcore::FreeroutingInstallRequest unpinned = request("/file?size=4096", &extractor);
  unpinned.package.sha256.clear();
  auto refused = kcore::install_freerouting(unpinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "package_not_pinned");
  EXPECT_FALSE(fs::exists(home_));

  kcore::FreeroutingInstallRequest no_extractor = request("/file?size=4096", nullptr);
  auto unsupported = kcore::install_freerouting(no_extractor);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, "install_unsupported");
  EXPECT_FALSE(fs::exists(home_));

  // A folder whose path would split the installer's TARGETDIR="..." argument.
  trelvo_test::ScopedEnv env;
  env.set("LOCALAPPDATA", (tmp_.path / "a\"b").string());
  auto quoted = kcore::install_freerouting(request("/file?size=4096", &extractor));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().code, "unsafe_install_folder");
  EXPECT_EQ(quoted.error().message, "cannot install into " + (tmp_.path / "a\"b" / "Zelk Bridge" / "freerouting").string() +
                                        ": its path holds a double quote");
  EXPECT_EQ(extractor.calls, 0);
}

}  // namespace
