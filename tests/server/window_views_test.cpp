// The 3D viewer and board-view verbs on the stand-in desktop with a fake
// clock (editors and viewers with KiCad's menus, every posted command
// recorded), and the camera choreography: its 3D lane on the stand-in, its
// PCB lane on the real PCB editor under Xvfb and on a fake editor that
// refuses.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/windows/viewer_3d.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/live_editor.h"
#include "tests/support/shared_server.h"

namespace {

namespace kd = kplat::desktop;
namespace kw = kcore::windows;
using nlohmann::json;
using namespace std::chrono_literals;

json window_verb(const std::string& verb, const json& args = json::object()) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

json animate(const json& args) {
  std::optional<json> reply = trelvo::run_row("kicad_animate_view", args);
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(json());
}

void expect_failure_shape(const json& reply, const std::string& code) {
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_EQ(reply.value("errorCode", ""), code) << reply.dump();
  EXPECT_TRUE(reply.value("error", json()).is_string()) << reply.dump();
  EXPECT_TRUE(reply.value("_hint", json()).is_string()) << reply.dump();
}

// The 3D viewer's View menu as KiCad labels it: command ids from 4000 in the
// action table's order, plus a Refresh item.
constexpr std::uint32_t kViewerFirstId = 4000;
constexpr std::uint32_t kViewerRefreshId = 4100;
const std::vector<std::string> kViewerLabels = {
    "Move Board Left",
    "Move Board Right",
    "Move Board Up",
    "Move Board Down",
    "Zoom In\tF1",
    "Zoom Out\tF2",
    "Zoom to Fit\tHome",
    "Rotate X Clockwise",
    "Rotate X Counterclockwise",
    "Rotate Y Clockwise",
    "Rotate Y Counterclockwise",
    "Rotate Z Clockwise",
    "Rotate Z Counterclockwise",
    "View Top",
    "View Bottom",
    "View Front",
    "View Back",
    "View Left",
    "View Right",
    "&Flip Board",
};
constexpr std::uint32_t kPcbViewerId = 3001;
constexpr std::uint32_t kPcbRefreshId = 3002;

std::uint32_t viewer_id(std::string_view action) {
  const auto actions = kw::view_3d_actions();
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (actions[i].action == action) return kViewerFirstId + static_cast<std::uint32_t>(i);
  ADD_FAILURE() << "no action " << action;
  return 0;
}

class WindowViews : public trelvo_test::DesktopApiTest {
 protected:
  WindowViews() {
    kw::invalidate_window_cache();
    kw::forget_viewer_bindings();
  }
  ~WindowViews() override {
    kw::invalidate_window_cache();
    kw::forget_viewer_bindings();
  }

  // A PCB editor with View > 3D Viewer and View > Refresh; its pid is the
  // process every window of that editor shares.
  kd::Hwnd add_pcb_editor(const std::string& title = "amp — PCB Editor") {
    const kd::Hwnd pcb = add_kicad_window(title);
    desk_->set_menu(pcb, {kd::menu_popup("&File", {kd::menu_command("&Save\tCtrl+S", 3000)}),
                          kd::menu_popup("&View", {kd::menu_command("3D &Viewer\tAlt+3", kPcbViewerId),
                                                   kd::menu_command("&Refresh\tCtrl+R", kPcbRefreshId),
                                                   kd::menu_popup("&Zoom", {kd::menu_command("Zoom &In", 3010)})})});
    return pcb;
  }
  kd::Hwnd add_window_of(kd::Hwnd sibling, const std::string& title, kd::Hwnd owner = 0) {
    kd::WindowSpec spec;
    spec.title = title;
    spec.className = "wxWindowNR";
    spec.pid = desk_->window(sibling)->pid;
    spec.owner = owner;
    return desk_->add_window(spec);
  }
  kd::Hwnd add_viewer(kd::Hwnd editor, kd::Hwnd owner, std::vector<std::string> labels = kViewerLabels) {
    const kd::Hwnd viewer = add_window_of(editor, "3D Viewer \xE2\x80\x94 amp", owner);
    std::vector<kd::StandinMenuItem> view;
    for (std::size_t i = 0; i < labels.size(); ++i)
      view.push_back(kd::menu_command(labels[i], kViewerFirstId + static_cast<std::uint32_t>(i)));
    view.push_back(kd::menu_separator());
    view.push_back(kd::menu_command("&Refresh", kViewerRefreshId));
    desk_->set_menu(viewer,
                    {kd::menu_popup("&File", {kd::menu_command("&Close", 4200)}), kd::menu_popup("&View", view)});
    return viewer;
  }
  // The WM_COMMAND ids posted to a window, in order.
  std::vector<std::uint64_t> commands_to(kd::Hwnd h) const {
    std::vector<std::uint64_t> out;
    for (const kd::StandinCall& c : desk_->calls_of("post"))
      if (c.hwnd == h && c.message == kd::kWmCommand) out.push_back(c.wparam);
    return out;
  }
  std::size_t commands_posted() const {
    const auto posts = desk_->calls_of("post");
    return static_cast<std::size_t>(std::count_if(
        posts.begin(), posts.end(), [](const kd::StandinCall& c) { return c.message == kd::kWmCommand; }));
  }

