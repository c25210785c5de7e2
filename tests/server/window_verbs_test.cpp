// The windows family on the stand-in desktop with a fake clock (every wait
// of the verbs runs in microseconds), the host application faked on loopback
// where the road through it matters, and real KiCad under Xvfb where a
// launch, a kill or an IPC save is the point.
#include <algorithm>
#include <array>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_etiquette.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_kicad.h"
#include "tests/support/named_process.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
namespace ke = kplat::etiquette;
using nlohmann::json;
using namespace std::chrono_literals;

// Scripted KiCad processes whose life the seeding asks the kernel about take
// ids above Linux's largest (PID_MAX_LIMIT, 2^22): a real process that happens
// to hold a small id would otherwise answer for them.
constexpr std::uint32_t kScriptedPid = (1u << 22) + 100;

json run_window_verb(const std::string& verb, const json& args = json::object()) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  if (!reply) return json{{"dispatched", false}};
  return *reply;
}

// The reason a foreground request carries: foregroundReason unless blank, else reason.
std::string first_reason(const json& args) {
  for (const char* key : {"foregroundReason", "reason"}) {
    if (args.contains(key) && !kcore::trim_ws(args[key].get<std::string>()).empty()) return args[key];
  }
  return "";
}

void reset_focus_bookkeeping() {
  auto s = ke::focus_etiquette().lock_focus_state();
  s->busy = 0;
  s->guards.clear();
  s->running_callers.clear();
}

// The stand-in desktop, a private home, no host unless asked, the fake clock,
// an empty window cache and dialog log, and the etiquette idle.
class WindowVerbs : public trelvo_test::DesktopApiTest {
 protected:
  WindowVerbs() {
    // The open verbs ask KiCad's socket ($TMPDIR/kicad/api.sock): a private
    // TMPDIR keeps the user's own KiCad out of what they see. One for the
    // program, since the shared live editor made in it outlives a test.
    static const trelvo_test::TempDir private_tmp("zelk-window-verbs-tmp-");
    env_.set("LOCALAPPDATA", (home_ / "local").string())
        .set("APPDATA", (home_ / "roaming").string())
        .set("TMPDIR", private_tmp.path.string())
        .unset("ZELK_KICAD_PLACEMENT_HOME");
    kw::invalidate_window_cache();
    kw::clear_dialog_log();
    reset_focus_bookkeeping();
  }
  ~WindowVerbs() override {
    kw::invalidate_window_cache();
    reset_focus_bookkeeping();
  }

  kd::Hwnd add_dialog(kd::Hwnd owner, const std::string& title, const std::vector<std::string>& statics,
                      const std::vector<std::string>& buttons, const std::string& cls = "#32770") {
    const std::optional<kd::WindowSpec> editor = desk_->window(owner);
    kd::WindowSpec spec;
    spec.title = title;
    spec.className = cls;
    spec.pid = editor ? editor->pid : 0;
    spec.owner = owner;
    spec.rect = {300, 300, 700, 500};
    const kd::Hwnd dialog = desk_->add_window(spec);
    for (const std::string& s : statics) desk_->add_control(dialog, "Static", s);
    std::uint32_t id = 1;
    for (const std::string& b : buttons) {
      // Any button ends the dialog, as IDOK and IDCANCEL end a message box.
      const kd::Hwnd button = desk_->add_control(dialog, "Button", b, {0, 0, 80, 24}, id++);
      desk_->on_press(button, [dialog](kd::StandinDesktop& d) { d.destroy_window(dialog); });
    }
    return dialog;
  }

  kd::ScopedManualClock clock_;
};

// ---- arguments and records ----

TEST(WindowArgs, HwndArgReadsUnsignedIntegersAndDecimalTexts) {
  struct Case {
    json args;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{{"hwnd", 123}}, 123},
      {{{"hwnd", "+123"}}, 123},
      {{{"hwnd", "123"}}, 123},
      {{{"hwnd", "18446744073709551615"}}, 18446744073709551615ULL},
      {{{"hwnd", "18446744073709551616"}}, std::nullopt},  // beyond 64 bits
      {{{"hwnd", "0x7B"}}, std::nullopt},
      {{{"hwnd", -5}}, std::nullopt},
      {{{"hwnd", 12.5}}, std::nullopt},
      {{{"hwnd", 0}}, std::nullopt},
      {{{"hwnd", "0"}}, std::nullopt},
      {{{"hwnd", " 12"}}, std::nullopt},
      {{{"hwnd", "twelve"}}, std::nullopt},
      {{{"hwnd", true}}, std::nullopt},
      {{{"pcbHwnd", 77}}, 77},
      // A present key decides: a later alias is not consulted.
      {{{"hwnd", "0x7B"}, {"pcbHwnd", 77}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(trelvo::hwnd_arg(c.args, {"hwnd", "pcbHwnd"}), c.want) << c.args.dump();
}

TEST(WindowArgs, KicadWindowsAreClassifiedByTitleThenClassAndOwner) {
  struct Case {
    std::string title, cls, image;
    kd::Hwnd owner;
    kw::WindowKind kind;
    bool kicad;
  };
  using K = kw::WindowKind;
  const Case cases[] = {
      {"amp — PCB Editor", "wxWindowNR", "pcbnew.exe", 0, K::PcbEditor, true},
      {"amp [/sub] — Schematic Editor", "wxWindowNR", "", 0, K::SchematicEditor, true},
      {"Footprint Editor", "#32770", "kicad.exe", 5, K::FootprintEditor, true},  // an owned window naming an editor
      {"Symbol Editor", "wxWindowNR", "eeschema", 0, K::SymbolEditor, true},
      {"3D Viewer", "wxWindowNR", "/usr/bin/pcbnew", 0, K::Viewer3d, true},
      {"KiCad 9.0.8", "wxWindowNR", "kicad.exe", 0, K::ProjectManager, true},
      {"KiCad 9.0 — amp", "wxWindowNR", "C:\\Program Files\\KiCad\\bin\\kicad.exe", 0, K::ProjectManager, true},
      {"Save Changes?", "#32770", "pcbnew.exe", 0, K::Dialog, true},
      {"Board Setup", "wxDialog", "pcbnew.exe", 9, K::Dialog, true},
      {"readme.txt - Notepad", "Notepad", "C:\\Windows\\notepad.exe", 0, K::Other, false},
      // Not KiCad's (its program says so), whatever its title would classify as.
      {"KiCad readme.txt - Notepad", "Notepad", "C:\\Windows\\notepad.exe", 0, K::ProjectManager, false},
      {"Untitled", "wxWindowNR", "", 0, K::Other, false},
      {"Preferences", "wxWindowNR", "gerbview.EXE", 0, K::Other, true},
  };
  for (const Case& c : cases) {
    kd::WindowInfo w;
    w.title = c.title;
    w.className = c.cls;
    w.image = c.image;
    w.owner = c.owner;
    EXPECT_EQ(kw::classify_kicad_window(w), c.kind) << c.title;
    EXPECT_EQ(kw::is_kicad_window_title(w), c.kicad) << c.title;
  }
  EXPECT_EQ(kw::menu_label_text("&Save\tCtrl+S"), "save");
}

// ---- the window list ----

TEST_F(WindowVerbs, TheListIsCachedFor250MsAndRefreshedJustAfter) {
  add_kicad_window("KiCad 9.0.8", 0, "kicad.exe");
  ASSERT_EQ(kw::window_list_or_empty().size(), 1u);
  const kd::Hwnd late = add_kicad_window("late — PCB Editor");
  clock_->advance(250ms);
  EXPECT_EQ(kw::window_list_or_empty().size(), 1u) << "exactly 250 ms old is still fresh";
  clock_->advance(1ns);
  EXPECT_EQ(kw::window_list_or_empty().size(), 2u);
  desk_->destroy_window(late);
  EXPECT_EQ(kw::window_list_or_empty().size(), 2u);
  ASSERT_TRUE(kw::list_windows_cached(false, true));
  EXPECT_EQ(kw::window_list_or_empty().size(), 1u) << "a forced refresh ignores the age";
}

TEST_F(WindowVerbs, RepliesNameTheHostRoadOrTheLocalOne) {
  add_kicad_window("amp — PCB Editor");
  struct Case {
    bool host;
    bool degraded;
    std::function<trelvo_test::FakeDesktopReply(const trelvo_test::RecordedRequest&)> responder;
    std::string source;
  };
  const auto empty_list = [](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":true,"output":{"windows":[],"degraded":true}})"};
  };
  const auto empty_whole = [](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":true,"output":{"windows":[],"degraded":false}})"};
  };
  const Case cases[] = {
      {false, false, nullptr, "local:EnumWindows"},
      {true, false, nullptr, "zk:desktop_list_windows"},
      {true, true, empty_list, "local:EnumWindows"},
      {true, false, empty_whole, "zk:desktop_list_windows"},
  };
  for (const Case& c : cases) {
    kcore::zq_reset_backoff();
    if (c.host) use_fake_host();
    else env_.unset("ZELK_DIRECT_API_URL");
    api_.set_responder(c.responder ? c.responder : [this](const trelvo_test::RecordedRequest& r) {
      return api_.default_reply(r);
    });
    json reply = run_window_verb("kicad_open_editors");
    EXPECT_EQ(reply["windowSource"], c.source) << reply.dump();
    const bool listed = c.source == "local:EnumWindows" || !c.responder;
    EXPECT_EQ(reply["kicadRunning"], listed) << reply.dump();
  }
}

// ---- the frame ----

TEST_F(WindowVerbs, TheFrameCountsNestedVerbsAndKeepsOpenersInFlight) {
  const kd::Hwnd viewer = add_kicad_window("3D Viewer");
  std::uint64_t busy_inside = 0, busy_after_close = 0, busy_after_launch = 0;
  json nested_close, nested_launch;
  std::optional<kd::SteadyTime> launch_end;
  desk_->on_close(viewer, [&](kd::StandinDesktop& d) {
    busy_inside = ke::focus_etiquette().lock_focus_state()->busy;
    nested_close = run_window_verb("kicad_close_symbol_editor");
    busy_after_close = ke::focus_etiquette().lock_focus_state()->busy;
    // An opener run as a step leaves its in-flight entry (KiCad is up: it starts nothing).
    nested_launch = run_window_verb("kicad_launch", {{"project", (home_ / "missing.kicad_pro").string()}});
    launch_end = clock_->steady_now();
    busy_after_launch = ke::focus_etiquette().lock_focus_state()->busy;
    d.destroy_window(viewer);
  });
  json reply = run_window_verb("kicad_close_3d_viewer");
  EXPECT_TRUE(reply["success"]) << reply.dump();
  EXPECT_EQ(busy_inside, 1u);
  EXPECT_EQ(nested_close["output"], "Symbol Editor is not open.") << nested_close.dump();
  EXPECT_EQ(busy_after_close, 1u) << "the nested verb's tail brings the count back";
  EXPECT_EQ(nested_launch["alreadyRunning"], true) << nested_launch.dump();
  EXPECT_EQ(busy_after_launch, 1u);
  clock_->advance(5s);  // the outer verb ends later than the step
  {
    auto s = ke::focus_etiquette().lock_focus_state();
    EXPECT_EQ(s->busy, 0u);
    ASSERT_EQ(s->guards.size(), 1u);
    EXPECT_EQ(s->guards[0].verb, "kicad_launch");
    EXPECT_EQ(s->guards[0].until, *launch_end + 120s) << "re-stamped at the step's own end";
  }
  // A launch that fails appends a second entry; only the newest is re-stamped.
  json failed = run_window_verb("kicad_launch", {{"project", (home_ / "missing.kicad_pro").string()}});
  EXPECT_EQ(failed["errorCode"], "project_not_found") << failed.dump();
  auto s = ke::focus_etiquette().lock_focus_state();
  ASSERT_EQ(s->guards.size(), 2u);
  EXPECT_EQ(s->guards[0].until, *launch_end + 120s);
  EXPECT_EQ(s->guards[1].until, clock_->steady_now() + 120s);
}

