// The show verbs on the stand-in desktop with the fake host (pictures written
// as real PNG files, resized as the host does) and the fake clock: the
// opener's window proved by kind, handle and title, the canvas waited on until
// it paints, the picture inlined within its bounds, warm editors reused, the
// 3D chip's part read from its Footprint Editor, and the progress poll's
// blocker and step pictures.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"

namespace show_verbs_test {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
namespace ke = kplat::etiquette;
using nlohmann::json;
using trelvo_test::RecordedRequest;
using namespace std::chrono_literals;

json show(const std::string& verb, const json& args = json::object()) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  return reply ? *reply : json{{"dispatched", false}};
}

// A window's pixels: grey, with the canvas rectangle black or drawn in many colours.
std::vector<std::uint8_t> canvas_pixels(int width, int height, bool drawn) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0xC0);
  for (int y = 20; y < height - 20; ++y)
    for (int x = 20; x < width - 20; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = drawn ? static_cast<std::uint8_t>(x * 7) : 0;
      p[1] = drawn ? static_cast<std::uint8_t>(y * 5) : 0;
      p[2] = drawn ? static_cast<std::uint8_t>((x + y) * 3) : 0;
    }
  return rgb;
}

class ShowVerbs : public trelvo_test::DesktopApiTest {
 protected:
  ShowVerbs() {
    env_.set("PATH", "/usr/bin:/bin").unset("XDG_CONFIG_HOME").unset("XDG_DATA_HOME");
    // No KiCad API answers these stand-in editors, whatever KiCad of the
    // user's listens on the machine's default socket; the shots keep the
    // machine's temporary folder.
    env_.set("KICAD_API_SOCKET", "ipc://" + (home_ / "no-kicad" / "api.sock").string());
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(3600));
    kw::invalidate_window_cache();
    reset_etiquette();
    use_fake_host();
    api_.set_responder([this](const RecordedRequest& r) {
      if (r.json().value("command", "") == "desktop_screenshot_window") {
        ++host_shots_;
        if (paint_after_ > 0 && host_shots_ >= paint_after_ && painting_ != 0)
          desk_->set_pixels(painting_, canvas_pixels(kWidth, kHeight, true));
      }
      return trelvo_test::resizing_host_reply(api_, r);
    });
  }
  ~ShowVerbs() override {
    kw::invalidate_window_cache();
    reset_etiquette();
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(3600));
  }
  static void reset_etiquette() {
    auto s = ke::focus_etiquette().lock_focus_state();
    s->busy = 0;
    s->guards.clear();
    s->running_callers.clear();
    s->events.clear();
  }
  // A KiCad window whose wxGLCanvas child is drawn, or black until the host
  // has taken `paint_after` pictures (0: black for good).
  kd::Hwnd editor(const std::string& title, bool drawn = true, const std::string& exe = "pcbnew.exe") {
    const kd::Hwnd h = add_kicad_window(title, 0, exe);
    desk_->set_rect(h, {100, 50, 100 + kWidth, 50 + kHeight});
    desk_->add_control(h, "wxGLCanvas", "", {120, 70, 100 + kWidth - 20, 50 + kHeight - 20});
    desk_->set_pixels(h, canvas_pixels(kWidth, kHeight, drawn));
    return h;
  }
  void paints_after(kd::Hwnd h, int host_shots) {
    painting_ = h;
    paint_after_ = host_shots;
  }
  fs::path design_file(const std::string& name) {
    const fs::path f = home_ / name;
    std::ofstream(f) << "(kicad_sch (version 20231120))\n";
    return f;
  }
  std::vector<std::string> shot_reasons() const {
    std::vector<std::string> out;
    for (const json& a : api_.command_args("desktop_screenshot_window")) out.push_back(a.value("reason", ""));
    return out;
  }
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 240;

  kd::ScopedManualClock clock_;
  int host_shots_ = 0;
  int paint_after_ = 0;
  kd::Hwnd painting_ = 0;
};

// The decoded picture's width and height.
std::pair<std::uint32_t, std::uint32_t> decoded_size(const json& shot) {
  const kcore::Result<std::string> bytes = kcore::base64_decode(shot["image"].get<std::string>());
  EXPECT_TRUE(bytes);
  if (!bytes) return {0, 0};
  const kcore::Result<kcore::RgbaPixels> px = kcore::decode_png_rgba(*bytes);
  EXPECT_TRUE(px);
  return px ? std::make_pair(px->width, px->height) : std::make_pair(0u, 0u);
}