  kd::ScopedManualClock clock_;
};

// ---- kicad_3d_view ----

TEST_F(WindowViews, View3dFiresEachActionsViewMenuIdInOrder) {
  // The table answers without any window.
  const json listed = window_verb("kicad_3d_view");
  ASSERT_EQ(listed["success"], true) << listed.dump();
  ASSERT_EQ(listed["actions"].size(), 20u);
  EXPECT_EQ(listed["actions"][6], json({{"action", "fit"}, {"menuItem", "Zoom to Fit"}}));
  EXPECT_EQ(listed["tour"],
            "fit, view_top, rotate_x_ccw x2, rotate_z_cw x8, zoom_in x3, rotate_z_ccw x4, zoom_out x3, view_front, "
            "rotate_z_cw x4, view_bottom, flip, view_top, fit");
  expect_failure_shape(window_verb("kicad_3d_view", {{"action", "zoom_in"}}), "viewer_not_open");

  const kd::Hwnd pcb = add_pcb_editor();
  const kd::Hwnd viewer = add_viewer(pcb, pcb);
  // Each action alone: its own id, the word trimmed and lower-cased.
  for (const kw::View3dAction& a : kw::view_3d_actions()) {
    SCOPED_TRACE(std::string(a.action));
    desk_->clear_calls();
    std::string word(a.action);
    std::transform(word.begin(), word.end(), word.begin(), ::toupper);
    const json one = window_verb("kicad_3d_view", {{"action", " " + word + " "}, {"count", 0}, {"pauseMs", 0}});
    ASSERT_EQ(one["success"], true) << one.dump();
    EXPECT_EQ(one["commands"], 1);
    EXPECT_EQ(one["hwnd"], viewer);
    EXPECT_EQ(commands_to(viewer), std::vector<std::uint64_t>{viewer_id(a.action)});
  }

  // The default tour: 31 commands in the table's order, 0.7 s apart.
  desk_->clear_calls();
  const json tour = window_verb("kicad_3d_view", {{"action", "tour"}, {"steps", "not a list"}});
  ASSERT_EQ(tour["success"], true) << tour.dump();
  std::vector<std::uint64_t> want;
  for (const kw::View3dStep& s : kw::default_view_3d_tour())
    for (std::uint32_t i = 0; i < s.count; ++i) want.push_back(viewer_id(s.action));
  EXPECT_EQ(want.size(), 31u);
  EXPECT_EQ(commands_to(viewer), want);
  EXPECT_EQ(tour["commands"], 31);
  EXPECT_EQ(tour["seconds"], 21.7);
  EXPECT_EQ(tour["foreground"], false);
  EXPECT_EQ(commands_to(pcb), std::vector<std::uint64_t>{}) << "nothing goes to the editor";

  // Counts and pauses are bounded.
  desk_->clear_calls();
  const json many = window_verb("kicad_3d_view", {{"action", "zoom_out"}, {"count", 500}, {"pauseMs", 0}});
  EXPECT_EQ(many["commands"], 60);
  EXPECT_EQ(many["steps"], json::array({json::array({"zoom_out", 60})}));
  const json slow = window_verb("kicad_3d_view", {{"action", "flip"}, {"count", -3}, {"pauseMs", 50000}});
  EXPECT_EQ(slow["commands"], 1);
  EXPECT_EQ(slow["seconds"], 10.0);

  // A tour stops at an unknown word; the earlier commands stay done.
  desk_->clear_calls();
  const json bad =
      window_verb("kicad_3d_view", {{"action", "tour"},
                                    {"pauseMs", 0},
                                    {"steps", json::array({json::array({"ROTATE_Z_CW", 8}), "skipped: not a pair",
                                                           json::array({"isometric", 1})})}});
  expect_failure_shape(bad, "bad_action");
  EXPECT_EQ(bad["error"], "Unknown action 'isometric'.");
  EXPECT_EQ(commands_to(viewer), std::vector<std::uint64_t>(8, viewer_id("rotate_z_cw")));
}

TEST_F(WindowViews, View3dNamesAMissingItemAndARefusedPost) {
  const kd::Hwnd pcb = add_pcb_editor();
  std::vector<std::string> no_flip = kViewerLabels;
  no_flip.pop_back();
  const kd::Hwnd old_viewer = add_viewer(pcb, pcb, no_flip);
  const json missing = window_verb("kicad_3d_view", {{"action", "flip"}, {"hwnd", old_viewer}});
  expect_failure_shape(missing, "menu_item_not_found");
  EXPECT_EQ(missing["error"], "The 3D Viewer has no menu item 'Flip Board' (KiCad version?).");

  // A handle given is used as it is, even when it is no viewer.
  const json no_menu = window_verb("kicad_3d_view", {{"action", "fit"}, {"hwnd", 99999}});
  expect_failure_shape(no_menu, "menu_invoke_failed");
  EXPECT_EQ(no_menu["error"], "hwnd 99999 is not a window");

  desk_->set_refuses_messages(old_viewer, true);
  const json refused = window_verb("kicad_3d_view", {{"action", "fit"}, {"hwnd", old_viewer}});
  expect_failure_shape(refused, "menu_invoke_failed");
  EXPECT_EQ(commands_posted(), 1u) << "the refused post is the only one tried";
}

// ---- kicad_open_3d_viewer ----

TEST_F(WindowViews, OpenViewerRefusesWithoutTheEditorItNeeds) {
  struct Case {
    json args;
    std::string code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"editor", "Schematic"}}, "bad_arg", "Unknown editor 'schematic'. Use 'auto', 'fp', or 'pcb'."},
      {{{"editor", "PCB"}}, "pcb_editor_not_open", "PCB Editor is not open."},
      {{{"editor", "footprint"}}, "footprint_editor_not_open", "Footprint Editor is not open."},
      {json::object(), "no_source_editor",
       "Neither Footprint Editor nor PCB Editor is open. Open one first with open_footprint_editor or open_board."},
      {{{"pcbHwnd", 424242}}, "source_editor_missing", "The requested source editor is no longer open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = window_verb("kicad_open_3d_viewer", c.args);
    expect_failure_shape(reply, c.code);
    EXPECT_EQ(reply["error"], c.error);
  }
}

