// The window layer on the stand-in desktop: each test scripts windows,
// menus, UI Automation elements, monitors and processes, drives the layer
// and reads back the calls it made. A manual clock makes every wait instant
// while still counting the time it would have taken.
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/kicad_windows.h"
#include "kicad-platform/process.h"
#include "kicad-platform/standin/standin_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace {

namespace kd = kplat::desktop;
using namespace std::chrono_literals;
using kd::StandinCall;

constexpr std::uint32_t kPcbnewPid = 4100;
constexpr std::uint32_t kBrowserPid = 5200;

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    desk_->add_process({kPcbnewPid, 1, "pcbnew.exe", "C:\\KiCad\\9.0\\bin\\pcbnew.exe", 1'700'000'000});
    desk_->add_process({kBrowserPid, 1, "firefox.exe", "C:\\Mozilla\\firefox.exe", 1'600'000'000});
    desk_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true);
    desk_->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080});
  }

  kd::Hwnd add_editor(const std::string& title = "demo — PCB Editor", std::uint32_t pid = kPcbnewPid) {
    kd::WindowSpec spec;
    spec.title = title;
    spec.className = "wxWindowNR";
    spec.pid = pid;
    spec.rect = {100, 50, 1300, 850};
    return desk_->add_window(spec);
  }

  kd::Hwnd add_dialog(kd::Hwnd owner, const std::string& title) {
    kd::WindowSpec spec;
    spec.title = title;
    spec.className = "#32770";
    spec.pid = kPcbnewPid;
    spec.owner = owner;
    spec.rect = {300, 300, 700, 500};
    return desk_->add_window(spec);
  }

  // The ops of the recorded calls, in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const StandinCall& c : desk_->calls()) out.push_back(c.op);
    return out;
  }

  kd::ScopedStandinDesktop desk_;
  kd::ScopedManualClock clock_;
};

std::string refusal(const std::string& op, kd::Hwnd h, int ms) {
  return op + ": window " + std::to_string(h) + " did not answer WM_NULL within " + std::to_string(ms) +
         " ms (hung or busy); refusing so the bridge cannot block on it";
}

}  // namespace

TEST_F(DesktopTest, ProbesRefuseAHungWindowBeforeAnyWaitingMessage) {
  const kd::Hwnd editor = add_editor();
  desk_->add_control(editor, "Button", "OK");
  desk_->set_hung(editor, true);
  struct Case {
    const char* op;
    int ms;
    std::function<std::string()> run;
  };
  const Case kCases[] = {
      {"uia_invoke", 500, [&] { return kd::uia_invoke(editor, "Save").error(); }},
      // A label no Win32 button carries sends click_button to UI Automation.
      {"uia click_button", 500, [&] { return kd::click_button(editor, {"discard"}).error(); }},
      {"set_placement", 300, [&] { return kd::set_placement(editor, {10, 10, 800, 600, false}).error(); }},
      {"bring_to_front", 300, [&] { return kd::bring_to_front(editor).error(); }},
      {"show_no_activate", 300, [&] { return kd::show_no_activate(editor).error(); }},
      {"capture_window", 500, [&] { return kd::capture_window(editor).error(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    desk_->clear_calls();
    EXPECT_EQ(c.run(), refusal(c.op, editor, c.ms));
    // The WM_NULL probe is the only message; no COM, placement, capture or show follows.
    const std::vector<StandinCall> calls = desk_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (StandinCall{"send", editor, kd::kWmNull, 0, 0, ""}));
  }
  // The OS knows the window is hung: SMTO_ABORTIFHUNG costs no wait at all.
  EXPECT_EQ(clock_->slept(), 0ns);
}

TEST_F(DesktopTest, ABusyWindowCostsAtMostTheProbeLimit) {
  const kd::Hwnd editor = add_editor();
  desk_->set_busy(editor, 2000);
  EXPECT_FALSE(kd::window_answers_null(editor, 300));
  EXPECT_EQ(clock_->slept(), 300ms);
  desk_->set_busy(editor, 100);
  EXPECT_TRUE(kd::ensure_responsive(editor, "set_placement", 300));
  EXPECT_EQ(clock_->slept(), 400ms);
}

TEST_F(DesktopTest, WindowListProbesOnlyKicadWindowsAndReadsEachFact) {
  const kd::Hwnd browser = add_editor("Firefox", kBrowserPid);
  desk_->set_hung(browser, true);
  desk_->set_busy(browser, 5000);  // another program's hang must cost nothing
  const kd::Hwnd editor = add_editor();
  desk_->set_busy(editor, 1000);
  const kd::Hwnd dialog = add_dialog(editor, "Board Setup");
  kd::WindowSpec hidden;
  hidden.title = "hidden";
  hidden.pid = kPcbnewPid;
  hidden.visible = false;
  desk_->add_window(hidden);

  const std::vector<kd::WindowRecord> list = kd::list_kicad_windows();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].hwnd, dialog);  // topmost first
  EXPECT_EQ(list[0].owner, std::optional<kd::Hwnd>(editor));
  EXPECT_EQ(list[0].className, "#32770");
  EXPECT_EQ(list[0].rect, (kd::WindowRect{300, 300, 400, 200}));
  EXPECT_EQ(list[1].hwnd, editor);
  EXPECT_TRUE(list[1].hung);
  EXPECT_EQ(list[1].exe, "pcbnew.exe");
  EXPECT_EQ(list[1].title, "demo — PCB Editor");
  EXPECT_FALSE(list[1].owner);
  EXPECT_EQ(list[2].hwnd, browser);
  EXPECT_FALSE(list[2].hung);
  EXPECT_EQ(list[2].exe, "firefox.exe");
  EXPECT_EQ(clock_->slept(), 150ms);  // one busy KiCad window, 150 ms
  for (const StandinCall& c : desk_->calls_of("send")) EXPECT_NE(c.hwnd, browser);
  EXPECT_EQ(kplat::kicad_window_handles(), (std::vector<std::uint64_t>{dialog, editor}));
}