// ---- the proof ----

TEST_F(ShowVerbs, ASchematicIsProvedByItsTitleAndCanvasAndItsShotDecodesToItsStatedSize) {
  const fs::path sheet = design_file("Main.Sheet.kicad_sch");
  const kd::Hwnd sch = editor("Main.Sheet [/] \xE2\x80\x94 Schematic Editor", false, "eeschema.exe");
  paints_after(sch, 3);
  const json reply = show("kicad_show_schematic", {{"filePath", sheet.string()}, {"capture", true},
                                                   {"captureMaxWidth", 200}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["surface"], "schematic");
  EXPECT_EQ(reply["alreadyOpen"], true) << "the opener reused the open sheet";
  EXPECT_EQ(reply["hwnd"], sch);
  EXPECT_EQ(reply["titleConfirmed"], true) << "main.sheet is in the title";
  const json& evidence = reply["evidence"];
  EXPECT_EQ(evidence["canvasRendered"], true);
  EXPECT_EQ(evidence["canvasWaitedSec"], 2) << "black twice, then painted";
  EXPECT_EQ(evidence["capturedInBackground"], true);
  EXPECT_EQ(evidence["canvasCheck"]["region"], "glCanvas");
  EXPECT_TRUE(fs::exists(evidence["screenshotPath"].get<std::string>()));
  const json& shot = reply["shot"];
  EXPECT_EQ(shot["resized"], true);
  EXPECT_EQ(shot["maxWidth"], 200);
  EXPECT_EQ(shot["mime"], "image/png");
  EXPECT_EQ(decoded_size(shot), std::make_pair(shot["width"].get<std::uint32_t>(), shot["height"].get<std::uint32_t>()));
  EXPECT_EQ(shot["width"], 200);
  EXPECT_EQ(shot["thumbnailDataUrl"], "data:image/png;base64," + shot["image"].get<std::string>());
  EXPECT_EQ(shot_reasons().front(), "Capture the KiCad window schematic-editor as evidence for the calling AI");
  EXPECT_EQ(reply["windowEtiquette"], "background");
}

TEST_F(ShowVerbs, ACanvasThatStaysBlackIsReportedNotFailedWithinItsWaits) {
  const fs::path sheet = design_file("amp.kicad_sch");
  const kd::Hwnd sch = editor("amp [/] \xE2\x80\x94 Schematic Editor", false, "eeschema.exe");
  const auto start = clock_->steady_now();
  const json reply = show("kicad_show_schematic", {{"filePath", sheet.string()}, {"capture", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["hwnd"], sch);
  const json& evidence = reply["evidence"];
  EXPECT_EQ(evidence["canvasRendered"], false);
  EXPECT_EQ(evidence["canvasWaitedSec"], 7);
  EXPECT_NE(evidence["_canvasHint"].get<std::string>().find("still BLANK (1 distinct colour(s)) after waiting 7s"),
            std::string::npos)
      << evidence["_canvasHint"];
  EXPECT_EQ(reply["shot"]["canvasRendered"], false);
  EXPECT_EQ(reply["shot"]["canvasWaitedSec"], 10);
  EXPECT_EQ(host_shots_, 8 + 11) << "eight evidence captures, eleven for the shot";
  EXPECT_LE(clock_->steady_now() - start, 130s) << "every wait ends inside the row's timeout";
}

TEST_F(ShowVerbs, TheProjectVerbReportsARunningKicadAndCapturesItsProjectManager) {
  // The project manager verb proves nothing by title; the launch reports KiCad
  // running with an editor only.
  editor("amp \xE2\x80\x94 PCB Editor");
  const fs::path project = design_file("amp.kicad_pro");
  const json running = show("kicad_show_project", {{"filePath", project.string()}});
  ASSERT_EQ(running["success"], true) << running.dump(1);
  EXPECT_EQ(running["surface"], "project");
  EXPECT_EQ(running["mechanism"], "existing");
  EXPECT_NE(running["_projectNote"].get<std::string>().find(project.string() + " was not opened"), std::string::npos);
  EXPECT_EQ(running["evidenceUnavailable"],
            "no Project Manager window is up (KiCad is running with editors only); nothing to capture for this surface");
  const json bare = show("kicad_show_project");
  EXPECT_EQ(bare["mechanism"], "existing");
  EXPECT_FALSE(bare.contains("_projectNote"));

  // A project manager up: captured as evidence under its own name.
  editor("amp \xE2\x80\x94 KiCad 9.0", true, "kicad.exe");
  api_.clear();
  const json pm = show("kicad_show_project");
  EXPECT_EQ(pm["evidence"]["canvasRendered"], true) << pm.dump(1);
  EXPECT_EQ(shot_reasons(), std::vector<std::string>{"Capture the KiCad window project-manager as evidence for the "
                                                     "calling AI"});
}

TEST_F(ShowVerbs, BadArgumentsAnswerAtOnceWithoutOpeningOrCapturing) {
  const fs::path sheet = design_file("amp.kicad_sch");
  editor("amp [/] \xE2\x80\x94 Schematic Editor", true, "eeschema.exe");
  struct Case {
    std::string verb;
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"kicad_show_library", {{"kind", "fp"}}, "missing_arg"},
      {"kicad_show_schematic", json::object(), "missing_arg"},
      {"kicad_show_2d_board", {{"filePath", (home_ / "none.kicad_pcb").string()}}, "file_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.args.dump());
    api_.clear();
    const auto start = clock_->steady_now();
    const json reply = show(c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_FALSE(reply.contains("windowEtiquette"));
    EXPECT_FALSE(reply.contains("focusEvents")) << "no etiquette after a refusal";
    EXPECT_TRUE(api_.command_args("desktop_screenshot_window").empty());
    EXPECT_EQ(clock_->steady_now() - start, 0s) << "answered at once";
  }
  EXPECT_EQ(show("kicad_show_library")["error"], "libraryName is required");

  // Widths reach the host as asked (a fraction cut), clamped to 120 … 1600;
  // a width that is no whole number, or no number or text, asks 640.
  for (const auto& [given, asked] : std::vector<std::pair<json, int>>{{640.9, 640},
                                                                      {"120", 120},
                                                                      {1600, 1600},
                                                                      {50, 120},
                                                                      {2000, 1600},
                                                                      {"2000", 1600},
                                                                      {"1601", 1600},
                                                                      {" -5 ", 120},
                                                                      {"+800", 800},
                                                                      {"99999999999999999", 1600},
                                                                      {"abc", 640},
                                                                      {"12.5", 640},
                                                                      {true, 640},
                                                                      {json::array({300}), 640}}) {
    api_.clear();
    const json reply = show("kicad_show_schematic",
                            {{"filePath", sheet.string()}, {"capture", true}, {"captureMaxWidth", given}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(api_.command_args("desktop_screenshot_window").back()["resizeMax"], asked) << given;
  }
}

TEST_F(ShowVerbs, AFrameOverTheInlineCapIsNamedNotEmbedded) {
  const fs::path sheet = design_file("amp.kicad_sch");
  editor("amp [/] \xE2\x80\x94 Schematic Editor", true, "eeschema.exe");
  // The host answers a 13 MiB PNG and no resized copy.
  const fs::path big = api_.shots_dir() / "big.png";
  {
    std::ofstream out(big, std::ios::binary);
    out << "\x89PNG\r\n\x1a\n" << std::string(13u << 20, '\0');
  }
  api_.set_responder([&](const RecordedRequest& r) {
    trelvo_test::FakeDesktopReply base = api_.default_reply(r);
    if (r.json().value("command", "") != "desktop_screenshot_window") return base;
    json answer = json::parse(base.second);
    answer["output"]["fullPath"] = big.string();
    return trelvo_test::FakeDesktopReply{200, answer.dump()};
  });
  const json reply = show("kicad_show_schematic", {{"filePath", sheet.string()}, {"capture", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_FALSE(reply.contains("shot"));
  EXPECT_EQ(reply["shotUnavailable"], "capture was requested but the frame could not be grabbed: the capture is 13 MB, "
                                      "over the inline cap; the file is at " + big.string() + " (zq auto-pulls it)");
  EXPECT_EQ(reply["evidence"]["screenshotPath"], big.string()) << "the evidence names the file";
}

// ---- warm editors ----

TEST_F(ShowVerbs, AWarmEditorShowingTheItemIsReusedWithItsPicture) {
  const kd::Hwnd fp = editor("Zelk:SOT-223 \xE2\x80\x94 Footprint Editor");
  const kd::Hwnd sym = editor("Device:R \xE2\x80\x94 Symbol Editor", true, "eeschema.exe");
  struct Case {
    std::string verb;
    json args;
    kd::Hwnd window;
    std::string surface, evidence;
  };
  const std::vector<Case> cases = {
      {"kicad_show_footprint", {{"footprintName", "sot-223"}, {"library", "Zelk"}, {"rescan", true}}, fp, "footprint",
       "footprint-editor-reused"},
      {"kicad_show_footprint", {{"footprint", "SOT-223"}}, fp, "footprint", "footprint-editor-reused"},
      {"kicad_show_symbol", {{"symbolName", "R"}, {"libraryName", "Device"}}, sym, "symbol", "symbol-editor-reused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.args.dump());
    api_.clear();
    const json reply = show(c.verb, c.args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["reused"], true);
    EXPECT_EQ(reply["mechanism"], "existing");
    EXPECT_EQ(reply["surface"], c.surface);
    EXPECT_EQ(reply["hwnd"], c.window);
    EXPECT_EQ(reply["evidence"]["canvasRendered"], true);
    EXPECT_EQ(shot_reasons(),
              std::vector<std::string>{"Capture the KiCad window " + c.evidence + " as evidence for the calling AI"});
    EXPECT_EQ(desk_->calls_of("post").size(), 0u) << "nothing was posted to the editor";
  }
  // rescan:true distrusts the warm Symbol Editor: the opener runs.
  const json rescanned = show("kicad_show_symbol", {{"symbolName", "R"}, {"libraryName", "Device"}, {"rescan", true}});
  EXPECT_FALSE(rescanned.contains("reused")) << rescanned.dump(1);
  EXPECT_EQ(rescanned["surface"], "symbol");
}

TEST_F(ShowVerbs, AnEditorWithNothingLoadedIsCapturedOnceAndExpectedEmpty) {
  editor("*[no footprint loaded] \xE2\x80\x94 Footprint Editor", false);
  const json reply = show("kicad_show_footprint", {{"capture", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["surface"], "footprint");
  for (const char* key : {"evidence", "shot"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reply[key]["canvasExpectedEmpty"], true);
    EXPECT_FALSE(reply[key].contains("_canvasHint"));
  }
  EXPECT_EQ(host_shots_, 2) << "one capture each";
}

TEST_F(ShowVerbs, ALibraryIsBrowsedOnTheSideItsKindNames) {
  // Editors without a library tree: the opener's own failure comes back,
  // naming the editor and the filter it was asked for.
  const kd::Hwnd fp = editor("Zelk:SOT-223 \xE2\x80\x94 Footprint Editor");
  const kd::Hwnd sym = editor("Device:R \xE2\x80\x94 Symbol Editor", true, "eeschema.exe");
  struct Case {
    json args;
    kd::Hwnd editor;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {{{"libraryName", "Zelk"}, {"kind", "FP"}}, fp, "Zelk:"},
      {{{"library", "Zelk"}, {"kind", "footprint"}}, fp, "Zelk:"},
      {{{"libraryName", "Device"}}, sym, "Device:"},
      {{{"libraryName", "Device"}, {"kind", "pcb"}}, sym, "Device:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = show("kicad_show_library", c.args);
    EXPECT_EQ(reply["surface"], "library") << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], "library_filter_failed");
    EXPECT_EQ(reply["navigation"]["editorHwnd"], c.editor);
    EXPECT_EQ(reply["navigation"]["filter"], c.filter);
  }
}

// ---- 3D chip ----

TEST_F(ShowVerbs, The3dChipNamesThePartItsFootprintEditorShows) {
  const kd::Hwnd fp = editor("Package_SO:SOIC-8_3.9x4.9mm_P1.27mm \xE2\x80\x94 Footprint Editor");
  desk_->set_menu(fp, {kd::menu_popup("&View", {kd::menu_command("3D Viewer\tAlt+3", 5001)})});
  kd::Hwnd viewer = 0;
  desk_->on_command(fp, 5001, [&, fp](kd::StandinDesktop& d) {
    kd::WindowSpec spec;
    spec.title = "3D Viewer \xE2\x80\x94 Package_SO:SOIC-8_3.9x4.9mm_P1.27mm";
    spec.className = "wxWindowNR";
    spec.pid = d.window(fp)->pid;
    spec.owner = fp;
    spec.rect = {100, 50, 100 + kWidth, 50 + kHeight};
    viewer = d.add_window(spec);
    d.add_control(viewer, "wxGLCanvas", "", {120, 70, 100 + kWidth - 20, 50 + kHeight - 20});
    d.set_pixels(viewer, canvas_pixels(kWidth, kHeight, true));
  });
  // Asked for another part: the editor shows SOIC-8, so the view is of it.
  const json wrong = show("kicad_show_3d_chip", {{"footprintName", "SOT-23"}, {"library", "Package_TO_SOT_SMD"}});
  EXPECT_EQ(wrong["success"], false) << wrong.dump(1);
  EXPECT_EQ(wrong["errorCode"], "wrong_part_in_3d_view");
  EXPECT_EQ(wrong["error"],
            "3D Viewer opened, but it was rendered from 'SOIC-8_3.9x4.9mm_P1.27mm' rather than the requested 'SOT-23'.");
  EXPECT_EQ(wrong["shows"]["verified"], false);
  EXPECT_EQ(wrong["surface"], "3d_chip");

  // Nothing asked: whatever the editor has loaded, not failed.
  desk_->destroy_window(viewer);
  const json any = show("kicad_show_3d_chip");
  ASSERT_EQ(any["success"], true) << any.dump(1);
  EXPECT_EQ(any["shows"]["requested"], nullptr);
  EXPECT_EQ(any["shows"]["footprint"], "SOIC-8_3.9x4.9mm_P1.27mm");
  EXPECT_EQ(any["shows"]["library"], "Package_SO");
  EXPECT_EQ(any["shows"]["verified"], false);
  EXPECT_EQ(any["evidence"]["canvasRendered"], true);

  // The part's model coverage, with KiCad 9's own footprint library: its
  // model does not resolve here, and the viewer's toggles may hide it.
  const fs::path config = home_ / ".config" / "kicad" / "9.0";
  fs::create_directories(config);
  std::ofstream(config / "fp-lib-table")
      << "(fp_lib_table\n  (version 7)\n  (lib (name \"Package_SO\")(type \"KiCad\")"
         "(uri \"/usr/share/kicad/footprints/Package_SO.pretty\")(options \"\")(descr \"\"))\n)\n";
  struct Case {
    const char* why;
    json render;
    std::string hint_start;
  };
  const std::vector<Case> cases = {
      {"SMD bodies hidden", {{"show_footprints_insert", false}},
       "The 3D viewer settings hide SMD models: a chip of that class shows pads only even when its model resolves."},
      {"only DNP hidden: the model's own warning", {{"show_footprints_dnp", false}},
       "The 3D view may show pads only: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream(config / "3d_viewer.json") << json({{"render", c.render}}).dump();
    desk_->destroy_window(viewer);
    const json chip = show("kicad_show_3d_chip", {{"footprintName", "soic-8_3.9x4.9mm_p1.27mm"}});
    ASSERT_EQ(chip["success"], true) << chip.dump(1);
    EXPECT_EQ(chip["shows"]["verified"], true) << "letter case aside, the editor shows the part";
    const json check = show("kicad_model_check", {{"library", "Package_SO"},
                                                  {"footprintName", "SOIC-8_3.9x4.9mm_P1.27mm"}});
    EXPECT_EQ(chip["models"]["warnings"], check["warnings"]);
    EXPECT_EQ(chip["models"]["count"], check["models"].size());
    EXPECT_EQ(chip["models"]["renderVerified"], false);
    EXPECT_TRUE(chip["_modelHint"].get<std::string>().starts_with(c.hint_start)) << chip["_modelHint"];
  }
}

// ---- 3D board ----

TEST_F(ShowVerbs, The3dBoardReportsTheSameModelCoverageAsTheModelCheck) {
  // KiCad 9's demo: five footprints, three of them with model references
  // that this machine's libraries cannot resolve.
  const fs::path demo = "/usr/share/kicad/demos/custom_pads_test";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 9's demos are missing: run scripts/install-deps.sh";
  const fs::path project = home_ / "pads";
  trelvo_test::copy_project(demo, project);
  const fs::path board = project / "custom_pads_test.kicad_pcb";
  const kd::Hwnd pcb = editor("custom_pads_test \xE2\x80\x94 PCB Editor");
  desk_->set_menu(pcb, {kd::menu_popup("&View", {kd::menu_command("3D &Viewer\tAlt+3", 3001)})});
  desk_->on_command(pcb, 3001, [&, pcb](kd::StandinDesktop& d) {
    kd::WindowSpec spec;
    spec.title = "3D Viewer \xE2\x80\x94 custom_pads_test";
    spec.className = "wxWindowNR";
    spec.pid = d.window(pcb)->pid;
    spec.owner = pcb;
    spec.rect = {100, 50, 100 + kWidth, 50 + kHeight};
    const kd::Hwnd viewer = d.add_window(spec);
    d.add_control(viewer, "wxGLCanvas", "", {120, 70, 100 + kWidth - 20, 50 + kHeight - 20});
    d.set_pixels(viewer, canvas_pixels(kWidth, kHeight, true));
  });
  const json reply = show("kicad_show_3d_board", {{"filePath", board.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["surface"], "3d_board");
  EXPECT_EQ(reply["evidence"]["canvasRendered"], true);
  const json check = show("kicad_model_check", {{"boardPath", board.string()}});
  ASSERT_EQ(check["success"], true) << check.dump(1);
  const json& models = reply["models"];
  EXPECT_EQ(models["counts"], check["counts"]);
  EXPECT_EQ(models["footprintsWithWarnings"], check["footprintsWithWarnings"]);
  EXPECT_EQ(models["renderVerified"], false);
  EXPECT_EQ(models["ok"], false);
  const json& counts = check["counts"];
  EXPECT_EQ(counts["missingModel"].get<int>() + counts["unresolvedModel"].get<int>(), 5) << counts.dump();
  EXPECT_TRUE(reply["_modelHint"].get<std::string>().starts_with(
      counts["missingModel"].dump() + " footprint(s) have no model and " + counts["unresolvedModel"].dump() +
      " reference a file KiCad cannot find; those render as pads only. kicad_model_check {boardPath} lists them."))
      << reply["_modelHint"];

  // Without a board the open one is shown and nothing is checked.
  const json open = show("kicad_show_3d_board");
  EXPECT_FALSE(open.contains("models")) << open.dump(1);
}

// ---- kicad_progress ----

TEST_F(ShowVerbs, AProgressPollNamesADialogAfterThreeSecondsAndTakesOneShotPerStep) {
  const kd::Hwnd fp = editor("Zelk:SOT-223 \xE2\x80\x94 Footprint Editor");
  kcore::ProgressRegistry& registry = kcore::progress_registry();
  registry.begin_operation("show_footprint", "warm", "Showing", "show-test-caller");
  registry.set_progress_step("show-test-caller", "show_footprint", "verifying the Footprint Editor window", 70);
  const json first = show("kicad_progress", {{"all", true}});
  ASSERT_EQ(first["busy"], true) << first.dump(1);
  const auto record = [](const json& reply) {
    for (const json& r : reply["active"])
      if (r.value("caller", "") == "show-test-caller") return r;
    return json();
  };
  const json shot = record(first)["stepShot"];
  EXPECT_EQ(shot["step"], "verifying the Footprint Editor window");
  EXPECT_EQ(shot["title"], desk_->window(fp)->title);
  EXPECT_TRUE(shot["image"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(record(show("kicad_progress", {{"all", true}}))["stepShot"], shot);
  EXPECT_EQ(api_.command_args("desktop_screenshot_window").size(), 1u) << "the second poll used the cached picture";
  EXPECT_EQ(api_.command_args("desktop_screenshot_window")[0]["resizeMax"], 640);

  // A modal dialog blocks from its third second after the first poll saw it;
  // KiCad's own loading dialog never does.
  kd::WindowSpec loading;
  loading.title = "Loading PCB";
  loading.className = "#32770";
  loading.owner = fp;
  loading.pid = desk_->window(fp)->pid;
  desk_->add_window(loading);
  kd::WindowSpec modal = loading;
  modal.title = "  ";
  const kd::Hwnd dialog = desk_->add_window(modal);
  kw::invalidate_window_cache();
  EXPECT_FALSE(record(show("kicad_progress", {{"all", true}})).contains("blockedBy"));
  clock_->advance(2s);
  kw::invalidate_window_cache();
  EXPECT_FALSE(record(show("kicad_progress", {{"all", true}})).contains("blockedBy"));
  clock_->advance(1500ms);
  kw::invalidate_window_cache();
  const json blocked = record(show("kicad_progress", {{"all", true}}));
  EXPECT_EQ(blocked["blockedBy"], "a KiCad dialog") << blocked.dump(1);
  EXPECT_EQ(blocked["stepLabel"], "waiting for you: a KiCad dialog");
  EXPECT_FALSE(blocked.contains("stepShot"));
  desk_->destroy_window(dialog);
  kw::invalidate_window_cache();
  EXPECT_FALSE(record(show("kicad_progress", {{"all", true}})).contains("blockedBy")) << "a closed dialog is forgotten";
  registry.end_operation("show_footprint", "show-test-caller");
}

}  // namespace show_verbs_test
