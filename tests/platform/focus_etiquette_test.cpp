// The focus etiquette on the stand-in desktop with a manual clock: the
// decision as one table over the facts it reads, the sentinel's upkeep step
// by step, the hook thread, the owned-window ledger across restarts and the
// status report.
#include "kicad-platform/etiquette/focus_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace {

namespace kd = kplat::desktop;
namespace ke = kplat::etiquette;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kKicadPid = 4000;    // the project manager the server spawned
constexpr std::uint32_t kEtiquettePcbnewPid = 4100;   // its child
constexpr std::uint32_t kStrangerPid = 4300;  // a KiCad the user started
constexpr std::uint32_t kEtiquetteBrowserPid = 5200;
constexpr std::uint32_t kExplorerPid = 600;
constexpr std::uint16_t kVkLButton = 0x01;
constexpr std::uint16_t kVkMenu = 0x12;
constexpr kd::Hwnd kHwndBottom = 1;

class FocusEtiquetteTest : public ::testing::Test {
 protected:
  FocusEtiquetteTest() {
    dir_ = fs::temp_directory_path() /
           ("trelvo-focus-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile" / ".zelk");
    fs::create_directories(dir_ / "appdata" / "kicad" / "9.0");
    fs::create_directories(dir_ / "appdata" / "kicad" / "10.0");
    env_.set("USERPROFILE", (dir_ / "profile").string()).set("APPDATA", (dir_ / "appdata").string());
    desk_->add_process({kKicadPid, 1, "kicad.exe", "C:\\KiCad\\9.0\\bin\\kicad.exe", 1'700'000'000});
    desk_->add_process({kEtiquettePcbnewPid, kKicadPid, "pcbnew.exe", "C:\\KiCad\\9.0\\bin\\pcbnew.exe", 1'700'000'000});
    desk_->add_process({kStrangerPid, 1, "pcbnew.exe", "C:\\KiCad\\9.0\\bin\\pcbnew.exe", 1'700'000'000});
    desk_->add_process({kEtiquetteBrowserPid, 1, "firefox.exe", "C:\\Mozilla\\firefox.exe", 1'600'000'000});
    desk_->add_process({kExplorerPid, 1, "explorer.exe", "C:\\Windows\\explorer.exe", 1'600'000'000});
    desk_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true);
    taskbar_ = add_window("", "Shell_TrayWnd", kExplorerPid, {0, 1040, 1920, 1080});
    browser_ = add_window("Mozilla Firefox", "MozillaWindowClass", kEtiquetteBrowserPid, {0, 0, 1900, 1000});
    desk_->inject_foreground(browser_);
    desk_->set_user_idle(10s);
    guard_was_ = ke::background_guard_enabled().exchange(true);
    flash_was_ = ke::stop_flashing_enabled().exchange(true);
    et_.set_line_sink([this](const std::string& l) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(l);
    });
    et_.set_file_replacer([this](const fs::path& p, std::string_view text) -> std::optional<std::string> {
      EXPECT_FALSE(et_.lock_held_here()) << "a file write under the etiquette's lock";
      return kcore::write_file_atomic(p, text);
    });
    // No call of the window layer is ever made while the etiquette's lock is held.
    desk_->set_call_observer([this] { EXPECT_FALSE(et_.lock_held_here()) << "a window call under the lock"; });
  }
  ~FocusEtiquetteTest() override {
    desk_->set_call_observer({});
    ke::background_guard_enabled().store(guard_was_);
    ke::stop_flashing_enabled().store(flash_was_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  kd::Hwnd add_window(const std::string& title, const std::string& cls, std::uint32_t pid,
                      kd::OsRect rect = {100, 50, 1300, 850}) {
    kd::WindowSpec spec;
    spec.title = title;
    spec.className = cls;
    spec.pid = pid;
    spec.rect = rect;
    return desk_->add_window(spec);
  }
  kd::Hwnd add_editor(std::uint32_t pid = kEtiquettePcbnewPid, const std::string& title = "demo — PCB Editor") {
    return add_window(title, "wxWindowNR", pid);
  }
  void judge(kd::Hwnd h) {
    kd::ExeNameCache cache;
    et_.judge_foreground(h, false, cache);
  }
  std::vector<json> events() {
    const json all = et_.focus_events();
    return {all.begin(), all.end()};
  }
  bool pushed_back(kd::Hwnd h) const {
    for (const kd::StandinCall& c : desk_->calls_of("set_window_pos"))
      if (c.hwnd == h && c.wparam == kHwndBottom) return true;
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  fs::path ledger() const { return dir_ / "profile" / ".zelk" / "kicad-trelvo-owned.json"; }
  fs::path kicad_json(const std::string& version) const { return dir_ / "appdata" / "kicad" / version / "kicad.json"; }

  fs::path dir_;
  trelvo_test::ScopedEnv env_;
  kd::ScopedStandinDesktop desk_;
  kd::ScopedManualClock clock_;
  ke::FocusEtiquette et_;
  kd::Hwnd taskbar_ = 0;
  kd::Hwnd browser_ = 0;
  bool guard_was_ = false;
  bool flash_was_ = true;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

// Every row starts from the same scene: the user works in the browser, the
// server spawned kicad.exe (pid 4000) whose child pcbnew shows a new editor
// window, and a KiCad the user started runs beside it.
TEST_F(FocusEtiquetteTest, JudgeForegroundDecidesByTheFirstMatchingRule) {
  enum class Owner { ChildOfSpawned, Spawned, Stranger };
  struct Row {
    const char* name;
    Owner owner = Owner::ChildOfSpawned;
    bool busy = false;         // a window verb runs
    bool guard = false;        // a window-raising verb's guard is open
    int verb_ended_s = -1;     // seconds since the last verb ended; -1: none ever ran
    bool spawn_watch = false;
    bool sanctioned = false;
    bool baseline = false;     // the window had the foreground when the verb began
    bool existing = false;     // the window was there when the verb began
    bool parked = false;       // bounced once before
    bool click_on_window = false;
    bool click_on_taskbar = false;
    bool alt = false;
    bool guard_on = true;
    std::optional<std::uint32_t> lock_timeout_ms = 200000;
    std::string action;
    bool pushed = false;
  };
  const std::string kIdle = "foreground while bridge idle (left alone)";
  const Row rows[] = {
      {.name = "a KiCad window pops up during a verb", .busy = true,
       .action = "self-raise (bounced to background)", .pushed = true},
      {.name = "the user clicks the KiCad window during a verb", .busy = true, .click_on_window = true,
       .action = "user-foregrounded (left alone)"},
      {.name = "the user clicks the taskbar button", .busy = true, .guard = true, .click_on_taskbar = true,
       .action = "user-foregrounded (left alone)"},
      {.name = "Alt-Tab", .busy = true, .alt = true, .action = "user-foregrounded (left alone)"},
      {.name = "a sanctioned window", .busy = true, .guard = true, .sanctioned = true,
       .action = "sanctioned-foreground (allowed)"},
      {.name = "a KiCad the user started, while guarding", .owner = Owner::Stranger, .busy = true, .guard = true,
       .action = "user-owned window (left alone)"},
      {.name = "the user was already in it", .busy = true, .baseline = true,
       .action = "baseline foreground (user was already in it, left alone)"},
      {.name = "a window that was there before the verb", .busy = true, .existing = true,
       .action = "an existing window, the user's to raise (left alone)"},
      {.name = "a child of the spawned process during a guard", .guard = true, .verb_ended_s = 1,
       .action = "steal-during-guard (bounced)", .pushed = true},
      {.name = "the spawned process itself during a verb", .owner = Owner::Spawned, .busy = true, .parked = true,
       .action = "self-raise (bounced to background)", .pushed = true},
      {.name = "only the spawn watch runs", .verb_ended_s = 1, .spawn_watch = true,
       .action = "our freshly spawned window took the foreground (bounced)", .pushed = true},
      {.name = "no verb for more than 3 s, guard and watch open", .guard = true, .verb_ended_s = 4,
       .spawn_watch = true, .action = "an existing window, the user's to raise (left alone)"},
      {.name = "bounced once, verb just ended", .verb_ended_s = 1, .parked = true,
       .action = "already backgrounded once (hands off)"},
      {.name = "user idle past the lock timeout", .verb_ended_s = 1, .lock_timeout_ms = 5000,
       .action = "foreground while bridge idle (user idle past the lock timeout, Windows granted it, left alone)"},
      {.name = "lock timeout unreadable", .verb_ended_s = 1, .lock_timeout_ms = std::nullopt, .action = kIdle},
      {.name = "idle, user active within the lock timeout", .verb_ended_s = 1, .action = kIdle},
      {.name = "guard switched off", .busy = true, .guard_on = false,
       .action = "guard OFF: would have pushed this window (left alone)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desk_->clear_calls();
    ke::FocusEtiquette et;
    et.set_line_sink([](const std::string&) {});
    ke::background_guard_enabled().store(row.guard_on);
    desk_->set_cursor(std::nullopt);
    desk_->set_key_down(kVkLButton, false);
    desk_->set_key_down(kVkMenu, false);
    (void)desk_->async_key_state(kVkLButton);
    desk_->set_foreground_lock_timeout(row.lock_timeout_ms);
    desk_->inject_foreground(browser_);
    const std::uint32_t pid = row.owner == Owner::Spawned ? kKicadPid
                              : row.owner == Owner::Stranger ? kStrangerPid : kEtiquettePcbnewPid;
    const kd::Hwnd window = add_editor(pid);
    const kd::SteadyTime now = clock_->steady_now();
    {
      auto s = et.lock_focus_state();
      s->owned_pids.insert(kKicadPid);
      s->user_foreground = browser_;
      s->busy = row.busy ? 1 : 0;
      if (row.guard) s->guards.push_back({"kicad_open_board", now + 10s, "agent-a"});
      if (row.verb_ended_s >= 0) s->idle_since = now - std::chrono::seconds(row.verb_ended_s);
      if (row.spawn_watch) s->spawn_watch_until = now + 30s;
      if (row.sanctioned) s->sanctioned_until = now + 5s;
      if (row.baseline) s->baseline_foreground = window;
      if (row.existing) s->existing_windows.insert(window);
      if (row.parked) s->parked[{window, pid}] = "earlier";
    }
    if (row.click_on_window || row.click_on_taskbar) {
      desk_->set_cursor(row.click_on_window ? kd::OsPoint{500, 400} : kd::OsPoint{300, 1060});
      desk_->set_key_down(kVkLButton, true);
    }
    if (row.alt) desk_->set_key_down(kVkMenu, true);
    desk_->inject_foreground(window);
    kd::ExeNameCache cache;
    et.judge_foreground(window, false, cache);

    const json ev = et.focus_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["action"], row.action);
    EXPECT_EQ(ev[0]["owned"], row.owner != Owner::Stranger);
    EXPECT_EQ(ev[0]["source"], "sentinel");
    EXPECT_EQ(ev[0]["hwnd"], window);
    EXPECT_EQ(ev[0]["pid"], pid);
    EXPECT_EQ(ev[0]["title"], "demo — PCB Editor");
    EXPECT_EQ(ev[0]["inflight"], row.busy ? 1 : 0);
    EXPECT_EQ(ev[0]["spawnWatch"], row.spawn_watch);
    EXPECT_EQ(pushed_back(window), row.pushed);
    // A bounce gives the user's window the foreground back.
    EXPECT_EQ(desk_->foreground_window(), row.pushed ? browser_ : window);
    auto s = et.lock_focus_state();
    EXPECT_EQ(s->bounces, row.pushed ? 1u : 0u);
    EXPECT_EQ(s->parked.contains({window, pid}), row.pushed || row.parked);
    EXPECT_EQ(s->bounce_holds.contains(window), row.pushed);
  }
}

TEST_F(FocusEtiquetteTest, JudgeIgnoresOtherWindowsAndSurvivesAHungOne) {
  judge(browser_);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(lines().empty());

  // A hung window: the push is refused, the user's window still comes back.
  const kd::Hwnd editor = add_editor();
  et_.note_spawned_process(kKicadPid);
  {
    auto s = et_.lock_focus_state();
    s->busy = 1;
    s->user_foreground = browser_;
  }
  desk_->set_hung(editor, true);
  desk_->inject_foreground(editor);
  judge(editor);
  const std::vector<json> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["action"], "self-raise (bounced to background); push refused (window hung)");
  EXPECT_EQ(desk_->foreground_window(), browser_);
  EXPECT_NE(et_.focus_status_report()["parkLastError"].get<std::string>().find("push_to_background"),
            std::string::npos);
  const std::vector<std::string> out = lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "[bg] " + std::to_string(editor) + ": sent behind (push refused (window hung)); user window " +
                        std::to_string(browser_) + " restored.");
  EXPECT_EQ(out[1], "[focus-sentinel] self-raise (bounced to background); push refused (window hung): "
                    "'demo — PCB Editor' (user input 10.00s ago)");

  // When the user's last window is the taskbar, nothing is re-activated.
  desk_->set_hung(editor, false);
  {
    auto s = et_.lock_focus_state();
    s->user_foreground = taskbar_;
  }
  desk_->clear_calls();
  desk_->inject_foreground(editor);
  judge(editor);
  EXPECT_TRUE(desk_->calls_of("set_foreground").empty());
  EXPECT_NE(lines().back().find("self-raise"), std::string::npos);
  EXPECT_EQ(lines()[lines().size() - 2],
            "[bg] " + std::to_string(editor) + ": sent behind (pushed); user window " + std::to_string(taskbar_) +
                " not restored.");
}

TEST_F(FocusEtiquetteTest, SanctionsExtendOnlyAndHoldUntilTheyRunOut) {
  et_.note_spawned_process(kKicadPid);
  et_.begin_window_verb("kicad_open_3d_viewer", true, "agent-a", ke::kSlowWindowInflightSeconds);
  const kd::Hwnd editor = add_editor();
  et_.sanction_foreground(editor, 20);
  clock_->advance(1s);
  et_.sanction_foreground(editor, 5);  // never shortens the 20 s
  et_.sanction_foreground(editor, -3);
  clock_->advance(17s);
  judge(editor);
  clock_->advance(2100ms);  // 20.1 s after the first sanction
  judge(editor);
  const std::vector<json> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["action"], "sanctioned-foreground (allowed)");
  EXPECT_EQ(ev[1]["action"], "steal-during-guard (bounced)");
  EXPECT_EQ(ev[1]["callers"], json::array({"agent-a"}));
  et_.end_window_verb("kicad_open_3d_viewer", "agent-a");
}

TEST_F(FocusEtiquetteTest, WindowVerbsTakeBaselinesFromIdleAndKeepGuardsAfterTheyEnd) {
  const kd::Hwnd before = add_editor(kStrangerPid, "old — PCB Editor");
  desk_->inject_foreground(before);
  {
    ke::WindowVerbScope open(et_, "kicad_open_board", "agent-a", {.raisesWindows = true});
    add_editor(kEtiquettePcbnewPid, "new — PCB Editor");
    {
      ke::WindowVerbScope second(et_, "kicad_list_windows", "agent-b", {});
      ke::WindowVerbScope unmarked(et_, "kicad_fix_keyboard", "agent-b", {.guarded = false});
      auto s = et_.lock_focus_state();
      EXPECT_EQ(s->busy, 2u);
      EXPECT_EQ(s->baseline_windows, (std::unordered_set<kd::Hwnd>{before}));
      EXPECT_EQ(s->baseline_foreground, before);
      EXPECT_EQ(s->guards.size(), 1u);
    }
    clock_->advance(30s);
  }
  auto s = et_.lock_focus_state();
  EXPECT_EQ(s->busy, 0u);
  ASSERT_EQ(s->guards.size(), 1u);
  EXPECT_EQ(s->guards[0].until, clock_->steady_now() + 20s);  // 20 s from the verb's end
  EXPECT_EQ(s->idle_since, clock_->steady_now());
  EXPECT_TRUE(ke::prune_guards(*s, clock_->steady_now() + 21s));
}

TEST_F(FocusEtiquetteTest, EventsKeepTheLatest200) {
  const kd::Hwnd editor = add_editor(kStrangerPid);
  for (int i = 0; i < 201; ++i) {
    desk_->set_title(editor, "board " + std::to_string(i));
    judge(editor);
  }
  const std::vector<json> ev = events();
  ASSERT_EQ(ev.size(), 200u);
  EXPECT_EQ(ev.front()["title"], "board 1");
  EXPECT_EQ(ev.back()["title"], "board 200");
}

// The sentinel, step by step on the manual clock.
TEST_F(FocusEtiquetteTest, SentinelBootsOnceAdoptsWhileBusyHealsAndStopsFlashing) {
  const kd::Hwnd known = add_editor(kEtiquettePcbnewPid, "known — PCB Editor");
  trelvo_test::write_file(ledger(), json({{"pids", {kKicadPid}},
                                          {"projects", json::array()},
                                          {"windows", {{{"hwnd", known}, {"pid", kEtiquettePcbnewPid}}}}})
                                        .dump());
  const kd::SteadyTime t0 = clock_->steady_now();
  auto sweep_at = [&](std::chrono::milliseconds at) { et_.sentinel_sweep_once(t0 + at); };

  sweep_at(0ms);
  sweep_at(1900ms);
  EXPECT_EQ(et_.focus_status_report()["bridgeWindows"], 0);  // the ledger waits 2 s
  EXPECT_EQ(et_.focus_status_report()["secondsSinceHeal"], nullptr);
  sweep_at(2000ms);
  json report = et_.focus_status_report();
  EXPECT_EQ(report["bridgeWindows"], 1);
  EXPECT_EQ(report["ownedPids"], json::array({kKicadPid, kEtiquettePcbnewPid}));
  // Loaded once: a later change to the file is not read again.
  trelvo_test::write_file(ledger(), R"({"pids":[4300],"projects":[],"windows":[]})");
  sweep_at(2120ms);
  EXPECT_EQ(et_.focus_status_report()["ownedPids"], json::array({kKicadPid, kEtiquettePcbnewPid}));

  // Idle: a new window of an owned process is not adopted.
  const kd::Hwnd fresh = add_editor(kEtiquettePcbnewPid, "fresh — PCB Editor");
  sweep_at(2240ms);
  EXPECT_EQ(et_.focus_status_report()["bridgeWindows"], 1);
  // Busy: it is, and the ledger is saved with it; a stranger's window is not.
  et_.begin_window_verb("kicad_list_windows", false, "agent-a");
  const kd::Hwnd stranger = add_editor(kStrangerPid, "other — PCB Editor");
  const kd::Hwnd during = add_editor(kEtiquettePcbnewPid, "during — PCB Editor");
  sweep_at(2360ms);
  {
    auto s = et_.lock_focus_state();
    EXPECT_TRUE(s->owned_windows.contains(during));
    EXPECT_FALSE(s->owned_windows.contains(stranger));
    EXPECT_FALSE(s->owned_windows.contains(fresh));  // in the baseline taken at the verb's start
    EXPECT_EQ(s->busy_sweeps, 1u);
  }
  const json saved = json::parse(trelvo_test::read_file(ledger()));
  EXPECT_EQ(saved["pids"], json::array({kKicadPid, kEtiquettePcbnewPid}));
  EXPECT_EQ(saved["windows"].size(), 2u);
  et_.end_window_verb("kicad_list_windows", "agent-a");

  // The flash stop runs on every 8th sweep (sweeps 8 and 16 here) on the
  // windows of owned processes only.
  desk_->clear_calls();
  for (int i = 0; i < 12; ++i) sweep_at(2480ms + i * 120ms);  // sweeps 7..18
  std::vector<kd::Hwnd> flashed;
  for (const kd::StandinCall& c : desk_->calls_of("flash")) flashed.push_back(c.hwnd);
  std::sort(flashed.begin(), flashed.end());
  std::vector<kd::Hwnd> owned_twice{known, known, fresh, fresh, during, during};
  std::sort(owned_twice.begin(), owned_twice.end());
  EXPECT_EQ(flashed, owned_twice);

  // The heal: an off-screen window is moved after 20 s, not before.
  desk_->set_rect(fresh, {-5000, -5000, -4700, -4800});
  desk_->clear_calls();
  sweep_at(21900ms);
  EXPECT_TRUE(desk_->calls_of("set_window_pos").empty());
  sweep_at(22000ms);
  const std::vector<kd::StandinCall> moves = desk_->calls_of("set_window_pos");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].hwnd, fresh);
  EXPECT_EQ(desk_->window(fresh)->rect, (kd::OsRect{120, 90, 760, 570}));
  EXPECT_EQ(et_.focus_status_report()["heals"], 1);
  const std::vector<std::string> out = lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "[focus] healed off-screen window " + std::to_string(fresh) + " -> (120,90)"),
            out.end());
  // A closed owned window leaves the state at the heal.
  desk_->destroy_window(during);
  sweep_at(42000ms);
  EXPECT_EQ(et_.focus_status_report()["bridgeWindows"], 1);
}

TEST_F(FocusEtiquetteTest, ScrubRemovesOnlyTheServersProjectsAndOnlyWithoutKiCad) {
  const std::string mine = "C:/Users/u/AppData/Local/Temp/zelk-1a2b/demo.kicad_pro";
  const std::string look_alike = "C:/Users/u/work/zelk-77/mine.kicad_pro";  // named like ours, not ours
  const std::string user = "C:/Users/u/boards/amp.kicad_pro";
  const json settings = {{"appearance", {{"icon_scale", 0}}},
                         {"system", {{"open_projects", {user, mine, look_alike, 7}}, {"autosave_interval", 600}}}};
  trelvo_test::write_file(kicad_json("9.0"), settings.dump(2));
  trelvo_test::write_file(kicad_json("10.0"), json({{"system", {{"open_projects", {user}}}}}).dump(2));
  const std::string untouched = trelvo_test::read_file(kicad_json("10.0"));
  trelvo_test::write_file(ledger(), json({{"pids", json::array()}, {"projects", {mine}}, {"windows", json::array()}}).dump());

  const kd::SteadyTime t0 = clock_->steady_now();
  et_.sentinel_sweep_once(t0);
  et_.sentinel_sweep_once(t0 + 2s);  // boot: the ledger loads, KiCad runs, nothing is scrubbed
  EXPECT_EQ(json::parse(trelvo_test::read_file(kicad_json("9.0"))), settings);
  EXPECT_EQ(et_.focus_status_report()["sessionEntriesScrubbed"], 0);

  // KiCad exits; the next scrub is due 60 s after the last one.
  desk_->reset();
  desk_->add_process({kEtiquetteBrowserPid, 1, "firefox.exe", "C:\\Mozilla\\firefox.exe", 1'600'000'000});
  et_.sentinel_sweep_once(t0 + 61s);
  EXPECT_EQ(json::parse(trelvo_test::read_file(kicad_json("9.0"))), settings);
  et_.sentinel_sweep_once(t0 + 62s);
  const std::string text = trelvo_test::read_file(kicad_json("9.0"));
  const json after = json::parse(text);
  EXPECT_EQ(after["system"]["open_projects"], json::array({user, look_alike, 7}));
  EXPECT_EQ(after["system"]["autosave_interval"], 600);
  EXPECT_LT(text.find("appearance"), text.find("system"));  // KiCad's key order stays
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(trelvo_test::read_file(kicad_json("10.0")), untouched);
  const json report = et_.focus_status_report();
  EXPECT_EQ(report["sessionEntriesScrubbed"], 1);
  EXPECT_EQ(report["ownedProjects"], json::array({mine}));
}

// The hook thread and the sentinel thread running on their own.
TEST_F(FocusEtiquetteTest, ThreadsJudgeHookEventsAndStopCleanly) {
  desk_->set_hooks_fail(false, false);
  const kd::Hwnd editor = add_editor();
  et_.note_spawned_process(kKicadPid);  // opens the spawn watch the hook acts in
  {
    auto s = et_.lock_focus_state();
    s->user_foreground = browser_;
    s->idle_since = clock_->steady_now();
  }
  et_.start_threads(false);
  auto wait_for = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return et_.focus_status_report()["hookArmed"]["foreground"] == true; }));
  desk_->inject_foreground(editor);
  ASSERT_TRUE(wait_for([&] {
    for (const json& e : et_.focus_events())
      if (e["source"] == "hook") return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);  // room for a wrong second decision
  et_.stop_threads();
  int from_hook = 0;
  for (const json& e : et_.focus_events()) {
    if (e["source"] != "hook") continue;
    ++from_hook;
    EXPECT_EQ(e["action"], "guarded-steal (hook-bounced, ms; pushed)");
  }
  EXPECT_EQ(from_hook, 1);
  EXPECT_EQ(desk_->foreground_window(), browser_);
  const json report = et_.focus_status_report();
  EXPECT_EQ(report["sentinelStarted"], true);
  EXPECT_EQ(report["hookStarted"], true);
  EXPECT_EQ(report["hookArmed"], json({{"foreground", true}, {"show", true}}));
  // Started once: a second start changes nothing.
  et_.start_threads(false);
  const std::vector<std::string> out = lines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "[focus-hook] armed fg=true show=true"), 1);
}

TEST_F(FocusEtiquetteTest, HookActsOnlyWhileBusyGuardingOrWatching) {
  const kd::Hwnd editor = add_editor();
  {
    auto s = et_.lock_focus_state();
    s->owned_pids.insert(kKicadPid);
    s->idle_since = clock_->steady_now();
  }
  const struct {
    kd::DesktopEvent event;
    bool busy;
    bool in_front;
    bool judged;
  } cases[] = {
      {{kd::kEventSystemForeground, editor, 0, 0}, false, true, false},  // idle: nothing
      {{kd::kEventSystemForeground, editor, 0, 0}, true, true, true},
      {{kd::kEventSystemForeground, editor, -4, 0}, true, true, false},  // not the window itself
      {{kd::kEventObjectShow, editor, 0, 0}, true, true, true},
      {{kd::kEventObjectShow, editor, 0, 0}, true, false, false},  // shown behind the user's window
      {{0x800C, editor, 0, 0}, true, true, false},                  // a name change
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    desk_->inject_foreground(c.in_front ? editor : browser_);
    {
      auto s = et_.lock_focus_state();
      s->busy = c.busy ? 1 : 0;
    }
    et_.on_win_event(c.event);
    const std::size_t now = events().size();
    EXPECT_EQ(now - before, c.judged ? 1u : 0u) << c.event.event << " busy " << c.busy << " front " << c.in_front;
    before = now;
  }
}

// The ledger across restarts and under concurrent writers.
TEST_F(FocusEtiquetteTest, LedgerSurvivesARestartAndDropsWhatNoLongerHolds) {
  const kd::Hwnd editor = add_editor();
  const kd::Hwnd stranger = add_editor(kStrangerPid);
  et_.note_spawned_process(kKicadPid);
  {
    auto s = et_.lock_focus_state();
    s->owned_windows.insert(editor);
    s->owned_windows.insert(stranger);
  }
  et_.record_server_project("C:/tmp/zelk-1/a.kicad_pro");
  EXPECT_EQ(json::parse(trelvo_test::read_file(ledger()))["pids"], json::array({kKicadPid}));
  // A ledger entry whose handle now belongs to another process, one with no
  // pid, and a pid that is not KiCad's are dropped.
  json doc = json::parse(trelvo_test::read_file(ledger()));
  doc["windows"].push_back({{"hwnd", editor}, {"pid", kStrangerPid}});
  doc["windows"].push_back({{"hwnd", stranger}});
  doc["pids"].push_back(kEtiquetteBrowserPid);
  trelvo_test::write_file(ledger(), doc.dump());

  ke::FocusEtiquette restarted;
  restarted.set_file_replacer([](const fs::path& p, std::string_view t) { return kcore::write_file_atomic(p, t); });
  restarted.load_owned_ledger();
  {
    auto s = restarted.lock_focus_state();
    // The live windows' processes join the owned ones.
    EXPECT_EQ(s->owned_pids, (std::unordered_set<std::uint32_t>{kKicadPid, kEtiquettePcbnewPid, kStrangerPid}));
    EXPECT_EQ(s->owned_windows, (std::unordered_set<kd::Hwnd>{editor, stranger}));
    EXPECT_EQ(s->projects, (std::set<std::string>{"C:/tmp/zelk-1/a.kicad_pro"}));
  }
  EXPECT_TRUE(restarted.is_bridge_owned(editor));
  // A window closed since is not written back.
  desk_->destroy_window(stranger);
  restarted.save_owned_ledger();
  const json again = json::parse(trelvo_test::read_file(ledger()));
  EXPECT_EQ(again["windows"], json::array({{{"hwnd", editor}, {"pid", kEtiquettePcbnewPid}}}));
}

TEST_F(FocusEtiquetteTest, TornLedgerIsReportedAndReplacedButAnUnloadedOneIsNeverOverwritten) {
  const kd::Hwnd editor = add_editor();
  // A save before the first load merges the old ledger instead of dropping it.
  trelvo_test::write_file(ledger(), json({{"pids", {kKicadPid}}, {"projects", {"C:/old/zelk-1/x.kicad_pro"}},
                                          {"windows", {{{"hwnd", editor}, {"pid", kEtiquettePcbnewPid}}}}})
                                        .dump());
  et_.note_spawned_process(kStrangerPid);
  json saved = json::parse(trelvo_test::read_file(ledger()));
  EXPECT_EQ(saved["pids"], json::array({kKicadPid, kEtiquettePcbnewPid, kStrangerPid}));
  EXPECT_EQ(saved["projects"], json::array({"C:/old/zelk-1/x.kicad_pro"}));
  EXPECT_EQ(saved["windows"].size(), 1u);

  // A crash between the write and the rename leaves a stray temporary file
  // beside the old ledger, which stays whole and is what a restart reads.
  trelvo_test::write_file(fs::path(ledger().string() + ".123.456.zelk-tmp"), R"({"pids":[)");
  ke::FocusEtiquette after_crash;
  after_crash.load_owned_ledger();
  EXPECT_EQ(after_crash.lock_focus_state()->owned_pids.size(), 3u);

  // A torn ledger is named in the report and replaced at the next save.
  trelvo_test::write_file(ledger(), R"({"pids":[4000,)");
  ke::FocusEtiquette torn;
  torn.set_file_replacer([](const fs::path& p, std::string_view t) { return kcore::write_file_atomic(p, t); });
  torn.load_owned_ledger();
  EXPECT_NE(torn.focus_status_report()["ledgerProblem"].get<std::string>().find("not a valid ledger"),
            std::string::npos);
  torn.note_spawned_process(kKicadPid);
  EXPECT_EQ(json::parse(trelvo_test::read_file(ledger()))["pids"], json::array({kKicadPid}));
  EXPECT_EQ(torn.focus_status_report()["ledgerProblem"], "");

  // Without an atomic writer nothing is written and the failure is kept.
  ke::FocusEtiquette no_writer;
  no_writer.note_spawned_process(kEtiquettePcbnewPid);
  EXPECT_EQ(json::parse(trelvo_test::read_file(ledger()))["pids"], json::array({kKicadPid}));
  EXPECT_NE(no_writer.focus_status_report()["parkLastError"].get<std::string>().find("ledger write:"),
            std::string::npos);
}

TEST_F(FocusEtiquetteTest, ConcurrentSavesNeverTearTheLedgerAndTheLastStateWins) {
  add_editor();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) et_.record_server_project("C:/tmp/zelk-" + std::to_string(w) + "-" + std::to_string(i) + "/p.kicad_pro");
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = trelvo_test::read_file(ledger());
      if (!text.empty()) {
        EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
      }
    }
  });
  for (std::thread& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(json::parse(trelvo_test::read_file(ledger()))["projects"].size(), 100u);
  std::size_t stray = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(ledger().parent_path()))
    stray += e.path().filename() != ledger().filename();
  EXPECT_EQ(stray, 0u);
}