TEST_F(DesktopTest, TextsAreCutAndConvertedAsTheOsGivesThem) {
  const kd::Hwnd editor = add_editor();
  desk_->set_title(editor, std::string(600, 'x'));
  EXPECT_EQ(kd::read_window_title(editor), std::string(511, 'x'));
  kd::WindowSpec spec;
  spec.className = std::string(300, 'c');
  const kd::Hwnd odd = desk_->add_window(spec);
  EXPECT_EQ(kd::read_window_class(odd).size(), 255u);
  const std::u16string units = {u'a', u'b', char16_t(0xD800), u'c', char16_t(0), u't', u'a', u'i', u'l'};
  desk_->set_title_units(odd, units);
  EXPECT_EQ(kd::read_window_title(odd), "ab\xEF\xBF\xBD" "c");
}

TEST_F(DesktopTest, RecordsOfGoneWindowsAndChildWindows) {
  EXPECT_FALSE(kd::probe_window_record(0));
  const kd::Hwnd editor = add_editor();
  const kd::Hwnd panel = desk_->add_control(editor, "wxWindowNR", "", {110, 60, 500, 400});
  const kd::Hwnd button = desk_->add_control(panel, "Button", "&Apply");
  const std::optional<kd::WindowRecord> rec = kd::probe_window_record(editor);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, "demo — PCB Editor");

  auto children = kd::list_child_windows(editor);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].hwnd, panel);
  EXPECT_EQ((*children)[0].owner, std::optional<kd::Hwnd>(editor));  // the parent, for children
  EXPECT_EQ((*children)[1].hwnd, button);
  EXPECT_EQ((*children)[1].owner, std::optional<kd::Hwnd>(panel));
  EXPECT_EQ(desk_->calls_of("get_text").size(), 1u);  // only the child with an empty title is asked

  // A parent that does not answer its probe gets no WM_GETTEXT sent to its children.
  desk_->set_hung(editor, true);
  desk_->clear_calls();
  ASSERT_TRUE(kd::list_child_windows(editor));
  EXPECT_TRUE(desk_->calls_of("get_text").empty());

  desk_->destroy_window(editor);
  EXPECT_FALSE(kd::probe_window_record(editor));
  EXPECT_FALSE(desk_->exists(button));
  EXPECT_EQ(kd::list_child_windows(editor).error(), "hwnd " + std::to_string(editor) + " is not a window");
}

TEST_F(DesktopTest, PostedKeysClicksAndMenuCommandsLandAsTheRecordedCalls) {
  const kd::Hwnd editor = add_editor();
  desk_->clear_calls();
  ASSERT_TRUE(kd::post_key(editor, 0x1B, std::nullopt));
  ASSERT_TRUE(kd::post_key(editor, 0x41, u'a'));
  ASSERT_TRUE(kd::post_click(editor, 40, 70000, true));
  ASSERT_TRUE(kd::post_close(editor));
  const std::int64_t at = (std::int64_t{70000} << 16) | 40;
  const std::vector<StandinCall> want = {
      {"post", editor, kd::kWmKeyDown, 0x1B, 0, ""},        {"post", editor, kd::kWmKeyUp, 0x1B, 0, ""},
      {"post", editor, kd::kWmKeyDown, 0x41, 0, ""},        {"post", editor, kd::kWmChar, u'a', 0, ""},
      {"post", editor, kd::kWmKeyUp, 0x41, 0, ""},          {"post", editor, kd::kWmMouseMove, 0, at, ""},
      {"post", editor, kd::kWmLButtonDown, 1, at, ""},      {"post", editor, kd::kWmLButtonUp, 0, at, ""},
      {"post", editor, kd::kWmLButtonDblClk, 1, at, ""},    {"post", editor, kd::kWmLButtonUp, 0, at, ""},
      {"post", editor, kd::kWmClose, 0, 0, ""},
  };
  EXPECT_EQ(desk_->calls(), want);
  EXPECT_FALSE(desk_->exists(editor));  // WM_CLOSE closes a window that asks nothing

  const kd::Hwnd other = add_editor();
  EXPECT_EQ(kd::post_menu_command(other, 0).error(), "menu id 0 is not a command");
  desk_->set_refuses_messages(other, true);
  EXPECT_EQ(kd::post_click(other, 1, 1, false).error(),
            "PostMessageW(0x200) to " + std::to_string(other) + ": Access is denied.");
  EXPECT_EQ(kd::post_key(99, 1, std::nullopt).error(), "hwnd 99 is not a window");
}

