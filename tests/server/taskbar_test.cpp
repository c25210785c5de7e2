#include "kicad-trelvo/shared/desktop/taskbar.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "tb-token-never-logged";

// The ticker against a fake host desktop API on loopback: the real client
// sends every request; the clock, the busy count, the settings and the
// operations are the test's.
class TaskbarTest : public trelvo_test::DesktopApiTest {
 protected:
  void SetUp() override {
    use_fake_host();
    env_.set("ZELK_BRIDGE_TOKEN", kToken);
    // Two KiCad windows on the stand-in desktop, 101 in front.
    add_kicad_window("b — Schematic Editor", 202, "eeschema.exe");
    add_kicad_window("a — PCB Editor", 101);
    host_ = trelvo::default_taskbar_host();
    host_.busy_count = [this] { return busy_; };
    host_.since_drive = [this] { return since_; };
    host_.settings = [this] { return settings_; };
    host_.operations = [this] { return operations_; };
    host_.badge_icon = [this] { return icon_; };
    host_.log_line = [this](const std::string& l) { lines_.push_back(l); };
    host_.log_once = [this](const std::string& l) {
      if (std::find(once_.begin(), once_.end(), l) == once_.end()) once_.push_back(l);
    };
  }
  void TearDown() override {
    for (const auto& l : lines_) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    for (const auto& l : once_) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    for (const auto& r : api_.requests()) EXPECT_EQ(r.header("x-zelk-bridge-token"), kToken);
  }

  // The payload keys (without hwnd and caller) sent to each window, in order.
  std::vector<std::pair<std::uint64_t, json>> sent() const {
    std::vector<std::pair<std::uint64_t, json>> out;
    for (json args : api_.taskbar_args()) {
      const std::uint64_t hwnd = args["hwnd"].get<std::uint64_t>();
      args.erase("hwnd");
      // The ticker serves no agent: the host learns it is the server itself.
      EXPECT_EQ(args["caller"], json({{"aiThread", "kicad trelvo (self)"}, {"containerName", "local"}}));
      args.erase("caller");
      out.emplace_back(hwnd, args);
    }
    return out;
  }

  trelvo::TaskbarHost host_;
  trelvo::TaskbarState state_;
  std::uint64_t busy_ = 1;
  std::optional<trelvo::SteadyDuration> since_ = 0s;
  json settings_ = {{"overlayBadges", true}, {"activityIndicator", "progress"}};
  json operations_ = json::array();
  std::optional<std::string> icon_ = "aWNvbg==";
  std::vector<std::string> lines_;
  std::vector<std::string> once_;
};

const json kBadgeOn = {{"overlay", {{"icon", "aWNvbg=="}, {"tooltip", "Zelk is driving this KiCad window"}}}};
const json kBadgeOff = {{"overlay", {{"badge", "none"}}}};
const json kBarNone = {{"progress", {{"state", "none"}}}};
const json kBarBusy = {{"progress", {{"state", "indeterminate"}}}};
json bar(int value) { return {{"progress", {{"state", "normal"}, {"value", value}}}}; }

}  // namespace

TEST_F(TaskbarTest, BarShowsTheLeastKnownPercent) {
  struct Case {
    json operations;
    json want;
  };
  const Case kCases[] = {
      {json::parse(R"([{"percent":40},{"percent":70},{"percent":null}])"), bar(40)},
      {json::parse(R"([{"percent":null},{"etaSec":3}])"), kBarBusy},
      {json::array(), kBarBusy},
      {json::parse(R"([{"percent":0}])"), bar(1)},
      {json::parse(R"([{"percent":1}])"), bar(1)},
      {json::parse(R"([{"percent":250}])"), bar(100)},
      {json::parse(R"([{"percent":-5},{"percent":"50"}])"), kBarBusy},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operations.dump());
    api_.clear();
    operations_ = c.operations;
    trelvo::TaskbarTicker ticker(host_, state_);
    ASSERT_TRUE(ticker.tick());
    std::vector<std::pair<std::uint64_t, json>> bars;
    for (auto& [hwnd, p] : sent())
      if (p.contains("progress")) bars.emplace_back(hwnd, p);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0], std::make_pair(std::uint64_t{101}, c.want));
    EXPECT_EQ(bars[1], std::make_pair(std::uint64_t{202}, c.want));
    EXPECT_EQ(ticker.progress_windows(), (std::set<std::uint64_t>{101, 202}));
  }
}