TEST_F(WindowVerbs, OnlyTheFamilysExactNamesAreAnswered) {
  // No row, no answer; another family's row keeps its own handler.
  for (const char* verb : {"kicad_Close", "kicad_closee", "close"})
    EXPECT_EQ(run_window_verb(verb), json({{"dispatched", false}})) << verb;
  EXPECT_NE(trelvo::find_verb("kicad_board_outline")->run, trelvo::find_verb("kicad_close")->run);
  kcore::set_current_caller({"agent-7", "box", "why"});
  run_window_verb("kicad_open_editors", {{"caller", {{"aiThread", "agent-9"}}}});
  EXPECT_FALSE(kcore::current_caller()) << "the caller is cleared when the verb ends";
}

// ---- menus ----

TEST_F(WindowVerbs, MenuItemsAreFiredByLabel) {
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  desk_->set_menu(editor, {kd::menu_popup("&View", {kd::menu_command("&Zoom In\tF1", 101),
                                                     kd::menu_command("Zoom &Out\tF2", 102),
                                                     kd::menu_separator(),
                                                     kd::menu_command("&Redraw", 103)}),
                           kd::menu_popup("&File", {kd::menu_command("&Save\tCtrl+S", 201),
                                                     kd::menu_command("Save &As...", 202),
                                                     kd::menu_command("Zoom Around", 101)})});
  struct Case {
    std::string label;
    std::optional<std::uint32_t> id;  // none: nothing posted
    std::string result;               // the fired label, "nothing", or the start of the error
  };
  const Case cases[] = {
      {"Zoom In", 101, "Zoom In\tF1"},
      {"zoom in", 101, "Zoom In\tF1"},
      {"redr", 103, "Redraw"},
      {"save", 201, "Save\tCtrl+S"},  // exact wins over the substring "Save As..."
      {"zoom", std::nullopt, "ambiguous menu label 'zoom': it matches \"Zoom In\", \"Zoom Out\"."},
      {"around", 101, "Zoom Around"},
      {"print", std::nullopt, "nothing"},
      {"", std::nullopt, "ambiguous"},
  };
  for (const Case& c : cases) {
    desk_->clear_calls();
    const kw::MenuFire fired = kw::fire_menu_item(editor, c.label);
    const auto posts = desk_->calls_of("post");
    if (c.id) {
      ASSERT_TRUE(std::holds_alternative<kw::FiredMenuItem>(fired)) << c.label;
      EXPECT_EQ(std::get<kw::FiredMenuItem>(fired).id, *c.id);
      EXPECT_EQ(std::get<kw::FiredMenuItem>(fired).label, c.result);
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].wparam, *c.id);
    } else if (c.result == "nothing") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(fired)) << c.label;
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(fired)) << c.label;
      EXPECT_EQ(std::get<std::string>(fired).rfind(c.result, 0), 0u) << std::get<std::string>(fired);
      EXPECT_TRUE(posts.empty()) << "nothing is posted on an ambiguous label";
    }
  }
  const kd::Hwnd dialog = add_dialog(editor, "Board Setup", {}, {"OK"});
  const kw::MenuFire no_bar = kw::fire_menu_item(dialog, "OK");
  ASSERT_TRUE(std::holds_alternative<std::string>(no_bar));
  EXPECT_NE(std::get<std::string>(no_bar).find("has no Win32 menu bar"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::string>(kw::fire_menu_item(0xDEAD0, "Save")));
}

// ---- dialogs ----

TEST_F(WindowVerbs, TheSweepClearsBenignNoticesLogsThemAndLeavesSavePromptsAlone) {
  const kd::Hwnd editor = add_kicad_window("*amp — PCB Editor");
  const kd::Hwnd gl = add_dialog(editor, "KiCad", {"Could not use OpenGL, falling back to software rendering"},
                                 {"Cancel", "&OK"});
  const kd::Hwnd welcome = add_dialog(editor, "Welcome", {"Welcome to KiCad", "", "Welcome to KiCad", "\x01\x02"}, {"Close"});
  const kd::Hwnd prompt = add_dialog(editor, "Save Changes?", {"Save changes to amp before closing?"},
                                     {"Save", "Discard Changes", "Cancel"});
  const kd::Hwnd tool = add_dialog(editor, "Preferences", {}, {"OK"});
  const kd::Hwnd loading = add_dialog(editor, "Loading PCB", {"Elapsed time: 2 s"}, {"Cancel"});
  fs::create_directories(home_ / "roaming" / "kicad" / "9.0");
  const fs::path common = home_ / "roaming" / "kicad" / "9.0" / "kicad_common.json";
  std::ofstream(common) << R"({"graphics":{"canvas_type":1}})";

  EXPECT_EQ(kw::dialog_body_text(welcome), "Welcome to KiCad") << "blanks, repeats and control texts dropped";
  json reply = run_window_verb("kicad_dismiss_dialogs", {{"screenshot", "no"}});
  EXPECT_EQ(reply["output"], "dismissed 2 dialog(s), 3 remaining; forced Cairo software canvas (no GPU); close+reopen editors")
      << reply.dump(1);
  EXPECT_FALSE(desk_->exists(gl));
  EXPECT_FALSE(desk_->exists(welcome));
  for (kd::Hwnd kept : {prompt, tool, loading}) EXPECT_TRUE(desk_->exists(kept));
  EXPECT_TRUE(desk_->exists(editor));
  EXPECT_TRUE(desk_->calls_of("post").empty()) << "Cancel was never pressed: OK comes first";
  // The window list is topmost first: the last dialog shown comes first.
  EXPECT_EQ(reply["remaining"][0]["title"], "Loading PCB");
  EXPECT_EQ(reply["remaining"][0]["progress"], true);
  EXPECT_NE(kplat::read_file(common).value_or("").find("\"canvas_type\": 2"), std::string::npos);

  json log = run_window_verb("kicad_dialog_log", {{"limit", -5}});
  ASSERT_EQ(log["total"], 2);
  EXPECT_EQ(log["entries"][0]["action"], "clicked-button");
  EXPECT_EQ(log["entries"][0]["benign"], true);
  EXPECT_EQ(log["entries"][0]["title"], "Welcome");
  EXPECT_EQ(log["entries"][1]["title"], "KiCad");
  EXPECT_FALSE(log["entries"][0].contains("screenshot")) << "the host is away: no evidence path";

  // `all` clears every other dialog, but a save prompt still waits for a person.
  reply = run_window_verb("kicad_dismiss_dialogs", {{"screenshot", "no"}, {"all", true}});
  EXPECT_TRUE(desk_->exists(prompt)) << reply.dump(1);
  EXPECT_FALSE(desk_->exists(tool));
  bool reported = false;
  for (const json& r : reply["remaining"]) reported = reported || (r["title"] == "Save Changes?" && r["unsavedChanges"] == true);
  EXPECT_TRUE(reported) << reply.dump(1);
  // The reply is kept: a loop over a member of a temporary reads freed memory.
  const json entries = run_window_verb("kicad_dialog_log", {{"limit", 50}})["entries"];
  for (const json& e : entries) EXPECT_NE(e["title"], "Save Changes?") << "nothing was pressed in the save prompt";
}

TEST_F(WindowVerbs, OnlyTheOpenGlNoticeSwitchesTheCanvasAndWindowInfoChangesNoSettingByDefault) {
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  fs::create_directories(home_ / "roaming" / "kicad" / "9.0");
  const fs::path common = home_ / "roaming" / "kicad" / "9.0" / "kicad_common.json";
  const std::string original = R"({"graphics":{"canvas_type":1}})";
  std::ofstream(common) << original;
  add_dialog(editor, "KiCad Setup", {"Welcome to KiCad. Configure some basic settings."}, {"OK"});
  EXPECT_EQ(run_window_verb("kicad_dismiss_dialogs")["forcedSoftwareCanvas"], false);
  add_dialog(editor, "KiCad", {"Could not use OpenGL"}, {"OK"});
  json info = run_window_verb("kicad_window_info");
  EXPECT_EQ(info["data"]["autoDismissed"].size(), 1u) << info.dump(1);
  EXPECT_FALSE(info["data"].contains("forcedSoftwareCanvas"));
  EXPECT_EQ(kplat::read_file(common), original);
  EXPECT_EQ(info["_modalHint"], nullptr) << "the road adds the hint, not the family";
}

TEST_F(WindowVerbs, TheSweepIsBoundedToFivePassesAndTheLogToTwoHundred) {
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  // A notice that comes straight back after every press.
  std::function<void(kd::StandinDesktop&)> respawn;
  int shown = 0;
  respawn = [&](kd::StandinDesktop& d) {
    ++shown;
    const kd::Hwnd again = add_dialog(editor, "KiCad", {"Using fallback renderer"}, {"OK"});
    d.on_press(d.child_windows(again).back(), [&, again](kd::StandinDesktop& dd) {
      dd.destroy_window(again);
      respawn(dd);
    });
  };
  respawn(*desk_);
  const auto start = clock_->steady_now();
  const kw::SweepResult swept = kw::sweep_dialogs({});
  EXPECT_EQ(swept.dismissed.size(), 5u);
  EXPECT_EQ(shown, 6);
  EXPECT_LE(clock_->steady_now() - start, 25s);

  kw::clear_dialog_log();
  for (int i = 0; i < 201; ++i) kw::log_dismissed_dialog({{"title", "n" + std::to_string(i)}, {"action", "x"}}, true);
  const std::vector<json> entries = kw::dialog_log_entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front()["title"], "n1");
  json capped = run_window_verb("kicad_dialog_log", {{"limit", 1000}});
  EXPECT_EQ(capped["entries"].size(), 200u);
  EXPECT_EQ(run_window_verb("kicad_dialog_log", {{"limit", 0}})["entries"].size(), 1u);
  EXPECT_EQ(run_window_verb("kicad_dialog_log", {{"limit", "10"}})["entries"].size(), 25u);
}

TEST_F(WindowVerbs, CheckDialogsClassifiesEveryDialogAndPressesNothing) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  add_dialog(editor, "Board Setup", {"Save changes to the board setup?"}, {"&OK", "Cancel"});
  add_dialog(editor, "Load PCB", {"Loading..."}, {"Cancel"});
  add_dialog(editor, "KiCad", {"Could not use OpenGL"}, {"OK"});
  add_dialog(editor, "Plugin and Content Manager", {}, {"Close"});
  add_dialog(editor, "Error", {"Footprint not found"}, {"OK"});
  desk_->clear_calls();
  json reply = run_window_verb("kicad_check_dialogs");
  ASSERT_EQ(reply["dialogsDetected"], 5) << reply.dump(1);
  // Topmost first: the last dialog shown leads.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"other", "read it, then answer it"},
      {"tool", "leave it, or close it when finished"},
      {"benign", "kicad_dismiss_dialogs"},
      {"progress", "wait"},
      {"save_prompt", "ask the person; never answer it for them"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reply["dialogs"][i]["category"], want[i].first);
    EXPECT_EQ(reply["dialogs"][i]["safeAction"], want[i].second);
    EXPECT_EQ(reply["dialogs"][i]["ownedByMainInstance"], true);
    EXPECT_TRUE(reply["dialogs"][i]["shot"].is_string());
  }
  EXPECT_EQ(reply["dialogs"][4]["buttons"], json({"OK", "Cancel"}));
  EXPECT_EQ(reply["dialogs"][3]["buttons"], json({"Cancel"}));
  EXPECT_TRUE(desk_->calls_of("post").empty());
  const std::vector<kd::StandinCall> sends = desk_->calls_of("send");
  EXPECT_TRUE(std::none_of(sends.begin(), sends.end(), [](const kd::StandinCall& c) { return c.message == kd::kBmClick; }));
  EXPECT_EQ(run_window_verb("kicad_check_dialogs", {{"screenshots", false}})["dialogs"][0]["shot"], nullptr);
}