TEST_F(DesktopTest, AChordResolvesThroughTheMenuToAPostedCommand) {
  const kd::Hwnd editor = add_editor();
  desk_->set_menu(editor, {kd::menu_popup("&File", {kd::menu_command("&Save\tCtrl+S", 101), kd::menu_separator(),
                                                    kd::menu_command("Sa&&ve As...\tCtrl + Shift + S", 102)})});
  kd::Hwnd opened = 0;
  desk_->on_command(editor, 102, [&](kd::StandinDesktop& d) {
    kd::WindowSpec dialog;
    dialog.title = "Save Board As";
    opened = d.add_window(dialog);
  });

  // The chord text is compared to each accelerator with case and spaces ignored.
  auto normal = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' '; });
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const auto items = kd::menu_tree(editor);
  ASSERT_TRUE(items);
  const auto hit = std::find_if(items->begin(), items->end(),
                                [&](const kd::MenuItem& m) { return m.accelerator && normal(*m.accelerator) == "ctrl+shift+s"; });
  ASSERT_NE(hit, items->end());
  desk_->clear_calls();
  ASSERT_TRUE(kd::post_menu_command(editor, hit->id));
  EXPECT_EQ(desk_->calls(), (std::vector<StandinCall>{{"post", editor, kd::kWmCommand, 102, 0, ""}}));
  EXPECT_TRUE(desk_->exists(opened));  // the scripted reaction ran
}

TEST_F(DesktopTest, MenuWalkOrderLabelsAndDepthCut) {
  using kd::menu_command;
  using kd::menu_popup;
  // Paths hold at most five labels: a menu below the fourth nested one is not walked.
  const auto level5 = menu_popup("Level5", {menu_command("Five", 905)});
  const auto level4 = menu_popup("Level4", {menu_command("Four", 904), level5});
  const auto level3 = menu_popup("Level3", {menu_command("Three", 903), level4});
  const auto level2 = menu_popup("Level2", {menu_command("Two", 902), level3});
  const kd::Hwnd editor = add_editor();
  desk_->set_menu(editor, {
                              menu_popup("&File", {menu_command("&Save\tCtrl+S", 101), kd::menu_separator(),
                                                   menu_command("&Quit\t ", 102), menu_command("Zero", 0)}),
                              menu_popup("&View", {level2, menu_command("Sa&&ve", 301), menu_command("Broken", 0xFFFFFFFF)}),
                              menu_popup("Empty", {}),
                          });
  const auto items = kd::menu_tree(editor);
  ASSERT_TRUE(items);
  using Path = std::vector<std::string>;
  const std::vector<kd::MenuItem> want = {
      {Path{"File", "Save"}, "Ctrl+S", 101},
      {Path{"File", "Quit"}, std::nullopt, 102},
      {Path{"View", "Level2", "Two"}, std::nullopt, 902},
      {Path{"View", "Level2", "Level3", "Three"}, std::nullopt, 903},
      {Path{"View", "Level2", "Level3", "Level4", "Four"}, std::nullopt, 904},
      {Path{"View", "Save"}, std::nullopt, 301},
  };
  EXPECT_EQ(*items, want);

  const kd::Hwnd dialog = add_dialog(editor, "Board Setup");
  EXPECT_EQ(kd::menu_tree(dialog).error(), "window " + std::to_string(dialog) +
                                               " has no Win32 menu bar (wrong hwnd, a dialog, or a custom-drawn bar)");
  EXPECT_EQ(kd::strip_ampersands("&Save && &Quit"), "Save  Quit");
}

