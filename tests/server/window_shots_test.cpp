// KiCad's windows seen and reached without the user's focus: pictures
// through the host application (faked on loopback, resizing as the host
// does) with the local canvas probe, the state of the union, the sanctioned
// raise for the person, the self-raise guard, and keys, menu labels and
// clicks posted to one window of the stand-in desktop. The fake clock runs
// every wait in microseconds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <array>
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/posted_input.h"
#include "kicad-core/windows/window_events.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/files.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/windows/window_capture.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace window_shots_test {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
namespace ke = kplat::etiquette;
using nlohmann::json;
using trelvo_test::FakeDesktopReply;
using trelvo_test::RecordedRequest;
using namespace std::chrono_literals;

json run(const std::string& verb, const json& args = json::object()) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  if (!reply) return json{{"dispatched", false}};
  return *reply;
}

// The pixels of a window (rows from the top, RGB): a grey frame and, inside
// the canvas rectangle, black or a drawing of many colours.
std::vector<std::uint8_t> window_pixels(int width, int height, kd::OsRect canvas, bool drawn) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0xC0);
  for (int y = canvas.top; y < canvas.bottom; ++y) {
    for (int x = canvas.left; x < canvas.right; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = drawn ? static_cast<std::uint8_t>(x * 7) : 0;
      p[1] = drawn ? static_cast<std::uint8_t>(y * 5) : 0;
      p[2] = drawn ? static_cast<std::uint8_t>((x + y) * 3) : 0;
    }
  }
  return rgb;
}

// The stand-in desktop, the fake host (resizing), a fake clock, and the
// window verbs' logs and switches as a fresh process has them.
class WindowShots : public trelvo_test::DesktopApiTest {
 protected:
  WindowShots() {
    kw::invalidate_window_cache();
    kw::clear_window_event_log();
    kw::reset_foreground_toast();
    reset_etiquette();
  }
  ~WindowShots() override {
    ke::background_guard_enabled() = false;
    kw::invalidate_window_cache();
    reset_etiquette();
  }
  static void reset_etiquette() {
    auto s = ke::focus_etiquette().lock_focus_state();
    s->busy = 0;
    s->guards.clear();
    s->running_callers.clear();
    s->events.clear();
    s->sanctioned_until.reset();
    s->sanctioned_window = 0;
  }
  void use_resizing_host() {
    use_fake_host();
    api_.set_responder([this](const RecordedRequest& r) { return trelvo_test::resizing_host_reply(api_, r); });
  }
  // A KiCad window at (100, 50) of the size given, with a wxGLCanvas child
  // inset by 20 pixels whose pixels are drawn or black.
  kd::Hwnd window_with_canvas(const std::string& title, int width, int height, bool drawn,
                              const std::string& exe = "pcbnew.exe") {
    const kd::Hwnd h = add_kicad_window(title, 0, exe);
    desk_->set_rect(h, {100, 50, 100 + width, 50 + height});
    desk_->add_control(h, "wxGLCanvas", "", {120, 70, 100 + width - 20, 50 + height - 20});
    desk_->set_pixels(h, window_pixels(width, height, {20, 20, width - 20, height - 20}, drawn));
    return h;
  }
  // A message box owned by a KiCad window, in its process.
  kd::Hwnd owned_dialog(kd::Hwnd owner, const std::string& title, kd::OsRect rect) {
    kd::WindowSpec box;
    box.title = title;
    box.className = "#32770";
    box.owner = owner;
    box.pid = desk_->window(owner)->pid;
    box.rect = rect;
    return desk_->add_window(box);
  }
  std::vector<std::string> screenshot_reasons() const {
    std::vector<std::string> out;
    for (const json& a : api_.command_args("desktop_screenshot_window")) out.push_back(a.value("reason", ""));
    return out;
  }

  kd::ScopedManualClock clock_;
};

// ---- pictures ----