TEST_F(WindowVerbs, TheInventoryListsEditorsManagersAndBlockingDialogs) {
  const kd::Hwnd older_manager = add_kicad_window("KiCad 9.0.8 — older", 0, "kicad.exe");
  const kd::Hwnd newer_manager = add_kicad_window("KiCad 9.0.8 — newer", 0, "kicad.exe");
  const kd::Hwnd board = add_kicad_window("*amp — PCB Editor");
  desk_->set_minimized(board, true);
  add_dialog(board, "Save Changes?", {"Save changes to amp before closing?"}, {"Save", "Cancel"});
  json info = run_window_verb("kicad_window_info", {{"autoDismiss", false}});
  const json& data = info["data"];
  EXPECT_EQ(info["output"], "1 editor(s), 1 dialog(s)") << info.dump(1);
  EXPECT_EQ(data["hasModalDialogs"], true);
  EXPECT_EQ(data["modalDialogs"][0]["body"], "Save changes to amp before closing?");
  EXPECT_EQ(data["modalDialogs"][0]["ownerHwnd"], board);
  EXPECT_TRUE(data.contains("_dialogHint"));
  EXPECT_EQ(data["editors"][0]["kind"], "pcb_editor");
  // Topmost first: the later of two managers in list order is the older window.
  EXPECT_EQ(data["projectManager"]["hwnd"], older_manager);
  EXPECT_EQ(data["autoDismissed"], json::array());
  EXPECT_TRUE(desk_->exists(board)) << "nothing was pressed";
  (void)newer_manager;

  json editors = run_window_verb("kicad_open_editors");
  EXPECT_EQ(editors["summary"]["totalEditors"], 3) << editors.dump(1);
  EXPECT_EQ(editors["summary"]["byKindCounts"]["project_manager"], 2);
  EXPECT_EQ(editors["byKind"]["pcb_editor"][0]["isShown"], false);
  desk_->destroy_window(older_manager);
  desk_->destroy_window(newer_manager);
  desk_->destroy_window(board);
  // A KiCad dialog whose owner is gone still means KiCad runs.
  const kd::Hwnd editor = add_kicad_window("x — PCB Editor");
  kd::WindowSpec lone;
  lone.title = "KiCad";
  lone.className = "#32770";
  lone.pid = desk_->window(editor)->pid;
  lone.owner = 0xBEEF0;
  desk_->add_window(lone);
  desk_->destroy_window(editor);
  kw::invalidate_window_cache();
  json only_dialog = run_window_verb("kicad_open_editors");
  EXPECT_EQ(only_dialog["kicadRunning"], true) << only_dialog.dump(1);
  EXPECT_EQ(only_dialog["editors"], json::array());
  EXPECT_EQ(run_window_verb("kicad_close")["output"], "KiCad is not running.") << "an owned or lone dialog goes with KiCad";
}

// ---- closing ----

TEST_F(WindowVerbs, AnEditorAskingToSaveIsReportedAndDiscardIsPressedOnlyWhenAsked) {
  const kd::Hwnd manager = add_kicad_window("KiCad 9.0.8", 0, "kicad.exe");
  const kd::Hwnd first = add_kicad_window("lib — Symbol Editor", 0, "eeschema.exe");
  const kd::Hwnd second = add_kicad_window("*amp — PCB Editor");
  desk_->raise_save_prompt_on_close(second, "Save Changes?", "Save changes to amp before closing?");

  json refused = run_window_verb("kicad_close");
  EXPECT_EQ(refused["errorCode"], "unsaved_changes") << refused.dump(1);
  EXPECT_EQ(refused["output"], "Closed: lib — Symbol Editor");
  EXPECT_EQ(refused["unsavedChanges"][0]["dialog"], "Save Changes?");
  EXPECT_EQ(refused["discard"], json::array());
  EXPECT_FALSE(desk_->exists(first));
  EXPECT_TRUE(desk_->exists(second));
  EXPECT_TRUE(desk_->exists(manager)) << "the project manager waits while work is unsaved";

  json discarded = run_window_verb("kicad_close", {{"discardChanges", true}});
  EXPECT_EQ(discarded["success"], true) << discarded.dump(1);
  EXPECT_EQ(discarded["output"], "KiCad closed (2 windows).");
  EXPECT_EQ(discarded["discard"][0]["attempts"][0]["win32Button"], true);
  EXPECT_FALSE(desk_->exists(second));
  EXPECT_FALSE(desk_->exists(manager));
  EXPECT_EQ(run_window_verb("kicad_close")["output"], "KiCad is not running.");
}

TEST_F(WindowVerbs, ADiscardThatIsNotDeliveredIsNeverCountedAsDone) {
  const kd::Hwnd editor = add_kicad_window("*amp — Footprint Editor");
  desk_->raise_save_prompt_on_close(editor, "Save Changes?", "Save changes before closing?");
  desk_->on_message(editor, kd::kWmClose, [editor](kd::StandinDesktop& d, const kd::StandinMessage&) {
    // The prompt appears and refuses every message (a higher integrity level).
    kd::WindowSpec spec;
    spec.title = "Save Changes?";
    spec.className = "#32770";
    spec.owner = editor;
    spec.pid = d.window(editor)->pid;
    const kd::Hwnd prompt = d.add_window(spec);
    d.add_control(prompt, "Static", "Save changes before closing?");
    d.set_refuses_messages(d.add_control(prompt, "Button", "&Discard Changes"), true);
    d.fail_uia_open("UIA init: refused");
  });
  json reply = run_window_verb("kicad_close", {{"discardChanges", true}});
  EXPECT_EQ(reply["errorCode"], "unsaved_changes") << reply.dump(1);
  const json attempts = reply["discard"][0]["attempts"];
  EXPECT_EQ(attempts[0]["win32Button"], false);
  EXPECT_EQ(attempts.size(), 4u) << "the button, then each UI Automation name";
  EXPECT_TRUE(desk_->exists(editor));
  json editor_close = run_window_verb("kicad_close_footprint_editor");
  EXPECT_EQ(editor_close["errorCode"], "unsaved_changes") << editor_close.dump(1);
  EXPECT_EQ(run_window_verb("kicad_close_symbol_editor")["output"], "Symbol Editor is not open.");
}

TEST_F(WindowVerbs, AnotherThreadsDocumentBlocksCloseUnlessForcedWithAReason) {
  const std::string doc = "shared-" + std::to_string(::getpid());
  add_kicad_window(doc + " — PCB Editor");
  kcore::doc_users_registry().record_use({doc}, "agent-other", kcore::unix_now());
  kcore::DocUserSlotScope me({"agent-me", "", ""}, {"agent-me", "", ""});

  json blocked = run_window_verb("kicad_close");
  EXPECT_EQ(blocked["errorCode"], "documents_in_use") << blocked.dump(1);
  EXPECT_EQ(blocked["documentsInUse"][0], json({{"name", doc}, {"openedBy", {"agent-other"}}}));
  json no_reason = run_window_verb("kicad_close", {{"force", true}});
  EXPECT_EQ(no_reason["errorCode"], "reason_required");
  EXPECT_EQ(run_window_verb("kicad_close", {{"force", "true"}})["errorCode"], "documents_in_use");
  EXPECT_EQ(kw::window_list_or_empty().size(), 1u) << "nothing was closed or killed";

  json forced = run_window_verb("kicad_close", {{"force", true}, {"reason", "the person asked to restart KiCad"}});
  EXPECT_EQ(forced["output"], "Force-killed: pcbnew.exe") << forced.dump(1);
  EXPECT_EQ(forced["forcedPast"][0]["name"], doc);
  kw::invalidate_window_cache();
  EXPECT_TRUE(kw::window_list_or_empty().empty());
  EXPECT_EQ(run_window_verb("kicad_close", {{"force", true}})["output"], "KiCad is not running (nothing to kill).");
}

TEST_F(WindowVerbs, CloseAllDocumentsKeepsScratchUnsavedAndOtherThreadsDocuments) {
  const std::string theirs = "theirs-" + std::to_string(::getpid());
  const kd::Hwnd saved = add_kicad_window("mine — PCB Editor");
  const kd::Hwnd unsaved = add_kicad_window("*draft — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd scratch = add_kicad_window("untitled [Unsaved] — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd other = add_kicad_window(theirs + " — PCB Editor");
  const kd::Hwnd library = add_kicad_window("lib — Symbol Editor", 0, "eeschema.exe");
  kcore::doc_users_registry().record_use({theirs}, "agent-other", kcore::unix_now());
  kcore::DocUserSlotScope me({"agent-me", "", ""}, {"agent-me", "", ""});

  json reply = run_window_verb("kicad_close_all_documents");
  // Windows come topmost first: the last opened leads.
  EXPECT_EQ(reply["closed"], json({"lib", "mine"})) << reply.dump(1);
  EXPECT_EQ(reply["keptOpen"][0]["why"], "opened by agent-other");
  EXPECT_EQ(reply["keptOpen"][0]["closeYours"], "kicad_close_document " + theirs);
  EXPECT_EQ(reply["keptOpen"][1], json({{"name", "untitled"}, {"why", "scratch"}}));
  EXPECT_EQ(reply["keptOpen"][2], json({{"name", "draft"}, {"why", "unsaved changes"}}));
  EXPECT_TRUE(reply.contains("_hint"));
  EXPECT_FALSE(desk_->exists(saved));
  EXPECT_FALSE(desk_->exists(library));
  for (kd::Hwnd kept : {unsaved, scratch, other}) EXPECT_TRUE(desk_->exists(kept));
  EXPECT_EQ(run_window_verb("kicad_close_all_documents", {{"force", true}})["errorCode"], "reason_required");
}

TEST_F(WindowVerbs, CloseDocumentTouchesOnlyTheEditorOfThatPath) {
  const fs::path here = home_ / "here" / "amp.kicad_sch";
  const fs::path there = home_ / "there" / "amp.kicad_sch";
  const kd::Hwnd editor = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  // The host reports the editor's command line: it opened the schematic of "there".
  use_fake_host();
  const std::uint32_t pid = desk_->window(editor)->pid;
  api_.set_responder([&](const trelvo_test::RecordedRequest& r) {
    if (r.json()["command"] == "process_list")
      return trelvo_test::FakeDesktopReply{
          200, json({{"success", true},
                     {"output", {{"processes", {{{"pid", pid}, {"commandLine", "eeschema \"" + there.string() + "\""}}}}}}})
                   .dump()};
    return api_.default_reply(r);
  });
  json elsewhere = run_window_verb("kicad_close_document", {{"path", here.string()}});
  EXPECT_EQ(elsewhere["data"]["closed"], false) << elsewhere.dump(1);
  EXPECT_TRUE(desk_->exists(editor));
  EXPECT_EQ(run_window_verb("kicad_close_document", json::object())["errorCode"], "missing_arg");
  json closed = run_window_verb("kicad_close_document", {{"path", there.string()}});
  EXPECT_EQ(closed["data"]["closed"], true) << closed.dump(1);
  EXPECT_EQ(closed["data"]["discarded"], false);
  EXPECT_FALSE(desk_->exists(editor));
}

// ---- saving ----

TEST_F(WindowVerbs, ASchematicIsSavedThroughItsOwnFileSave) {
  const kd::Hwnd sheet = add_kicad_window("*amp — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd board = add_kicad_window("amp — PCB Editor");
  desk_->set_menu(sheet, {kd::menu_popup("&File", {kd::menu_command("&Save\tCtrl+S", 301),
                                                    kd::menu_command("Save &As...", 302)})});
  desk_->on_command(sheet, 301, [sheet](kd::StandinDesktop& d) { d.set_title(sheet, "amp — Schematic Editor"); });
  // The schematic lies below the board: a path names it.
  json reply = run_window_verb("kicad_save", {{"filePath", (home_ / "amp.kicad_sch").string()}});
  EXPECT_EQ(reply["saved"], true) << reply.dump(1);
  EXPECT_EQ(reply["wasUnsaved"], true);
  EXPECT_EQ(reply["data"]["process"], "File > Save");
  EXPECT_EQ(desk_->window(sheet)->title, "amp — Schematic Editor");
  (void)board;

  json not_open = run_window_verb("kicad_save", {{"filePath", (home_ / "other.kicad_pcb").string()}});
  EXPECT_EQ(not_open["saved"], false);
  EXPECT_EQ(not_open["data"]["process"], nullptr);
  desk_->destroy_window(sheet);
  desk_->destroy_window(board);
  kw::invalidate_window_cache();
  EXPECT_EQ(run_window_verb("kicad_save")["errorCode"], "no_document");
}

TEST_F(WindowVerbs, ASaveThatAsksForAFileNameFailsAndListsTheDialog) {
  const kd::Hwnd sheet = add_kicad_window("*untitled — Schematic Editor", 0, "eeschema.exe");
  desk_->set_menu(sheet, {kd::menu_popup("&File", {kd::menu_command("&Save", 301)})});
  desk_->on_command(sheet, 301, [&, sheet](kd::StandinDesktop&) { add_dialog(sheet, "Save As", {"File name:"}, {"Save", "Cancel"}); });
  const auto start = clock_->steady_now();
  json reply = run_window_verb("kicad_save");
  EXPECT_EQ(reply["errorCode"], "save_failed") << reply.dump(1);
  EXPECT_EQ(reply["error"], "KiCad did not finish saving");
  EXPECT_EQ(reply["dialogs"][0]["title"], "Save As");
  EXPECT_LT(clock_->steady_now() - start, 1s) << "a dialog ends the wait early";
}

// ---- placement memory ----

TEST_F(WindowVerbs, PlacementsAreRememberedPerKindAndRestoredOnlyOntoAWorkArea) {
  env_.set("ZELK_KICAD_PLACEMENT_HOME", (home_ / "placement").string());
  desk_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true);
  const kd::Hwnd top = add_kicad_window("a — PCB Editor");
  desk_->set_rect(top, {10, 20, 810, 620});
  const kd::Hwnd below = add_kicad_window("b — PCB Editor");
  desk_->set_rect(below, {500, 500, 900, 900});
  desk_->set_minimized(add_kicad_window("KiCad 9.0.8", 0, "kicad.exe"), true);
  // The z order puts the last added on top: raise the one meant to be topmost.
  desk_->inject_foreground(top);
  EXPECT_EQ(kw::remember_placements(), 1u);
  const kw::PlacementMap memory = kw::load_placement_memory();
  ASSERT_EQ(memory.count("pcb_editor"), 1u);
  EXPECT_EQ(memory.at("pcb_editor").place.x, 10);
  EXPECT_EQ(memory.count("project_manager"), 0u) << "a minimized window is not recorded";
  ASSERT_TRUE(fs::exists(home_ / "placement" / ".zelk" / "kicad-trelvo-placement.json"));
  EXPECT_EQ(json::parse(trelvo_test::read_file(home_ / "placement" / ".zelk" / "kicad-trelvo-placement.json"))["why"],
            "KiCad window placement per window kind, so a bridge restart puts each window back where the user had it "
            "(wiki #48)");

  struct Case {
    kplat::desktop::OsRect now;
    kw::PlacementMemory remembered;
    bool moved;
    std::string why;
  };
  const Case cases[] = {
      {{12, 20, 812, 620}, {{10, 20, 800, 600, false}, "s"}, false, "already where the user had it"},
      {{13, 20, 813, 620}, {{10, 20, 800, 600, false}, "s"}, true, ""},
      {{10, 20, 810, 620}, {{5000, 20, 800, 600, false}, "s"}, false, "the remembered rect is on no monitor that is connected now"},
      // On the monitor but only under its taskbar: not a work area.
      {{10, 20, 810, 620}, {{100, 1045, 800, 30, false}, "s"}, false, "the remembered rect is on no monitor that is connected now"},
  };
  for (const Case& c : cases) {
    desk_->set_rect(below, c.now);
    const std::optional<json> report =
        kw::apply_remembered_placement({{"pcb_editor", c.remembered}}, kw::WindowKind::PcbEditor, below);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["moved"], c.moved) << report->dump();
    if (!c.why.empty()) {
      EXPECT_EQ((*report)["why"], c.why);
    }
  }
  std::ofstream(home_ / "placement" / ".zelk" / "kicad-trelvo-placement.json")
      << R"({"windows":{"kicad":{"x":40,"y":50,"w":700,"h":500,"maximized":false,"at":"20260101-000000"}}})";
  EXPECT_EQ(kw::load_placement_memory().at("project_manager").place.width, 700);
}


