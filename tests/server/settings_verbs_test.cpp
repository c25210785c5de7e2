// The server's own settings through the real executable on loopback, with a
// private profile folder: values read by their rules, refusals that store
// nothing, the stored file, and a restart that keeps what was set. The
// taskbar clean-up after a change is seen in process, against the fake host
// and the stand-in desktop.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/libraries/handlers.h"
#include "kicad-trelvo/shared/desktop/taskbar.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SettingsVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile_ = new fs::path(trelvo_test::make_temp_dir("settings-profile-"));
    start();
  }
  static void TearDownTestSuite() {
    server_.reset();
    fs::remove_all(*profile_);
    delete profile_;
  }
  static void start() {
    server_.reset();
    server_ = std::make_unique<trelvo_test::ServerProcess>(
        trelvo_test::ServerOptions{}.with_env("USERPROFILE", profile_->string()));
  }
  // The settings file alone: the server writes its timings beside it after
  // each reply, maybe while a test starts.
  void SetUp() override { fs::remove(file()); }
  static json call(const std::string& verb, const json& args = json::object()) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server_->port(), {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static fs::path file() { return *profile_ / ".zelk" / "kicad-trelvo-settings.json"; }
  static json stored() { return json::parse(trelvo_test::read_file(file())); }

  static inline fs::path* profile_ = nullptr;
  static inline std::unique_ptr<trelvo_test::ServerProcess> server_;
};