TEST_F(WindowViews, OpenViewerTakesTheMenuThenUiAutomationAndBindsTheViewer) {
  const kd::Hwnd fp = add_kicad_window("Device:R — Footprint Editor");
  desk_->set_menu(fp, {kd::menu_popup("&View", {kd::menu_command("3D Viewer\tAlt+3", 5001)})});
  const kd::Hwnd pcb = add_pcb_editor();
  desk_->on_command(pcb, kPcbViewerId, [&, pcb](kd::StandinDesktop&) { add_viewer(pcb, pcb); });

  // Both editors open: auto opens the board's viewer and leaves the Footprint Editor alone.
  const json board = window_verb("kicad_open_3d_viewer");
  ASSERT_EQ(board["success"], true) << board.dump();
  EXPECT_EQ(board["pathway"], "win32menu");
  EXPECT_EQ(board["mechanism"], "menu");
  EXPECT_EQ(board["sourceHwnd"], pcb);
  EXPECT_EQ(board["viewerPid"], desk_->window(pcb)->pid);
  EXPECT_EQ(board["pathwaysTried"], json::array({"win32menu(id=3001)"}));
  EXPECT_EQ(board["output"], "3D Viewer opened from PCB Editor (Win32 menu): 3D Viewer \xE2\x80\x94 amp");
  EXPECT_EQ(board["windowEtiquette"], "background") << "the family's tail keeps the new viewer behind";
  EXPECT_EQ(commands_to(fp), std::vector<std::uint64_t>{});
  EXPECT_EQ(kw::remembered_viewer(pcb, desk_->window(pcb)->pid), board["hwnd"].get<kd::Hwnd>());

  // The Footprint Editor's command shows nothing within 9 s; UI Automation's
  // "3D Viewer" then opens one.
  const kd::Hwnd fp_viewer_owner = fp;
  desk_->add_uia_node(fp, {.name = "3D Viewer"}, [&, fp_viewer_owner](kd::StandinDesktop&) {
    add_window_of(fp_viewer_owner, "3D Viewer \xE2\x80\x94 Device:R", fp_viewer_owner);
  });
  const auto slept_before = clock_->slept();
  const json footprint = window_verb("kicad_open_3d_viewer", {{"editor", "fp"}});
  ASSERT_EQ(footprint["success"], true) << footprint.dump();
  EXPECT_EQ(footprint["pathway"], "uia");
  EXPECT_EQ(footprint["pathwaysTried"], json::array({"win32menu(id=5001)", "uia"}));
  EXPECT_EQ(footprint["output"], "3D Viewer opened from Footprint Editor via UIA: 3D Viewer \xE2\x80\x94 Device:R");
  EXPECT_GE(clock_->slept() - slept_before, 9s) << "twelve looks 750 ms apart for the menu's viewer";
}