TEST_F(DesktopTest, UiaInvokeMatchesExactNamesFirstThenLooseOnesWithoutGuessing) {
  struct Case {
    const char* why;
    std::vector<kd::UiaNodeSpec> nodes;
    const char* name;
    std::string want;  // "=..." a result, else the error
  };
  auto button = [](std::string n) { return kd::UiaNodeSpec{n}; };
  auto text = [](std::string n) { return kd::UiaNodeSpec{n, kd::kUiaTextControlType, false}; };
  kd::UiaNodeSpec tab{"Layers", 50019, false, true};
  kd::UiaNodeSpec unreadable{"", kd::kUiaButtonControlType, true, false, false, false, true};
  const std::vector<Case> kCases = {
      {"an exact name that is not actionable still wins", {button("Save Board"), text("Save")}, "Save",
       "not_invokable: Save supports neither InvokePattern nor SelectionItemPattern"},
      {"exact and actionable", {text("Save"), button("Save")}, "Save", "=invoke:Save"},
      {"a contained name, ignoring case", {button("Update PCB from Schematic")}, "update pcb", "=invoke:Update PCB from Schematic"},
      {"the actionable loose match among texts", {text("Plot to file"), button("Plot")}, "plo", "=invoke:Plot"},
      {"two names alike are ambiguous", {button("Save Board"), button("Save Copy")}, "save",
       "ambiguous_control: 2 different descendants of {h} are named like save [\"Save Board\", \"Save Copy\"]; pass one exact name"},
      {"the same name twice is one control", {button("Run DRC"), button("Run DRC")}, "drc", "=invoke:Run DRC"},
      {"selection when there is no invoke", {tab}, "layers", "=select:Layers"},
      {"nothing alike", {button("OK")}, "Cancel", "control_not_found: no descendant of {h} named like Cancel"},
      {"an empty wanted name matches nothing exactly", {unreadable}, "", "control_not_found: no descendant of {h} named like "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    desk_->reset();
    const kd::Hwnd editor = add_editor();
    for (const kd::UiaNodeSpec& n : c.nodes) desk_->add_uia_node(editor, n);
    auto got = kd::uia_invoke(editor, c.name);
    std::string want = c.want;
    if (const auto at = want.find("{h}"); at != std::string::npos) want.replace(at, 3, std::to_string(editor));
    if (want.starts_with("=")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, want.substr(1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want);
    }
    // Every session is closed again (COM left, objects released).
    EXPECT_EQ(desk_->calls_of("uia_open").size(), desk_->calls_of("uia_close").size());
  }
}

TEST_F(DesktopTest, UiaFailuresCarryTheirStepsPrefix) {
  const kd::Hwnd editor = add_editor();
  desk_->add_uia_node(editor, {"Plot"});
  desk_->fail_uia_open("UIA init: 0x80040154 Class not registered");
  EXPECT_EQ(kd::uia_invoke(editor, "Plot").error(), "UIA init: 0x80040154 Class not registered");
  desk_->fail_uia_open(std::nullopt);
  desk_->fail_uia_find(std::make_pair(kd::UiaStep::FindAll, "0x80004005 Unspecified error"));
  EXPECT_EQ(kd::uia_invoke(editor, "Plot").error(), "UIA FindAll under demo — PCB Editor: 0x80004005 Unspecified error");
  EXPECT_EQ(kd::click_button(editor, {"plot"}).error(), "UIA FindAll(Button): 0x80004005 Unspecified error");
  desk_->fail_uia_find(std::make_pair(kd::UiaStep::Condition, "0x80070057 The parameter is incorrect."));
  EXPECT_EQ(kd::uia_invoke(editor, "Plot").error(), "UIA condition: 0x80070057 The parameter is incorrect.");
  desk_->fail_uia_find(std::nullopt);
  desk_->fail_uia_invoke("0x80040201 element not enabled");
  EXPECT_EQ(kd::uia_invoke(editor, "Plot").error(), "Invoke on Plot: 0x80040201 element not enabled");
}

TEST_F(DesktopTest, ClickButtonPressesOnlyWhatItCanConfirm) {
  const kd::Hwnd editor = add_editor();
  const kd::Hwnd prompt = add_dialog(editor, "Save Changes?");
  const kd::Hwnd hidden = desk_->add_control(prompt, "Button", "Discard");
  desk_->set_visible(hidden, false);
  const kd::Hwnd ok = desk_->add_control(prompt, "Button", "&OK");
  int presses = 0;
  desk_->on_press(ok, [&](kd::StandinDesktop&) { ++presses; });

  EXPECT_EQ(*kd::click_button(prompt, {"  OK "}), "bm_click:&OK");
  EXPECT_EQ(presses, 1);
  // Ampersands are taken off the buttons' texts, never off the wanted labels.
  desk_->add_uia_node(prompt, {"Close"});
  EXPECT_EQ(kd::click_button(prompt, {"&OK"}).error(),
            "control_not_found: no UIA button [\"&OK\"] on " + std::to_string(prompt) +
                " (buttons seen: [\"Discard\", \"&OK\", \"Close\"])");

  // A click that times out or is refused did not demonstrably happen.
  desk_->set_busy(ok, 5000);
  EXPECT_EQ(kd::click_button(prompt, {"ok"}).error(),
            "bm_click_timeout:&OK: button " + std::to_string(ok) + " of window " + std::to_string(prompt) +
                " did not answer BM_CLICK within 1500 ms (hung or busy); the press is not confirmed");
  EXPECT_EQ(clock_->slept(), 1500ms);
  desk_->set_busy(ok, 0);
  EXPECT_EQ(presses, 2);  // the queued click may still land later; it was reported as unconfirmed
  desk_->set_refuses_messages(ok, true);
  EXPECT_EQ(kd::click_button(prompt, {"ok"}).error(), "bm_click_not_delivered:&OK: BM_CLICK to button " +
                                                          std::to_string(ok) + " of window " +
                                                          std::to_string(prompt) + " was not delivered");
  EXPECT_EQ(presses, 2);

  // A custom-drawn button is reached through UI Automation.
  bool closed = false;
  desk_->add_uia_node(prompt, {"Don't Save"}, [&](kd::StandinDesktop&) { closed = true; });
  EXPECT_EQ(*kd::click_button(prompt, {"don't save"}), "uia_invoke:Don't Save");
  EXPECT_TRUE(closed);
}

TEST_F(DesktopTest, ASavePromptIsDiscardedByItsButton) {
  const kd::Hwnd editor = add_editor();
  desk_->raise_save_prompt_on_close(editor, "Save Changes?", "Save changes to 'demo.kicad_pcb' before closing?");
  ASSERT_TRUE(kd::post_close(editor));
  ASSERT_TRUE(desk_->exists(editor));
  const std::vector<kd::Hwnd> tops = kd::enum_top_level_windows();
  const kd::Hwnd prompt = tops.front();
  EXPECT_EQ(kd::read_window_title(prompt), "Save Changes?");
  EXPECT_EQ(*kd::click_button(prompt, {"discard changes", "discard", "don't save"}), "bm_click:&Discard Changes");
  EXPECT_FALSE(desk_->exists(editor));
  EXPECT_FALSE(desk_->exists(prompt));
}

TEST_F(DesktopTest, SyntheticInputGoesOnlyIntoTheWindowInFront) {
  const kd::Hwnd editor = add_editor();
  const kd::Hwnd other = add_editor("Firefox", kBrowserPid);
  desk_->inject_foreground(other);
  EXPECT_EQ(kd::send_key(editor, 0x2E).error(), "window is not foreground: refusing synthetic input");
  EXPECT_EQ(clock_->slept(), 600ms);  // looked at every 40 ms for 600 ms
  // The foreground test comes before the button name is looked at.
  EXPECT_EQ(kd::mouse_click(editor, "double", true).error(), "window is not foreground: refusing synthetic input");
  EXPECT_TRUE(desk_->injected_input().empty());
  EXPECT_TRUE(desk_->calls_of("set_foreground").empty());  // never raised to type into it

  desk_->inject_foreground(editor);
  ASSERT_TRUE(kd::send_key(editor, 0x2E));  // VK_DELETE is an extended key
  ASSERT_TRUE(kd::send_key(editor, 0x41));
  ASSERT_TRUE(kd::mouse_click(editor, "Middle", true));
  EXPECT_EQ(kd::mouse_click(editor, "double", true).error(), "unknown mouse button double (left | middle | right)");
  ASSERT_TRUE(kd::mouse_move_absolute(editor, 0, 0));
  ASSERT_TRUE(kd::mouse_move_absolute(editor, 3840, 1080));
  ASSERT_TRUE(kd::mouse_move_absolute(editor, -50, 540));
  auto key = [](std::uint16_t vk, std::uint32_t flags) {
    kd::InputEvent e;
    e.vk = vk;
    e.flags = flags;
    return e;
  };
  auto mouse = [](std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    kd::InputEvent e;
    e.kind = kd::InputEvent::Kind::Mouse;
    e.dx = dx;
    e.dy = dy;
    e.flags = flags;
    return e;
  };
  const std::vector<kd::InputEvent> want = {
      key(0x2E, 0x1), key(0x2E, 0x3), key(0x41, 0x0), key(0x41, 0x2), mouse(0, 0, 0x20),
      mouse(0, 0, 0xC001), mouse(65535, 65535, 0xC001), mouse(0, 32768, 0xC001),
  };
  EXPECT_EQ(desk_->injected_input(), want);

  desk_->set_input_budget(1);
  EXPECT_EQ(kd::send_key(editor, 0x41).error(),
            "SendInput injected 1 of 2 events (input blocked by UIPI or a higher-integrity window in front)");

  desk_->set_user_idle(2500ms);
  EXPECT_DOUBLE_EQ(*kd::user_idle_seconds(), 2.5);
  desk_->set_last_input_fails(true);
  EXPECT_EQ(kd::user_idle_seconds().error(), "GetLastInputInfo failed");
}

TEST_F(DesktopTest, CaptureAndTheGlCanvas) {
  const kd::Hwnd viewer = add_editor("3D Viewer");
  desk_->set_rect(viewer, {10, 20, 12, 21});  // 2 x 1 pixels
  desk_->set_pixels(viewer, {255, 0, 1, 2, 3, 4});
  const auto shot = kd::capture_window(viewer);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 2);
  EXPECT_EQ(shot->height, 1);
  EXPECT_EQ(shot->rgb, (std::vector<std::uint8_t>{255, 0, 1, 2, 3, 4}));  // red first, rows from the top

  desk_->set_rect(viewer, {0, 0, 1, 1});
  EXPECT_EQ(kd::capture_window(viewer)->rgb.size(), 3u);
  desk_->set_rect(viewer, {0, 0, 0, 10});
  EXPECT_EQ(kd::capture_window(viewer).error(), "window " + std::to_string(viewer) + " has an empty rect");
  desk_->set_rect(viewer, {0, 0, 10, 10});
  desk_->set_print_fails(viewer, true);
  EXPECT_EQ(kd::capture_window(viewer).error(), "PrintWindow returned FALSE for " + std::to_string(viewer));
  desk_->set_minimized(viewer, true);
  desk_->clear_calls();
  EXPECT_EQ(kd::capture_window(viewer).error(),
            "window " + std::to_string(viewer) +
                " is minimized; PrintWindow renders nothing for a minimized window (call show_no_activate first)");
  EXPECT_TRUE(desk_->calls().empty());  // refused before anything is sent

  const kd::Hwnd frame = add_editor();
  const kd::Hwnd panel = desk_->add_control(frame, "wxWindowNR", "", {110, 60, 900, 800});
  desk_->add_control(panel, "wxGLCanvas", "", {150, 100, 850, 700});
  desk_->add_control(frame, "wxGLCanvas", "", {0, 0, 10, 10});
  desk_->clear_calls();
  const auto canvas = kd::find_gl_canvas(frame);
  ASSERT_TRUE(canvas);
  EXPECT_TRUE(canvas->found);
  EXPECT_EQ(std::vector<int>({canvas->x, canvas->y, canvas->width, canvas->height}),
            std::vector<int>({50, 50, 700, 600}));  // the first in child order, relative to the frame
  EXPECT_TRUE(desk_->calls().empty());  // nothing sent, no probe
  EXPECT_FALSE(kd::find_gl_canvas(viewer)->found);
  EXPECT_EQ(kd::find_gl_canvas(0).error(), "hwnd 0 is not a window");
}

