// The Symbol and Footprint Editor openers, their library-tree navigation and
// the library rescan: on the stand-in desktop with the fake clock (a 110 s
// budget runs in microseconds), KiCad 9's own library tables and installed
// footprints for the diagnoses, and the real KiCad under Xvfb for a restart.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_paths.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/windows/editor_pathways.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/library_tree.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/reason_words.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_kicad.h"

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
namespace ke = kplat::etiquette;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kVkDown = 0x28;
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint32_t kLibraryTreeId = 6101;
constexpr std::uint32_t kRefreshId = 6102;

json run_verb(const std::string& verb, const json& args = json::object()) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  return reply ? *reply : json{{"dispatched", false}};
}

std::vector<std::string> strings_of(const json& list) { return list.get<std::vector<std::string>>(); }

bool put_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A library editor with KiCad's child layout: a panel that holds the
// "searchCtrl" (with its Edit) and the tree. The tree keeps the items whose
// "Lib:Name" holds every word of the filter; keys move and load its rows the
// way KiCad's do, and a loaded item names itself in the title.
struct LibraryEditor {
  std::string editor;
  std::vector<std::string> items;  // what this KiCad has loaded, in tree order
  int row = -1;
  int loads = 0;
  kd::Hwnd frame = 0, panel = 0, search = 0, edit = 0, tree = 0;
};

std::vector<std::string> shown_items(kd::StandinDesktop& d, const LibraryEditor& e) {
  std::istringstream words(kcore::ascii_lower(d.window(e.edit)->title));
  std::vector<std::string> tokens;
  for (std::string w; words >> w;) tokens.push_back(w);
  std::vector<std::string> out;
  for (const std::string& item : e.items) {
    const std::string lower = kcore::ascii_lower(item);
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return lower.find(t) != std::string::npos; }))
      out.push_back(item);
  }
  return out;
}

std::shared_ptr<LibraryEditor> add_library_editor(kd::StandinDesktop& d, std::uint32_t pid, const std::string& editor,
                                                  std::vector<std::string> items, bool pane_shown = true) {
  auto e = std::make_shared<LibraryEditor>();
  e->editor = editor;
  e->items = std::move(items);
  kd::WindowSpec spec;
  spec.title = editor;
  spec.className = "wxWindowNR";
  spec.pid = pid;
  spec.rect = {100, 100, 1300, 900};
  e->frame = d.add_window(spec);
  d.set_menu(e->frame, {kd::menu_popup("&View", {kd::menu_command("Show &Library Tree", kLibraryTreeId),
                                                 kd::menu_command("&Refresh Libraries\tF5", kRefreshId)})});
  e->panel = d.add_control(e->frame, "wxWindowNR", "", {100, 140, 420, 880});
  e->search = d.add_control(e->panel, "wxWindowNR", "searchCtrl", {104, 144, 416, 168});
  e->edit = d.add_control(e->search, "Edit", "", {106, 146, 414, 166});
  e->tree = d.add_control(e->panel, "wxDataViewCtrl", "", {104, 172, 416, 876});
  if (!pane_shown) {
    d.set_visible(e->search, false);
    d.set_visible(e->edit, false);
  }
  d.on_command(e->frame, kLibraryTreeId, [e](kd::StandinDesktop& dd) {
    const bool shown = dd.window(e->edit)->visible;
    dd.set_visible(e->search, !shown);
    dd.set_visible(e->edit, !shown);
  });
  const auto load = [e](kd::StandinDesktop& dd, int row) {
    const std::vector<std::string> shown = shown_items(dd, *e);
    if (row < 0 || row >= static_cast<int>(shown.size())) return;
    ++e->loads;
    dd.set_title(e->frame, shown[row] + " \xE2\x80\x94 " + e->editor);
  };
  d.on_message(e->edit, kd::kWmKeyDown, [e](kd::StandinDesktop&, const kd::StandinMessage& m) {
    if (m.wparam == kVkDown) e->row = 0;
  });
  d.on_message(e->tree, kd::kWmKeyDown, [e, load](kd::StandinDesktop& dd, const kd::StandinMessage& m) {
    if (m.wparam == kVkDown) ++e->row;
    if (m.wparam == kVkReturn) load(dd, e->row);
  });
  d.on_message(e->tree, kd::kWmLButtonDblClk, [load](kd::StandinDesktop& dd, const kd::StandinMessage&) { load(dd, 0); });
  return e;
}

// Points KiCad detection at KiCad 9 (its footprints are installed natively)
// for one test, and lets the next user detect afresh.
class DetectionReset {
 public:
  ~DetectionReset() { kcore::advance_detection_clock_for_tests(std::chrono::seconds(3600)); }
};

class EditorVerbs : public trelvo_test::DesktopApiTest {
 protected:
  EditorVerbs() {
    env_.set("LOCALAPPDATA", (home_ / "local").string())
        .set("APPDATA", (home_ / "roaming").string())
        .set("PATH", "/usr/bin:/bin")
        .unset("XDG_CONFIG_HOME")
        .unset("XDG_DATA_HOME")
        .unset("ZELK_KICAD_PLACEMENT_HOME");
    kw::invalidate_window_cache();
    kw::clear_library_tree_toggles();
    reset_focus();
  }
  ~EditorVerbs() override {
    kw::invalidate_window_cache();
    kw::clear_library_tree_toggles();
    reset_focus();
  }
  static void reset_focus() {
    auto s = ke::focus_etiquette().lock_focus_state();
    s->busy = 0;
    s->guards.clear();
    s->running_callers.clear();
  }
  // Detects KiCad (9 alone on PATH) for the tests whose verbs need it.
  void require_kicad9() {
    detected_ = kcore::refresh_kicad_install_cache();
    ASSERT_FALSE(detected_.installs.empty()) << "KiCad 9 is missing: run scripts/install-deps.sh";
    ASSERT_EQ(kcore::major_minor_version(detected_.version), "9.0");
  }
  kcore::KicadPaths paths() const { return kcore::kicad_path_context(detected_.installs.front()); }
  std::uint32_t pid_of(kd::Hwnd h) { return desk_->window(h)->pid; }

  DetectionReset reset_;
  kcore::KicadDetection detected_;
  kd::ScopedManualClock clock_;
};

// ---- the search box, its text and the filter of a library ----