TEST_F(TaskbarTest, SettingsChooseBadgesAndBars) {
  struct Case {
    json settings;
    bool badge;
    bool bar;
  };
  const Case kCases[] = {
      {{{"activityIndicator", "progress"}}, true, true},
      {{{"activityIndicator", "both"}}, true, true},
      {{{"activityIndicator", "flash"}}, true, false},
      {{{"activityIndicator", 5}}, true, true},  // not a text: "progress"
      {{{"overlayBadges", false}}, false, true},
      {{{"overlayBadges", "no"}}, true, true},  // only the boolean false switches badges off
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings.dump());
    api_.clear();
    state_.badged_windows.clear();
    settings_ = c.settings;
    trelvo::TaskbarTicker ticker(host_, state_);
    ASSERT_TRUE(ticker.tick());
    int badges = 0, bars = 0;
    for (auto& [hwnd, p] : sent()) {
      if (p == kBadgeOn) ++badges;
      if (p.contains("progress")) ++bars;
    }
    EXPECT_EQ(badges, c.badge ? 2 : 0);
    EXPECT_EQ(bars, c.bar ? 2 : 0);
  }
}

TEST_F(TaskbarTest, BadgeGoesOnOnceAndTheBarClearsAtTheFirstIdleTick) {
  trelvo::TaskbarTicker ticker(host_, state_);
  ticker.log_start();
  ASSERT_TRUE(ticker.tick());
  ASSERT_TRUE(ticker.tick());  // badges are not sent again
  EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, json>>{
                        {101, kBadgeOn}, {101, kBarBusy}, {202, kBadgeOn}, {202, kBarBusy},
                        {101, kBarBusy}, {202, kBarBusy}}));
  EXPECT_EQ(state_.badged_windows, (std::set<std::uint64_t>{101, 202}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"[taskbar] ticker started (badge true, activity progress)",
                                              "[taskbar] badge on 101", "[taskbar] badge on 202"}));

  // Still driving within 3.5 s of the last activity, even with no verb running.
  api_.clear();
  busy_ = 0;
  since_ = 3400ms;
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(sent().size(), 2u);
  // The first idle tick clears the bars, once.
  api_.clear();
  since_ = 3500ms;
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, json>>{{101, kBarNone}, {202, kBarNone}}));
  EXPECT_TRUE(ticker.progress_windows().empty());
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(ticker.idle_ticks(), 2);
}

TEST_F(TaskbarTest, FiveQuietMinutesTakeTheBadgesOffAndEndTheTicker) {
  trelvo::TaskbarTicker ticker(host_, state_);
  ASSERT_TRUE(ticker.tick());
  desk_->destroy_window(101);  // closed meanwhile
  add_kicad_window("c — Footprint Editor", 303);
  busy_ = 0;
  since_ = 299s;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ticker.tick());
  api_.clear();
  lines_.clear();
  since_ = 300s;
  // Badges come off by handle, the closed window's too; the ticker ends once
  // more than five idle ticks are behind it.
  EXPECT_FALSE(ticker.tick());
  std::set<std::uint64_t> cleared;
  for (auto& [hwnd, p] : sent()) {
    EXPECT_EQ(p, kBadgeOff);
    cleared.insert(hwnd);
  }
  EXPECT_EQ(cleared, (std::set<std::uint64_t>{101, 202, 303}));
  EXPECT_TRUE(state_.badged_windows.empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[taskbar] no KiCad verb for 300 s: badge cleared on 3 window(s), KiCad is yours again"}));
}

TEST_F(TaskbarTest, AQuietTickerWithFewIdleTicksGoesOn) {
  trelvo::TaskbarTicker ticker(host_, state_);
  busy_ = 0;
  since_ = 400s;
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(ticker.tick()) << i;
  EXPECT_FALSE(ticker.tick());
  // Never driven in this process: the ticker idles on without ending.
  since_.reset();
  trelvo::TaskbarTicker fresh(host_, state_);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fresh.tick());
}

