#include "kicad-trelvo/shared/desktop/shortcut_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/shortcut_store.h"
#include "tests/support/scoped_env.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kUserDir = "/users/u1/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/KiCad 9.0";
const fs::path kAllDir = "/ProgramData/Microsoft/Windows/Start Menu/Programs/KiCad 9.0";
const std::string kPcb = "PCB Editor 9.0 (standalone).lnk";
const std::string kSch = "Schematic Editor 9.0 (standalone).lnk";
const std::string kGerber = "Gerber Viewer 9.0.lnk";

class ShortcutRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", "/users/u1/AppData/Roaming").set("ProgramData", "/ProgramData");
  }
  kplat::StandInShortcutStore store_;
  trelvo_test::ScopedEnv env_;
};

std::vector<std::string> outcomes(const json& report) {
  std::vector<std::string> out;
  for (const json& r : report["shortcuts"]) out.push_back(r["outcome"]);
  return out;
}

}  // namespace

TEST(ShortcutVersion, FirstTwoPartsOrNothing) {
  const std::pair<const char*, const char*> kCases[] = {
      {"9.0.3", "9.0"}, {"10.0.6", "10.0"}, {"9.0", "9.0"}, {"10", ""}, {"", ""}, {"8.99.1-rc", "8.99"}};
  for (auto [in, want] : kCases) EXPECT_EQ(trelvo::shortcut_version(in), want) << in;
}

TEST_F(ShortcutRepairTest, UnusableVersionIsNotInstalled) {
  for (const char* v : {"10", ""}) {
    const json r = trelvo::repair_taskbar_aumid(v, store_);
    EXPECT_EQ(r, json({{"success", false},
                       {"errorCode", "not_installed"},
                       {"error", "No KiCad version detected, so the shortcut names are unknown."},
                       {"_hint", "kicad_readiness reports install state; run again once KiCad is installed."}}));
  }
}

TEST_F(ShortcutRepairTest, PerUserFolderFirstThenAllUsers) {
  store_.add(kAllDir / kPcb);
  store_.add(kUserDir / kPcb, "");
  store_.add(kAllDir / kSch);
  store_.add(kUserDir / kGerber, "Some.Other.App");  // a foreign AUMID is left alone
  const json r = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"written", "written", "already"}));
  EXPECT_EQ(r["shortcuts"][0]["path"], (kUserDir / kPcb).generic_string());
  EXPECT_EQ(r["shortcuts"][1]["path"], (kAllDir / kSch).generic_string());
  EXPECT_EQ(r["shortcuts"][0]["aumid"], "Kicad.Kicad.pcbnew.9.0");
  EXPECT_EQ(r["shortcuts"][1]["aumid"], "Kicad.Kicad.eeschema.9.0");
  EXPECT_EQ(r["shortcuts"][2]["aumid"], "Kicad.Kicad.gerbview.9.0");
  EXPECT_EQ(store_.aumid_of(kUserDir / kPcb).value_or(""), "Kicad.Kicad.pcbnew.9.0");
  EXPECT_EQ(store_.aumid_of(kAllDir / kPcb).value_or("?"), "");
  EXPECT_EQ(store_.aumid_of(kUserDir / kGerber).value_or(""), "Some.Other.App");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["version"], "9.0");
  EXPECT_EQ(r["output"], "KiCad 9.0 standalone shortcuts: 2 written, 1 already carried an AUMID, 0 missing, 0 error(s).");
  EXPECT_EQ(r["_hint"].get<std::string>().rfind("KiCad's own AUMID is now on its standalone shortcuts.", 0), 0u);

  // A second run finds them done.
  const json again = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_EQ(outcomes(again), (std::vector<std::string>{"already", "already", "already"}));
  EXPECT_EQ(again["_hint"].get<std::string>().rfind("Nothing to do:", 0), 0u);
  EXPECT_EQ(store_.writes(), 2);
}