// ---- opening documents through the standard's verbs ----

TEST_F(WindowVerbs, OpeningAndActivatingDocumentsTakeTheExtensionsTheirModeAllows) {
  const fs::path dir = home_ / "docs";
  fs::create_directories(dir / "folder.kicad_pcb");
  for (const char* name : {"BOARD.KICAD_PCB", "amp.kicad_sch", "amp.kicad_pro", "lib.kicad_sym"})
    std::ofstream(dir / name) << "x";
  struct Case {
    std::string verb;
    json args;
    std::string code;   // empty: the step ran
    std::string error;  // or the step that ran
  };
  const std::string d = dir.string();
  add_kicad_window("BOARD — PCB Editor");
  add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  // No KiCad API answers for the board. The folder must exist: a TMPDIR that
  // is no folder counts as /tmp, where the user's KiCad listens.
  fs::create_directories(home_ / "no-api");
  env_.set("TMPDIR", (home_ / "no-api").string());
  const Case cases[] = {
      {"kicad_activate_document", {{"path", d + "/amp.kicad_pro"}}, "bad_args",
       "activate_document takes a .kicad_pcb or .kicad_sch, not .kicad_pro"},
      {"kicad_open_project", {{"filePath", d + "/amp.kicad_sch"}}, "bad_args",
       "open_project takes a .kicad_pro, not .kicad_sch"},
      {"kicad_open_document", {{"name", d + "/lib.kicad_sym"}}, "bad_args",
       "open_document takes a .kicad_pcb, .kicad_sch or .kicad_pro, not .kicad_sym"},
      {"kicad_open_document", {{"document", d + "/folder.kicad_pcb"}}, "file_not_found",
       "not found: " + d + "/folder.kicad_pcb"},
      {"kicad_open_document", {{"path", d + "/missing.kicad_pcb"}}, "file_not_found",
       "not found: " + d + "/missing.kicad_pcb"},
      {"kicad_open_document", {{"filePath", "  "}}, "missing_arg", "filePath (or path) is required"},
      // Boards and sheets go to their editors' openers.
      {"kicad_open_document", {{"filePath", d + "/BOARD.KICAD_PCB"}}, "", "kicad_open_board"},
      {"kicad_activate_document", {{"document", d + "/amp.kicad_sch"}}, "", "kicad_open_schematic"},
  };
  for (const Case& c : cases) {
    json reply = *trelvo::run_row(c.verb, c.args);
    if (!c.code.empty()) {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
      EXPECT_EQ(reply["error"], c.error);
    } else {
      // The editor already shows it (stand-in windows below), so the opener
      // reuses it and nothing is started.
      EXPECT_EQ(reply["data"]["lane"], c.error) << reply.dump();
      EXPECT_EQ(reply["alreadyOpen"], true) << reply.dump();
    }
  }
  EXPECT_TRUE(desk_->spawns().empty());
  for (kd::Hwnd h : desk_->top_level_windows()) desk_->destroy_window(h);
  // A project opens in the project manager through kicad_launch, in the background.
  desk_->fail_spawn("spawn refused by the test");
  json project = *trelvo::run_row("kicad_open_project", {{"path", d + "/amp.kicad_pro"}});
  EXPECT_EQ(project["success"], false) << project.dump();
  const std::vector<kd::DetachedStart> spawns = desk_->spawns();
  if (project["errorCode"] != "kicad_exe_not_found") {
    ASSERT_EQ(spawns.size(), 1u) << project.dump();
    EXPECT_EQ(spawns[0].args, std::vector<std::string>{d + "/amp.kicad_pro"});
    EXPECT_EQ(project["error"], "Failed to launch KiCad: spawn_background: spawn refused by the test");
  }
}

// The family over real HTTP: replies carry the road's keys.
using WindowVerbsOverHttp = trelvo_test::SharedServerTest<>;

TEST_F(WindowVerbsOverHttp, TheLinuxServerAnswersAsADesktopWithoutKicad) {
  json editors = command({{"command", "kicad_open_editors"}});
  EXPECT_EQ(editors["kicadRunning"], false) << editors.dump();
  EXPECT_EQ(editors["mechanism"], "window");
  EXPECT_EQ(editors["windowSource"], "local:EnumWindows");
  json info = command({{"command", "window_info"}, {"args", {{"autoDismiss", "false"}}}});
  EXPECT_EQ(info["output"], "0 editor(s), 0 dialog(s)") << info.dump();
  EXPECT_TRUE(info.contains("_modalHint"));
  json closed = command({{"command", "kicad_close"}, {"args", {{"force", true}}}});
  EXPECT_EQ(closed["output"], "KiCad is not running (nothing to kill).") << closed.dump();
  json log = command({{"command", "kicad_dialog_log"}});
  EXPECT_EQ(log["output"], "0 dialog(s) dismissed since the bridge started; 0 shown");
}

// force:true ends only this server's KiCad: a KiCad of another KiCad home,
// or of another user, that the desktop lists beside it is never ended.
TEST_F(WindowVerbs, ForceEndsOnlyTheKicadOfThisUserAndThisHome) {
  add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  trelvo_test::NamedProcess other_home("pcbnew", {"HOME=" + (home_ / "other-home").string()});
  desk_->add_process({static_cast<std::uint32_t>(other_home.pid()), 1, "pcbnew.exe", "C:\\KiCad\\bin\\pcbnew.exe",
                      std::nullopt});
  json others = json::array({other_home.pid()});
  std::optional<trelvo_test::NamedProcess> other_user;
  if (const std::optional<uid_t> nobody = trelvo_test::other_user_for_tests()) {
    other_user.emplace("kicad", std::vector<std::string>{"HOME=" + home_.string(),
                                                         "APPDATA=" + (home_ / "roaming").string()},
                       nobody);
    desk_->add_process({static_cast<std::uint32_t>(other_user->pid()), 1, "kicad.exe", "C:\\KiCad\\bin\\kicad.exe",
                        std::nullopt});
    others.push_back(other_user->pid());
  }
  json forced = run_window_verb("kicad_close", {{"force", true}});
  EXPECT_EQ(forced["output"], "Force-killed: eeschema.exe") << forced.dump(1);
  EXPECT_EQ(forced["otherKicadPids"], others);
  EXPECT_EQ(forced.value("_note", "").rfind("KiCad processes of another user or another KiCad home", 0), 0u);
  const std::vector<kd::ProcessInfo> left = kd::list_kicad_processes({});
  EXPECT_EQ(left.size(), others.size()) << "the others' KiCads still run";
}

TEST_F(WindowVerbs, ASecondLaunchStartsNothingAndSeedingWaitsForAnIdleKicad) {
  add_kicad_window("KiCad 9.0.8", 0, "kicad.exe");
  json again = run_window_verb("kicad_launch");
  EXPECT_EQ(again["alreadyRunning"], true) << again.dump(1);
  EXPECT_TRUE(desk_->spawns().empty());
  // A KiCad process runs (scripted): kicad.json is not touched.
  const fs::path config = home_ / ".config" / "kicad" / "9.0";
  EXPECT_TRUE(kw::seed_first_run_if_idle().empty());
  const kcore::Result<kw::SpawnedProcess> missing = kw::spawn_background({home_ / "no-kicad", {}, "launch", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "platform_error");
  EXPECT_EQ(missing.error().message, "spawn_background: " + (home_ / "no-kicad").string() + " does not exist");
  (void)config;
}

TEST_F(WindowVerbs, ALaunchWithoutAWindowReportsItsWaitAndLeavesTheProcess) {
  // A KiCad process runs without a window: the setup wizard is left alone.
  desk_->add_process({kScriptedPid, 1, "eeschema.exe", "C:\\KiCad\\bin\\eeschema.exe", std::nullopt});
  const auto start = clock_->steady_now();
  // A program that shows no window stands in for a KiCad that never comes up.
  kcore::Result<kw::LaunchOutcome> out = kw::launch_kicad({"", -5, std::nullopt}, [] {
    return std::optional<fs::path>("/bin/true");
  });
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->windowSeen);
  EXPECT_GT(out->pid, 0u);
  EXPECT_EQ(out->waitedSeconds, 3) << "a wait below 3 s counts as 3";
  EXPECT_GE(clock_->steady_now() - start, 3s);
  EXPECT_LT(clock_->steady_now() - start, 4s);
  ASSERT_TRUE(out->logPath);
  EXPECT_EQ(out->logPath->parent_path(), home_ / "local" / "Zelk Bridge" / "kicad-logs");
  const std::vector<kd::DetachedStart> spawns = desk_->spawns();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_TRUE(spawns[0].args.empty()) << "a blank project starts the project manager alone";
  const auto env = spawns[0].env;
  EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"KICAD_ENABLE_WXTRACE", "1"}), env.end());
  // A huge wait is bounded instead of overflowing the deadline; the window
  // comes at once here.
  desk_->on_spawn([](kd::StandinDesktop& d, std::uint32_t pid, const kd::DetachedStart&) {
    kd::WindowSpec spec;
    spec.title = "KiCad 9.0.8";
    spec.pid = pid;
    d.add_process({pid, 1, "kicad.exe", "C:\\KiCad\\bin\\kicad.exe", std::nullopt});
    d.add_window(spec);
  });
  kcore::Result<kw::LaunchOutcome> huge = kw::launch_kicad({"", 1e300, std::nullopt}, [] {
    return std::optional<fs::path>("/bin/true");
  });
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->windowSeen);
  EXPECT_EQ(huge->waitedSeconds, 24 * 3600);
  EXPECT_EQ(huge->titles, std::vector<std::string>{"KiCad 9.0.8"});
}

