#include "kicad-core/server_state/settings.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = trelvo_test::make_temp_dir("zelk-settings-");
    env_.set("USERPROFILE", home_.string()).set("HOME", (home_ / "unused").string());
  }
  void TearDown() override { fs::remove_all(home_); }
  void write_settings(const std::string& text) {
    fs::create_directories(home_ / ".zelk");
    std::ofstream(home_ / ".zelk" / "kicad-trelvo-settings.json") << text;
  }
  fs::path home_;
  trelvo_test::ScopedEnv env_;
};

const json kDefaults = {{"overlayBadges", true},
                        {"activityIndicator", "progress"},
                        {"foregroundToastMinutes", 10},
                        {"backgroundGuard", false}};

}  // namespace

TEST_F(SettingsTest, EffectiveSettingsOverlayTheFileOnTheDefaults) {
  struct Case {
    const char* file;  // nullptr: no file
    json want;
  };
  const Case kCases[] = {
      {nullptr, kDefaults},
      {"not json", kDefaults},
      {"[1,2]", kDefaults},
      {"", kDefaults},
      {R"({"backgroundGuard":true})", kDefaults},
      {R"({"backgroundGuard":true,"backgroundGuardChosen":true})",
       {{"overlayBadges", true}, {"activityIndicator", "progress"}, {"foregroundToastMinutes", 10},
        {"backgroundGuard", true}}},
      {R"({"backgroundGuard":true,"backgroundGuardChosen":"yes"})", kDefaults},
      {R"({"activityIndicator":7,"extra":{"a":1},"foregroundToastMinutes":0})",
       {{"overlayBadges", true}, {"activityIndicator", 7}, {"foregroundToastMinutes", 0},
        {"backgroundGuard", false}, {"extra", {{"a", 1}}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    fs::remove(home_ / ".zelk" / "kicad-trelvo-settings.json");
    if (c.file) write_settings(c.file);
    const json got = kcore::effective_settings();
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(got.contains("backgroundGuardChosen"));
  }
  EXPECT_EQ(kcore::default_settings(), kDefaults);
  EXPECT_EQ(kcore::settings_default_entries().front().first, "overlayBadges");
  EXPECT_EQ(kcore::settings_default_entries().back().first, "backgroundGuard");
}

TEST_F(SettingsTest, FolderFallsFromProfileToHomeToCurrentFolder) {
  EXPECT_EQ(kcore::settings_file_path(), home_ / ".zelk" / "kicad-trelvo-settings.json");
  EXPECT_TRUE(fs::is_directory(home_ / ".zelk"));  // made when the path is computed
  env_.set("USERPROFILE", "");
  EXPECT_EQ(kcore::settings_dir(), home_ / "unused" / ".zelk");
  env_.set("HOME", "");
  const fs::path cwd = fs::current_path();
  fs::current_path(home_);
  EXPECT_EQ(kcore::settings_dir(), fs::path(".") / ".zelk");
  fs::current_path(cwd);
}

TEST(SettingBoolState, EveryJsonKind) {
  const std::pair<json, const char*> kCases[] = {
      {nullptr, "off"}, {true, "on"},  {false, "off"}, {0, "off"},       {-2, "on"},
      {0.0, "off"},     {0.5, "on"},   {"", "off"},    {"no", "on"},     {json::array(), "off"},
      {{1}, "on"},      {json::object(), "off"},       {{{"a", 1}}, "on"},
  };
  for (const auto& [value, state] : kCases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(kcore::setting_bool_state(&value), state);
  }
  EXPECT_EQ(kcore::setting_bool_state(nullptr), "unset");
}

TEST_F(SettingsTest, ApplyingSetsTheFlagsAndLogsAGuardSwitchOnce) {
  std::vector<std::string> lines;
  int unblocked = 0;
  kcore::set_settings_hooks({[&](const std::string& l) { lines.push_back(l); },
                             [&] { ++unblocked; return std::size_t{0}; }});
  kcore::background_guard_active().store(false);

  struct Case {
    const char* file;
    bool guard;
    bool suppress;
  };
  const Case kCases[] = {
      {"{}", false, true},
      {R"({"activityIndicator":"both"})", false, false},
      {R"({"activityIndicator":"flash"})", false, false},
      {R"({"activityIndicator":"Flash"})", false, true},
      {R"({"activityIndicator":3})", false, true},
      {R"({"backgroundGuard":true,"backgroundGuardChosen":true})", true, true},
      {R"({"backgroundGuard":true,"backgroundGuardChosen":true})", true, true},
      {R"({"backgroundGuard":1,"backgroundGuardChosen":true})", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    kcore::apply_runtime_settings();
    EXPECT_EQ(kcore::background_guard_active().load(), c.guard);
    EXPECT_EQ(kcore::suppress_taskbar_flash().load(), c.suppress);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[focus] background guard switched ON",
                       "[focus] background guard switched OFF: KiCad windows are never pushed"}));
  EXPECT_EQ(unblocked, 1);
  kcore::set_settings_hooks({});
}

TEST_F(SettingsTest, UpdatesKeepOtherKeysAndMarkAChosenGuard) {
  write_settings(R"({"mine":1,"overlayBadges":false})");
  ASSERT_TRUE(kcore::update_settings_file({{"backgroundGuard", true}, {"bogus", 2}}, false));
  json file = kcore::read_settings_file();
  EXPECT_EQ(file, json({{"mine", 1}, {"overlayBadges", false}, {"backgroundGuard", true},
                        {"backgroundGuardChosen", true}}));
  EXPECT_EQ(kcore::effective_settings()["backgroundGuard"], true);
  ASSERT_TRUE(kcore::update_settings_file({{"activityIndicator", "flash"}}, true));
  EXPECT_EQ(kcore::read_settings_file(), json({{"mine", 1}, {"activityIndicator", "flash"}}));
  // A broken file is replaced by a whole new one, never half-written.
  write_settings("{broken");
  ASSERT_TRUE(kcore::update_settings_file({{"overlayBadges", true}}, false));
  EXPECT_EQ(kcore::read_settings_file(), json({{"overlayBadges", true}}));
  for (const auto& entry : fs::directory_iterator(home_ / ".zelk"))
    EXPECT_EQ(entry.path().filename(), "kicad-trelvo-settings.json");
}