TEST(LibraryTreeWords, TheLibraryFilterEndsInOneColonUnlessTheNameHasBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zelk", "Zelk:"},
      {"  Zelk::  ", "Zelk:"},
      {"Package_TO_SOT_SMD:", "Package_TO_SOT_SMD:"},
      {" My Parts ", "My Parts"},
      {"My\tParts:", "My\tParts"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(kw::library_filter_text(name), want) << name;
}

TEST_F(EditorVerbs, TheFilterTextGoesInByUiAutomationElseByWmSetText) {
  const auto e = add_library_editor(*desk_, 10, "Footprint Editor", {});
  struct Case {
    const char* why;
    std::function<void()> setup;
    std::string want;  // the method, or the start of the error
  };
  const Case cases[] = {
      {"UI Automation's value pattern", [] {}, "uia"},
      {"no UI Automation: WM_SETTEXT", [&] { desk_->fail_uia_open("UIA init: 0x80004005"); }, "post"},
      {"a busy control: the text may still land", [&] { desk_->fail_uia_open("UIA init: 0x80004005"); desk_->set_busy(e->edit, 5000); },
       "timeout: WM_SETTEXT to " + std::to_string(e->edit) + " was delivered but the control did not return within 1500 ms"},
      {"a hung control is refused before any COM call and its send gives up at once", [&] { desk_->set_hung(e->edit, true); },
       "timeout: WM_SETTEXT to " + std::to_string(e->edit)},
      {"a control that takes no message", [&] { desk_->set_refuses_messages(e->edit, true); },
       "not_delivered: WM_SETTEXT to " + std::to_string(e->edit) + " (window hung or gone)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    desk_->fail_uia_open(std::nullopt);
    desk_->set_busy(e->edit, 0);
    desk_->set_hung(e->edit, false);
    desk_->set_refuses_messages(e->edit, false);
    desk_->clear_calls();
    c.setup();
    const kd::Outcome<std::string> set = kw::set_edit_text(e->edit, "Zelk SOT-23");
    if (set) {
      EXPECT_EQ(*set, c.want);
      EXPECT_EQ(desk_->window(e->edit)->title, "Zelk SOT-23");
    } else {
      EXPECT_TRUE(set.error().starts_with(c.want)) << set.error();
      if (desk_->hung(e->edit)) {
        EXPECT_TRUE(desk_->calls_of("uia_open").empty());
      }
    }
  }
  desk_->set_refuses_messages(e->edit, false);
  desk_->set_hung(e->edit, false);
  const kd::Outcome<std::string> gone = kw::set_edit_text(0xDEAD, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "hwnd 57005 is not a window");
}

// ---- navigating the tree ----

TEST_F(EditorVerbs, TheTreeIsWalkedByPostedKeysUntilTheTitleNamesTheItem) {
  struct Case {
    const char* why;
    std::string filter;
    kw::TreeTarget target;
    bool confirmed;
    std::string lastStep;
  };
  using K = kw::TreeItemKind;
  const Case cases[] = {
      {"the first row loads on Enter", "Zelk SOT-23", {K::Footprint, "SOT-23", "Zelk"}, true,
       "VK_RETURN to tree candidates -> title confirms"},
      {"the second row loads on the first escalation", "Zelk SOT-23", {K::Footprint, "SOT-23-5", "Zelk"}, true,
       "Down x1 then VK_RETURN to tree candidates -> title confirms"},
      {"an item the tree does not hold is never confirmed", "Zelk QFN", {K::Footprint, "QFN-99", "Zelk"}, false,
       "posted double-click on first row; title still Footprint Editor"},
      {"a browse stops once the filter is set", "Zelk:", {K::Browse, "", "Zelk"}, true,
       "library browse: filter set, no part loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    desk_->reset();
    const auto e = add_library_editor(*desk_, 10, "Footprint Editor", {"Zelk:SOT-23", "Zelk:SOT-23-5", "Other:SOT-23"});
    const kd::SteadyTime start = clock_->steady_now();
    const kw::TreeNavigation nav = kw::navigate_library_tree(e->frame, c.filter, c.target);
    EXPECT_EQ(nav.confirmed, c.confirmed);
    EXPECT_EQ(nav.method, "uia");
    ASSERT_FALSE(nav.steps.empty());
    EXPECT_EQ(nav.steps.back(), c.lastStep);
    EXPECT_EQ(nav.steps.front(), "filter text set via uia");
    EXPECT_EQ(nav.editHwnd, e->edit);
    EXPECT_LE(clock_->steady_now() - start, 24s) << "every wait is bounded";
    const json report = kw::tree_navigation_report(nav);
    EXPECT_EQ(report["filter"], c.filter);
    EXPECT_EQ(report["titleBefore"], "Footprint Editor");
    if (c.target.kind != K::Browse) {
      ASSERT_EQ(report["treeCandidates"].size(), 1u);
      EXPECT_EQ(report["treeCandidates"][0]["hwnd"], e->tree);
      EXPECT_EQ(report["treeCandidates"][0]["rect"], json::array({104, 172, 416, 876}));
    }
    // Every key went to the editor's children, none through the input stream.
    EXPECT_TRUE(desk_->injected_input().empty());
    EXPECT_TRUE(desk_->calls_of("set_foreground").empty());
  }
}

TEST_F(EditorVerbs, AHiddenTreePaneIsToggledOnceAMinute) {
  const auto e = add_library_editor(*desk_, 10, "Footprint Editor", {"Zelk:SOT-23"}, false);
  const kw::TreeTarget target{kw::TreeItemKind::Footprint, "SOT-23", "Zelk"};
  const kw::TreeNavigation first = kw::navigate_library_tree(e->frame, "Zelk SOT-23", target);
  EXPECT_TRUE(first.confirmed);
  EXPECT_EQ(first.steps.front(), "library tree pane was hidden: View menu toggled (id 6101)");
  // The user hides it again: within a minute the pane is not toggled twice.
  desk_->set_visible(e->search, false);
  desk_->set_visible(e->edit, false);
  clock_->advance(30s);
  desk_->clear_calls();
  const kw::TreeNavigation second = kw::navigate_library_tree(e->frame, "Zelk SOT-23", target);
  EXPECT_FALSE(second.confirmed);
  EXPECT_EQ(second.steps, std::vector<std::string>{"search Edit under a 'searchCtrl' parent NOT FOUND (library tree "
                                                   "pane hidden, or a different child layout)"});
  for (const kd::StandinCall& c : desk_->calls_of("post")) EXPECT_NE(c.message, kd::kWmCommand);
  clock_->advance(31s);
  EXPECT_TRUE(kw::navigate_library_tree(e->frame, "Zelk SOT-23", target).confirmed) << "a minute later it toggles again";
}

// ---- the pathways that open an editor ----

TEST_F(EditorVerbs, PathwaysReuseAnEditorThenTryEachHostsMenuThenUiAutomation) {
  // Already open: nothing is fired and nothing is tried.
  {
    add_library_editor(*desk_, 10, "Symbol Editor", {});
    std::vector<std::string> tried;
    auto opened = kw::open_editor_by_pathways(std::nullopt, kw::kSymbolEditorPathway, kw::inline_wait_limit(false), tried);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->how, "existing");
    EXPECT_TRUE(tried.empty());
  }
  // A schematic editor is tried before the project manager; its menu has no
  // Symbol Editor item, the manager's does.
  desk_->reset();
  const kd::Hwnd sch = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  desk_->set_menu(sch, {kd::menu_popup("&Tools", {kd::menu_command("&Annotate", 3)})});
  const kd::Hwnd manager = add_kicad_window("KiCad 9.0 — amp", 0, "kicad.exe");
  desk_->set_menu(manager, {kd::menu_popup("&Tools", {kd::menu_command("&Symbol Editor", 7070)})});
  desk_->on_command(manager, 7070, [&](kd::StandinDesktop& d) { add_library_editor(d, pid_of(manager), "Symbol Editor", {}); });
  std::vector<std::string> tried;
  auto opened = kw::open_editor_by_pathways(std::nullopt, kw::kSymbolEditorPathway, kw::inline_wait_limit(false), tried);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->how, "menu");
  EXPECT_EQ(tried, (std::vector<std::string>{"menu-walk-miss:" + std::to_string(sch), "menu-walk-id-7070", "wm_command"}));

  // No menu opens it: every host's launcher button is invoked in turn.
  desk_->reset();
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  const kd::Hwnd pm = add_kicad_window("KiCad 9.0 — amp", 0, "kicad.exe");
  desk_->add_uia_node(pcb, {"Footprint Editor"});
  desk_->add_uia_node(pm, {"Footprint Editor"}, [&](kd::StandinDesktop& d) {
    add_library_editor(d, pid_of(pm), "Footprint Editor", {});
  });
  tried.clear();
  opened = kw::open_editor_by_pathways(std::nullopt, kw::kFootprintEditorPathway, kw::inline_wait_limit(false), tried);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->how, "uia");
  const std::string no_bar =
      "window " + std::to_string(pcb) + " has no Win32 menu bar (wrong hwnd, a dialog, or a custom-drawn bar)";
  EXPECT_EQ(tried[0], "menu-walk-error:" + no_bar.substr(0, 60)) << "the error is cut to 60 characters";
  EXPECT_EQ(std::vector<std::string>(tried.begin() + 2, tried.end()),
            (std::vector<std::string>{"uia", "uia-no-window", "uia"}));
}