TEST_F(WindowVerbs, TheSetupWizardIsMarkedDoneOnlyWhereNoKicadRuns) {
  desk_->add_process({kScriptedPid, 1, "notepad.exe", "C:\\Windows\\notepad.exe", std::nullopt});
  const kcore::KicadDetection found = kcore::find_kicad_installs();
  ASSERT_FALSE(found.installs.empty()) << "no KiCad is installed: run scripts/install-deps.sh";
  std::vector<fs::path> files;
  for (const kcore::KicadInstall& install : found.installs) {
    const fs::path dir = home_ / "roaming" / "kicad" / kcore::major_minor_version(install.version);
    fs::create_directories(dir);
    std::ofstream(dir / "kicad.json") << R"({"system":{"first_run_shown":false}})";
    files.push_back(dir / "kicad.json");
  }
  const std::vector<std::string> lines = kw::seed_first_run_if_idle(found.installs);
  EXPECT_EQ(lines.size(), files.size());
  for (const fs::path& f : files)
    EXPECT_EQ(json::parse(kplat::read_file(f).value())["system"]["first_run_shown"], true) << f;
  EXPECT_TRUE(kw::seed_first_run_if_idle(found.installs).empty()) << "nothing left to change";
  desk_->add_process({kScriptedPid + 1, 1, "eeschema.exe", "C:\\KiCad\\bin\\eeschema.exe", std::nullopt});
  std::ofstream(files.front()) << R"({"system":{"first_run_shown":false}})";
  EXPECT_TRUE(kw::seed_first_run_if_idle(found.installs).empty()) << "a running KiCad keeps its settings";
  EXPECT_EQ(json::parse(kplat::read_file(files.front()).value())["system"]["first_run_shown"], false);
}

// Real KiCad under Xvfb with a private home: one display for the suite.
class RealKicadLaunch : public trelvo_test::LiveKicadTest<::testing::Test> {
 protected:
  RealKicadLaunch() {
    const fs::path home = *root_ / "home";
    trelvo_test::use_live_kicad_home(env_, home, xvfb_->name());
    env_.set("HOME", home.string())
        .set("USERPROFILE", home.string())
        .set("TRELVO_KICAD10_HOME", home.string())
        .set("LOCALAPPDATA", (*root_ / "local").string())
        .unset("XDG_CONFIG_HOME")
        .unset("XDG_DATA_HOME")
        .unset("ZELK_DIRECT_API_URL");
    kw::invalidate_window_cache();
    reset_focus_bookkeeping();
  }
  ~RealKicadLaunch() override { kw::invalidate_window_cache(); }

  // Binds a stand-in window to the real process once it runs as `program`.
  void bind_window_when_running(const std::string& title, const std::string& program) {
    bind_started(*desk_, [title](const kd::DetachedStart&) { return title; }, program, false);
  }
  static bool running_as(std::uint32_t pid, const std::string& program) {
    return trelvo_test::live_process_runs(pid, program);
  }

  trelvo_test::ScopedEnv env_;
  kd::ScopedStandinDesktop desk_;
};

TEST_F(RealKicadLaunch, Kicad9ProjectManagerStartsOwnedLoggedAndIsKilledByForce) {
  ASSERT_TRUE(fs::exists("/usr/bin/kicad")) << "KiCad 9 is missing: run scripts/install-deps.sh";
  // KiCad 9 alone on PATH, so the detected installation is 9.0.8.
  env_.set("PATH", "/usr/bin:/bin");
  ASSERT_EQ(kcore::major_minor_version(kcore::refresh_kicad_install_cache().version), "9.0");
  std::ofstream(*root_ / "home" / ".config" / "kicad" / "9.0" / "kicad.json") << R"({"system":{"first_run_shown":false}})";
  bind_window_when_running("KiCad 9.0.8", "kicad");
  json launched = run_window_verb("kicad_launch", {{"traceMasks", "KICAD_SETTINGS"}, {"waitSeconds", 60}});
  ASSERT_EQ(launched["launched"], true) << launched.dump(1);
  const std::uint32_t pid = launched["pid"];
  EXPECT_TRUE(running_as(pid, "kicad"));
  EXPECT_EQ(ke::focus_etiquette().lock_focus_state()->owned_pids.count(pid), 1u);
  const std::vector<kd::ProcessInfo> listed = kd::list_kicad_processes({"kicad.exe"});
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const kd::ProcessInfo& p) { return p.pid == pid && p.exe == "kicad"; }));
  // The seeding ran before the start, when no KiCad of this home ran... unless
  // another KiCad runs on the machine; then it is rightly skipped.
  const std::string log_path = launched["logPath"];
  EXPECT_TRUE(log_path.starts_with((*root_ / "local" / "Zelk Bridge" / "kicad-logs").string())) << log_path;
  std::string log;
  for (int i = 0; i < 100 && log.find("KICAD_SETTINGS") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = kplat::read_file(log_path).value_or("");
  }
  EXPECT_NE(log.find("KICAD_SETTINGS"), std::string::npos) << log;

  json again = run_window_verb("kicad_launch");
  EXPECT_EQ(again["alreadyRunning"], true);
  json killed = run_window_verb("kicad_close", {{"force", true}});
  EXPECT_EQ(killed["output"], "Force-killed: kicad.exe") << killed.dump(1);
  for (int i = 0; i < 50 && kplat::process_alive(pid) == kplat::Liveness::Alive; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(kplat::process_alive(pid), kplat::Liveness::Alive) << "no stray KiCad is left";
  kcore::refresh_kicad_install_cache();
}

TEST_F(RealKicadLaunch, Kicad10PcbEditorStartsThroughTheShim) {
  const fs::path shim = "/var/cache/kicad-trelvo/bin/pcbnew";
  ASSERT_TRUE(fs::exists(shim)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing: run scripts/install-deps.sh";
  const fs::path project = *root_ / "ecc83";
  trelvo_test::copy_project(demo, project, true);
  bind_window_when_running("ecc83-pp — PCB Editor", "pcbnew");
  const kcore::Result<kw::SpawnedProcess> started =
      kw::spawn_background({shim, {(project / "ecc83-pp.kicad_pcb").string()}, "pcbnew", std::nullopt});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(running_as(started->pid, "pcbnew"));
  ASSERT_TRUE(started->logPath);
  EXPECT_NE(started->logPath->filename().string().find("-pcbnew"), std::string::npos);
  json killed = run_window_verb("kicad_close", {{"force", true}});
  EXPECT_EQ(killed["output"], "Force-killed: pcbnew.exe") << killed.dump(1);
  for (int i = 0; i < 50 && kplat::process_alive(started->pid) == kplat::Liveness::Alive; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(kplat::process_alive(started->pid), kplat::Liveness::Alive);
}

// KiCad 10's PCB editor started by kicad_open_board on a demo copy, in the
// background with a private home; the second call finds its window and
// KiCad's API confirms the exact path before it is reused.
TEST_F(RealKicadLaunch, Kicad10BoardOpensInTheBackgroundAndIsReusedOnItsProvedPath) {
  const fs::path shim_dir = "/var/cache/kicad-trelvo/bin";
  ASSERT_TRUE(fs::exists(shim_dir / "pcbnew")) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing: run scripts/install-deps.sh";
  const fs::path project = *root_ / "open-ecc83";
  trelvo_test::copy_project(demo, project, true);
  const fs::path board = project / "ecc83-pp.kicad_pcb";
  // KiCad's API server on, its first-run prompts away, empty library tables.
  const fs::path config = *root_ / "home" / ".config" / "kicad" / "10.0";
  fs::create_directories(config);
  std::ofstream(config / "kicad_common.json")
      << R"({"api":{"enable_server":true},"do_not_show_again":{"data_collection_prompt":true,"update_check_prompt":true}})";
  std::ofstream(config / "kicad.json") << R"({"system":{"first_run_shown":true}})";
  std::ofstream(config / "fp-lib-table") << "(fp_lib_table\n  (version 7)\n)\n";
  std::ofstream(config / "sym-lib-table") << "(sym_lib_table\n  (version 7)\n)\n";
  std::ofstream(config / "design-block-lib-table") << "(design_block_lib_table\n  (version 7)\n)\n";
  env_.set("PATH", shim_dir.string() + ":/usr/bin:/bin");
  const kcore::KicadDetection found = kcore::refresh_kicad_install_cache();
  ASSERT_FALSE(found.installs.empty());
  ASSERT_EQ(fs::path(found.installs.front().binDir), shim_dir);

  bind_window_when_running("ecc83-pp — PCB Editor", "pcbnew");
  json opened = run_window_verb("kicad_open_board", {{"filePath", board.string()}, {"waitSeconds", 60}});
  ASSERT_EQ(opened["windowAppeared"], true) << opened.dump(1);
  EXPECT_EQ(opened["mechanism"], "spawn");
  EXPECT_EQ(opened["windowEtiquette"], "background");
  const std::uint32_t pid = opened["pid"];
  EXPECT_TRUE(running_as(pid, "pcbnew"));

  // The editor answers on its API once the board has loaded.
  bool listed = false;
  std::string last;
  for (int i = 0; i < 180 && !listed; ++i) {
    const auto paths = kcore::ipc::live_open_paths(std::chrono::milliseconds(1000));
    if (const auto* p = std::get_if<std::vector<std::string>>(&paths)) {
      listed = std::any_of(p->begin(), p->end(),
                           [&](const std::string& x) { return kcore::ipc::same_board_path(x, board.string()); });
    } else {
      last = std::get<std::string>(paths);
    }
    if (!listed) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(listed) << "the editor never listed the board on its API: " << last;
  json again = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(again["alreadyOpen"], true) << again.dump(1);
  EXPECT_EQ(again["pathVerified"], true);
  EXPECT_EQ(again["hwnd"], opened["hwnd"]);
  EXPECT_EQ(desk_->spawns().size(), 1u) << "the second call started nothing";
  kcore::refresh_kicad_install_cache();
}

// The real PCB editor saves through KiCad's API: the file on disk changes back
// to what the editor holds.
TEST_F(WindowVerbs, ABoardIsSavedThroughKicadsApiOnTheRealEditor) {
  trelvo_test::LiveEditor& editor = trelvo_test::shared_live_editor(trelvo_test::KicadPeer::Kicad10);
  env_.set("TMPDIR", editor.tmpdir().string());
  const std::string board = editor.board_path().string();
  const std::string held = kplat::read_file(board).value();
  std::ofstream(board, std::ios::app) << "\n";  // the disk no longer holds the editor's board
  const kd::Hwnd window = add_kicad_window("*ecc83-pp — PCB Editor");
  const kcore::Status direct = kw::save_open_board(board);
  EXPECT_TRUE(direct) << direct.error().code << ": " << direct.error().message;
  std::ofstream(board, std::ios::app) << "\n";
  json reply = run_window_verb("kicad_save", {{"filePath", board}});
  EXPECT_EQ(reply["saved"], true) << reply.dump(1);
  EXPECT_EQ(reply["data"]["process"], "IPC SaveDocument");
  const std::string now = kplat::read_file(board).value();
  EXPECT_NE(now, held + "\n") << "the editor's board replaced what was on disk";
  (void)window;
}


TEST_F(WindowVerbs, AWindowThatVanishedKeepsItsCachedTitleUntilTheListForgetsIt) {
  const kd::Hwnd w = add_kicad_window("amp — PCB Editor");
  EXPECT_EQ(kw::window_title(w), "amp — PCB Editor");
  ASSERT_EQ(kw::window_list_or_empty().size(), 1u);
  desk_->destroy_window(w);
  EXPECT_EQ(kw::window_title(w), "amp — PCB Editor") << "the cached list still holds it";
  kw::invalidate_window_cache();
  EXPECT_EQ(kw::window_title(w), "");
}

// ---- the placement file ----

TEST_F(WindowVerbs, ThePlacementFileIsReadInBothFormsAndNeverFailsTheCaller) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::map<std::string, std::array<int, 4>> want;
  };
  const Case cases[] = {
      {"current",
       R"({"version":1,"windows":{"pcb_editor":{"x":-5,"y":10,"width":800,"height":600,"maximized":true,"at":"20260101-000000"},
          "3d_viewer":{"x":1,"y":2,"w":30,"h":40}}})",
       {{"pcb_editor", {-5, 10, 800, 600}}, {"3d_viewer", {1, 2, 30, 40}}}},
      {"older flat form",
       R"({"kicad":{"x":1,"y":2,"width":3,"height":4},"pcb editor":{"x":5,"y":6,"w":7,"h":8}})",
       {{"project_manager", {1, 2, 3, 4}}, {"pcb_editor", {5, 6, 7, 8}}}},
      {"bad entries skipped",
       R"({"windows":{"a":{"x":10.5,"y":1,"width":2,"height":3},"b":{"x":1,"y":1,"width":0,"height":3},
          "c":{"x":1,"y":1,"height":3},"d":{"x":"1","y":1,"width":2,"height":3},"e":{"x":1,"y":1,"width":2,"height":3}}})",
       {{"e", {1, 1, 2, 3}}}},
      {"windows is an array", R"({"windows":[],"pcb_editor":{"x":1,"y":1,"width":2,"height":3}})", {}},
      {"torn", R"({"windows":{"pcb_editor":{"x":1,"y":)", {}},
      {"missing", std::nullopt, {}},
  };
  env_.set("ZELK_KICAD_PLACEMENT_HOME", (home_ / "p").string());
  const fs::path file = home_ / "p" / ".zelk" / "kicad-trelvo-placement.json";
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.text) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *c.text;
    }
    testing::internal::CaptureStderr();
    const kw::PlacementMap got = kw::load_placement_memory();
    const std::string err = testing::internal::GetCapturedStderr();
    std::map<std::string, std::array<int, 4>> seen;
    for (const auto& [kind, m] : got) seen[kind] = {m.place.x, m.place.y, m.place.width, m.place.height};
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_EQ(err.find("[placement]") != std::string::npos, c.name == "torn") << c.name << ": " << err;
  }
  // Which home holds the file: an empty override counts as unset, HOME wins over USERPROFILE.
  env_.set("ZELK_KICAD_PLACEMENT_HOME", "");
  env_.set("HOME", "/h/one").set("USERPROFILE", "/h/two");
  EXPECT_EQ(kw::placement_file_path(), fs::path("/h/one/.zelk/kicad-trelvo-placement.json"));
  env_.unset("HOME");
  EXPECT_EQ(kw::placement_file_path(), fs::path("/h/two/.zelk/kicad-trelvo-placement.json"));
  env_.unset("USERPROFILE");
  EXPECT_FALSE(kw::placement_file_path());
  env_.set("ZELK_KICAD_PLACEMENT_HOME", "/h/p");
  EXPECT_EQ(kw::placement_file_path(), fs::path("/h/p/.zelk/kicad-trelvo-placement.json"));
}