TEST_F(FocusEtiquetteTest, StatusReportFieldByField) {
  const json fresh = et_.focus_status_report();
  EXPECT_EQ(fresh["verbInflight"], 0);
  EXPECT_EQ(fresh["guards"], json::array());
  EXPECT_EQ(fresh["baselineForeground"], nullptr);
  EXPECT_EQ(fresh["secondsSinceHeal"], nullptr);
  EXPECT_EQ(fresh["lastClickSecondsAgo"], nullptr);
  EXPECT_EQ(fresh["pollMs"], 120);

  const kd::Hwnd old_editor = add_editor(kStrangerPid, "old — PCB Editor");
  desk_->inject_foreground(old_editor);
  et_.note_spawned_process(kKicadPid);
  et_.begin_window_verb("kicad_open_3d_viewer", true, "agent-a", ke::kSlowWindowInflightSeconds);
  et_.begin_window_verb("kicad_list_windows", false, "agent-b");
  et_.end_window_verb("kicad_list_windows", "agent-b");
  et_.sanction_foreground(old_editor, 20);
  desk_->set_key_down(kVkLButton, true);
  desk_->set_foreground_lock_timeout(0);
  desk_->set_user_idle(3s);
  kd::ExeNameCache cache;
  et_.judge_foreground(old_editor, false, cache);  // sanctioned; records the click
  desk_->set_last_input_fails(true);
  clock_->advance(2500ms);

  const json r = et_.focus_status_report();
  const std::string ledger_path = ledger().generic_string();
  const json expected = {
      {"sweepStarted", false},
      {"hookStarted", false},
      {"sentinelStarted", false},
      {"verbInflight", 1},
      {"guardCount", 1},
      {"parkedCount", 0},
      {"baselineCount", 1},
      {"bridgeWindows", 0},
      {"parkAttempts", 0},
      {"parkLastError", ""},
      {"sweepTicks", 0},
      {"ownedPids", {kKicadPid}},
      {"parkFights", json::object()},
      {"parkGaveUp", 0},
      {"guardianDemotes", json::object()},
      {"guardianDemoteLimit", 1},
      {"backgroundedOnce", 0},
      {"rule", "each window is backgrounded EXACTLY once, then never touched again"},
      {"parkFightLog", json::array()},
      {"parkFightLimit", 0},
      {"guards", {{{"verb", "kicad_open_3d_viewer"}, {"secondsLeft", 117.5}}}},
      {"guardSecondsLeft", 117.5},
      {"spawnWatchSecondsLeft", 57.5},
      {"sanctionedSecondsLeft", 17.5},
      {"sanctionedHwnd", old_editor},
      {"baselineForeground", old_editor},
      {"hookArmed", {{"foreground", false}, {"show", false}}},
      {"bounceHolds", 0},
      {"bounceHoldSetsNoActivate", false},
      {"noActivateHeld", 0},
      {"bounces", 0},
      {"heals", 0},
      {"sessionEntriesScrubbed", 0},
      {"secondsSinceHeal", nullptr},
      {"secondsSinceSanitize", nullptr},
      {"ownedProjects", json::array()},
      {"ledgerPath", ledger_path},
      {"ledgerProblem", ""},
      {"foregroundLockTimeoutMs", 0},
      {"userIdleSeconds", 1000000.0},
      {"lastClickSecondsAgo", 2.5},
      {"lastAltSecondsAgo", nullptr},
      {"pollMs", 120},
  };
  EXPECT_EQ(r, expected) << r.dump(1);
  clock_->advance(200s);
  const json later = et_.focus_status_report();
  EXPECT_EQ(later["guardSecondsLeft"], 0.0);
  EXPECT_EQ(later["spawnWatchSecondsLeft"], 0.0);
  EXPECT_EQ(later["sanctionedSecondsLeft"], 0.0);
  et_.end_window_verb("kicad_open_3d_viewer", "agent-a");
}