TEST_F(WindowShots, CaptureCopiesTheHostsShotWithItsPopupsAndProbesTheCanvasLocally) {
  use_fake_host();
  const kd::Hwnd drawn = window_with_canvas("amp — PCB Editor", 200, 120, true);
  const kd::Hwnd black = window_with_canvas("amp — 3D Viewer", 200, 120, false);
  const kd::Hwnd prompt = owned_dialog(drawn, "Save Changes?", {150, 100, 250, 160});

  const json lit = trelvo::capture_screenshots(drawn, "state", false, 0);
  ASSERT_EQ(lit["success"], true) << lit.dump(2);
  EXPECT_EQ(lit["canvas"]["rendered"], true);
  EXPECT_EQ(lit["canvas"]["region"], "glCanvas");
  EXPECT_EQ(lit["capturedBy"], "zk:desktop_screenshot_window");
  EXPECT_EQ(lit["savedTo"], lit["fullPath"]);
  EXPECT_EQ(kcore::png_size(lit["fullPath"].get<std::string>()), std::make_optional(std::make_pair(200u, 120u)));
  EXPECT_EQ(lit["fullWidth"], 200);
  EXPECT_EQ(lit["sizeKB"], std::round(fs::file_size(lit["fullPath"].get<std::string>()) / 102.4) / 10.0);
  EXPECT_EQ(lit["ownedPopupCount"], 1);
  ASSERT_EQ(lit["popups"].size(), 1u);
  EXPECT_EQ(lit["popups"][0]["hwnd"], prompt);
  EXPECT_EQ(lit["popups"][0]["title"], "Save Changes?");
  EXPECT_TRUE(fs::exists(lit["popups"][0]["fullPath"].get<std::string>()));
  EXPECT_EQ(lit["screenshots"].size(), 2u);  // the host's list, copied

  // A GPU-less 3D viewer: the host stores a picture, the canvas is black.
  const json dark = trelvo::capture_screenshots(black, "state", true, 640);
  ASSERT_EQ(dark["success"], true);
  EXPECT_EQ(dark["canvas"]["rendered"], false);
  EXPECT_FALSE(dark.contains("popups"));
  EXPECT_EQ(dark["ownedPopupCount"], 0);
  std::vector<json> asked = api_.command_args("desktop_screenshot_window");
  ASSERT_EQ(asked.size(), 2u);
  asked[0].erase("caller");  // the server's own caller object
  EXPECT_EQ(asked[0], json({{"hwnd", drawn}, {"reason", "Capture the KiCad window state as evidence for the calling AI"}}));
  EXPECT_EQ(asked[1]["resizeMax"], 640);

  // The host away: no picture, but the local probe still answers.
  env_.unset("ZELK_DIRECT_API_URL");
  kcore::zq_reset_backoff();
  const json away = trelvo::capture_screenshots(drawn, "state", false, 0);
  EXPECT_EQ(away["success"], false);
  EXPECT_EQ(away["zqUnavailable"], true);
  EXPECT_EQ(away["errorCode"], "zq_unavailable");
  EXPECT_TRUE(away["error"].get<std::string>().starts_with("zq unavailable: ")) << away["error"];
  EXPECT_EQ(away["canvas"]["rendered"], true);
  desk_->set_print_fails(drawn, true);
  EXPECT_TRUE(trelvo::capture_screenshots(drawn, "state", false, 0)["canvas"].is_null());
}

TEST_F(WindowShots, StateInlinesEveryWindowAsAPngOfTheCapturedSize) {
  use_resizing_host();
  const kd::Hwnd pcb = window_with_canvas("amp — PCB Editor", 300, 200, true);
  const kd::Hwnd viewer = window_with_canvas("amp — 3D Viewer", 120, 90, false);
  const kd::Hwnd dialog = owned_dialog(pcb, "Warning", {150, 100, 400, 200});
  desk_->add_control(dialog, "Static", "Could not use OpenGL");

  const json state = run("kicad_state", {{"maxWidth", 150}});
  ASSERT_EQ(state["success"], true) << state.dump(2);
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["windowSource"], "zk:desktop_list_windows");
  ASSERT_EQ(state["windows"].size(), 3u);
  ASSERT_EQ(state["shots"].size(), 3u);
  std::map<kd::Hwnd, json> shots;
  for (const json& s : state["shots"]) shots[s["hwnd"]] = s;
  struct Want {
    kd::Hwnd hwnd;
    std::uint32_t width, height;
    std::optional<bool> rendered;  // none: no canvas child
  };
  const Want wants[] = {{pcb, 150, 100, true}, {viewer, 120, 90, false}, {dialog, 150, 60, std::nullopt}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.hwnd);
    const json& shot = shots[want.hwnd];
    ASSERT_TRUE(shot.contains("image")) << shot.dump(2);
    const kcore::Result<std::string> bytes = kcore::base64_decode(shot["image"].get<std::string>());
    ASSERT_TRUE(bytes);
    const kcore::Result<kcore::RgbaPixels> png = kcore::decode_png_rgba(*bytes);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, want.width);
    EXPECT_EQ(png->height, want.height);
    EXPECT_EQ(shot["width"], want.width);
    EXPECT_EQ(shot["height"], want.height);
    if (want.rendered) {
      EXPECT_EQ(shot["canvas"]["rendered"], *want.rendered);
    }
  }
  // A wide window came back reduced, a narrow one as it was.
  EXPECT_TRUE(shots[pcb]["path"].get<std::string>().ends_with("-safe.png"));
  EXPECT_FALSE(shots[viewer]["path"].get<std::string>().ends_with("-safe.png"));
  for (const json& w : state["windows"]) {
    if (w["hwnd"] == viewer) {
      EXPECT_EQ(w["kind"], "3d_viewer");
    }
    if (w["hwnd"] == dialog) {
      EXPECT_EQ(w["kind"], "dialog");
    }
  }
  EXPECT_EQ(state["editors"]["kicadRunning"], true);
  EXPECT_EQ(state["editors"]["list"].size(), 2u);
  ASSERT_EQ(state["modalDialogs"].size(), 1u);
  EXPECT_EQ(state["modalDialogs"][0]["body"], "Could not use OpenGL");
  EXPECT_FALSE(state.contains("zqUnavailable"));
  EXPECT_TRUE(state["focusDebug"].is_object());

  // The cheap poll captures nothing; the person's idle time comes along.
  api_.clear();
  desk_->set_user_idle(42s);
  const json poll = run("kicad_state", {{"includeImages", false}});
  EXPECT_EQ(poll["shots"], json::array());
  EXPECT_EQ(poll["userIdleSeconds"], 42.0);
  EXPECT_EQ(poll["windows"].size(), 3u);
  EXPECT_TRUE(api_.command_args("desktop_screenshot_window").empty());
  // The idle time the window verbs share: to a tenth of a second.
  desk_->set_user_idle(std::chrono::milliseconds(1234));
  EXPECT_EQ(run("kicad_state", {{"includeImages", false}})["userIdleSeconds"], 1.2);

  // The host away: every shot says so, the reply marks it, nothing fails.
  env_.unset("ZELK_DIRECT_API_URL");
  kcore::zq_reset_backoff();
  kw::invalidate_window_cache();
  const json away = run("kicad_state");
  EXPECT_EQ(away["success"], true);
  EXPECT_EQ(away["zqUnavailable"], true);
  EXPECT_EQ(away["windowSource"], "local:EnumWindows");
  desk_->set_last_input_fails(true);
  EXPECT_TRUE(run("kicad_state", {{"includeImages", false}})["userIdleSeconds"].is_null());
  for (const json& s : away["shots"]) {
    EXPECT_FALSE(s.contains("image"));
    EXPECT_TRUE(s["error"].get<std::string>().starts_with("zq unavailable")) << s.dump();
  }
}