TEST_F(EditorVerbs, WithoutKicadTheProjectManagerIsStartedFirst) {
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  ASSERT_TRUE(put_file(bin / "kicad", "#!/bin/sh\nexit 0\n"));
  fs::permissions(bin / "kicad", fs::perms::owner_all);
  desk_->add_process({1, 0, "init", "/sbin/init", std::nullopt});  // no KiCad among the processes
  desk_->on_spawn([&](kd::StandinDesktop& d, std::uint32_t pid, const kd::DetachedStart&) {
    kd::WindowSpec spec;
    spec.title = "KiCad 9.0.8";
    spec.className = "wxWindowNR";
    spec.pid = pid;
    const kd::Hwnd manager = d.add_window(spec);
    d.set_menu(manager, {kd::menu_popup("&Tools", {kd::menu_command("Footprint Editor", 42)})});
    d.on_command(manager, 42, [pid](kd::StandinDesktop& dd) { add_library_editor(dd, pid, "Footprint Editor", {}); });
  });
  std::vector<std::string> tried;
  auto opened =
      kw::open_editor_by_pathways(bin.string(), kw::kFootprintEditorPathway, kw::inline_wait_limit(false), tried);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(tried, (std::vector<std::string>{"spawned-project-manager", "menu-walk-id-42", "wm_command"}));
  ASSERT_EQ(desk_->spawns().size(), 1u);
  EXPECT_EQ(desk_->spawns()[0].exe, (bin / "kicad").string());

  // A start that fails asks for a clean-up; a missing program says so.
  desk_->reset();
  desk_->add_process({1, 0, "init", "/sbin/init", std::nullopt});
  desk_->fail_spawn("CreateProcessW(kicad): access denied");
  tried.clear();
  auto failed = kw::open_editor_by_pathways(bin.string(), kw::kFootprintEditorPathway, kw::inline_wait_limit(false), tried);
  ASSERT_FALSE(failed);
  EXPECT_EQ(trelvo::error_hint(failed.error()).value_or(""),
            "Call kicad_close with {\"force\": true} to clear stuck processes, then retry.");
  failed = kw::open_editor_by_pathways((home_ / "nowhere").string(), kw::kFootprintEditorPathway,
                                       kw::inline_wait_limit(false), tried);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kicad_exe_not_found");
}