TEST_F(WindowViews, OpenViewerReportsEveryRoadItTried) {
  // No menu bar (an error longer than 40 characters) and no UI Automation element.
  const kd::Hwnd fp = add_kicad_window("Device:R — Footprint Editor");
  const json failed = window_verb("kicad_open_3d_viewer", {{"fpHwnd", std::to_string(fp)}});
  expect_failure_shape(failed, "3d_viewer_did_not_open");
  EXPECT_EQ(failed["error"], "3D Viewer did not open from Footprint Editor.");
  ASSERT_EQ(failed["pathwaysTried"].size(), 2u) << failed.dump();
  const std::string menu_error =
      "window " + std::to_string(fp) + " has no Win32 menu bar (wrong hwnd, a dialog, or a custom-drawn bar)";
  EXPECT_EQ(failed["pathwaysTried"][0], "win32menu-" + menu_error.substr(0, 40));
  EXPECT_TRUE(failed["pathwaysTried"][1].get<std::string>().starts_with("uia-")) << failed.dump();
  EXPECT_LE(failed["pathwaysTried"][1].get<std::string>().size(), 44u);

  // A PCB editor that opens meanwhile: auto goes on to the board's viewer
  // with the same list, and a command that shows nothing ends as not opened.
  const kd::Hwnd other = add_kicad_window("Device:C — Footprint Editor");
  kd::Hwnd pcb = 0;
  desk_->add_uia_node(other, {.name = "3D Viewer"}, [&](kd::StandinDesktop&) { pcb = add_pcb_editor(); });
  const json fallen = window_verb("kicad_open_3d_viewer", {{"fpHwnd", other}});
  expect_failure_shape(fallen, "3d_viewer_did_not_open");
  EXPECT_EQ(fallen["error"], "3D Viewer did not open via the background path.");
  ASSERT_EQ(fallen["pathwaysTried"].size(), 4u) << fallen.dump();
  EXPECT_EQ(fallen["pathwaysTried"][1], "uia");
  EXPECT_EQ(fallen["pathwaysTried"][2], "win32menu(id=3001)");
  EXPECT_TRUE(fallen["pathwaysTried"][3].get<std::string>().starts_with("uia-")) << fallen.dump();
  EXPECT_EQ(commands_to(pcb), std::vector<std::uint64_t>{kPcbViewerId});
}

// ---- which viewer is the editor's ----