TEST_F(WindowShots, StateInlinesOnlyPngsTheHostWroteInItsOwnFolders) {
  use_fake_host();
  const kd::Hwnd pcb = window_with_canvas("amp — PCB Editor", 60, 60, true);
  // A temporary folder of the test's own, so "elsewhere" lies outside it
  // wherever the build folder is (a build under /tmp lies in the real one).
  const fs::path root = trelvo_test::make_temp_dir();
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  env_.set("TMPDIR", tmp.string());
  const std::string png = (tmp / "good.png").string();
  trelvo_test::write_file(png, *kcore::encode_png_rgba(std::vector<std::uint8_t>(16 * 8 * 4, 0x80).data(), 16, 8));
  const std::string jpg = (tmp / "shot.jpg").string();
  trelvo_test::write_file(jpg, "\xFF\xD8\xFF\xE0 not a png");
  const std::string fake = (tmp / "fake.png").string();
  trelvo_test::write_file(fake, "GIF89a pretending");
  // Outside the temporary folder and the host's own: never opened.
  fs::create_directories(root / "outside");
  const std::string elsewhere = (root / "outside" / "window-shots-elsewhere.png").string();
  trelvo_test::write_file(elsewhere, trelvo_test::read_file(png));
  const std::string link = (tmp / "link.png").string();
  fs::create_symlink(elsewhere, link);  // judged by where it points
  const std::string missing = (tmp / "gone.png").string();
  struct Case {
    json output;
    std::optional<std::string> error;  // none: inlined
    bool sized;
  };
  const Case cases[] = {
      {{{"fullPath", png}, {"safePath", ""}, {"coordMap", {{"image", {{"w", 16}, {"h", 8}}}}}}, std::nullopt, true},
      {{{"fullPath", png}, {"coordMap", {{"image", {{"w", 16}}}}}}, std::nullopt, false},
      {{{"fullPath", jpg}}, "capture is not a png", false},
      {{{"fullPath", fake}}, "capture is not a png", false},
      {{{"fullPath", elsewhere}},
       "not reading " + elsewhere + ": it is neither in the host's screenshot folder nor in the temporary folder", false},
      {{{"fullPath", link}}, "not reading " + link + ": ", false},
      {{{"fullPath", missing}}, "could not read " + missing + ": ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.dump());
    api_.set_responder([&](const RecordedRequest& r) {
      if (r.json().value("command", "") != "desktop_screenshot_window") return api_.default_reply(r);
      return FakeDesktopReply{200, json({{"success", true}, {"output", c.output}}).dump()};
    });
    kw::invalidate_window_cache();
    const json state = run("kicad_state");
    ASSERT_EQ(state["shots"].size(), 1u) << state.dump(2);
    const json& shot = state["shots"][0];
    EXPECT_EQ(shot["hwnd"], pcb);
    if (!c.error) {
      const kcore::Result<std::string> inlined = kcore::base64_decode(shot["image"].get<std::string>());
      ASSERT_TRUE(inlined);
      EXPECT_EQ(*inlined, trelvo_test::read_file(png));
      EXPECT_EQ(shot.contains("width"), c.sized);
      EXPECT_EQ(shot.contains("height"), c.sized);
      continue;
    }
    EXPECT_FALSE(shot.contains("image"));
    EXPECT_TRUE(shot["error"].get<std::string>().starts_with(*c.error)) << shot["error"];
    EXPECT_EQ(shot["path"], c.output["fullPath"]);
  }
  fs::remove_all(root);
}

TEST_F(WindowShots, ScreenshotAllLabelsEveryTargetAndFailsWhenNothingWasCaptured) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("*board.kicad_pcb [Rev 2] — PCB Editor");
  desk_->set_rect(editor, {0, 0, 80, 60});
  const kd::Hwnd manager = add_kicad_window("KiCad 9.0 — amp", 0, "kicad.exe");
  desk_->set_rect(manager, {0, 0, 40, 30});
  const kd::Hwnd dialog = owned_dialog(editor, "", {10, 10, 50, 40});
  desk_->add_control(dialog, "Static", "The board has unconnected pads.");

  const json all = run("kicad_screenshot_all");
  ASSERT_EQ(all["success"], true) << all.dump(2);
  EXPECT_FALSE(all.contains("errorCode"));
  EXPECT_EQ(all["output"], "Captured 3 of 3 KiCad window(s)");
  const json& shots = all["data"]["screenshots"];
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0]["type"], "editor");
  EXPECT_EQ(shots[0]["hwnd"], editor);
  EXPECT_EQ(shots[1]["type"], "main");
  EXPECT_EQ(shots[2]["type"], "dialog");
  EXPECT_EQ(shots[2]["hwnd"], dialog);
  for (const json& s : shots) {
    EXPECT_TRUE(fs::exists(s["fullPath"].get<std::string>())) << s.dump();
    EXPECT_EQ(s["capturedBy"], "zk:desktop_screenshot_window");
    EXPECT_FALSE(s.contains("image"));
  }
  const std::string lead = "Capture the KiCad window ", tail = " as evidence for the calling AI";
  EXPECT_EQ(screenshot_reasons(),
            (std::vector<std::string>{lead + "editor-boardkicad_pcb Rev 2  PCB Editor" + tail,
                                      lead + "main-KiCad 90  amp" + tail, lead + "dialog" + tail}));
  for (const json& a : api_.command_args("desktop_screenshot_window")) EXPECT_FALSE(a.contains("resizeMax"));

  // One window the host cannot picture: still a success, that shot says why.
  api_.set_responder([&](const RecordedRequest& r) {
    const json body = r.json();
    if (body.value("command", "") == "desktop_screenshot_window" && body["args"]["hwnd"] == manager)
      return FakeDesktopReply{200, json({{"success", false}, {"error", "capture refused"}}).dump()};
    return api_.default_reply(r);
  });
  const json some = run("kicad_screenshot_all");
  EXPECT_EQ(some["success"], true);
  EXPECT_EQ(some["output"], "Captured 2 of 3 KiCad window(s)");
  EXPECT_EQ(some["data"]["screenshots"][1]["error"], "zq refused: capture refused");

  // Nothing pictured is a failure with its reason.
  struct Case {
    bool hostAway;
    const char* code;
  };
  for (const Case c : {Case{false, "screenshot_failed"}, Case{true, "zq_unavailable"}}) {
    SCOPED_TRACE(c.code);
    if (c.hostAway) {
      env_.unset("ZELK_DIRECT_API_URL");
    } else {
      api_.set_responder([](const RecordedRequest& r) {
        if (r.json().value("command", "") == "desktop_screenshot_window")
          return FakeDesktopReply{200, json({{"success", false}, {"error", "capture refused"}}).dump()};
        return FakeDesktopReply{200, json({{"success", false}, {"error", "busy"}}).dump()};
      });
    }
    kcore::zq_reset_backoff();
    kw::invalidate_window_cache();
    const json none = run("kicad_screenshot_all");
    EXPECT_EQ(none["success"], false) << none.dump(2);
    EXPECT_EQ(none["errorCode"], c.code);
    EXPECT_TRUE(none["error"].is_string());
    EXPECT_TRUE(none["_hint"].is_string());
    EXPECT_EQ(none["output"], "Captured 0 of 3 KiCad window(s)");
    EXPECT_EQ(none.contains("zqUnavailable"), c.hostAway);
  }

  desk_->reset();
  kw::invalidate_window_cache();
  EXPECT_EQ(run("kicad_screenshot_all")["errorCode"], "no_windows");
}