// While another thread takes the lock again and again for a moment, busy and
// idle sweeps still run to the end, and no window call or file write of
// theirs happens under the lock (the fixture's observers check every one).
TEST_F(FocusEtiquetteTest, SweepsShareTheLockOnlyForMoments) {
  et_.note_spawned_process(kKicadPid);
  const kd::Hwnd editor = add_editor();
  desk_->set_rect(editor, {-3000, -3000, -2000, -2000});
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      auto s = et_.lock_focus_state();
      ++s->busy_sweeps;
      --s->busy_sweeps;
    }
  });
  const kd::SteadyTime t0 = clock_->steady_now();
  for (int i = 0; i < 40; ++i) {
    if (i == 20) et_.begin_window_verb("kicad_open_board", true, "agent-a");
    if (i == 20) add_editor(kEtiquettePcbnewPid, "late — PCB Editor");
    desk_->inject_foreground(i % 2 ? editor : browser_);
    et_.sentinel_sweep_once(t0 + std::chrono::seconds(i * 2));
  }
  done.store(true);
  other.join();
  et_.end_window_verb("kicad_open_board", "agent-a");
  const json report = et_.focus_status_report();
  EXPECT_EQ(report["heals"], 1);  // the boot heal moved it back on screen
  EXPECT_EQ(report["bridgeWindows"], 1);
  EXPECT_GT(report["sweepTicks"].get<int>(), 0);
}