// ---- opening a board or a schematic ----

// The stand-in desktop with KiCad found on a PATH of our own: its editor
// programs are real programs that stand in for pcbnew and eeschema (python3
// runs the "board", which sleeps; false exits at once), so the liveness of the
// started process is real while the waits run on the fake clock.
class OpenVerbs : public WindowVerbs {
 protected:
  OpenVerbs() : bin_(home_ / "kicad-bin"), docs_(home_ / "docs") {
    fs::create_directories(bin_);
    fs::create_directories(docs_);
    fs::create_symlink("/bin/true", bin_ / "kicad-cli");
    // Hides the usual install prefixes: only our PATH names a KiCad.
    env_.set("ProgramFiles", (home_ / "no-program-files").string());
    // The stand-in editors open no window, but an editor starts only where
    // a display is named.
    env_.set("DISPLAY", ":zelk-stand-in");
    use_path(bin_);
  }
  // Every test that may start an editor checks first that it is ours, never
  // the machine's KiCad.
  void expect_our_kicad() {
    const kcore::KicadDetection found = kcore::cached_kicad_install();
    ASSERT_FALSE(found.installs.empty()) << "the stand-in KiCad was not detected";
    ASSERT_EQ(fs::path(found.installs.front().binDir), bin_);
  }
  ~OpenVerbs() override {
    for (int pid : started_) kplat::kill_detached_child(pid);
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(600));
  }
  void use_path(const fs::path& dir) {
    env_.set("PATH", dir.string());
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(600));
  }
  void editor_program(const std::string& name, const fs::path& target) {
    fs::remove(bin_ / name);
    fs::create_symlink(target, bin_ / name);
  }
  // A design file that, run as the stand-in editor, sleeps (python3 reads it).
  fs::path sleeper(const std::string& name) {
    const fs::path f = docs_ / name;
    std::ofstream(f) << "import time\ntime.sleep(30)\n";
    return f;
  }
  // The started process gets a KiCad image, and after `after` of fake time
  // a window with `title` (none: never).
  void window_after(std::chrono::milliseconds after, std::optional<std::string> title,
                    const std::string& exe = "pcbnew.exe") {
    desk_->on_spawn([this, after, title, exe](kd::StandinDesktop& d, std::uint32_t pid, const kd::DetachedStart&) {
      started_.push_back(static_cast<int>(pid));
      d.add_process({pid, 1, exe, "C:\\KiCad\\bin\\" + exe, std::nullopt});
      if (!title) return;
      const auto due = clock_->steady_now() + after;
      auto added = std::make_shared<bool>(false);
      d.set_call_observer([this, &d, due, added, title, pid] {
        if (*added || clock_->steady_now() < due) return;
        *added = true;
        window_seen_at_ = clock_->steady_now();
        kd::WindowSpec spec;
        spec.title = *title;
        spec.className = "wxWindowNR";
        spec.pid = pid;
        d.add_window(spec);
      });
    });
  }

  fs::path bin_, docs_;
  std::vector<int> started_;
  std::optional<kd::SteadyTime> window_seen_at_;
};

constexpr const char* kNotFoundHint =
    "The path may exist on Docker but not on the Windows host. Use push_file to copy from Docker first, or verify the "
    "host-side path.";

TEST_F(OpenVerbs, EveryRefusalCarriesItsCodeMessageAndHint) {
  const fs::path board = docs_ / "amp.kicad_pcb";
  std::ofstream(board) << "(kicad_pcb)";
  use_path(home_ / "empty");
  ASSERT_TRUE(kcore::cached_kicad_install().installs.empty()) << "a KiCad is still found";
  json none = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(none["errorCode"], "not_installed") << none.dump(1);
  EXPECT_EQ(none["error"], "KiCad not installed");
  EXPECT_NE(none["_hint"].get<std::string>().find("kicad.org/download"), std::string::npos);
  use_path(bin_);
  ASSERT_NO_FATAL_FAILURE(expect_our_kicad());

  struct Case {
    std::string verb;
    json args;
    std::string code, error, hint;
  };
  const Case cases[] = {
      {"kicad_open_board", json::object(), "missing_arg", "No filePath specified",
       "Pass filePath: the absolute path of the file on the desktop."},
      {"kicad_open_schematic", {{"filePath", "   "}}, "missing_arg", "No filePath specified",
       "Pass filePath: the absolute path of the file on the desktop."},
      {"kicad_open_board", {{"filePath", "/nowhere/amp.kicad_pcb"}}, "file_not_found",
       "File not found: /nowhere/amp.kicad_pcb", kNotFoundHint},
      {"kicad_open_board", {{"filePath", board.string()}}, "kicad_exe_not_found", "KiCad executable not found: pcbnew_exe",
       "Report to the user and ask them to reinstall KiCad; the installation appears corrupted."},
      {"kicad_open_schematic", {{"filePath", board.string()}}, "kicad_exe_not_found",
       "KiCad executable not found: eeschema_exe",
       "Report to the user and ask them to reinstall KiCad; the installation appears corrupted."},
  };
  for (const Case& c : cases) {
    json reply = run_window_verb(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << c.args.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["_hint"], c.hint);
  }
  editor_program("pcbnew", "/bin/false");
  desk_->fail_spawn("the process table is full");
  json failed = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(failed["errorCode"], "platform_error") << failed.dump(1);
  EXPECT_EQ(failed["error"], "Failed to launch: spawn_background: the process table is full");
  EXPECT_EQ(failed["_hint"], "Call close_kicad with {\"force\": true} to clear any stuck processes, then retry.");
  desk_->fail_spawn("start_detached: not implemented on linux");
  json unsupported = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(unsupported["errorCode"], "not_supported_on_platform") << unsupported.dump(1);
  EXPECT_EQ(unsupported["error"].get<std::string>().find("Failed to launch"), std::string::npos);
  EXPECT_FALSE(unsupported.contains("focusEvents")) << "the etiquette does not run on an unsupported platform";
  EXPECT_FALSE(failed.contains("windowEtiquette")) << "a failure is not reported as opened in the background";
  EXPECT_EQ(failed["focusEvents"], json::array());
}