// ---- the sanctioned raise ----

TEST_F(WindowShots, ForegroundNeedsAReasonAndAKnownEditorWord) {
  use_fake_host();
  const kd::Hwnd sch = add_kicad_window("amp — Schematic Editor", 0, "eeschema.exe");
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  struct Case {
    json args;
    const char* code;  // nullptr: brought forward
    kd::Hwnd target;
    const char* error;
  };
  const std::string ten = "0123456789";
  const Case cases[] = {
      {{{"reason", "  too short "}}, "reason_required", 0,
       "kicad_foreground needs a reason of 10 characters or more, written for the person"},
      {{{"reason", "ééééééééé"}}, "reason_required", 0, nullptr},  // 9 characters in 18 bytes
      {{{"reason", ten}}, nullptr, pcb, nullptr},
      {{{"reason", " "}, {"foregroundReason", "the routed board is ready for your review"}}, nullptr, pcb, nullptr},
      {{{"reason", ten}, {"editor", "gerber"}}, "bad_args", 0, "unknown editor gerber"},
      {{{"reason", ten}, {"editor", "SCH"}}, nullptr, sch, nullptr},
      {{{"reason", ten}, {"hwnd", std::to_string(sch)}, {"editor", "gerber"}}, nullptr, sch, nullptr},
      {{{"reason", ten}, {"editor", "3d"}}, "no_window", 0, "no KiCad window is open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    api_.clear();
    const json reply = run("kicad_foreground", c.args);
    if (c.code) {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["errorCode"], c.code);
      if (c.error) {
        EXPECT_EQ(reply["error"], c.error);
      }
      EXPECT_TRUE(reply["_hint"].is_string());
      EXPECT_TRUE(api_.command_args("desktop_caption").empty());  // nothing announced
      continue;
    }
    EXPECT_EQ(reply["success"], true) << reply.dump(2);
    EXPECT_EQ(reply["hwnd"], c.target);
    EXPECT_EQ(reply["broughtToUser"], true);
    EXPECT_EQ(reply["windowEtiquette"], "foreground");
    EXPECT_FALSE(reply.contains("errorCode"));
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(desk_->foreground_window(), c.target);
  }
  // A handle that is no window is still tried, with an empty title.
  const json gone = run("kicad_foreground", {{"reason", ten}, {"hwnd", 424242}});
  EXPECT_EQ(gone["errorCode"], "foreground_failed");
  EXPECT_EQ(gone["title"], "");
  EXPECT_EQ(gone["hwnd"], 424242);
}