TEST_F(DesktopTest, PlacementIsRestoredOntoAConnectedMonitor) {
  const kd::Hwnd editor = add_editor();
  EXPECT_EQ(*kd::window_placement(editor), (kd::NormalPlacement{100, 50, 1200, 800, false}));
  // Minimized from the maximized state: restoring would maximize it.
  kd::WindowSpec max;
  max.pid = kPcbnewPid;
  max.maximized = true;
  max.rect = {200, 100, 1000, 700};
  const kd::Hwnd big = desk_->add_window(max);
  desk_->set_minimized(big, true);
  EXPECT_TRUE(kd::window_placement(big)->maximized);
  desk_->set_minimized(editor, true);
  EXPECT_FALSE(kd::window_placement(editor)->maximized);

  struct Case {
    kd::NormalPlacement remembered;
    bool on_monitor;
    const char* why;
  };
  const Case kCases[] = {
      {{2000, 100, 1200, 800, true}, true, "on the second monitor, maximized"},
      {{-1300, 0, 1200, 800, false}, false, "a monitor that is no longer connected"},
      {{1920, 1080, 500, 500, false}, false, "touching a corner is no overlap"},
      {{-600, 200, 601, 400, false}, true, "one pixel on screen is on a monitor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const kd::NormalPlacement& p = c.remembered;
    ASSERT_EQ(kd::rect_on_some_monitor(p.x, p.y, p.width, p.height), c.on_monitor);
    if (!c.on_monitor) continue;  // the caller leaves such a window where it is
    desk_->clear_calls();
    ASSERT_TRUE(kd::set_placement(editor, p));
    const std::string rect = std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.x + p.width) +
                             "," + std::to_string(p.y + p.height);
    std::vector<StandinCall> want = {{"send", editor, kd::kWmNull, 0, 0, ""},
                                     {"set_placement", editor, 0, kd::kSwShowNoActivate, 0, rect}};
    if (p.maximized) want.push_back({"post", editor, kd::kWmSysCommand, kd::kScMaximize, 0, ""});
    EXPECT_EQ(desk_->calls(), want);
    EXPECT_EQ(*kd::window_placement(editor), p);
  }

  desk_->clear_calls();
  EXPECT_EQ(kd::set_placement(editor, {0, 0, 49, 600, false}).error(),
            "refusing a 49x600 placement (a minimized or parked stub is not a placement)");
  EXPECT_EQ(ops(), std::vector<std::string>{"send"});  // probed, then refused without a placement call
  EXPECT_TRUE(kd::set_placement(editor, {0, 0, 50, 50, false}));
  EXPECT_EQ(kd::window_placement(1234).error(), "hwnd 1234 is not a window");
}