TEST_F(TaskbarTest, FailuresAreLoggedOnceAndNeverStopTheTicker) {
  icon_.reset();
  api_.set_responder([](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":false,"errorCode":"no_window","error":"gone"})"};
  });
  trelvo::TaskbarTicker ticker(host_, state_);
  ASSERT_TRUE(ticker.tick());
  ASSERT_TRUE(ticker.tick());
  EXPECT_TRUE(ticker.progress_windows().empty());  // a refused bar is not cleared later
  EXPECT_EQ(once_, (std::vector<std::string>{
                       "[taskbar] badge image not found: expected resources/zelk-overlay-32.png beside the exe",
                       "[taskbar] progress on 101 failed: Refused { code: \"no_window\", error: \"gone\" }",
                       "[taskbar] progress on 202 failed: Refused { code: \"no_window\", error: \"gone\" }"}));

  desk_->destroy_window(101);
  desk_->destroy_window(202);
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(once_.back(), "[taskbar] driving, but no KiCad window is listed");

  // Without the host nothing is sent and nothing counts as idle.
  api_.clear();
  env_.unset("ZELK_DIRECT_API_URL");
  busy_ = 0;
  since_ = 1000s;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(ticker.idle_ticks(), 0);
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_EQ(once_.back(), "[taskbar] Zelk Bridge's direct API is not reachable from this thread: no badge, no bar");
}

TEST_F(TaskbarTest, TickerThreadEndsAndClearsTheRunningFlag) {
  busy_ = 0;
  since_ = 600s;
  std::atomic<bool> running{true};
  std::thread t([&] { trelvo::run_taskbar_ticker(host_, state_, running, 1ms); });
  t.join();
  EXPECT_FALSE(running.load());
  EXPECT_EQ(lines_.front(), "[taskbar] ticker started (badge true, activity progress)");
}

TEST_F(TaskbarTest, BootClearsLeftoverBadgesOnlyBeforeThisProcessDrives) {
  busy_ = 0;
  since_.reset();
  trelvo::taskbar_boot_clear(host_, state_);
  EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, json>>{{101, kBadgeOff}, {202, kBadgeOff}}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[taskbar] boot: cleared any badge a previous bridge process left on 2 KiCad window(s)"}));
  api_.clear();
  since_ = 1s;
  trelvo::taskbar_boot_clear(host_, state_);
  busy_ = 1;
  since_.reset();
  trelvo::taskbar_boot_clear(host_, state_);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(TaskbarTest, SettingsChangeTakesBadgesAndBarsOff) {
  state_.badged_windows = {101, 999};
  settings_ = {{"overlayBadges", false}, {"activityIndicator", "flash"}};
  trelvo::taskbar_after_settings_change(host_, state_);
  EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, json>>{
                        {101, kBadgeOff}, {999, kBadgeOff}, {101, kBarNone}, {202, kBarNone}}));
  EXPECT_TRUE(state_.badged_windows.empty());
}

TEST(TaskbarIcon, FoundBesideTheExeItsParentOrGrandparentOnly) {
  const fs::path root = trelvo_test::make_temp_dir("zelk-icon-");
  const fs::path exe = root / "a" / "b" / "c" / "kicad-trelvo";
  fs::create_directories(exe.parent_path());
  EXPECT_FALSE(trelvo::find_badge_icon(exe));
  fs::create_directories(root / "resources");
  std::ofstream(root / "resources" / "zelk-overlay-32.png") << "far";  // three levels up
  EXPECT_FALSE(trelvo::find_badge_icon(exe));
  fs::create_directories(root / "a" / "resources");
  std::ofstream(root / "a" / "resources" / "zelk-overlay-32.png") << "png!";
  EXPECT_EQ(trelvo::find_badge_icon(exe).value_or(""), "cG5nIQ==");
  fs::create_directories(exe.parent_path() / "resources");
  std::ofstream(exe.parent_path() / "resources" / "zelk-overlay-32.png") << "ab";
  EXPECT_EQ(trelvo::find_badge_icon(exe).value_or(""), "YWI=");
  fs::remove_all(root);
  // The image we ship sits beside the built server.
  EXPECT_TRUE(trelvo::find_badge_icon(trelvo_test::server_exe()));
}

TEST(TaskbarSettings, ReadersAcceptOnlyTheirTypes) {
  EXPECT_TRUE(trelvo::overlay_badges_enabled(json::object()));
  EXPECT_TRUE(trelvo::overlay_badges_enabled({{"overlayBadges", 0}}));
  EXPECT_FALSE(trelvo::overlay_badges_enabled({{"overlayBadges", false}}));
  EXPECT_EQ(trelvo::activity_indicator_setting({{"activityIndicator", "Flash"}}), "Flash");
  EXPECT_EQ(trelvo::activity_indicator_setting({{"activityIndicator", nullptr}}), "progress");
  EXPECT_EQ(trelvo::operation_percent({{"percent", 7}}).value_or(99), 7u);
  EXPECT_FALSE(trelvo::operation_percent({{"percent", 7.5}}));
}