TEST_F(ShortcutRepairTest, NothingInstalledGivesThreeMissingInTheUserFolder) {
  const json r = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"missing", "missing", "missing"}));
  for (const json& rec : r["shortcuts"]) {
    EXPECT_EQ(rec["path"].get<std::string>().rfind(kUserDir.generic_string(), 0), 0u);
    EXPECT_TRUE(rec["detail"].is_null());
  }
  EXPECT_EQ(r["written"], 0);
  EXPECT_EQ(r["already"], 0);
  EXPECT_EQ(r["missing"], 3);
  EXPECT_EQ(r["errors"], 0);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["_hint"],
            "No standalone shortcuts found under this user's Start Menu for that KiCad version, so there was nothing to repair.");
  // Without either Start Menu variable there is no folder and no record.
  env_.unset("APPDATA").unset("ProgramData");
  const json none = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_TRUE(none["shortcuts"].empty());
  EXPECT_EQ(none["success"], true);
}

TEST_F(ShortcutRepairTest, AFailingShortcutIsAnErrorRecordAndOthersGoOn) {
  store_.add(kUserDir / kPcb);
  store_.add(kUserDir / kSch);
  store_.fail_step(kUserDir / kSch, {"Save", "Access is denied."});
  store_.add(kUserDir / kGerber);
  store_.fail_step(kUserDir / kGerber, {"Load", "The file is damaged."});
  const json r = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"written", "error", "error"}));
  EXPECT_EQ(r["shortcuts"][1]["detail"], "Save: Access is denied.");
  EXPECT_EQ(r["shortcuts"][2]["detail"], "Load: The file is damaged.");
  EXPECT_EQ(r["written"], 1);
  EXPECT_EQ(r["errors"], 2);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["_hint"].get<std::string>().rfind("KiCad's own AUMID", 0), 0u);
  EXPECT_EQ(store_.open_sessions(), 0);
}

// Each step of opening, reading and writing a link names itself in the
// record; the COM session begun is ended whatever failed.
TEST_F(ShortcutRepairTest, EveryStepNamesItselfInTheErrorRecord) {
  const char* kSteps[] = {"CoCreateInstance(ShellLink)", "IPersistFile", "Load", "IPropertyStore",
                          "GetValue", "SetValue", "Commit", "Save"};
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    store_.clear();
    store_.add(kUserDir / kPcb);
    store_.fail_step(kUserDir / kPcb, {step, "Unspecified error"});
    const json r = trelvo::repair_taskbar_aumid("9.0.3", store_);
    EXPECT_EQ(r["shortcuts"][0]["outcome"], "error");
    EXPECT_EQ(r["shortcuts"][0]["detail"], std::string(step) + ": Unspecified error");
    EXPECT_EQ(outcomes(r), (std::vector<std::string>{"error", "missing", "missing"}));
    EXPECT_EQ(store_.aumid_of(kUserDir / kPcb).value_or("?"), "");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["_hint"],
              "No standalone shortcuts found under this user's Start Menu for that KiCad version, so there was nothing to repair.");
    EXPECT_EQ(store_.open_sessions(), 0);
  }
}

TEST_F(ShortcutRepairTest, RefusedPlatformSessionIsAFailureReply) {
  store_.refuse_sessions("COM is not supported here");
  json r = trelvo::repair_taskbar_aumid("9.0.3", store_);
  EXPECT_EQ(r, json({{"success", false},
                     {"errorCode", "not_supported_on_platform"},
                     {"error", "CoInitializeEx: COM is not supported here"}}));
  store_.refuse_sessions("Out of memory");
  EXPECT_EQ(trelvo::repair_taskbar_aumid("9.0.3", store_)["errorCode"], "platform_error");
}

TEST_F(ShortcutRepairTest, BootRunLogsOnlyWhenItWroteOrFailed) {
  kplat::StandInShortcutStore& store = *kplat::stand_in_shortcut_store();
  store.clear();
  testing::internal::CaptureStderr();
  trelvo::boot_taskbar_repair("9.0.3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  store.add(kUserDir / kPcb);
  testing::internal::CaptureStderr();
  trelvo::boot_taskbar_repair("9.0.3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kicad-trelvo] taskbar repair: KiCad 9.0 standalone shortcuts: 1 written, 0 already "
            "carried an AUMID, 2 missing, 0 error(s).\n");
  store.clear();
}