TEST_F(DesktopTest, BringToFrontOnlyTriesAndAlwaysDetaches) {
  const kd::Hwnd editor = add_editor();
  desk_->inject_foreground(editor);
  desk_->clear_calls();
  EXPECT_TRUE(*kd::bring_to_front(editor));
  EXPECT_EQ(ops(), std::vector<std::string>{"send"});  // already in front: no show, attach or sleep
  EXPECT_EQ(clock_->slept(), 0ns);

  const kd::Hwnd other = add_editor("Firefox", kBrowserPid);
  desk_->inject_foreground(other);
  desk_->set_minimized(editor, true);
  desk_->clear_calls();
  EXPECT_TRUE(*kd::bring_to_front(editor));
  EXPECT_EQ(ops(), (std::vector<std::string>{"send", "show_window", "attach_input", "attach_input", "bring_to_top",
                                             "set_foreground", "detach_input", "detach_input"}));
  EXPECT_EQ(desk_->calls()[1].wparam, static_cast<std::uint64_t>(kd::kSwRestore));
  EXPECT_EQ(clock_->slept(), 60ms);

  desk_->inject_foreground(other);
  desk_->set_foreground_locked(true);
  EXPECT_FALSE(*kd::bring_to_front(editor));  // not an error: the OS said no

  const kd::Hwnd hidden = add_editor("hidden");
  desk_->set_visible(hidden, false);
  ASSERT_TRUE(kd::show_no_activate(hidden));
  EXPECT_TRUE(desk_->window(hidden)->visible);
  EXPECT_EQ(desk_->calls_of("show_window").back().wparam, static_cast<std::uint64_t>(kd::kSwShowNoActivate));
}