TEST_F(SettingsVerbs, ValuesAreReadByTheirRulesAndStored) {
  struct Case {
    const char* key;
    json given;
    json stored;
  };
  const Case cases[] = {
      {"overlayBadges", "Yes", true},      {"overlayBadges", "off", false},
      {"overlayBadges", 2, true},          {"overlayBadges", json::array(), false},
      {"activityIndicator", " FLASH ", "flash"},
      {"foregroundToastMinutes", 2.5, 3},  {"foregroundToastMinutes", 5000, 1440},
      {"foregroundToastMinutes", false, 0}, {"foregroundToastMinutes", " 15 ", 15},
      {"backgroundGuard", "on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.given.dump());
    // A stored value unlike any answer, so each case is a change and is stored.
    fs::create_directories(file().parent_path());
    trelvo_test::write_file(file(), json{{c.key, "unset"}, {"backgroundGuardChosen", true}}.dump());
    const json reply = call("kicad_set_settings", {{c.key, c.given}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply["settings"][c.key], c.stored);
    EXPECT_EQ(stored()[c.key], c.stored);
  }
}

TEST_F(SettingsVerbs, ARefusedValueStoresNothingNotEvenEarlierKeys) {
  struct Case {
    const char* key;
    json given;
    const char* error;
  };
  const Case cases[] = {
      {"activityIndicator", true, "activityIndicator must be one of progress, flash, both, none"},
      {"activityIndicator", "blink", "activityIndicator must be one of progress, flash, both, none"},
      {"foregroundToastMinutes", true, "foregroundToastMinutes must be a number of minutes, 0 or more (0 turns it off)"},
      {"foregroundToastMinutes", -1, "foregroundToastMinutes must be a number of minutes, 0 or more (0 turns it off)"},
      {"foregroundToastMinutes", "0x10", "foregroundToastMinutes must be a number of minutes, 0 or more (0 turns it off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.given.dump());
    // overlayBadges comes first in the order and would change: still not stored.
    const json reply = call("kicad_set_settings", {{"overlayBadges", false}, {c.key, c.given}});
    EXPECT_FALSE(reply.value("success", true));
    EXPECT_EQ(reply.value("error", ""), c.error);
    EXPECT_EQ(reply.value("errorCode", ""), "invalid_value");
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(SettingsVerbs, UnchangedCallsWriteNothingAndChangesNameWhatChanged) {
  // Only keys outside the four, then defaults restored over defaults: nothing to store.
  for (const json& args : {json{{"colour", "red"}}, json{{"restoreDefaults", true}}, json{{"overlayBadges", true}}}) {
    const json reply = call("kicad_set_settings", args);
    EXPECT_TRUE(reply.value("success", false));
    EXPECT_EQ(reply.value("output", ""), "no settings changed");
    EXPECT_EQ(reply.value("_hint", ""),
              "Settable keys: overlayBadges, activityIndicator, foregroundToastMinutes, backgroundGuard.");
    EXPECT_EQ(reply["changed"], json::object());
    EXPECT_FALSE(fs::exists(file())) << args.dump();
  }

  const json changed = call("kicad_set_settings", {{"activityIndicator", "flash"}, {"backgroundGuard", true}});
  EXPECT_EQ(changed.value("output", ""), "settings updated: {'activityIndicator': 'flash', 'backgroundGuard': True}");
  // The guard is stored as the user's choice; the stored text is indented JSON without a final newline.
  EXPECT_EQ(stored(), (json{{"activityIndicator", "flash"}, {"backgroundGuard", true}, {"backgroundGuardChosen", true}}));
  EXPECT_NE(trelvo_test::read_file(file()).back(), '\n');

  // The guard given again unchanged beside a changed key is still stored.
  fs::remove(file());
  fs::create_directories(file().parent_path());
  trelvo_test::write_file(file(), json{{"other", 1}}.dump());
  const json again = call("kicad_set_settings", {{"backgroundGuard", false}, {"overlayBadges", false}});
  EXPECT_EQ(again["changed"], (json{{"overlayBadges", false}}));
  EXPECT_EQ(stored(), (json{{"other", 1}, {"overlayBadges", false}, {"backgroundGuard", false}, {"backgroundGuardChosen", true}}));

  // restoreDefaults (any non-empty text counts, even "false") drops the four and the marker, keeps the rest.
  const json restored = call("kicad_set_settings", {{"restoreDefaults", "false"}});
  EXPECT_EQ(restored["changed"], (json{{"overlayBadges", true}}));
  EXPECT_EQ(stored(), (json{{"other", 1}}));
}

TEST_F(SettingsVerbs, WhatIsSetOutlivesARestart) {
  const json set = call("kicad_set_settings", {{"foregroundToastMinutes", 42}, {"overlayBadges", "no"}});
  ASSERT_TRUE(set.value("success", false)) << set.dump();
  start();
  const json got = call("kicad_get_settings");
  ASSERT_TRUE(got.value("success", false)) << got.dump();
  EXPECT_EQ(got["settings"]["foregroundToastMinutes"], 42);
  EXPECT_EQ(got["settings"]["overlayBadges"], false);
  EXPECT_EQ(got["defaults"], (json{{"overlayBadges", true}, {"activityIndicator", "progress"},
                                   {"foregroundToastMinutes", 10}, {"backgroundGuard", false}}));
  EXPECT_EQ(got.value("path", ""), file().string());
}

// In process: the handler against the fake host, with two KiCad windows on
// the stand-in desktop and one badge the server put up earlier.
class SettingsHostCalls : public trelvo_test::DesktopApiTest {};

TEST_F(SettingsHostCalls, BadgesAndBarsAreClearedWhenSwitchedOff) {
  use_fake_host();
  const auto first = add_kicad_window("board - PCB Editor");
  const auto second = add_kicad_window("sheet - Schematic Editor", 0, "eeschema.exe");
  {
    std::lock_guard lock(trelvo::taskbar_state().badged_mutex);
    trelvo::taskbar_state().badged_windows = {first};
  }
  const json reply = trelvo::libraries_family::set_settings({{"overlayBadges", false}, {"activityIndicator", "none"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();

  int badges_off = 0, bars_off = 0;
  for (const json& args : api_.taskbar_args()) {
    if (args.contains("overlay") && args["overlay"].value("badge", "") == "none") ++badges_off;
    if (args.contains("progress") && args["progress"].value("state", "") == "none") ++bars_off;
  }
  EXPECT_EQ(badges_off, 1) << "only the badged window";
  EXPECT_EQ(bars_off, 2) << "every KiCad window";
  EXPECT_TRUE(trelvo::taskbar_state().badged_windows.empty());
  (void)second;

  // A refused value still brings the windows in line with what is stored.
  api_.clear();
  const json refused = trelvo::libraries_family::set_settings({{"activityIndicator", 7}});
  EXPECT_FALSE(refused.value("success", true));
  EXPECT_EQ(api_.taskbar_args().size(), 2u);
}

}  // namespace