TEST_F(OpenVerbs, AStartedEditorIsAwaitedUntilItsWindowItsExitOrTheDeadline) {
  editor_program("pcbnew", "/usr/bin/python3");
  const fs::path board = sleeper("amp.kicad_pcb");
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    json wait;  // waitSeconds; null: absent
    std::optional<std::string> title;
    std::chrono::milliseconds after;
    bool appeared;
    int waited;  // the clamped wait the hint names
  };
  const Case cases[] = {
      {"window at 3 s", 30, "amp — PCB Editor", 3000ms, true, 30},
      {"never, 500 s asked", 500, std::nullopt, 0ms, false, 110},
      {"never, 1 s asked", 1, std::nullopt, 0ms, false, 3},
      {"never, no number", "20", std::nullopt, 0ms, false, 30},
  };
  ASSERT_NO_FATAL_FAILURE(expect_our_kicad());
  for (const Case& c : cases) {
    for (kd::Hwnd h : desk_->top_level_windows()) desk_->destroy_window(h);
    window_seen_at_.reset();
    window_after(c.after, c.title);
    json args = {{"filePath", board.string()}};
    if (!c.wait.is_null()) args["waitSeconds"] = c.wait;
    const auto start = clock_->steady_now();
    json reply = run_window_verb("kicad_open_board", args);
    desk_->set_call_observer({});
    EXPECT_EQ(reply["success"], true) << c.name << reply.dump(1);
    EXPECT_EQ(reply["mechanism"], "spawn");
    EXPECT_EQ(reply["windowAppeared"], c.appeared) << c.name;
    EXPECT_EQ(reply["output"], "Launched PCB board editor with amp.kicad_pcb");
    EXPECT_TRUE(reply["logPath"].is_string());
    EXPECT_EQ(reply["pid"], static_cast<std::uint32_t>(started_.back()));
    const std::string hint = reply["_hint"];
    EXPECT_NE(hint.find("`kicad_lint_board` FIRST"), std::string::npos) << hint;
    if (c.appeared) {
      ASSERT_TRUE(window_seen_at_);
      EXPECT_EQ(*window_seen_at_ - start, 3s) << "the wait looks every 500 ms";
      EXPECT_EQ(reply["title"], *c.title);
      EXPECT_FALSE(reply.contains("statusVerb"));
    } else {
      EXPECT_EQ(reply["statusVerb"], "kicad_window_info");
      EXPECT_NE(hint.find("pcbnew is running but no PCB board window titled after the file appeared within " +
                          std::to_string(c.waited) + "s"),
                std::string::npos)
          << hint;
      EXPECT_GE(clock_->steady_now() - start, std::chrono::seconds(c.waited));
      EXPECT_LT(clock_->steady_now() - start, std::chrono::seconds(c.waited + 6)) << "the deadline plus the etiquette";
    }
  }
  const std::vector<kd::DetachedStart> spawns = desk_->spawns();
  ASSERT_FALSE(spawns.empty());
  EXPECT_EQ(spawns[0].exe, (bin_ / "pcbnew").string());
  EXPECT_EQ(spawns[0].args, std::vector<std::string>{board.string()});
  EXPECT_EQ(ke::focus_etiquette().lock_focus_state()->owned_pids.count(static_cast<std::uint32_t>(started_[0])), 1u);

  // An editor that ends before its window: a failure that keeps pid and log.
  editor_program("pcbnew", "/bin/false");
  desk_->on_spawn([](kd::StandinDesktop&, std::uint32_t pid, const kd::DetachedStart&) {
    for (int i = 0; i < 500 && kplat::process_alive(pid) != kplat::Liveness::Gone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  json exited = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(exited["success"], false) << exited.dump(1);
  EXPECT_EQ(exited["errorCode"], "editor_exited");
  EXPECT_EQ(exited["error"], "pcbnew exited before a PCB board window appeared");
  EXPECT_EQ(exited["windowAppeared"], false);
  EXPECT_TRUE(exited["pid"].get<std::uint32_t>() > 0);
  EXPECT_TRUE(exited["logPath"].is_string());
  EXPECT_NE(exited["_hint"].get<std::string>().find("kicad_lint_board says what is wrong"), std::string::npos);
}

TEST_F(OpenVerbs, AWindowTitledAfterTheFileIsReusedAndAnEmptyNameMatchesNone) {
  editor_program("eeschema", "/usr/bin/python3");
  editor_program("pcbnew", "/usr/bin/python3");
  const fs::path sheet = sleeper("amp.kicad_sch");
  const fs::path board = sleeper("AMP.kicad_pcb");
  ASSERT_NO_FATAL_FAILURE(expect_our_kicad());
  const kd::Hwnd sch = add_kicad_window("*amp — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  // No KiCad API answers here: the board is reused on its name alone, and says so.
  fs::create_directories(home_ / "no-api");
  env_.set("TMPDIR", (home_ / "no-api").string());
  struct Case {
    std::string verb;
    fs::path file;
    kd::Hwnd window;
    std::string output;
  };
  const Case cases[] = {
      {"kicad_open_schematic", sheet, sch, "schematic editor already has amp.kicad_sch open"},
      {"kicad_open_board", board, pcb, "PCB board editor already has AMP.kicad_pcb open"},
  };
  for (const Case& c : cases) {
    json reply = run_window_verb(c.verb, {{"filePath", c.file.string()}});
    EXPECT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["alreadyOpen"], true);
    EXPECT_EQ(reply["mechanism"], "existing");
    EXPECT_EQ(reply["hwnd"], c.window);
    EXPECT_EQ(reply["pathVerified"], false);
    EXPECT_EQ(reply["output"], c.output);
    EXPECT_NE(reply["_hint"].get<std::string>().find("could not be confirmed against the full path"), std::string::npos);
  }
  EXPECT_TRUE(desk_->spawns().empty());
  // A folder passes the existence check; its empty name matches no title, so
  // the new editor is known by its process alone.
  window_after(std::chrono::milliseconds(1000), "PCB Editor");
  json folder = run_window_verb("kicad_open_board", {{"filePath", docs_.string() + "/"}, {"waitSeconds", 5}});
  EXPECT_EQ(folder["mechanism"], "spawn") << folder.dump(1);
  EXPECT_EQ(folder["title"], "PCB Editor");
  EXPECT_EQ(folder["windowAppeared"], true);
  desk_->set_call_observer({});
}

// ---- the etiquette after an open ----

TEST_F(OpenVerbs, TheEtiquetteReportsDialogsPressesOnlyHarmlessOnesAndKeepsTheUserInFront) {
  use_fake_host();
  kw::clear_opengl_fault();
  editor_program("eeschema", "/bin/false");
  const fs::path sheet = docs_ / "amp.kicad_sch";
  std::ofstream(sheet) << "(kicad_sch)";
  const kd::Hwnd editor = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  kd::WindowSpec notes;
  notes.title = "notes.txt - Editor";
  notes.className = "Notepad";
  notes.pid = 9300;
  desk_->add_process({9300, 1, "notepad.exe", "C:\\Windows\\notepad.exe", std::nullopt});
  const kd::Hwnd user = desk_->add_window(notes);
  desk_->inject_foreground(user);

  const kd::Hwnd setup = add_dialog(editor, "KiCad Setup", {"Welcome to KiCad 10.0!"}, {"OK"});
  const kd::Hwnd gl = add_dialog(editor, "Error", {"Could not use OpenGL, falling back to software rendering"}, {"OK"});
  const kd::Hwnd save = add_dialog(editor, "Save Changes?", {"Save changes to 'amp.kicad_sch' before closing?"},
                                   {"Save", "Discard Changes", "Cancel"});
  const kd::Hwnd recovery =
      add_dialog(editor, "Confirmation",
                 {"Well this is potentially embarrassing!", "Do you wish to open the auto-saved file instead?"},
                 {"Yes", "No"});
  const kd::Hwnd loading = add_dialog(editor, "Loading Schematic", {"Elapsed time: 0:01"}, {});
  const kd::Hwnd prefs = add_dialog(editor, "Preferences", {}, {"OK"});
  // KiCad brings its editor forward once the notice is gone.
  for (kd::Hwnd c : desk_->child_windows(setup))
    desk_->on_press(c, [setup, editor](kd::StandinDesktop& d) {
      d.destroy_window(setup);
      d.inject_foreground(editor);
    });
  // The progress box closes itself a while into the etiquette's loading wait.
  int looks = 0;
  desk_->set_call_observer([&] {
    if (++looks == 400 && desk_->exists(loading)) desk_->destroy_window(loading);
  });

  json reply = run_window_verb("kicad_open_schematic",
                               {{"filePath", sheet.string()}, {"caller", {{"aiThread", "agent-7"}}}});
  desk_->set_call_observer({});
  EXPECT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["alreadyOpen"], true);
  const json& auto_dialogs = reply["_autoDialogs"];
  ASSERT_TRUE(auto_dialogs.is_object()) << reply.dump(1);
  EXPECT_EQ(auto_dialogs["hadError"], true);
  std::map<std::string, json> by_title;
  for (const json& d : auto_dialogs["dialogs"]) by_title[d["title"]] = d;
  EXPECT_EQ(auto_dialogs["count"], by_title.size());
  EXPECT_EQ(by_title.count("Preferences"), 0u) << "a tool window gets no entry";
  EXPECT_EQ(by_title["Loading Schematic"]["action"], "left-running");
  EXPECT_EQ(by_title["Loading Schematic"]["progress"], true);
  for (const char* t : {"KiCad Setup", "Error"}) {
    EXPECT_EQ(by_title[t]["benign"], true) << t;
    EXPECT_EQ(by_title[t]["action"], "clicked-button") << t;
  }
  for (const char* t : {"Save Changes?", "Confirmation"}) {
    EXPECT_EQ(by_title[t]["benign"], false) << t;
    EXPECT_TRUE(by_title[t]["action"].get<std::string>().starts_with("left-open")) << t;
  }
  for (const char* t : {"KiCad Setup", "Error", "Save Changes?", "Confirmation"}) {
    const std::string shot = by_title[t]["screenshot"];
    EXPECT_TRUE(!shot.empty() && fs::exists(shot)) << t << ": " << shot;
  }
  EXPECT_FALSE(desk_->exists(setup));
  EXPECT_FALSE(desk_->exists(gl));
  EXPECT_TRUE(desk_->exists(save)) << "a save prompt is never answered for the user";
  EXPECT_TRUE(desk_->exists(recovery)) << "nor a recovery prompt";
  EXPECT_TRUE(desk_->exists(prefs));
  const std::string dialog_hint = reply["_dialogHint"];
  for (const char* named : {"\"Save Changes?\"", "\"Confirmation\""})
    EXPECT_NE(dialog_hint.find(named), std::string::npos) << dialog_hint;
  EXPECT_NE(dialog_hint.find("never answered on the user's behalf"), std::string::npos);
  EXPECT_EQ(kw::dialog_log_entries().size(), 2u) << "only what was pressed is logged";
  EXPECT_TRUE(kw::opengl_fault_flagged());

  EXPECT_EQ(reply["windowEtiquette"], "background");
  EXPECT_EQ(reply["openedInBackground"], true);
  EXPECT_TRUE(reply.contains("_foregroundHint"));
  EXPECT_EQ(reply["_userFocusRestored"], false);
  ASSERT_FALSE(reply["focusEvents"].empty()) << reply.dump(1);
  EXPECT_EQ(reply["focusEvents"][0]["action"], "pushed_back");
  EXPECT_EQ(reply["focusEvents"][0]["hwnd"], editor);
  EXPECT_EQ(reply["focusEvents"][0]["restoredForeground"], user);
  EXPECT_EQ(kd::os_desktop().foreground_window(), user) << "the user's window is in front again";

  EXPECT_EQ(reply["_windowLabeledFor"], "agent-7");
  const std::vector<json> labels = api_.command_args("desktop_set_window_identity");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0], json({{"hwnd", editor},
                             {"appName", "KiCad (agent-7)"},
                             {"tooltip", "KiCad Schematic Editor - driven by agent-7"}}));
  kw::clear_opengl_fault();
  EXPECT_FALSE(kw::opengl_fault_flagged());
}

