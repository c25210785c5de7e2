// KiCad's update verbs over HTTP against a loopback code host and download
// server: what this machine's KiCad is against the fake's newest release, and
// the upgrade refused on a system whose installer the server cannot run.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/shared_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class KicadUpdateVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<>::SetUpTestSuite();
    site_ = new trelvo_test::HttpsTestSite();
    if (!site_->error().empty()) return;
    trelvo_test::write_file(site_->dir() / "tags.json", R"([{"name":"10.0.7"},{"name":"9.0.9"},{"name":"10.99.0"}])");
    std::string body(60u << 20, 'k');
    body[0] = 'M';
    body[1] = 'Z';
    trelvo_test::write_file(site_->dir() / "installer-kicad-10.0.7-x86_64.exe", body);
    fs::create_directories(server_->home() / ".zelk");
    std::ofstream(server_->home() / ".zelk" / "kicad-trelvo-settings.json")
        << json{{"kicadCodeHost", site_->base()},
                {"kicadDownloadServer", site_->base()},
                {"kicadUpgradeCaFile", site_->cert().string()},
                {"kicadInstallerPins", {{"10.0.7", std::string(64, 'a')}}}}
               .dump();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    trelvo_test::SharedServerTest<>::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_TRUE(site_->error().empty()) << site_->error(); }
  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
};

TEST_F(KicadUpdateVerbs, ThisMachinesKicadAgainstTheNewestRelease) {
  const json r = call("kicad_check_for_updates", {{"probeInstaller", true}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  ASSERT_TRUE(r["currentVersion"].is_string()) << r.dump(2);
  EXPECT_EQ(r["latestVersion"], "10.0.7");
  EXPECT_EQ(r["latestSource"], "gitlab");
  EXPECT_EQ(r["upgradeAvailable"], true);
  EXPECT_EQ(r["downloadBytes"], 60u << 20);
  // KiCad 10 through the shim on PATH, else Debian's KiCad 9, which predates the IPC API.
  const std::string current = r["currentVersion"];
  const std::string expected = current.rfind("10.", 0) == 0
                                   ? "KiCad 10.0.7 is available (you're on " + current + "). Run kicad_upgrade to update."
                                   : "Your KiCad " + current + " predates the modern IPC / kipy automation API: upgrade to "
                                     "10.0.7 to unlock it (plus the latest fixes). Run kicad_upgrade.";
  EXPECT_EQ(r["recommendation"], expected);

  const json check = call("kicad_tool_update", json::object());
  EXPECT_EQ(check["action"], "check");
  EXPECT_EQ(check["offered"], "10.0.7");
  EXPECT_EQ(check["current"], r["currentVersion"]);
  EXPECT_EQ(call("kicad_tool_update", {{"action", "Check"}}).value("errorCode", ""), "bad_args");
}

TEST_F(KicadUpdateVerbs, UpgradeOnThisSystemIsRefusedBeforeAnyDownload) {
  const json facts = call("kicad_upgrade", {{"diagnoseOnly", true}});
  ASSERT_EQ(facts["success"], true) << facts.dump(2);
  EXPECT_EQ(facts["platform"], "linux");
  EXPECT_EQ(facts["targetVersion"], "10.0.7");
  EXPECT_EQ(facts["serverInstallerBytes"], 60u << 20);
  EXPECT_EQ(facts["silentInstallSupported"], false);
  EXPECT_EQ(facts["pinnedSha256"], std::string(64, 'a'));

  fs::remove(site_->dir() / "requests.log");
  const json r = call("kicad_upgrade", {{"version", "10.0.7"}, {"force", true}});
  EXPECT_EQ(r["success"], false);
  // Another suite may have KiCad's editor open at this moment.
  EXPECT_TRUE(r["errorCode"] == "not_supported_on_platform" || r["errorCode"] == "kicad_running") << r.dump(2);
  const std::string requests = trelvo_test::read_file(site_->dir() / "requests.log");
  EXPECT_EQ(requests.find("GET /kicad/windows/explore/stable/download/kicad-10.0.7-x86_64.exe\n"), std::string::npos)
      << requests;
  EXPECT_EQ(call("kicad_upgrade", {{"version", "10.0.9"}}).value("errorCode", ""), "unpinned_version");
  EXPECT_EQ(call("kicad_upgrade", {{"version", "10.0.6/../x"}}).value("errorCode", ""), "bad_args");
}

TEST_F(KicadUpdateVerbs, AutoReadsAndSetsKicadsOwnCheckWithABackup) {
  const json before = call("kicad_tool_update", {{"action", "auto"}});
  ASSERT_EQ(before["success"], true) << before.dump(2);
  const json set = call("kicad_tool_update", {{"action", "auto"}, {"on", false}});
  if (set.value("errorCode", "") == "kicad_running") GTEST_SKIP() << "another suite has KiCad open: " << set.dump();
  ASSERT_EQ(set["success"], true) << set.dump(2);
  EXPECT_EQ(set["auto"], false);
  const fs::path kicad_json = set["settings"].get<std::string>();
  const json written = json::parse(trelvo_test::read_file(kicad_json));
  EXPECT_EQ(written["system"]["check_for_kicad_updates"], false);
  EXPECT_EQ(call("kicad_tool_update", {{"action", "auto"}})["auto"], false);
}

}  // namespace