TEST_F(WindowShots, ForegroundCaptionsFirstToastsOncePerIntervalAndSanctionsTwentySeconds) {
  use_fake_host();
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  kd::WindowSpec notepad;
  notepad.title = "notes.txt - Notepad";
  const kd::Hwnd user = desk_->add_window(notepad);
  desk_->inject_foreground(user);
  std::vector<kd::Hwnd> front_at_caption;
  api_.set_responder([&](const RecordedRequest& r) {
    if (r.json().value("command", "") == "desktop_caption") front_at_caption.push_back(desk_->foreground_window());
    return api_.default_reply(r);
  });
  const std::string reason = "the routed board is ready for your review";

  const json first = run("kicad_foreground", {{"reason", reason}, {"editor", "pcb"}});
  ASSERT_EQ(first["success"], true) << first.dump(2);
  EXPECT_EQ(first["output"], "amp — PCB Editor is in front of the user: " + reason);
  EXPECT_EQ(front_at_caption, std::vector<kd::Hwnd>{user});  // the caption came before the raise
  const std::vector<json> captions = api_.command_args("desktop_caption");
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0]["text"], reason);
  EXPECT_EQ(captions[0]["position"], "bottom-left");
  EXPECT_EQ(captions[0]["duration"], 3000);
  ASSERT_EQ(api_.command_args("notify_user").size(), 1u);
  EXPECT_EQ(api_.command_args("notify_user")[0]["level"], "warning");
  {
    auto s = ke::focus_etiquette().lock_focus_state();
    EXPECT_EQ(s->sanctioned_window, pcb);
    ASSERT_TRUE(s->sanctioned_until);
    const auto left = *s->sanctioned_until - clock_->steady_now();
    EXPECT_GT(left, 19s);
    EXPECT_LE(left, 20s);
  }

  // 5 minutes on: the caption again, no notification; 11 minutes on: both.
  struct Step {
    std::chrono::minutes after;
    bool toast;
  };
  for (const Step step : {Step{5min, false}, Step{6min, true}}) {
    clock_->advance(step.after);
    desk_->inject_foreground(user);
    ASSERT_EQ(run("kicad_foreground", {{"reason", reason}, {"hwnd", pcb}})["success"], true);
  }
  EXPECT_EQ(api_.command_args("desktop_caption").size(), 3u);
  EXPECT_EQ(api_.command_args("notify_user").size(), 2u);
  const std::vector<json> events = kw::window_event_log();
  ASSERT_EQ(events.size(), 3u);
  const bool toasts[] = {true, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["event"], "user-foregrounded");
    EXPECT_EQ(events[i]["ok"], true);
    EXPECT_EQ(events[i]["toast"], toasts[i]) << i;
    EXPECT_EQ(events[i]["reason"], reason);
  }

  // A blank reason moves nothing and announces nothing.
  api_.clear();
  desk_->inject_foreground(user);
  EXPECT_FALSE(kw::bring_to_user(pcb, "   "));
  EXPECT_EQ(desk_->foreground_window(), user);
  EXPECT_TRUE(api_.requests().empty());

  // No notification at all when the person set the interval to 0.
  trelvo_test::write_file(kcore::settings_file_path(), R"({"foregroundToastMinutes":0})");
  kw::reset_foreground_toast();
  api_.clear();
  ASSERT_EQ(run("kicad_foreground", {{"reason", reason}})["success"], true);
  EXPECT_TRUE(api_.command_args("notify_user").empty());
  EXPECT_EQ(api_.command_args("desktop_caption").size(), 1u);

  // The OS keeps the foreground: success false with its code, the reason in output and no error key.
  desk_->inject_foreground(user);
  desk_->set_foreground_locked(true);
  const json refused = run("kicad_foreground", {{"reason", reason}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["errorCode"], "foreground_failed");
  EXPECT_EQ(refused["output"], "could not bring amp — PCB Editor forward");
  EXPECT_FALSE(refused.contains("error")) << refused.dump(2);
  EXPECT_EQ(refused["_hint"], "Hand the screen back when they are done: every other verb works in the background.");
  EXPECT_EQ(refused["broughtToUser"], false);
  EXPECT_EQ(refused["windowEtiquette"], "background");
  EXPECT_EQ(kw::window_event_log().back()["ok"], false);
  EXPECT_TRUE(api_.command_args("desktop_bring_to_front").empty());  // the local road exists here
}

// ---- the self-raise guard ----