TEST(ViewerBinding, OwnershipThenMemoryThenNewnessThenTheOnlyOne) {
  const kd::Hwnd editor = 10;
  auto viewer = [](kd::Hwnd h, std::uint32_t pid, kd::Hwnd owner) {
    kd::WindowInfo w;
    w.hwnd = h;
    w.pid = pid;
    w.owner = owner;
    w.title = "3D Viewer";
    return w;
  };
  struct Case {
    const char* why;
    std::vector<kd::WindowInfo> viewers;
    std::vector<kd::Hwnd> before;
    std::size_t editors;
    std::optional<kd::Hwnd> remembered;
    std::optional<kd::Hwnd> want;
  };
  const std::vector<Case> cases = {
      {"the one owned by the editor", {viewer(1, 7, 0), viewer(2, 7, editor)}, {1, 2}, 2, 1, 2},
      {"two owned are ambiguous", {viewer(1, 7, editor), viewer(2, 7, editor)}, {}, 1, std::nullopt, std::nullopt},
      {"another process never counts", {viewer(1, 8, editor)}, {}, 1, std::nullopt, std::nullopt},
      {"owned by another window never counts", {viewer(1, 7, 99)}, {}, 1, std::nullopt, std::nullopt},
      {"the remembered one", {viewer(1, 7, 0), viewer(2, 7, 0)}, {1, 2}, 2, 2, 2},
      {"a remembered one that is gone falls through", {viewer(1, 7, 0), viewer(2, 7, 0)}, {1}, 2, 5, 2},
      {"the only new one", {viewer(1, 7, 0), viewer(2, 7, 0)}, {1}, 2, std::nullopt, 2},
      {"the only one of a single editor", {viewer(1, 7, 0)}, {1}, 1, std::nullopt, 1},
      {"the only one beside two editors", {viewer(1, 7, 0)}, {1}, 2, std::nullopt, std::nullopt},
      {"two old unowned beside two editors", {viewer(1, 7, 0), viewer(2, 7, 0)}, {1, 2}, 2, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<kd::WindowInfo> got =
        kw::bind_board_viewer(editor, 7, c.viewers, c.before, c.editors, c.remembered);
    EXPECT_EQ(got ? std::optional<kd::Hwnd>(got->hwnd) : std::nullopt, c.want);
  }
  EXPECT_FALSE(kw::bind_board_viewer(editor, 0, {viewer(1, 0, editor)}, {}, 1, std::nullopt))
      << "no process, no binding";
}

// ---- kicad_refresh_board_views ----

TEST_F(WindowViews, RefreshPostsTheEditorsThenTheViewersRefresh) {
  const kd::Hwnd pcb = add_pcb_editor();
  const kd::Hwnd viewer = add_viewer(pcb, pcb);
  const json done = window_verb("kicad_refresh_board_views", {{"pcbHwnd", pcb}});
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["sourceHwnd"], pcb);
  EXPECT_EQ(done["viewerHwnd"], viewer);
  EXPECT_EQ(done["viewerPid"], desk_->window(pcb)->pid);
  EXPECT_EQ(done["renderVerified"], false);
  EXPECT_FALSE(done.contains("errorCode"));
  const std::vector<kd::StandinCall> posts = desk_->calls_of("post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].hwnd, pcb);
  EXPECT_EQ(posts[0].wparam, kPcbRefreshId);
  EXPECT_EQ(posts[1].hwnd, viewer);
  EXPECT_EQ(posts[1].wparam, kViewerRefreshId);
}

TEST_F(WindowViews, RefreshRefusesAnAmbiguousEditorOrViewerBeforePostingAnything) {
  const kd::Hwnd pcb = add_pcb_editor();
  const kd::Hwnd sheet = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  expect_failure_shape(window_verb("kicad_refresh_board_views"), "source_editor_required");
  expect_failure_shape(window_verb("kicad_refresh_board_views", {{"pcbHwnd", sheet}}), "source_editor_missing");
  expect_failure_shape(window_verb("kicad_refresh_board_views", {{"pcbHwnd", pcb}}), "viewer_binding_ambiguous");
  // Two unowned viewers in a process with two board-capable editors, neither remembered.
  add_window_of(pcb, "Footprint Editor");
  add_viewer(pcb, 0);
  add_viewer(pcb, 0);
  const json ambiguous = window_verb("kicad_refresh_board_views", {{"pcbHwnd", pcb}});
  expect_failure_shape(ambiguous, "viewer_binding_ambiguous");
  EXPECT_EQ(ambiguous["error"], "No uniquely linked open 3D viewer.");
  EXPECT_EQ(commands_posted(), 0u);
}

TEST_F(WindowViews, RefreshNeedsExactlyOneViewRefreshOnBothWindows) {
  struct Case {
    const char* why;
    std::vector<kd::StandinMenuItem> viewer_menu;
  };
  const std::vector<Case> cases = {
      {"two Refresh items",
       {kd::menu_popup("&View", {kd::menu_command("&Refresh", 1), kd::menu_command("Re&fresh", 2)})}},
      {"Refresh under another menu", {kd::menu_popup("&Edit", {kd::menu_command("&Refresh", 1)})}},
      {"Refresh one level deeper",
       {kd::menu_popup("&View", {kd::menu_popup("More", {kd::menu_command("Refresh", 1)})})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    desk_->reset();
    kw::invalidate_window_cache();
    const kd::Hwnd pcb = add_pcb_editor();
    const kd::Hwnd viewer = add_viewer(pcb, pcb);
    desk_->set_menu(viewer, c.viewer_menu);
    const json reply = window_verb("kicad_refresh_board_views", {{"pcbHwnd", pcb}});
    expect_failure_shape(reply, "refresh_action_missing");
    EXPECT_EQ(reply["error"], "Exact View > Refresh menu not uniquely available.");
    EXPECT_EQ(commands_posted(), 0u);
  }
}

TEST_F(WindowViews, ARefusedRefreshSaysWhatWasAlreadyPosted) {
  const kd::Hwnd pcb = add_pcb_editor();
  const kd::Hwnd viewer = add_viewer(pcb, pcb);
  desk_->set_refuses_messages(viewer, true);
  const json reply = window_verb("kicad_refresh_board_views", {{"pcbHwnd", pcb}});
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_EQ(reply["errorCode"], "refresh_invoke_failed");
  EXPECT_TRUE(reply["error"].is_string()) << reply.dump();
  EXPECT_FALSE(reply.contains("_hint")) << "the reply says what was posted; it carries no hint";
  EXPECT_EQ(reply["refreshRequestedFor"], json::array({pcb}));
  EXPECT_EQ(reply["sourceHwnd"], pcb);
  EXPECT_EQ(reply["viewerHwnd"], viewer);
  EXPECT_EQ(commands_to(pcb), std::vector<std::uint64_t>{kPcbRefreshId});
}

// ---- kicad_menu_items ----

TEST_F(WindowViews, MenuItemsListAndFilterAWindowsCommands) {
  expect_failure_shape(window_verb("kicad_menu_items"), "no_window");
  const kd::Hwnd pcb = add_pcb_editor();
  // Someone else's window in front: the first KiCad window is used.
  kd::WindowSpec notepad;
  notepad.title = "notes.txt - Notepad";
  notepad.className = "Notepad";
  notepad.pid = 555;
  desk_->inject_foreground(desk_->add_window(notepad));
  clock_->advance(300ms);  // past the window list's cache
  const json all = window_verb("kicad_menu_items");
  ASSERT_EQ(all["success"], true) << all.dump();
  EXPECT_EQ(all["hwnd"], pcb);
  EXPECT_EQ(all["title"], "amp — PCB Editor");
  EXPECT_EQ(all["count"], 4);
  EXPECT_EQ(all["items"][0], json({{"path", {"File", "Save"}}, {"id", 3000}, {"accel", "Ctrl+S"}}));

  // Any label of the path matches, ignoring case: the whole Zoom menu too.
  const json zoom = window_verb("kicad_menu_items", {{"hwnd", pcb}, {"contains", "ZOOM"}});
  EXPECT_EQ(zoom["count"], 1);
  EXPECT_EQ(zoom["items"][0], json({{"path", {"View", "Zoom", "Zoom In"}}, {"id", 3010}, {"accel", nullptr}}));
  const json viewer_items = window_verb("kicad_menu_items", {{"hwnd", pcb}, {"contains", "viewer"}});
  EXPECT_EQ(viewer_items["items"][0]["accel"], "Alt+3");

  const kd::Hwnd bare = add_kicad_window("KiCad 10.0");
  const json walk = window_verb("kicad_menu_items", {{"hwnd", bare}});
  expect_failure_shape(walk, "menu_walk_failed");
}

// ---- kicad_animate_view: the 3D lane on the stand-in ----

// Live roads that list the boards open in KiCad.
class OpenBoards : public kcore::LiveBoardService {
 public:
  explicit OpenBoards(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  kcore::Result<std::vector<std::string>> live_open_paths(std::chrono::milliseconds) override { return paths_; }

 private:
  std::vector<std::string> paths_;
};

TEST_F(WindowViews, AnimateCompilesStepsIntoViewerCommands) {
  const kd::Hwnd pcb = add_pcb_editor();
  const kd::Hwnd viewer = add_viewer(pcb, pcb);
  const std::uint32_t cw = viewer_id("rotate_z_cw");
  struct Case {
    const char* why;
    json args;
    std::vector<std::uint64_t> ids;
    json skipped;
  };
  std::vector<std::uint64_t> orbit(9, cw);
  orbit.insert(orbit.begin(), viewer_id("view_top"));
  for (const char* a : {"zoom_in", "flip", "fit"}) orbit.push_back(viewer_id(a));
  std::vector<std::uint64_t> showcase = {viewer_id("fit"), viewer_id("view_top")};
  for (const auto& [action, n] : std::vector<std::pair<const char*, int>>{
           {"rotate_x_cw", 4}, {"rotate_z_cw", 18}, {"zoom_in", 2}, {"rotate_z_ccw", 9}, {"zoom_out", 2}, {"fit", 1}})
    showcase.insert(showcase.end(), n, viewer_id(action));
  const std::vector<Case> cases = {
      {"steps in the 3D lane",
       {{"lane", "3d"},
        {"steps", json::array({"top", {{"step", "orbit_right"}, {"count", 9}}, "zoom_in", "flip", "zoom_all"})}},
       orbit,
       json::array()},
      {"rotate90 is nine quarter steps",
       {{"lane", "3d"}, {"steps", json::array({{{"step", "rotate90"}, {"count", 2}}})}},
       std::vector<std::uint64_t>(18, cw),
       json::array()},
      {"a count past 72 is clamped, and all 72 run",
       {{"lane", "3d"}, {"steps", json::array({{{"step", "orbit_right"}, {"count", 500}}})}},
       std::vector<std::uint64_t>(72, cw),
       json::array()},
      {"no command for it in the viewer",
       {{"lane", "3d"}, {"steps", json::array({"isometric", "flip"})}},
       {viewer_id("flip")},
       json::array({{{"step", "isometric"}, {"why", "KiCad's 3D Viewer has no command for it"}}})},
      {"the PCB lane skips what it cannot zoom, then view_3d",
       {{"steps", json::array({"top", "view_3d", "flip"})}},
       {viewer_id("flip")},
       json::array(
           {{{"step", "top"},
             {"why", "the PCB editor lane zooms only (zoom_all, zoom_in, zoom_out): view_3d first for the rest"}}})},
      {"the flip preset", {{"preset", "flip"}}, {viewer_id("flip")}, json::array()},
      {"the finale preset", {{"preset", "finale"}}, {viewer_id("view_top"), viewer_id("fit")}, json::array()},
      {"the showcase3d preset", {{"preset", "showcase3d"}}, showcase, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    desk_->clear_calls();
    json args = c.args;
    args["pauseMs"] = 10;  // raised to 50
    const json reply = animate(args);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(commands_to(viewer), c.ids);
    EXPECT_EQ(reply["stepsRun"], c.ids.size());
    EXPECT_EQ(reply["lane"], "3d");
    EXPECT_EQ(reply["skipped"], c.skipped);
    EXPECT_EQ(reply["windowEtiquette"], "background");
    EXPECT_DOUBLE_EQ(reply["elapsedSec"].get<double>(), std::round(c.ids.size() * 0.05 * 10) / 10);
    const std::string output = reply["output"];
    EXPECT_TRUE(output.starts_with(std::to_string(c.ids.size()) + " camera command(s) in ")) << output;
    EXPECT_EQ(output.ends_with("; 1 step(s) skipped"), c.skipped.size() == 1) << output;
  }
  desk_->clear_calls();
  const json slow = animate({{"lane", "3d"}, {"steps", json::array({"flip"})}, {"pauseMs", 9000}});
  EXPECT_EQ(slow["elapsedSec"], 5.0) << "pauses are at most 5 s";
  EXPECT_EQ(slow["output"], "1 camera command(s) in 5.0 s");
  for (const json& odd : {json(-200), json(120.5), json("300")}) {
    const json paused = animate({{"lane", "3d"}, {"steps", json::array({"flip"})}, {"pauseMs", odd}});
    EXPECT_EQ(paused["elapsedSec"], 0.6) << odd << ": not a whole number of milliseconds keeps the default";
  }
}

TEST_F(WindowViews, AnimateRefusesWhatItCannotRun) {
  struct Case {
    json args;
    std::string code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"lane", "sch"}, {"preset", "orbit"}},
       "not_supported",
       "KiCad 10's Schematic Editor has no API to move its view"},
      {{{"preset", "spin \"fast\""}},
       "bad_args",
       "preset \"spin \\\"fast\\\"\" is not punch_in, orbit, showcase3d, flip or finale"},
      {{{"steps", json::array({7, nullptr})}}, "missing_arg", "steps or preset is required"},
      {{{"preset", "orbit"}}, "viewer_not_open", "No 3D Viewer window is open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = animate(c.args);
    expect_failure_shape(reply, c.code);
    EXPECT_EQ(reply["error"], c.error);
  }
  // The PCB lane needs the one open board, or filePath.
  const std::shared_ptr<kcore::LiveBoardService> installed = kcore::live_board_service();
  kcore::set_live_board_service(std::make_shared<OpenBoards>(std::vector<std::string>{}));
  expect_failure_shape(animate({{"preset", "punch_in"}}), "no_open_board");
  kcore::set_live_board_service(
      std::make_shared<OpenBoards>(std::vector<std::string>{"/a/x.kicad_pcb", "/b/y.kicad_pcb"}));
  const json two = animate({{"preset", "punch_in"}});
  expect_failure_shape(two, "ambiguous_board");
  EXPECT_EQ(two["error"], "2 boards are open: /a/x.kicad_pcb, /b/y.kicad_pcb");
  EXPECT_EQ(two["_hint"], "Pass filePath: the board to animate.");
  kcore::set_live_board_service(installed);
}

// ---- kicad_animate_view: the PCB lane on real and fake editors ----

TEST_F(WindowViews, AnimatePcbLaneStopsAtTheActionKicadRefuses) {
  kcore::ipc::install_ipc_live_road();
  trelvo_test::FakeKicad fake;
  fake.serve_board(trelvo_test::kFakeBoardPath, trelvo_test::fake_board_text());
  std::string refused;
  kcore::pb::pb_write_varint_field(refused, 1, 2);  // an interactive tool holds the editor
  fake.on("kiapi.common.commands.RunAction", trelvo_test::fake_ok("kiapi.common.commands.RunActionResponse", refused));
  const json reply = animate({{"preset", "punch_in"},
                              {"filePath", trelvo_test::kFakeBoardPath},
                              {"socketPath", fake.socket_address()},
                              {"ipcTimeoutMs", 1000}});
  expect_failure_shape(reply, "action_failed");
  EXPECT_EQ(reply["error"], "KiCad did not run common.Control.zoomFitScreen: Invalid");
  EXPECT_EQ(reply["ran"], json::array({{{"action", "common.Control.zoomFitScreen"}, {"status", "Invalid"}}}));
  EXPECT_EQ(
      reply["_hint"],
      "The PCB editor may be busy with an interactive tool (press Escape in it), or not the editor serving the API.");
  EXPECT_EQ(fake.count("kiapi.common.commands.RunAction"), 1u) << "the run stops at the refusal";
}

TEST_F(WindowViews, AnimateZoomsTheRealPcbEditorAndOrbitsTheViewer) {
  kcore::ipc::install_ipc_live_road();
  trelvo_test::LiveEditor& editor = trelvo_test::shared_live_editor(trelvo_test::KicadPeer::Kicad10);
  const json board = {{"filePath", editor.board_path().string()},
                      {"socketPath", editor.socket_address()},
                      {"ipcTimeoutMs", 20000},
                      {"pauseMs", 50}};
  json punch = board;
  punch["preset"] = "punch_in";
  const json zoomed = animate(punch);
  ASSERT_EQ(zoomed["success"], true) << zoomed.dump();
  EXPECT_EQ(zoomed["stepsRun"], 5);
  EXPECT_EQ(zoomed["lane"], "pcb");
  EXPECT_EQ(zoomed["skipped"], json::array());

  // Zooming out is KiCad's too; what the editor cannot do is skipped, not failed.
  json out = board;
  out["steps"] = json::array({"top", {{"step", "zoom_out"}, {"count", 2}}, "orbit_left", "zoom_all"});
  const json zoomed_out = animate(out);
  ASSERT_EQ(zoomed_out["success"], true) << zoomed_out.dump();
  EXPECT_EQ(zoomed_out["stepsRun"], 3);
  const std::string why = "the PCB editor lane zooms only (zoom_all, zoom_in, zoom_out): view_3d first for the rest";
  EXPECT_EQ(zoomed_out["skipped"],
            json::array({{{"step", "top"}, {"why", why}}, {{"step", "orbit_left"}, {"why", why}}}));
  EXPECT_EQ(zoomed_out["output"].get<std::string>().ends_with("; 2 step(s) skipped"), true);

  // One call across both lanes: 36 orbit commands to the viewer, then the
  // board zoomed out and fitted in the editor.
  const kd::Hwnd pcb = add_pcb_editor("ecc83-pp — PCB Editor");
  const kd::Hwnd viewer = add_viewer(pcb, pcb);
  json both = board;
  both["preset"] = "orbit";
  both["steps"] = json::array({"view_2d", "zoom_out", "zoom_all"});
  const json moved = animate(both);
  ASSERT_EQ(moved["success"], true) << moved.dump();
  EXPECT_EQ(moved["stepsRun"], 38);
  EXPECT_EQ(moved["lane"], "pcb");
  EXPECT_EQ(commands_to(viewer), std::vector<std::uint64_t>(36, viewer_id("rotate_z_cw")));
}

// ---- over HTTP ----

using WindowViewsOverHttp = trelvo_test::SharedServerTest<>;

TEST_F(WindowViewsOverHttp, TheLinuxServerAnswersAsADesktopWithoutAViewer) {
  const json actions = command({{"command", "3d_view"}});
  EXPECT_EQ(actions["success"], true) << actions.dump();
  EXPECT_EQ(actions["actions"].size(), 20u);
  struct Case {
    json body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"command", "kicad_3d_view"}, {"args", {{"action", "tour"}}}}, "viewer_not_open"},
      {{{"command", "kicad_refresh_board_views"}, {"args", {{"pcbHwnd", 0}}}}, "source_editor_required"},
      {{{"command", "kicad_menu_items"}}, "no_window"},
      {{{"command", "kicad_animate_view"}, {"args", {{"preset", "finale"}}}}, "viewer_not_open"},
      {{{"command", "kicad_animate_view"}, {"args", {{"lane", "sch"}}}}, "not_supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_failure_shape(command(c.body), c.code);
  }
}

}  // namespace