TEST_F(EditorVerbs, NothingOpeningNamesAnActiveHumanOnlyUnderTwoMinutesIdle) {
  require_kicad9();
  struct Case {
    std::chrono::milliseconds idle;
    std::string tail;  // what the error ends with
  };
  const Case cases[] = {
      {119'900ms, "A human was active on this machine 119s ago, which is the most likely reason: KiCad is "
                  "single-instance, and while someone is driving it, it does not service our menu command promptly."},
      {120'000ms, "KiCad accepted the Symbol Editor command but no editor window appeared within 30s."},
  };
  for (const Case& c : cases) {
    desk_->reset();
    const kd::Hwnd manager = add_kicad_window("KiCad 9.0 — amp", 0, "kicad.exe");
    desk_->set_menu(manager, {kd::menu_popup("&Tools", {kd::menu_command("&Symbol Editor", 7070)})});
    // The person last touched the machine while the launcher button was
    // pressed; its 30 s wait for a window follows.
    desk_->add_uia_node(manager, {"Symbol Editor"},
                        [idle = c.idle](kd::StandinDesktop& d) { d.set_user_idle(idle - 30s); });
    const json reply = run_verb("kicad_open_symbol_editor");
    EXPECT_EQ(reply["errorCode"], "symbol_editor_did_not_open");
    EXPECT_TRUE(reply["error"].get<std::string>().ends_with(c.tail)) << reply["error"];
    EXPECT_EQ(strings_of(reply["pathwaysTried"]),
              (std::vector<std::string>{"menu-walk-id-7070", "wm_command", "wm_command-no-window", "uia",
                                        "uia-no-window"}));
    EXPECT_TRUE(reply["_hint"].get<std::string>().starts_with("Retry - this is usually a busy KiCad"));
    // The command was posted again once, after 10 s without a window.
    std::size_t posts = 0;
    for (const kd::StandinCall& call : desk_->calls_of("post"))
      if (call.message == kd::kWmCommand && call.wparam == 7070) ++posts;
    EXPECT_EQ(posts, 2u);
  }
}

TEST_F(EditorVerbs, APassedBudgetAnswersRetryablyWhetherAnEditorIsComingOrNot) {
  const kw::WaitLimit limit = kw::inline_wait_limit(false);
  clock_->advance(110s);
  EXPECT_FALSE(kw::wait_deadline_passed(limit)) << "exactly the limit is not yet past";
  clock_->advance(1ms);
  EXPECT_TRUE(kw::wait_deadline_passed(limit));
  EXPECT_FALSE(kw::wait_deadline_passed(kw::inline_wait_limit(true)));
  EXPECT_EQ(kw::inline_wait_limit(true).limitSeconds, 1'000'000u);

  const kcore::CoreError none = kw::editor_wait_error(kw::kFootprintEditorPathway, limit, {"uia"});
  EXPECT_EQ(none.code, "footprint_editor_did_not_open");
  EXPECT_EQ(none.detail_or_empty()["retryable"], true);
  EXPECT_EQ(none.detail_or_empty()["retryAfterMs"], 5000);
  EXPECT_EQ(none.detail_or_empty()["elapsedSec"], 110);
  EXPECT_NE(trelvo::error_hint(none).value_or("").find("Call kicad_open_footprint_editor first"),
            std::string::npos);
  add_library_editor(*desk_, 10, "Footprint Editor", {});
  const kcore::CoreError starting = kw::editor_wait_error(kw::kFootprintEditorPathway, limit, {});
  EXPECT_EQ(starting.code, "footprint_editor_starting");
  EXPECT_EQ(starting.detail_or_empty()["starting"], true);
  EXPECT_EQ(starting.detail_or_empty()["retryAfterMs"], 20000);
  EXPECT_FALSE(starting.detail_or_empty().contains("statusVerb")) << "the verb names the verb to poll";

  // Through the verb: four PCB editors whose commands open nothing spend the
  // budget in the menu rung; the launcher rung is never reached.
  desk_->reset();
  for (int i = 0; i < 4; ++i) {
    const kd::Hwnd pcb = add_kicad_window("b" + std::to_string(i) + " — PCB Editor");
    desk_->set_menu(pcb, {kd::menu_popup("&Tools", {kd::menu_command("&Footprint Editor", 60 + i)})});
    desk_->add_uia_node(pcb, {"Footprint Editor"});
  }
  const json reply = run_verb("kicad_open_footprint_editor", {{"footprintName", "SOT-23"}});
  EXPECT_EQ(reply["errorCode"], "footprint_editor_did_not_open");
  EXPECT_EQ(reply["retryable"], true);
  EXPECT_EQ(reply["error"], "Could not open the Footprint Editor via the background path.");
  EXPECT_TRUE(desk_->calls_of("uia_invoke").empty());
  EXPECT_EQ(reply["pathwaysTried"].front(), "icon_click_skipped_background_mode");
}

// ---- the Footprint Editor opener ----

TEST_F(EditorVerbs, TheFootprintEditorLoadsAFootprintProvedByItsTitle) {
  require_kicad9();
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  desk_->set_menu(pcb, {kd::menu_popup("&Tools", {kd::menu_command("&Footprint Editor", 55)})});
  std::shared_ptr<LibraryEditor> fe;
  desk_->on_command(pcb, 55, [&](kd::StandinDesktop& d) {
    fe = add_library_editor(d, pid_of(pcb), "Footprint Editor", {"Zelk:SOT-23", "Zelk:SOT-223"});
  });
  json reply = run_verb("kicad_open_footprint_editor",
                        {{"footprintName", "SOT-223"}, {"libraryName", "Zelk"}, {"allowCursorClick", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["openedVia"], "menu");
  EXPECT_EQ(reply["mechanism"], "uia");
  EXPECT_EQ(reply["via"], "win32-background");
  EXPECT_EQ(reply["attempts"], 1);
  EXPECT_EQ(reply["output"], "Footprint 'SOT-223' loaded (background uia path): Zelk:SOT-223 — Footprint Editor");
  EXPECT_EQ(reply["resolvedLibrary"], "Zelk");
  EXPECT_EQ(reply["resolvedSymbol"], "SOT-223");
  EXPECT_EQ(reply["resolvedFrom"], "requested");
  EXPECT_EQ(strings_of(reply["pathwaysTried"]),
            (std::vector<std::string>{"icon_click_not_in_native_build", "menu-walk-id-55", "wm_command"}));
  EXPECT_EQ(reply["navigation"]["steps"].back(), "VK_RETURN to tree candidates -> title confirms");
  EXPECT_EQ(reply["windowEtiquette"], "background");
  EXPECT_EQ(fe->loads, 1);

  // Asked again: the editor already shows it, nothing is posted.
  desk_->clear_calls();
  reply = run_verb("kicad_open_footprint_editor", {{"footprint", "sot-223"}});
  EXPECT_EQ(reply["mechanism"], "existing");
  EXPECT_EQ(reply["output"], "Footprint 'sot-223' is already loaded in the Footprint Editor.");
  EXPECT_TRUE(desk_->calls_of("post").empty());

  // A library alone filters the tree and loads nothing.
  reply = run_verb("kicad_open_footprint_editor", {{"library", "Zelk"}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["libraryShown"], "Zelk");
  EXPECT_EQ(reply["via"], "win32-library-browse");
  EXPECT_EQ(reply["canvasPart"], "Zelk:SOT-223");
  EXPECT_EQ(reply["canvasFromOtherLibrary"], false);
  EXPECT_EQ(desk_->window(fe->edit)->title, "Zelk:");
  EXPECT_EQ(fe->loads, 1);

  // Nothing asked: the open editor is reported.
  reply = run_verb("kicad_open_footprint_editor");
  EXPECT_EQ(reply["output"], "Footprint Editor is already open.");
}

TEST_F(EditorVerbs, ABrowseWhoseFilterCannotBeSetSaysWhy) {
  require_kicad9();
  const auto se = add_library_editor(*desk_, 10, "Symbol Editor", {"Zelk:NE555"}, false);
  desk_->set_menu(se->frame, {kd::menu_popup("&File", {kd::menu_command("&Save", 1)})});
  const json reply = run_verb("kicad_open_symbol_editor", {{"libraryName", "Zelk"}});
  EXPECT_EQ(reply["errorCode"], "library_filter_failed");
  EXPECT_EQ(reply["error"], "The Symbol Editor is open but its library filter could not be set to 'Zelk'");
  EXPECT_EQ(reply["via"], "win32-library-browse");
  EXPECT_EQ(reply["navigation"]["steps"][0], "search Edit not visible and no 'Library Tree' menu item found");
  EXPECT_EQ(reply["mechanism"], "post");
}

TEST_F(EditorVerbs, ANavigationPastTheBudgetIsRetryableAndNotRepeated) {
  require_kicad9();
  const auto fe = add_library_editor(*desk_, 10, "Footprint Editor", {"Zelk:SOT-23"});
  // KiCad takes its time: the first Enter arrives after the call's budget.
  desk_->on_message(fe->tree, kd::kWmKeyDown, [&](kd::StandinDesktop&, const kd::StandinMessage&) { clock_->advance(111s); });
  const json reply = run_verb("kicad_open_footprint_editor", {{"footprintName", "QFN-99"}, {"libraryName", "Zelk"}});
  EXPECT_EQ(reply["errorCode"], "navigation_unconfirmed_within_budget");
  EXPECT_EQ(reply["retryable"], true);
  EXPECT_EQ(reply["retryAfterMs"], 3000);
  EXPECT_EQ(reply["editorOpened"], true);
  std::size_t filters = desk_->calls_of("uia_set_value").size();
  EXPECT_EQ(filters, 1u) << "one navigation only";
}

// A KiCad slow to handle each key (7 s a key here) would keep two full
// navigations going past the caller's wait: the navigation stops at the
// verb's deadline instead, says so, and the reply (etiquette included) comes
// within the catalogue's timeout.
TEST_F(EditorVerbs, ASlowNavigationStopsAtTheDeadlineAndAnswersWithinTheTimeout) {
  require_kicad9();
  struct Case {
    const char* verb;
    const char* editor;
    json args;
  };
  const Case cases[] = {
      {"kicad_open_symbol_editor", "Symbol Editor", {{"symbolName", "NE556"}, {"libraryName", "Zelk"}}},
      {"kicad_open_footprint_editor", "Footprint Editor", {{"footprintName", "QFN-99"}, {"libraryName", "Zelk"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    desk_->reset();
    kw::invalidate_window_cache();
    const auto editor = add_library_editor(*desk_, 10, c.editor, {"Zelk:NE555", "Zelk:SOT-23"});
    desk_->on_message(editor->tree, kd::kWmKeyDown,
                      [&](kd::StandinDesktop&, const kd::StandinMessage&) { clock_->advance(7s); });
    const kd::SteadyTime start = clock_->steady_now();
    const json reply = run_verb(c.verb, c.args);
    const auto took = clock_->steady_now() - start;
    const trelvo::VerbSpec* row = trelvo::find_verb(c.verb);
    ASSERT_NE(row, nullptr);
    EXPECT_LT(took, std::chrono::seconds(row->timeoutSeconds)) << "the caller's wait is the catalogue's timeout";
    EXPECT_EQ(reply["errorCode"], "navigation_unconfirmed_within_budget") << reply.dump(1);
    EXPECT_EQ(reply["retryable"], true);
    EXPECT_EQ(reply["editorOpened"], true);
    ASSERT_TRUE(reply["navigation"]["steps"].is_array()) << reply.dump(1);
    EXPECT_TRUE(reply["navigation"]["steps"].back().get<std::string>().starts_with("stopped: this call's time ran out"))
        << reply["navigation"].dump(1);
  }
}

// rescan:true closes the stale editor first; one held open by a save prompt
// is waited for only until the deadline (here a caller's nearer one), and the
// reply says the close did not finish instead of navigating the stale editor.
TEST_F(EditorVerbs, ARescanCloseThatOutlastsTheDeadlineAnswersAtIt) {
  require_kicad9();
  const auto se = add_library_editor(*desk_, 10, "Symbol Editor", {"Zelk:NE555"});
  desk_->raise_save_prompt_on_close(se->frame, "Save Changes?", "Save changes to the library?");
  const kd::SteadyTime start = clock_->steady_now();
  json reply;
  {
    const kw::WindowWorkDeadline nearer(start + 5s);
    reply = run_verb("kicad_open_symbol_editor", {{"symbolName", "NE555"}, {"rescan", true}});
  }
  EXPECT_EQ(reply["errorCode"], "rescan_close_unfinished") << reply.dump(1);
  EXPECT_EQ(reply["retryable"], true);
  EXPECT_EQ(reply["rescanned"], false);
  EXPECT_EQ(reply["hwnd"], se->frame);
  EXPECT_EQ(strings_of(reply["pathwaysTried"]), std::vector<std::string>{"rescan-close-failed"});
  EXPECT_TRUE(desk_->exists(se->frame)) << "the person's prompt is left for them";
  EXPECT_EQ(se->loads, 0) << "the stale editor was not navigated";
  EXPECT_LT(clock_->steady_now() - start, 12s) << "the close's own 12 s wait was cut short";
}

// The diagnoses read KiCad 9's own tables and installed footprints; the
// editor's tree stands for a KiCad that loaded none of them.
TEST_F(EditorVerbs, AFailedLoadIsDiagnosedFromTheRealLibraryTables) {
  require_kicad9();
  const kcore::KicadPaths p = paths();
  ASSERT_TRUE(p.configDir);
  fs::create_directories(*p.configDir);
  const fs::path nested = home_ / "nested-fp-lib-table";
  ASSERT_TRUE(put_file(
      nested, "(fp_lib_table (version 7)\n  (lib (name \"Connector_PinHeader_2.54mm\")(type \"KiCad\")"
              "(uri \"${KICAD9_FOOTPRINT_DIR}/Connector_PinHeader_2.54mm.pretty\")(options \"\")(descr \"\"))\n)\n"));
  ASSERT_TRUE(put_file(
      *p.configDir / "fp-lib-table",
      "(fp_lib_table (version 7)\n"
      "  (lib (name \"Package_TO_SOT_SMD\")(type \"KiCad\")(uri \"${KICAD9_FOOTPRINT_DIR}/Package_TO_SOT_SMD.pretty\")"
      "(options \"\")(descr \"\"))\n"
      "  (lib (name \"More\")(type \"Table\")(uri \"" + nested.string() + "\")(options \"\")(descr \"\"))\n)\n"));
  // A project whose own fp-lib-table names a library beside it; KiCad reads
  // it before the global table.
  const fs::path project = home_ / "proj";
  fs::create_directories(project / "Local.pretty");
  ASSERT_TRUE(put_file(project / "proj.kicad_pro", "{}\n"));
  ASSERT_TRUE(put_file(project / "Local.pretty" / "Only_One.kicad_mod", "(footprint \"Only_One\")\n"));
  ASSERT_TRUE(put_file(project / "fp-lib-table",
                       "(fp_lib_table (version 7)\n  (lib (name \"Local\")(type \"KiCad\")"
                       "(uri \"${KIPRJMOD}/Local.pretty\")(options \"\")(descr \"\"))\n)\n"));
  add_library_editor(*desk_, 10, "Footprint Editor", {});

  struct Case {
    const char* why;
    std::string library, footprint, code;
    bool inProject = false;
  };
  const Case cases[] = {
      {"an unregistered library", "No_Such_Lib", "SOT-23", "library_not_registered"},
      {"a footprint the library does not hold", "Package_TO_SOT_SMD", "SOT-999", "footprint_not_in_library"},
      {"a library registered after KiCad started (name case ignored)", "Package_TO_SOT_SMD", "sot-23",
       "library_not_loaded_by_running_kicad"},
      {"the table row must match the nickname exactly", "package_to_sot_smd", "SOT-23", "navigation_failed"},
      {"a library only a nested table registers proves nothing", "Connector_PinHeader_2.54mm", "PinHeader_1x02_P2.54mm_Vertical",
       "navigation_failed"},
      {"without a library there is no diagnosis", "", "SOT-23", "navigation_failed"},
      {"a project's own library is unknown without the project", "Local", "Other", "library_not_registered"},
      {"with the project its table comes first", "Local", "Other", "footprint_not_in_library", true},
      {"the project's library holds it: KiCad has not loaded that table", "Local", "Only_One",
       "library_not_loaded_by_running_kicad", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = {{"footprintName", c.footprint}};
    if (!c.library.empty()) args["libraryName"] = c.library;
    if (c.inProject) args["projectPath"] = (project / "proj.kicad_pro").string();
    const json reply = run_verb("kicad_open_footprint_editor", args);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["attempts"], 2);
    EXPECT_EQ(reply["footprintLoaded"], false);
    EXPECT_TRUE(reply.contains("navigation") && reply.contains("pathwaysTried"));
    EXPECT_TRUE(reply["_hint"].is_string());
    if (c.code == "library_not_registered" && c.library == "No_Such_Lib") {
      EXPECT_EQ(reply["error"], "No footprint library named 'No_Such_Lib' in the fp-lib-table of KiCad " +
                                    detected_.installs.front().version +
                                    " (or its folder is missing), so the Footprint Editor cannot load 'SOT-23'");
    }
    if (c.code == "footprint_not_in_library" && !c.inProject) {
      EXPECT_EQ(reply["availableFootprints"].size(), 40u);
      EXPECT_NE(reply["error"].get<std::string>().find("is registered (global fp-lib-table "), std::string::npos);
    }
    if (c.code == "footprint_not_in_library" && c.inProject) {
      EXPECT_EQ(reply["availableFootprints"], json::array({"Only_One"}));
      EXPECT_NE(reply["error"].get<std::string>().find("is registered (project fp-lib-table " +
                                                         (project / "fp-lib-table").string() + ", folder " +
                                                         (project / "Local.pretty").string()),
                std::string::npos)
          << reply["error"];
    }
    if (c.code == "library_not_loaded_by_running_kicad" && c.inProject) {
      EXPECT_EQ(reply["libraryOnDisk"], (project / "Local.pretty").string());
    }
    if (c.code == "library_not_loaded_by_running_kicad" && !c.inProject) {
      EXPECT_EQ(reply["libraryOnDisk"], "/usr/share/kicad/footprints/Package_TO_SOT_SMD.pretty");
      EXPECT_NE(reply["_hint"].get<std::string>().find(
                    "kicad_rescan_libraries {\"footprints\":[\"Package_TO_SOT_SMD:sot-23\"],\"force\":true,"
                    "\"confirmRestart\":true}"),
                std::string::npos);
    }
  }
}

// ---- the Symbol Editor opener ----

TEST_F(EditorVerbs, SymbolNamesResolveAgainstTheMakersLibraryFile) {
  require_kicad9();
  const kcore::KicadPaths p = paths();
  ASSERT_TRUE(p.documentsDir);
  const fs::path zelk = *p.documentsDir / "symbols" / "Zelk.kicad_sym";
  fs::create_directories(zelk.parent_path());
  std::string text = "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\")\n";
  for (const char* name : {"NE555", "LM358", "LM358A", "TLV9062"})
    text += std::string("  (symbol \"") + name + "\" (symbol \"" + name + "_0_1\"))\n";
  ASSERT_TRUE(put_file(zelk, text + ")\n"));
  add_library_editor(*desk_, 10, "Symbol Editor", {"Zelk:NE555", "Zelk:LM358", "Zelk:LM358A", "Zelk:TLV9062"});

  struct Case {
    json args;
    std::string loaded;  // the symbol in the title afterwards
    json aliasedFrom, aliasHow, aliasNote;
  };
  const Case cases[] = {
      {{{"symbolName", "ne555"}}, "NE555", "ne555", "case-insensitive", nullptr},
      {{{"symbolName", "TLV"}, {"libraryName", "zelk"}}, "TLV9062", "TLV", "unique prefix match", nullptr},
      {{{"symbolName", "LM35"}}, "", nullptr, nullptr,
       "'LM35' is not in the library and the prefix match is ambiguous: [\"LM358\", \"LM358A\"]"},
      {{{"symbolName", "XYZ"}}, "", nullptr, nullptr,
       "'XYZ' is not a symbol name in the Zelk library (no exact, case-insensitive or prefix match)"},
      {{{"symbolName", "ne555x"}, {"libraryName", "Device"}}, "", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = run_verb("kicad_open_symbol_editor", c.args);
    EXPECT_EQ(reply.value("aliasedFrom", json(nullptr)), c.aliasedFrom);
    EXPECT_EQ(reply.value("aliasHow", json(nullptr)), c.aliasHow);
    EXPECT_EQ(reply.value("aliasNote", json(nullptr)), c.aliasNote);
    if (!c.loaded.empty()) {
      EXPECT_EQ(reply["success"], true) << reply.dump(1);
      EXPECT_EQ(reply["resolvedSymbol"], c.loaded);
      EXPECT_TRUE(reply["_hint"].get<std::string>().starts_with("Resolved '" + c.aliasedFrom.get<std::string>() +
                                                                "' to symbol '" + c.loaded + "' (" +
                                                                c.aliasHow.get<std::string>() + "). "));
    } else {
      EXPECT_EQ(reply["success"], false);
    }
  }
}

TEST_F(EditorVerbs, AnUnloadableSymbolIsStaleOnlyInAnEditorThatPredatesTheFile) {
  require_kicad9();
  const kcore::KicadPaths p = paths();
  const fs::path zelk = *p.documentsDir / "symbols" / "Zelk.kicad_sym";
  fs::create_directories(zelk.parent_path());
  ASSERT_TRUE(put_file(zelk, "(kicad_symbol_lib (version 20241209)\n  (symbol \"NEW_PART\")\n)\n"));

  // The editor was open before the symbol was written: its index is stale.
  auto se = add_library_editor(*desk_, 10, "Symbol Editor", {"Zelk:OLD_PART"});
  json reply = run_verb("kicad_open_symbol_editor", {{"symbolName", "NEW_PART"}});
  EXPECT_EQ(reply["errorCode"], "library_cache_stale") << reply.dump(1);
  EXPECT_EQ(reply["symbolInLibraryFile"], true);
  EXPECT_EQ(reply["libraryFile"], zelk.string());
  EXPECT_EQ(reply["symLibTable"], (*p.configDir / "sym-lib-table").string());

  // rescan closes that editor and opens a fresh one, which indexes the file.
  const kd::Hwnd manager = add_kicad_window("KiCad 9.0 — amp", 0, "kicad.exe");
  desk_->set_menu(manager, {kd::menu_popup("&Tools", {kd::menu_command("&Symbol Editor", 7070)})});
  desk_->on_command(manager, 7070, [&](kd::StandinDesktop& d) {
    se = add_library_editor(d, pid_of(manager), "Symbol Editor", {"Zelk:OLD_PART", "Zelk:NEW_PART"});
  });
  reply = run_verb("kicad_open_symbol_editor", {{"symbolName", "NEW_PART"}, {"rescan", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["rescanned"], true);
  EXPECT_EQ(reply["editorCloseVia"], "local:WM_CLOSE");
  EXPECT_EQ(reply["openedVia"], "menu");
  EXPECT_EQ(reply["pathwaysTried"].front(), "rescan-closed-stale-editor");

  // An editor this call opened cannot be stale: the verdict is a navigation
  // failure with the veto.
  desk_->destroy_window(se->frame);
  desk_->on_command(manager, 7070, [&](kd::StandinDesktop& d) {
    add_library_editor(d, pid_of(manager), "Symbol Editor", {"Zelk:OLD_PART"});
  });
  reply = run_verb("kicad_open_symbol_editor", {{"symbolName", "NEW_PART"}});
  EXPECT_EQ(reply["errorCode"], "navigation_failed");
  EXPECT_EQ(reply["symbolInLibraryFile"], true);
  EXPECT_TRUE(reply["staleVeto"].get<std::string>().starts_with("this call opened the Symbol Editor itself (menu)"));
}

// ---- rescanning the libraries ----

TEST_F(EditorVerbs, ARescanRefreshesOpenTreesInPlaceAndProvesEachFootprint) {
  const auto fe = add_library_editor(*desk_, 10, "Footprint Editor", {"Zelk:SOT-23"});
  // The new footprint shows up in the tree only once the libraries are reloaded.
  desk_->on_command(fe->frame, kRefreshId, [fe](kd::StandinDesktop&) { fe->items.push_back("Zelk:SOT-23-6"); });
  json reply = run_verb("kicad_rescan_libraries", {{"footprints", {"Zelk:SOT-23-6", {{"name", "SOT-23"}}, "no-colon", 7}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["method"], "tree-refresh");
  EXPECT_EQ(reply["refreshedEditors"], json::array({fe->frame}));
  EXPECT_EQ(reply["verified"], true);
  ASSERT_EQ(reply["probed"].size(), 2u);
  EXPECT_EQ(reply["probed"][1]["library"], "Zelk");
  EXPECT_EQ(reply["probed"][1]["error"], nullptr);
  EXPECT_TRUE(reply["_hint"].get<std::string>().starts_with("Verified in the editor"));
  EXPECT_TRUE(desk_->exists(fe->frame)) << "nothing is closed";
  EXPECT_TRUE(desk_->calls_of("set_foreground").empty());

  // Only a Symbol Editor: its tree is refreshed, no footprint can be proved.
  desk_->reset();
  const auto se = add_library_editor(*desk_, 11, "Symbol Editor", {});
  reply = run_verb("kicad_rescan_libraries", {{"footprints", {"Zelk:SOT-23"}}});
  EXPECT_EQ(reply["refreshedEditors"], json::array({se->frame}));
  EXPECT_EQ(reply["verified"], false);
  EXPECT_EQ(reply["probed"][0]["visible"], false);
  EXPECT_EQ(reply["probed"][0]["error"], "no Footprint Editor open");
  EXPECT_EQ(reply["probed"][0]["navigation"], json::object());
  EXPECT_EQ(reply["_hint"],
            "Tree refreshed but KiCad still cannot load: Zelk:SOT-23. Check the name with kicad_list_footprints; if it "
            "is on disk, call again with force:true and confirmRestart:true for the process restart (about a minute).");
}

TEST_F(EditorVerbs, ARestartNeedsConsentAndNeverThrowsWorkAway) {
  struct Case {
    const char* why;
    std::string title;
    json args;
    std::function<void(kd::Hwnd)> setup;
    std::string code;
  };
  const Case cases[] = {
      {"no consent", "amp — PCB Editor", {{"force", true}}, [](kd::Hwnd) {}, "rescan_refused"},
      {"no editor to refresh and no consent", "amp — PCB Editor", json::object(), [](kd::Hwnd) {}, "rescan_refused"},
      {"an unsaved title", "*amp — PCB Editor", {{"force", true}, {"confirmRestart", true}}, [](kd::Hwnd) {},
       "unsaved_changes"},
      {"KiCad asks to save on close", "amp — PCB Editor", {{"force", true}, {"confirmRestart", true}},
       [&](kd::Hwnd h) { desk_->raise_save_prompt_on_close(h, "Save Changes?", "Save changes to amp.kicad_pcb before closing?"); },
       "restart_close_failed"},
      {"a close that fails for no reason the bridge can read", "amp — PCB Editor",
       {{"force", true}, {"confirmRestart", true}}, [&](kd::Hwnd h) { desk_->on_close(h, [](kd::StandinDesktop&) {}); },
       "restart_close_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    desk_->reset();
    const kd::Hwnd pcb = add_kicad_window(c.title);
    c.setup(pcb);
    const std::uint32_t pid = pid_of(pcb);
    const json reply = run_verb("kicad_rescan_libraries", c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    if (c.code == "rescan_refused") {
      EXPECT_EQ(reply["runningPids"], json::array({pid}));
    }
    if (c.code == "unsaved_changes") {
      EXPECT_EQ(reply["unsavedTitles"], json::array({c.title}));
      for (const kd::StandinCall& call : desk_->calls_of("post")) EXPECT_NE(call.message, kd::kWmClose);
    }
    EXPECT_TRUE(desk_->exists(pcb)) << "KiCad keeps running";
    EXPECT_EQ(kd::os_desktop().list_processes({"pcbnew.exe"}).size(), 1u) << "nothing was killed";
    EXPECT_TRUE(desk_->spawns().empty()) << "nothing was started";
  }
}

// A KiCad whose every window hangs is the one close failure with a known
// reason and no unsaved title: it is force-killed and started again. With
// nothing running, the restart is a plain start. A stand-in KiCad (its
// kicad-cli and kicad scripts) keeps real KiCad out of it.
TEST_F(EditorVerbs, AHungKicadIsKilledAndNothingRunningIsJustStarted) {
  const fs::path bin = home_ / "fake-kicad";
  fs::create_directories(bin);
  ASSERT_TRUE(put_file(bin / "kicad-cli", "#!/bin/sh\necho 9.0.8\n"));
  ASSERT_TRUE(put_file(bin / "kicad", "#!/bin/sh\nexit 0\n"));
  fs::permissions(bin / "kicad-cli", fs::perms::owner_all);
  fs::permissions(bin / "kicad", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":/bin");
  ASSERT_FALSE(kcore::refresh_kicad_install_cache().installs.empty());
  desk_->on_spawn([](kd::StandinDesktop& d, std::uint32_t pid, const kd::DetachedStart&) {
    d.add_process({pid, 1, "kicad.exe", "C:\\KiCad\\bin\\kicad.exe", 1'700'000'000});
    kd::WindowSpec spec;
    spec.title = "KiCad 9.0.8";
    spec.className = "wxWindowNR";
    spec.pid = pid;
    d.add_window(spec);
  });

  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  desk_->set_hung(pcb, true);
  json reply = run_verb("kicad_rescan_libraries", {{"force", true}, {"confirmRestart", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["closeHow"], "force-kill after the graceful close failed");
  EXPECT_EQ(reply["gracefulClose"]["errorCode"], "close_failed");
  EXPECT_FALSE(desk_->exists(pcb));
  EXPECT_EQ(desk_->spawns().size(), 1u);

  // Nothing of KiCad runs: no consent is needed and nothing is closed.
  desk_->reset();
  desk_->add_process({1, 0, "init", "/sbin/init", std::nullopt});
  desk_->on_spawn([](kd::StandinDesktop& d, std::uint32_t pid, const kd::DetachedStart&) {
    kd::WindowSpec spec;
    spec.title = "KiCad 9.0.8";
    spec.pid = pid;
    d.add_window(spec);
  });
  reply = run_verb("kicad_rescan_libraries");
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["method"], "process-restart");
  EXPECT_EQ(reply["closeHow"], "nothing was running");
  EXPECT_EQ(reply["restarted"], true);
}

// Real KiCad 9 under Xvfb: the restart closes it gracefully and starts a new
// process. The stand-in window stands for its frame; closing the frame ends
// the real program, as KiCad's own close does.
class RealKicadRescan : public trelvo_test::LiveKicadTest<EditorVerbs> {
 protected:
  RealKicadRescan() {
    trelvo_test::use_live_kicad_home(env_, home_, xvfb_->name());
    trelvo_test::skip_kicad9_first_run(home_);
    bind_started(*desk_, [](const kd::DetachedStart&) { return std::string("KiCad 9.0.8"); }, "kicad", true);
  }
  static bool running(std::uint32_t pid) { return trelvo_test::live_process_runs(pid, "kicad"); }
};

TEST_F(RealKicadRescan, WithConsentKicadIsClosedAndStartedAgain) {
  require_kicad9();
  ASSERT_TRUE(fs::exists("/usr/bin/kicad")) << "KiCad 9 is missing: run scripts/install-deps.sh";
  const json launched = run_verb("kicad_launch", {{"waitSeconds", 60}});
  ASSERT_EQ(launched["launched"], true) << launched.dump(1);
  const std::uint32_t first = launched["pid"];
  ASSERT_TRUE(running(first));

  const json refused = run_verb("kicad_rescan_libraries", {{"force", true}});
  EXPECT_EQ(refused["errorCode"], "rescan_refused");
  EXPECT_TRUE(running(first)) << "without consent nothing is closed";

  const json reply = run_verb("kicad_rescan_libraries", {{"force", true}, {"confirmRestart", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["method"], "process-restart");
  EXPECT_EQ(reply["closeHow"], "graceful");
  EXPECT_EQ(reply["gracefulClose"], nullptr);
  const std::uint32_t second = reply["pid"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(running(second));
  for (int i = 0; i < 50 && kplat::process_alive(first) == kplat::Liveness::Alive; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(kplat::process_alive(first), kplat::Liveness::Alive) << "the first KiCad is gone";
}

}  // namespace