TEST_F(WindowShots, AKicadWindowThatRaisesItselfDuringAVerbIsPushedBackAndLogged) {
  use_fake_host();
  const kd::Hwnd pcb = add_kicad_window("amp — PCB Editor");
  // KiCad raises its own window when it handles the key.
  desk_->on_message(pcb, kd::kWmKeyDown,
                    [pcb](kd::StandinDesktop& d, const kd::StandinMessage&) { d.inject_foreground(pcb); });
  kd::WindowSpec notepad;
  notepad.title = "notes.txt - Notepad";
  const kd::Hwnd user = desk_->add_window(notepad);
  kd::WindowSpec tray;
  tray.title = "Taskbar";
  tray.className = "Shell_TrayWnd";
  const kd::Hwnd taskbar = desk_->add_window(tray);

  struct Case {
    const char* why;
    bool guard;
    kd::Hwnd userWindow;
    bool pushed;
  };
  const Case cases[] = {
      {"the guard is off by default", false, user, false},
      {"the person was on the taskbar", true, taskbar, false},
      {"the person was in Notepad", true, user, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ke::background_guard_enabled() = c.guard;
    kw::clear_window_event_log();
    desk_->inject_foreground(c.userWindow);
    desk_->clear_calls();
    const json sent = run("kicad_send_key", {{"hwnd", pcb}, {"key", "a"}});
    ASSERT_EQ(sent["success"], true) << sent.dump(2);
    EXPECT_EQ(desk_->foreground_window(), c.pushed ? c.userWindow : pcb);
    const std::vector<json> log = kw::window_event_log();
    ASSERT_EQ(log.size(), c.pushed ? 1u : 0u);
    if (!c.pushed) continue;
    EXPECT_EQ(log[0]["event"], "self-raise");
    EXPECT_EQ(log[0]["hwnd"], pcb);
    EXPECT_EQ(log[0]["userWindow"], user);
    EXPECT_EQ(log[0]["title"], "amp — PCB Editor");
    EXPECT_EQ(log[0]["action"], "pushed-to-background, user window restored");
    const std::vector<kd::StandinCall> moves = desk_->calls_of("set_window_pos");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().hwnd, pcb);
    // kicad_state shows the verbs' log first in focusEvents.
    const json state = run("kicad_state", {{"includeImages", false}});
    ASSERT_FALSE(state["focusEvents"].empty());
    EXPECT_EQ(state["focusEvents"][0]["event"], "self-raise");
  }

  // Not the foreground, but the topmost real window: KiCad's new window.
  kw::clear_window_event_log();
  desk_->inject_foreground(user);
  const kd::Hwnd viewer = add_kicad_window("amp — 3D Viewer");
  const std::optional<json> event = kw::undo_self_raise(true, user);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["hwnd"], viewer);
  EXPECT_EQ(desk_->top_level_windows().back(), viewer);

  // A window the person was shown on purpose stays in front.
  const json shown = run("kicad_foreground", {{"reason", "the routed board is ready for your review"}, {"hwnd", pcb}});
  ASSERT_EQ(shown["success"], true);
  EXPECT_EQ(desk_->foreground_window(), pcb);

  // The log keeps the newest 200.
  kw::clear_window_event_log();
  for (int i = 0; i < 201; ++i) kw::record_window_event({{"n", i}});
  const std::vector<json> log = kw::window_event_log();
  ASSERT_EQ(log.size(), kw::kWindowEventCap);
  EXPECT_EQ(log.front()["n"], 1);
  EXPECT_EQ(log.back()["n"], 200);

  // kicad_state shows the newest 40 of the verbs' log followed by the
  // etiquette's own decisions.
  {
    auto st = ke::focus_etiquette().lock_focus_state();
    for (int i = 0; i < 30; ++i) {
      ke::FocusEvent e;
      e.action = "etiquette-" + std::to_string(i);
      st->events.push_back(e);
    }
  }
  const json newest = run("kicad_state", {{"includeImages", false}})["focusEvents"];
  ASSERT_EQ(newest.size(), 40u);
  EXPECT_EQ(newest[0]["n"], 191);
  EXPECT_EQ(newest[9]["n"], 200);
  EXPECT_EQ(newest[10]["action"], "etiquette-0");
  EXPECT_EQ(newest[39]["action"], "etiquette-29");
}

// ---- posted input ----

class WindowPostedInput : public WindowShots {
 protected:
  WindowPostedInput() {
    pcb_ = add_kicad_window("amp — PCB Editor");
    desk_->set_rect(pcb_, {100, 50, 500, 350});
    desk_->set_menu(pcb_, {kd::menu_popup("&File", {kd::menu_command("&Save\tCtrl+S", 101),
                                                    kd::menu_command("Save &As...\tCtrl+Shift+S", 102),
                                                    kd::menu_command("&Quit\tCtrl+Q", 0)}),
                           kd::menu_popup("&View", {kd::menu_command("&Refresh", 201),
                                                    kd::menu_command("Zoom to &Fit\tHome", 202)})});
    desk_->set_cursor(kd::OsPoint{7, 9});
    desk_->clear_calls();
  }
  // The posts to the window since the last look: {message, wParam, lParam}.
  std::vector<std::array<std::int64_t, 3>> posts() {
    std::vector<std::array<std::int64_t, 3>> out;
    for (const kd::StandinCall& c : desk_->calls_of("post"))
      out.push_back({c.message, static_cast<std::int64_t>(c.wparam), c.lparam});
    desk_->clear_calls();
    return out;
  }
  // Nothing reached the user's input, cursor or foreground.
  void expect_user_untouched() {
    EXPECT_TRUE(desk_->injected_input().empty());
    EXPECT_TRUE(desk_->calls_of("send_input").empty());
    EXPECT_TRUE(desk_->calls_of("set_foreground").empty());
    ASSERT_TRUE(desk_->cursor_pos());
    EXPECT_EQ(desk_->cursor_pos()->x, 7);
    EXPECT_EQ(desk_->cursor_pos()->y, 9);
  }
  kd::Hwnd pcb_ = 0;
};