// A refused argument opened nothing: no etiquette, no wait, its own code.
TEST_F(OpenVerbs, ARefusedArgumentGetsNoEtiquette) {
  add_kicad_window("amp — PCB Editor");
  struct Case {
    const char* verb;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"kicad_open_board", json::object(), "missing_arg"},
      {"kicad_open_schematic", {{"filePath", (docs_ / "gone.kicad_sch").string()}}, "file_not_found"},
      {"kicad_open_board", {{"filePath", (docs_ / "gone.kicad_pcb").string()}, {"foreground", true},
                            {"foregroundReason", "show the board to them"}}, "file_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const auto slept_before = clock_->slept();
    const json reply = run_window_verb(c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(clock_->slept(), slept_before) << "the refusal waited for nothing";
    for (const char* key : {"windowEtiquette", "_userFocusRestored", "focusEvents", "_broughtToUser", "_autoDialogs"})
      EXPECT_FALSE(reply.contains(key)) << key;
  }
}

// Every verb that opens or raises a KiCad window answers a refused argument,
// or a state that leaves it nothing to open, at once: nothing started, no
// pause, no etiquette after it.
TEST_F(OpenVerbs, EveryOpeningVerbAnswersARefusalAtOnce) {
  const fs::path board = docs_ / "amp.kicad_pcb";
  std::ofstream(board) << "(kicad_pcb)";
  struct Case {
    const char* verb;
    json args;
    std::vector<std::string> windows;  // KiCad windows open meanwhile
    const char* code;
    bool kicad_installed = true;
  };
  const Case cases[] = {
      {"kicad_launch", {{"project", "amp.kicad_pro"}}, {}, "bad_args"},
      {"kicad_launch", {{"project", (docs_ / "gone.kicad_pro").string()}, {"waitSeconds", 100}}, {}, "project_not_found"},
      {"kicad_launch", {{"project", board.string()}}, {}, "bad_args"},
      {"kicad_open_schematic", json::object(), {}, "missing_arg"},
      {"kicad_open_board", {{"filePath", board.string()}}, {}, "not_installed", false},
      {"kicad_open_symbol_editor", {{"symbolName", "R"}, {"waitInline", true}}, {}, "not_installed", false},
      {"kicad_open_footprint_editor", {{"footprintName", "R_0603"}}, {}, "not_installed", false},
      {"kicad_open_3d_viewer", {{"editor", "sideways"}}, {"amp — PCB Editor"}, "bad_arg"},
      {"kicad_open_3d_viewer", {{"editor", "pcb"}}, {}, "pcb_editor_not_open"},
      {"kicad_open_3d_viewer", {{"editor", "fp"}}, {"amp — PCB Editor"}, "footprint_editor_not_open"},
      {"kicad_open_3d_viewer", json::object(), {}, "no_source_editor"},
      {"kicad_place_footprint", {{"fileContent", "(not a footprint)"}}, {}, "bad_content"},
      {"kicad_rescan_libraries", {{"force", true}}, {"amp — PCB Editor"}, "rescan_refused"},
      {"kicad_3d_view", {{"action", "rotate_z_cw"}, {"count", 60}, {"pauseMs", 10000}}, {"3D Viewer"}, "bad_args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    desk_->reset();
    for (const std::string& title : c.windows) add_kicad_window(title);
    use_path(c.kicad_installed ? bin_ : home_ / "no-kicad-here");
    kw::invalidate_window_cache();
    const auto slept_before = clock_->slept();
    const json reply = run_window_verb(c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_TRUE(reply["_hint"].is_string()) << reply.dump(1);
    EXPECT_EQ(clock_->slept(), slept_before) << "the refusal waited for nothing";
    EXPECT_TRUE(desk_->spawns().empty()) << "nothing was started";
    for (const char* key : {"windowEtiquette", "_userFocusRestored", "focusEvents", "_broughtToUser", "_autoDialogs"})
      EXPECT_FALSE(reply.contains(key)) << key;
  }
}

// A launch whose window never comes waits no longer than its caller does:
// however long waitSeconds asks, the reply, the etiquette after it included,
// comes within the row's timeout.
TEST_F(OpenVerbs, ALaunchWaitsNoLongerThanItsCallerDoes) {
  editor_program("kicad", "/bin/true");
  ASSERT_NO_FATAL_FAILURE(expect_our_kicad());
  const trelvo::VerbSpec* row = trelvo::find_verb("kicad_launch");
  ASSERT_NE(row, nullptr);
  const auto timeout = std::chrono::seconds(row->timeoutSeconds);
  for (const double wait : {20.0, 500.0, 1e12}) {
    SCOPED_TRACE(wait);
    desk_->reset();
    kw::invalidate_window_cache();
    const auto start = clock_->steady_now();
    const json reply = run_window_verb("kicad_launch", {{"waitSeconds", wait}});
    const auto took = clock_->steady_now() - start;
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_FALSE(reply.contains("errorCode")) << reply.dump(1);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("kicad.exe started but no KiCad window appeared within "));
    EXPECT_EQ(reply["mechanism"], "spawn");
    EXPECT_EQ(reply["statusVerb"], "kicad_window_info");
    EXPECT_GE(took, std::min(std::chrono::duration<double>(wait), std::chrono::duration<double>(timeout / 2)));
    EXPECT_LT(took, timeout - std::chrono::seconds(2)) << "the caller still gets the reply";
  }
}

TEST_F(OpenVerbs, TheForegroundNeedsAReasonThePersonCanRead) {
  use_fake_host();
  editor_program("eeschema", "/bin/false");
  const fs::path sheet = docs_ / "amp.kicad_sch";
  std::ofstream(sheet) << "(kicad_sch)";
  const kd::Hwnd editor = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  struct Case {
    json extra;
    bool granted;
  };
  const Case cases[] = {
      {{{"foreground", true}}, false},
      {{{"foreground", true}, {"foregroundReason", "   "}}, false},
      {{{"foreground", true}, {"foregroundReason", "  look "}}, true},
      {{{"bringToFront", true}, {"foregroundReason", "   "}, {"reason", "0123456789"}}, true},
      {{{"showToUser", true}, {"foregroundReason", "the schematic is ready for your review"}}, true},
  };
  json missing = run_window_verb("kicad_open_schematic", {{"filePath", (docs_ / "gone.kicad_sch").string()},
                                                          {"foreground", true}, {"foregroundReason", "show it to them"}});
  EXPECT_EQ(missing["errorCode"], "file_not_found") << "a failure keeps its own code";
  EXPECT_FALSE(missing.contains("_broughtToUser"));
  EXPECT_TRUE(api_.command_args("desktop_bring_to_front").empty());
  for (const Case& c : cases) {
    api_.clear();
    json args = {{"filePath", sheet.string()}};
    args.update(c.extra);
    json reply = run_window_verb("kicad_open_schematic", args);
    EXPECT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["_broughtToUser"], c.granted) << c.extra.dump();
    EXPECT_EQ(reply["windowEtiquette"], c.granted ? "foreground" : "background");
    EXPECT_FALSE(reply.contains("openedInBackground"));
    if (c.granted) {
      EXPECT_FALSE(reply.contains("errorCode"));
      const std::vector<json> captions = api_.command_args("desktop_caption");
      ASSERT_EQ(captions.size(), 1u);
      EXPECT_EQ(captions[0]["text"], kcore::trim_ws(first_reason(c.extra)));
      ASSERT_EQ(api_.command_args("desktop_bring_to_front").size(), 1u);
      EXPECT_EQ(api_.command_args("desktop_bring_to_front")[0]["hwnd"], editor);
      EXPECT_EQ(ke::focus_etiquette().lock_focus_state()->sanctioned_window, editor);
      EXPECT_EQ(reply["focusEvents"], json::array()) << "nothing is pushed back after a granted raise";
    } else {
      EXPECT_EQ(reply["errorCode"], "foreground_reason_required");
      EXPECT_EQ(reply["_foregroundRefused"],
                "foreground requested without foregroundReason - pass foregroundReason:'<why the user needs to see "
                "this>' and the bridge will caption it for 3s, then foreground.");
      EXPECT_EQ(reply["_hint"],
                "errorCode foreground_reason_required: re-call with foreground:true AND foregroundReason:'<why the "
                "user needs to see this>'.");
      EXPECT_TRUE(api_.command_args("desktop_bring_to_front").empty());
    }
  }
}

TEST_F(WindowVerbs, AReadOnlyVerbPressesNothingAndAQuietVerbOnlyGetsItsEvents) {
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  const kd::Hwnd benign = add_dialog(editor, "Warning", {"This file was created by an older version of KiCad."}, {"OK"});
  add_dialog(editor, "Save Changes?", {"Save changes?"}, {"Save", "Discard Changes"});
  kw::EtiquetteRequest request;  // a verb that opens no window
  request.readOnly = true;
  const kw::EtiquetteOutcome read = kw::run_window_etiquette(request);
  ASSERT_EQ(read.dialogs.size(), 2u);
  for (const json& d : read.dialogs) {
    EXPECT_EQ(d["action"], "left-open (read-only verb)");
    EXPECT_FALSE(d.contains("screenshot"));
  }
  EXPECT_TRUE(read.hadError);
  EXPECT_TRUE(desk_->exists(benign));
  EXPECT_FALSE(read.windowOpening);
  EXPECT_FALSE(read.broughtToUser);
  desk_->destroy_window(benign);
  for (kd::Hwnd h : desk_->top_level_windows())
    if (h != editor) desk_->destroy_window(h);
  const kw::EtiquetteOutcome quiet = kw::run_window_etiquette({.windowOpening = false, .foregroundAsked = true});
  EXPECT_TRUE(quiet.dialogs.empty());
  EXPECT_TRUE(quiet.focusEvents.empty());
  EXPECT_FALSE(quiet.broughtToUser) << "only an opening verb may ask for the foreground";
}

// A loading dialog that never goes away holds the etiquette of an opening
// verb for seconds; given when its caller stops waiting, it ends by then.
TEST_F(WindowVerbs, TheEtiquetteEndsByTheTimeItsCallerStopsWaiting) {
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  add_dialog(editor, "Loading PCB", {"Elapsed time: 2 s"}, {"Cancel"});
  struct Case {
    std::optional<std::chrono::milliseconds> budget;
    std::chrono::milliseconds least, most;  // slept
  };
  const Case cases[] = {
      {std::nullopt, 9000ms, 11000ms},  // every loading look and both pauses
      {3000ms, 0ms, 3000ms},
      {400ms, 0ms, 400ms},
      {0ms, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget ? std::to_string(c.budget->count()) + " ms" : std::string("no budget"));
    kw::EtiquetteRequest request;
    request.windowOpening = true;
    request.editor = kw::WindowKind::PcbEditor;
    if (c.budget) request.finishBy = clock_->steady_now() + *c.budget;
    const auto slept_before = clock_->slept();
    const kw::EtiquetteOutcome out = kw::run_window_etiquette(request);
    const auto slept = clock_->slept() - slept_before;
    EXPECT_GE(slept, c.least);
    EXPECT_LE(slept, c.most);
    EXPECT_TRUE(out.windowOpening);
    ASSERT_EQ(out.dialogs.size(), c.budget == 0ms ? 0u : 1u) << "the loading dialog is reported while time is left";
    if (!out.dialogs.empty()) { EXPECT_EQ(out.dialogs[0]["action"], "left-running"); }
  }
}

TEST_F(WindowVerbs, OnlyAKicadWindowThatTookTheUsersPlaceIsSentBack) {
  const kd::Hwnd mine = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd opened = add_kicad_window("amp — PCB Editor");
  kd::WindowSpec notes;
  notes.title = "notes.txt - Editor";
  notes.pid = 9301;
  desk_->add_process({9301, 1, "notepad.exe", "C:\\Windows\\notepad.exe", std::nullopt});
  const kd::Hwnd text = desk_->add_window(notes);
  struct Case {
    kd::Hwnd user, now;
    bool event;
    kd::Hwnd after;
  };
  const Case cases[] = {
      {mine, opened, true, mine},  // the person was working in KiCad: that editor comes back
      {text, opened, true, text},
      {mine, mine, false, mine},   // nothing moved
      {mine, text, false, text},   // the person moved on to another program
      {0, opened, true, 0},        // nobody's window to give back; KiCad still goes behind
  };
  for (const Case& c : cases) {
    desk_->inject_foreground(c.now);
    const std::optional<json> e = kw::push_kicad_windows_back(c.user);
    EXPECT_EQ(e.has_value(), c.event) << c.user << " " << c.now;
    if (e) {
      EXPECT_EQ((*e)["hwnd"], c.now);
      EXPECT_EQ((*e)["title"], desk_->window(c.now)->title);
    }
    if (c.after != 0) {
      EXPECT_EQ(kd::os_desktop().foreground_window(), c.after) << c.user << " " << c.now;
    }
  }
}

// The board's path is proved against the real PCB editor's API while the
// stand-in desktop shows a window titled after the file.
TEST_F(WindowVerbs, ABoardIsReusedOnlyWhenKicadsApiNamesItsPath) {
  trelvo_test::LiveEditor& editor = trelvo_test::shared_live_editor(trelvo_test::KicadPeer::Kicad10);
  env_.set("TMPDIR", editor.tmpdir().string());
  const fs::path board = editor.board_path();
  const kd::Hwnd window = add_kicad_window("ecc83-pp — PCB Editor");
  json same = run_window_verb("kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(same["success"], true) << same.dump(1);
  EXPECT_EQ(same["alreadyOpen"], true);
  EXPECT_EQ(same["pathVerified"], true);
  EXPECT_EQ(same["_hint"],
            "The existing window was reused, not reloaded (KiCad confirmed the exact path). kicad_close first if you "
            "need a fresh load from disk.");

  const fs::path other = home_ / "other" / "ecc83-pp.kicad_pcb";
  fs::create_directories(other.parent_path());
  fs::copy_file(board, other);
  const fs::path renamed = home_ / "other" / "amp.kicad_pcb";
  fs::copy_file(board, renamed);
  const kd::Hwnd amp = add_kicad_window("amp — PCB Editor");
  struct Case {
    fs::path file;
    kd::Hwnd window;
    std::string code, error;
  };
  const Case cases[] = {
      {other, window, "different_board_same_name",
       "The PCB editor has a different board open with the same file name (ecc83-pp.kicad_pcb): " + board.string()},
      {renamed, amp, "api_serves_another_board",
       "A PCB editor titled amp.kicad_pcb is open, but KiCad's API answers for another editor's board (" +
           board.string() + "), so this window's board cannot be verified"},
  };
  for (const Case& c : cases) {
    json reply = run_window_verb("kicad_open_board", {{"filePath", c.file.string()}});
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["hwnd"], c.window);
    EXPECT_EQ(reply["openBoards"], json::array({board.string()}));
    EXPECT_EQ(reply["requested"], c.file.string());
    EXPECT_NE(reply["_hint"].get<std::string>().find("the bridge will not guess"), std::string::npos);
  }
  EXPECT_TRUE(desk_->exists(window) && desk_->exists(amp)) << "nothing is closed";
  EXPECT_TRUE(desk_->spawns().empty()) << "and nothing started";
  EXPECT_EQ(kplat::process_alive(static_cast<std::uint32_t>(editor.editor_pid())), kplat::Liveness::Alive);
}

}  // namespace
