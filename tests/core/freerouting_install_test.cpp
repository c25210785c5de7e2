#include "kicad-core/freerouting/freerouting_install.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/package_extractor.h"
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