TEST_F(DesktopTest, HooksHearForegroundChangesAndShownWindowsOnTheirThread) {
  std::vector<kd::DesktopEvent> heard;
  struct HookGuard {
    kd::StandinDesktop& desk;
    std::uint64_t id;
    ~HookGuard() { desk.remove_event_hook(id); }
  } hook{*desk_, desk_->add_event_hook([&](const kd::DesktopEvent& e) { heard.push_back(e); }).id};
  const kd::Hwnd editor = add_editor();
  std::thread user([&] { desk_->inject_foreground(editor); });
  user.join();
  EXPECT_TRUE(heard.empty());  // delivered while the hook's own thread pumps
  EXPECT_EQ(desk_->pump_events(0ms), 2u);
  EXPECT_EQ(heard, (std::vector<kd::DesktopEvent>{{kd::kEventObjectShow, editor, 0, 0},
                                                  {kd::kEventSystemForeground, editor, 0, 0}}));
  std::size_t elsewhere = 99;
  std::thread other([&] { elsewhere = desk_->pump_events(0ms); });
  other.join();
  EXPECT_EQ(elsewhere, 0u);
}

TEST_F(DesktopTest, KicadProcessesByNameWithTheirStartTimes) {
  desk_->add_process({0, 0, "kicad.exe", "", std::nullopt});  // the idle process is never listed
  desk_->add_process({4200, 1, "KiCad.exe", "C:/KiCad/bin/kicad.exe", 1'700'000'100});
  desk_->add_process({4300, 4200, "kicad-cli.exe", "C:\\KiCad\\bin\\kicad-cli.exe", std::nullopt});
  desk_->add_process({4400, 4200, "gerbview.exe", "D:\\bin\\PCBNEW.EXE", 0});
  const auto all = kd::list_kicad_processes({});
  std::vector<std::uint32_t> pids;
  for (const auto& p : all) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{kPcbnewPid, 4200, 4300, 4400}));
  EXPECT_EQ(all[0], (kd::ProcessInfo{kPcbnewPid, "pcbnew.exe", "C:/KiCad/9.0/bin/pcbnew.exe", true, 1'700'000'000}));
  EXPECT_EQ(all[2].started, false);
  EXPECT_EQ(kd::list_kicad_processes({"KiCad.exe"}).size(), 1u);
  EXPECT_EQ(kd::exe_name_of_pid(4400), "pcbnew.exe");
  EXPECT_EQ(kd::filetime_to_unix(116444736000000000ULL - 1), 0u);  // before 1970
  EXPECT_TRUE(kd::is_kicad_exe("PCB_Calculator.EXE"));
  EXPECT_FALSE(kd::is_kicad_exe("pcbnew"));
  EXPECT_TRUE(kd::not_same_name_ci("kicad.exe", "pcbnew.exe"));
  EXPECT_FALSE(kd::not_same_name_ci("KICAD.exe", "kicad.EXE"));
  desk_->set_snapshot_fails(true);
  EXPECT_TRUE(kd::process_snapshot().empty());
  EXPECT_TRUE(kd::list_kicad_processes({}).empty());
}

TEST(DesktopUnscripted, TheServersDesktopShowsNoWindowAndTheMachinesProcesses) {
  kd::ScopedStandinDesktop desk;  // as the Linux server starts it: empty
  EXPECT_TRUE(kd::list_kicad_windows().empty());
  EXPECT_TRUE(kplat::kicad_window_handles().empty());
  EXPECT_FALSE(kd::probe_window_record(0x20010));
  EXPECT_EQ(kd::menu_tree(0x20010).error(), "hwnd 131088 is not a window");
  EXPECT_EQ(kd::uia_invoke(7, "OK").error(), "hwnd 7 is not a window");
  EXPECT_EQ(kd::os_desktop().foreground_window(), 0u);
  const auto sound = kd::mci_play("open chime.wav type waveaudio alias chime");
  EXPECT_EQ(sound.error(), "mci open: not implemented on linux");

  // A process started here is found by its name with its image and start time.
  kplat::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
  const kplat::ChildRun started = kplat::run_child(spec);
  ASSERT_EQ(started.exit_code, 0) << started.stderr_text;
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(started.stdout_text));
  const auto found = kd::list_kicad_processes({"SLEEP.exe"});
  const auto it = std::find_if(found.begin(), found.end(), [&](const kd::ProcessInfo& p) { return p.pid == pid; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->exe, "sleep");
  EXPECT_TRUE(it->path.ends_with("/sleep")) << it->path;
  ASSERT_TRUE(it->started);
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  EXPECT_LE(it->startUnix, now);
  EXPECT_GE(it->startUnix + 120, now);
  kplat::ChildSpec kill;
  kill.program = "/bin/kill";
  kill.args = {std::to_string(pid)};
  kplat::run_child(kill);
}

TEST(DesktopRules, QuoteWindowsArg) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"a b", "\"a b\""},
      {"C:\\Program Files\\KiCad\\", "\"C:\\Program Files\\KiCad\\\\\""},
      {"C:\\plain\\path\\", "C:\\plain\\path\\"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"back\\\\slash x", "\"back\\\\slash x\""},
  };
  for (const auto& [arg, want] : kCases) EXPECT_EQ(kd::quote_windows_arg(arg), want) << arg;
}