TEST_F(WindowPostedInput, SendKeyTurnsChordsIntoMenuCommandsAndPostsSingleKeys) {
  constexpr std::int64_t kDown = kd::kWmKeyDown, kChar = kd::kWmChar, kUp = kd::kWmKeyUp, kCmd = kd::kWmCommand;
  using Posts = std::vector<std::array<std::int64_t, 3>>;
  struct Case {
    json args;
    const char* code;  // nullptr: success
    Posts posted;
  };
  const Case cases[] = {
      {{{"key", "Ctrl + S"}}, nullptr, {{kCmd, 101, 0}}},
      {{{"key", "ctrl+shift+s"}}, nullptr, {{kCmd, 102, 0}}},
      {{{"key", "ctrl+q+x"}}, "unknown_key", {}},
      {{{"key", "ctrl+q"}}, "foreground_required", {}},  // its item has no command id
      {{{"key", "alt+F4"}, {"allowForeground", true}}, "not_supported_on_platform", {}},
      {{{"key", "+"}}, nullptr, {{kDown, 0, 0}, {kChar, '+', 0}, {kUp, 0, 0}}},
      {{{"key", "a"}}, nullptr, {{kDown, 65, 0}, {kChar, 'a', 0}, {kUp, 65, 0}}},
      {{{"key", "A"}}, nullptr, {{kDown, 65, 0}, {kChar, 'A', 0}, {kUp, 65, 0}}},
      {{{"key", "7"}}, nullptr, {{kDown, 55, 0}, {kChar, '7', 0}, {kUp, 55, 0}}},
      {{{"key", "/"}}, nullptr, {{kDown, 0, 0}, {kChar, '/', 0}, {kUp, 0, 0}}},
      {{{"key", " f5 "}}, nullptr, {{kDown, 116, 0}, {kUp, 116, 0}}},
      {{{"key", "Return"}}, nullptr, {{kDown, 13, 0}, {kUp, 13, 0}}},
      {{{"key", "escape"}, {"allowForeground", true}}, "not_supported_on_platform", {}},
      {{{"key", "ab"}}, "unknown_key", {}},
      {{{"key", "  "}}, "missing_arg", {}},
      {{{"menu", "save"}}, nullptr, {{kCmd, 101, 0}}},
      {{{"menu", "refr"}, {"key", "a"}}, nullptr, {{kCmd, 201, 0}}},
      {{{"menu", "sav"}}, "menu_invoke_failed", {}},  // Save and Save As: ambiguous
      {{{"menu", "plot"}}, "menu_item_not_found", {}},
      {{{"menu", "  "}}, "missing_arg", {}},
      {{{"key", "a"}, {"hwnd", "0"}}, nullptr, {{kDown, 65, 0}, {kChar, 'a', 0}, {kUp, 65, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    if (!args.contains("hwnd")) args["hwnd"] = pcb_;
    kw::invalidate_window_cache();
    const json reply = run("kicad_send_key", args);
    EXPECT_EQ(posts(), c.posted) << reply.dump(2);
    if (c.code) {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["errorCode"], c.code);
      EXPECT_TRUE(reply["error"].is_string());
      EXPECT_TRUE(reply["_hint"].is_string());
      continue;
    }
    EXPECT_EQ(reply["success"], true) << reply.dump(2);
    EXPECT_EQ(reply["data"]["hwnd"], pcb_);
    EXPECT_EQ(reply["data"]["foreground"], false);
  }
  expect_user_untouched();

  const json chord = run("kicad_send_key", {{"hwnd", pcb_}, {"key", "Ctrl + S"}});
  EXPECT_EQ(chord["output"], "Chord 'Ctrl + S' delivered as menu command 'Save' (background)");
  EXPECT_EQ(chord["data"]["cmdId"], 101);
  EXPECT_EQ(chord["data"]["method"], "menu-command");
  const json key = run("kicad_send_key", {{"hwnd", pcb_}, {"key", "F5"}});
  EXPECT_EQ(key["output"], "Posted 'F5' to 'amp — PCB Editor' (background)");
  EXPECT_EQ(key["data"]["vk"], 116);
  EXPECT_EQ(run("kicad_send_key", {{"hwnd", pcb_}, {"menu", "plot"}})["error"],
            "No menu item on 'amp — PCB Editor' contains 'plot'.");

  desk_->reset();
  kw::invalidate_window_cache();
  EXPECT_EQ(run("kicad_send_key", {{"key", "a"}})["errorCode"], "no_window");
}

TEST_F(WindowPostedInput, ClickPostsOneLeftClickWithTheClientPointInLparam) {
  constexpr std::int64_t kMove = kd::kWmMouseMove, kDown = kd::kWmLButtonDown, kUp = kd::kWmLButtonUp;
  auto lparam = [](std::int64_t x, std::int64_t y) { return (y << 16) | (x & 0xFFFF); };
  struct Case {
    json args;
    const char* code;
    std::int64_t cx, cy;
  };
  const Case cases[] = {
      {{{"x", 0.5}, {"y", 0.5}}, nullptr, 200, 150},
      {{{"x", 1.0}, {"y", 0}}, nullptr, 400, 0},
      {{{"x", 0.25}, {"y", 0.1}, {"relative", "yes"}}, nullptr, 100, 30},  // only false turns it off
      {{{"x", -3}, {"y", 5}, {"relative", false}}, nullptr, -3, 5},
      {{{"x", 1e12}, {"y", 7.9}, {"relative", false}}, nullptr, 2147483647, 7},
      {{{"x", 1.01}, {"y", 0.5}}, "bad_arg", 0, 0},
      {{{"x", -0.01}, {"y", 0.5}}, "bad_arg", 0, 0},
      {{{"x", "0.5"}, {"y", 0.5}}, "missing_arg", 0, 0},
      {{{"y", 0.5}}, "missing_arg", 0, 0},
      {{{"x", 0.5}, {"y", 0.5}, {"allowForeground", true}}, "not_supported_on_platform", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["hwnd"] = pcb_;
    const json reply = run("kicad_click", args);
    if (c.code) {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(2);
      EXPECT_TRUE(posts().empty());
      continue;
    }
    ASSERT_EQ(reply["success"], true) << reply.dump(2);
    EXPECT_EQ(reply["data"]["client"], json({c.cx, c.cy}));
    EXPECT_EQ(reply["data"]["screen"], json({100 + c.cx, 50 + c.cy}));
    const std::int64_t lp = lparam(c.cx, c.cy);
    EXPECT_EQ(posts(), (std::vector<std::array<std::int64_t, 3>>{{kMove, 0, lp}, {kDown, 1, lp}, {kUp, 0, lp}}));
  }
  expect_user_untouched();

  EXPECT_EQ(run("kicad_click", {{"hwnd", pcb_}, {"x", 1.01}, {"y", 0.5}})["error"],
            "relative=True expects x/y as fractions 0.0-1.0 of the window, but got x=1.01, y=0.5. Pass fractions, "
            "or set relative=false to use pixels.");
  EXPECT_EQ(run("kicad_click", {{"hwnd", "0"}, {"x", 0.5}, {"y", 0.5}})["error"], "Missing required arg: hwnd");
  const json gone = run("kicad_click", {{"hwnd", 424242}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_EQ(gone["errorCode"], "bad_hwnd");
  EXPECT_EQ(gone["error"], "HWND 424242 is not a valid window.");

  // The keyboard never needs fixing, and the verb runs outside the bookkeeping.
  const json fixed = run("kicad_fix_keyboard");
  EXPECT_EQ(fixed["success"], true);
  EXPECT_EQ(fixed["stuckKeys"], json::array());
  EXPECT_EQ(fixed["released"], false);
}

// ---- over real HTTP ----

// The Linux server's desktop shows no KiCad window: every verb answers in the
// system's shape through the whole request road.
using WindowShotsOverHttp = trelvo_test::SharedServerTest<>;

TEST_F(WindowShotsOverHttp, TheVerbsAnswerOnADesktopWithoutKicad) {
  const json state = command({{"command", "kicad_state"}});
  EXPECT_EQ(state["success"], true) << state.dump(2);
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["windows"], json::array());
  EXPECT_EQ(state["shots"], json::array());
  EXPECT_EQ(state["modalDialogs"], json::array());
  EXPECT_TRUE(state["focusDebug"].is_object());
  EXPECT_EQ(state["mechanism"], "window");
  struct Case {
    json body;
    const char* code;
  };
  const Case cases[] = {
      {{{"command", "kicad_screenshot_all"}}, "no_windows"},
      {{{"command", "kicad_send_key"}, {"args", {{"key", "a"}}}}, "no_window"},
      {{{"command", "kicad_send_key"}, {"args", {{"menu", "Save"}}}}, "no_window"},
      {{{"command", "kicad_foreground"}, {"args", {{"reason", "look"}}}}, "reason_required"},
      {{{"command", "kicad_foreground"}, {"args", {{"reason", "the board is ready for your review"}}}}, "no_window"},
      {{{"command", "kicad_click"}, {"args", {{"hwnd", 5}, {"x", 0.5}, {"y", 0.5}}}}, "bad_hwnd"},
  };
  for (const Case& c : cases) {
    const json reply = command(c.body);
    EXPECT_EQ(reply["success"], false) << reply.dump(2);
    EXPECT_EQ(reply["errorCode"], c.code) << c.body.dump();
    EXPECT_TRUE(reply["error"].is_string() && reply["_hint"].is_string()) << reply.dump(2);
  }
  EXPECT_EQ(command({{"command", "kicad_fix_keyboard"}})["stuckKeys"], json::array());
}

// ---- what the key texts mean ----

TEST(WindowKeyTexts, ChordsNamedKeysAndCharacters) {
  struct Case {
    const char* key;
    bool chord;
    std::optional<kw::PostedKey> posted;
  };
  const Case cases[] = {
      {"Ctrl + S", true, std::nullopt},
      {"control+alt+Delete", true, std::nullopt},
      {"ctrl+q+x", false, std::nullopt},
      {"+", false, kw::PostedKey{0, u'+'}},
      {"ctrl+", false, std::nullopt},
      {"F12", false, kw::PostedKey{123, std::nullopt}},
      {"f13", false, std::nullopt},
      {"PageDown", false, kw::PostedKey{34, std::nullopt}},
      {"z", false, kw::PostedKey{90, u'z'}},
      {"é", false, kw::PostedKey{0, u'é'}},
      {"😀", false, std::nullopt},  // beyond one UTF-16 unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(kw::is_key_chord(c.key), c.chord);
    if (c.chord) continue;
    EXPECT_EQ(kw::posted_key_for(c.key), c.posted);
  }
  EXPECT_EQ(kw::saturating_pixel(-1e300), INT32_MIN);
  EXPECT_EQ(kw::saturating_pixel(-2.9), -2);
  EXPECT_EQ(kw::saturating_pixel(std::nan("")), 0);
}

}  // namespace window_shots_test