TEST(DesktopRules, OnlyTheServersOwnRecordedProjectsLeaveKicadsList) {
  const kd::ServerProjects made{{"C:/Users/u/Documents/scratch/board.kicad_pro"},
                                {"C:\\Users\\u\\AppData\\Local\\Temp\\Zelk-1a2b\\",
                                 "C:/Users/u/AppData/Local/Temp/in-abc-demo", "C:/Users/u/AppData/Local/Temp/in-a-b-demo",
                                 "C:/Users/u/AppData/Local/Temp/zelk-", "C:/Users/u/notes"}};
  const std::pair<nlohmann::json, bool> kCases[] = {
      {"C:\\Users\\u\\Documents\\SCRATCH\\board.kicad_pro", true},        // an owned project, any case
      {"c:/users/u/appdata/local/temp/zelk-1a2b/demo/demo.kicad_pro", true},  // inside a recorded zelk- folder
      {"C:/Users/u/AppData/Local/Temp/in-abc-demo/x.kicad_pro", true},
      {"C:/Users/u/AppData/Local/Temp/in-a-b-demo/x.kicad_pro", false},   // not of the demo form
      {"C:/Users/u/AppData/Local/Temp/zelk-/x.kicad_pro", false},         // nothing after the hyphen
      {"C:/Users/u/notes/x.kicad_pro", false},                            // recorded, but not of the server's form
      {"D:/work/zelk-5f/amp.kicad_pro", false},                           // named like the server's, never made by it
      {"C:/board.kicad_pro", false},
      {"board.kicad_pro", false},
      {42, false},
  };
  for (const auto& [entry, drop] : kCases) EXPECT_EQ(kd::is_bridge_project_path(entry, made), drop) << entry;
}

TEST(DesktopRules, SecondsSince) {
  const kd::SteadyTime r = std::chrono::steady_clock::now();
  EXPECT_DOUBLE_EQ(kd::seconds_since(r + 1500ms, r), 1.5);
  EXPECT_DOUBLE_EQ(kd::seconds_since(r - 1s, r), 0.0);
  EXPECT_DOUBLE_EQ(kd::seconds_since(std::nullopt, r), 0.0);
}

TEST(DesktopRules, AManualClockSleepsInstantly) {
  kd::ScopedManualClock clock;
  const kd::SteadyTime start = kd::desktop_clock().steady_now();
  const kd::WallTime wall = kd::desktop_clock().wall_now();
  kd::desktop_clock().sleep_for(110s);  // a long wait runs in no time
  EXPECT_EQ(kd::desktop_clock().steady_now() - start, 110s);
  EXPECT_EQ(kd::desktop_clock().wall_now() - wall, 110s);
  clock->advance(20s);
  EXPECT_EQ(clock->slept(), 110s);
  EXPECT_EQ(kd::desktop_clock().steady_now() - start, 130s);
}
