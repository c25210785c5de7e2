// Teardrops through KiCad's dialog (the stand-in desktop's "Set Teardrops",
// and the census against the real editor and KiCad 9's pcbnew), the footprint
// preview board (kicad-cli 10 and the real KiCad 10 editor open it), and the
// software OpenGL verb on a platform without DLL redirection.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/preview_board.h"
#include "kicad-core/windows/teardrops.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
using nlohmann::json;

json run_tool_verb(const std::string& verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  return reply ? *reply : json{{"dispatched", false}};
}

constexpr std::uint32_t kEditTeardropsId = 5123;
const std::vector<std::string> kBoxes = {"PTH pads", "SMD pads", "Vias", "Track to track", "Selected items only"};
const std::string kAddAction = "Add teardrops with default values for shape";
const std::string kRemoveAction = "Remove all teardrops";

// A PCB editor with Edit > Edit Teardrops... that opens KiCad's "Set
// Teardrops": five check boxes and two radio items seen only through UI
// Automation, and the Win32 buttons "Apply and Close" and "Close".
class TeardropDialog : public trelvo_test::DesktopApiTest {
 public:
  kd::Hwnd add_editor_without_item(const std::string& title) {
    const kd::Hwnd e = add_kicad_window(title);
    desk_->set_menu(e, {kd::menu_popup("&Edit", {kd::menu_command("&Undo", 1)})});
    return e;
  }

  TeardropDialog() { kw::invalidate_window_cache(); }
  ~TeardropDialog() override { kw::invalidate_window_cache(); }

  kd::Hwnd add_editor(const std::string& title, bool opens_dialog = true, bool apply_closes = true,
                      bool with_tracks_box = true) {
    const kd::Hwnd editor = add_kicad_window(title);
    desk_->set_menu(editor, {kd::menu_popup("&Edit", {kd::menu_command("&Undo\tCtrl+Z", 5001),
                                                      kd::menu_command("Edit &Teardrops...", kEditTeardropsId)})});
    if (!opens_dialog) return editor;
    desk_->on_command(editor, kEditTeardropsId, [=, this](kd::StandinDesktop& d) {
      kd::WindowSpec spec;
      spec.title = "Set Teardrops";
      spec.className = "wxWindowNR";
      spec.owner = editor;
      spec.pid = d.window(editor)->pid;
      spec.rect = {300, 300, 800, 700};
      dialog_ = d.add_window(spec);
      for (const std::string& box : kBoxes) {
        if (box == "Track to track" && !with_tracks_box) continue;
        boxes_[box] = d.add_uia_node(dialog_, {.name = box, .controlType = kd::kUiaCheckBoxControlType,
                                               .invokable = false, .toggleable = true});
      }
      for (const std::string& action : {kAddAction, kRemoveAction})
        d.add_uia_node(dialog_, {.name = action, .controlType = 50013, .invokable = false, .selectable = true},
                       [this, action](kd::StandinDesktop&) { chosen_ = action; });
      const kd::Hwnd apply = d.add_control(dialog_, "Button", "&Apply and Close");
      const kd::Hwnd close = d.add_control(dialog_, "Button", "Close");
      const kd::Hwnd dialog = dialog_;
      // The boxes as the dialog held them when it was applied.
      d.on_press(apply, [this, dialog, apply_closes](kd::StandinDesktop& dd) {
        applied_ = true;
        for (const auto& [name, ref] : boxes_) applied_boxes_[name] = dd.toggled(ref).value_or(false);
        if (apply_closes) dd.destroy_window(dialog);
      });
      d.on_press(close, [this, dialog](kd::StandinDesktop& dd) { closed_ = true; dd.destroy_window(dialog); });
    });
    return editor;
  }


  kd::ScopedManualClock clock_;
  kd::Hwnd dialog_ = 0;
  std::map<std::string, std::uint64_t> boxes_;
  std::map<std::string, bool> applied_boxes_;
  std::string chosen_;
  bool applied_ = false;
  bool closed_ = false;
};

TEST_F(TeardropDialog, CheckBoxesFollowTheArgumentsAndTheActionIsChosen) {
  struct Case {
    std::string name;
    json args;
    std::map<std::string, bool> boxes;
    std::string action;
  };
  const auto all = [](bool pth, bool smd, bool vias, bool tracks, bool selected) {
    return std::map<std::string, bool>{{"PTH pads", pth}, {"SMD pads", smd}, {"Vias", vias},
                                       {"Track to track", tracks}, {"Selected items only", selected}};
  };
  const Case cases[] = {
      {"defaults", json::object(), all(true, true, true, true, false), kAddAction},
      {"vias off unticks PTH pads too", {{"vias", false}}, all(false, true, false, true, false), kAddAction},
      {"tracks off", {{"tracks", false}}, all(true, true, true, false, false), kAddAction},
      {"tJunctions wins over tracks off", {{"tracks", false}, {"tJunctions", true}}, all(true, true, true, true, false),
       kAddAction},
      {"not booleans count as absent", {{"vias", "no"}, {"smdPads", 0}, {"selectedOnly", "yes"}},
       all(true, true, true, true, false), kAddAction},
      {"remove, selection only", {{"remove", true}, {"selectedOnly", true}, {"pthPads", false}},
       all(false, true, true, true, true), kRemoveAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk_->reset();
    boxes_.clear();
    chosen_.clear();
    applied_ = closed_ = false;
    kw::invalidate_window_cache();
    add_editor("*amp — PCB Editor");  // unsaved: the stem still matches
    json args = c.args;
    args["filePath"] = "/boards/amp.kicad_pcb";
    args["save"] = false;
    const json r = run_tool_verb("kicad_teardrops", args);
    ASSERT_TRUE(r.value("success", false)) << r.dump(1);
    EXPECT_EQ(applied_boxes_, c.boxes);
    EXPECT_EQ(chosen_, c.action);
    EXPECT_TRUE(applied_);
    EXPECT_FALSE(closed_);
    std::vector<std::string> steps;
    for (const std::string& box : kBoxes)
      steps.push_back(c.boxes.at(box) ? "set:" + box + "=on" : "unchanged:" + box);
    steps.push_back("select:" + c.action);
    steps.push_back("apply and close");
    EXPECT_EQ(r["steps"], json(steps));
    EXPECT_EQ(r["dialogSteps"], r["steps"]);
    // No IPC API here: the counts and what follows from them are unknown.
    for (const char* key : {"before", "after", "added", "removed", "mutated", "revision", "saveError"})
      EXPECT_TRUE(r[key].is_null()) << key;
    EXPECT_EQ(r["saved"], false);
    EXPECT_EQ(r["output"], std::string("Teardrops ") + (c.action == kRemoveAction ? "removed" : "applied") +
                               " through KiCad's dialog (counts need the IPC API)");
    EXPECT_EQ(r["dialogsLeft"], json::array());
  }
}

TEST_F(TeardropDialog, FailuresSayWhatHappenedAndCloseTheDialog) {
  struct Case {
    std::string name;
    std::function<void(TeardropDialog&)> setup;
    json args;
    std::string code;
    std::string error;
    bool close_pressed = false;
  };
  const Case cases[] = {
      {"force", [](TeardropDialog& t) { t.add_editor("amp — PCB Editor"); }, {{"force", true}}, "not_supported",
       "KiCad's Set Teardrops has no way to force a teardrop that breaks a rule"},
      {"other board", [](TeardropDialog& t) { t.add_editor("amp — PCB Editor"); },
       {{"filePath", "C:/p/other.kicad_pcb"}}, "board_not_open", "other is not open in a PCB editor"},
      {"no editor", [](TeardropDialog&) {}, json::object(), "board_not_open", "no PCB editor is open"},
      {"no menu item", [](TeardropDialog& t) { t.add_editor_without_item("amp — PCB Editor"); }, json::object(),
       "menu_not_found", "the PCB editor has no Edit Teardrops... command"},
      {"no dialog", [](TeardropDialog& t) { t.add_editor("amp — PCB Editor", false); }, json::object(),
       "dialog_not_shown", "KiCad did not show the Set Teardrops dialog within 15 s"},
      {"missing check box", [](TeardropDialog& t) { t.add_editor("amp — PCB Editor", true, true, false); },
       json::object(), "dialog_control_failed",
       "Set Teardrops: control_not_found: no check box Track to track on", true},
      {"stays open", [](TeardropDialog& t) { t.add_editor("amp — PCB Editor", true, false); }, json::object(),
       "dialog_still_open", "Set Teardrops is still open after 150 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk_->reset();
    closed_ = applied_ = false;
    kw::invalidate_window_cache();
    c.setup(*this);
    json args = c.args;
    args["save"] = false;
    const json r = run_tool_verb("kicad_teardrops", args);
    EXPECT_EQ(r["success"], false) << r.dump(1);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << r.dump(1);
    EXPECT_TRUE(r.contains("_hint"));
    EXPECT_EQ(closed_, c.close_pressed);
    if (c.close_pressed) { EXPECT_FALSE(applied_) << "nothing is applied after a failed control"; }
  }
}

TEST_F(TeardropDialog, ASaveWithoutTheApiIsReportedNotFailed) {
  add_editor("amp — PCB Editor");
  const json r = run_tool_verb("kicad_teardrops", {{"filePath", (home_ / "amp.kicad_pcb").string()}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["saved"], false);
  EXPECT_TRUE(r["saveError"].is_string());
  EXPECT_EQ(std::count(r["steps"].begin(), r["steps"].end(), "save"), 0);
}

TEST(TeardropCensus, CountsTeardropItemsNotTheirSettings) {
  const std::string text =
      "(kicad_pcb (pad \"1\" (teardrops (best_length_ratio 0.5)))\n"
      " (zone (attr (teardrop (type padvia))))\n (zone (attr\n\t(teardrop\n (type trackend))))"
      " (zone (attr (teardrop)))(teardrop_x 1))";
  EXPECT_EQ(kw::count_teardrop_items(text), 3u);
  EXPECT_EQ(kw::count_teardrop_items("(teardrops)(teardrop"), 0u);
  EXPECT_EQ(kw::count_teardrop_items(""), 0u);
}

// ---- the preview board ----

std::string footprint_text(const fs::path& p) { return trelvo_test::read_file(p); }

const fs::path kR0603 = "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod";

class PreviewBoard : public trelvo_test::DesktopApiTest {
 protected:
  PreviewBoard() {
    if (!fs::exists(kR0603)) ADD_FAILURE() << kR0603 << " is missing: run scripts/install-deps.sh (kicad-footprints)";
  }
  json place(json args) {
    if (!args.contains("open")) args["open"] = false;
    return run_tool_verb("kicad_place_footprint", args);
  }
};

TEST_F(PreviewBoard, FootprintTextsAreSplicedAndNamesStayInThePreviewFolder) {
  const std::string r0603 = kcore::base64_encode(footprint_text(kR0603));
  // StickHub's own LED: its name carries dots, which the preview keeps.
  const std::string kDuoLed = "Duo_LED_1.6x0.8_Kingbright_APHB1608LZGKSURKC";
  const std::string duo_led = kcore::base64_encode(
      footprint_text(trelvo_test::kDemos9 / "stickhub/footprints.pretty" / (kDuoLed + ".kicad_mod")));
  const std::string legacy = kcore::base64_encode(
      "  (module Legacy_Part (layer F.Cu) (tedit 0)\n  (fp_text reference REF** (at 0 0) (layer F.SilkS)\n"
      "    (effects (font (size 1 1) (thickness 0.15))))\n  (pad 1 smd rect (at 0 0) (size 1 1) (layers F.Cu))\n)\n ");
  struct Case {
    std::string name;
    json args;
    std::string file;    // the preview's file name
    std::string placed;  // what must follow the anchor
    std::string reply_name;
  };
  const Case cases[] = {
      {"KiCad library footprint, default place", {{"fileContent", r0603}}, "zelk-place-R_0603_1608Metric.kicad_pcb",
       "(at 148 105)", "R_0603_1608Metric"},
      {"x given", {{"fileContent", r0603}, {"x", 10.5}, {"y", "no"}}, "zelk-place-R_0603_1608Metric.kicad_pcb",
       "(at 10.5 105)", "R_0603_1608Metric"},
      {"path in the name", {{"fileContent", r0603}, {"footprintName", "../../etc/x..y\\z:1"}},
       "zelk-place-.._.._etc_x..y_z_1.kicad_pcb", "(at 148 105)", "../../etc/x..y\\z:1"},
      {"a name's dots and spaces stay", {{"fileContent", duo_led}}, "zelk-place-" + kDuoLed + ".kicad_pcb",
       "(at 148 105)", kDuoLed},
      {"every character Windows refuses", {{"fileContent", r0603}, {"footprintName", "a<b>c\"d|e?f*g h\x01.é"}},
       "zelk-place-a_b_c_d_e_f_g h_.é.kicad_pcb", "(at 148 105)", "a<b>c\"d|e?f*g h\x01.é"},
      {"KiCad 5 module", {{"fileContent", legacy}, {"fileName", "C:/libs/Old.kicad_mod"}},
       "zelk-place-Old.kicad_pcb", "(at 148 105)", "Old"},
  };
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  ASSERT_FALSE(found.installs.empty()) << "KiCad must be detected: run scripts/install-deps.sh";
  const fs::path folder = *kcore::kicad_documents_dir(found.installs.front().version);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = place(c.args);
    ASSERT_EQ(r.value("success", false), true) << r.dump(1);
    EXPECT_EQ(r["boardPath"], (folder / c.file).string());
    EXPECT_EQ(r["footprintName"], c.reply_name);
    EXPECT_EQ(r["opened"], false);
    EXPECT_EQ(r["mechanism"], "file");
    EXPECT_FALSE(r.contains("pid"));
    const std::string board = trelvo_test::read_file(folder / c.file);
    EXPECT_NE(board.find(c.placed), std::string::npos);
    EXPECT_TRUE(kcore::check_pcb_text(board)) << "the preview reads as a board";
    EXPECT_EQ(board.back(), '\n');
  }
  // Every preview landed in the folder and nowhere else (KiCad's detection
  // may write its own settings under the same home).
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(home_))
    if (e.is_regular_file() && e.path().filename().string().find("zelk-place") != std::string::npos)
      names.push_back(fs::relative(e.path(), home_).string());
  std::sort(names.begin(), names.end());
  const std::string in = fs::relative(folder, home_).string() + "/";
  EXPECT_EQ(names, (std::vector<std::string>{in + "zelk-place-.._.._etc_x..y_z_1.kicad_pcb",
                                             in + "zelk-place-" + kDuoLed + ".kicad_pcb",
                                             in + "zelk-place-Old.kicad_pcb", in + "zelk-place-R_0603_1608Metric.kicad_pcb",
                                             in + "zelk-place-a_b_c_d_e_f_g h_.é.kicad_pcb"}));
  const std::string legacy_board = trelvo_test::read_file(folder / "zelk-place-Old.kicad_pcb");
  EXPECT_NE(legacy_board.find("(footprint Legacy_Part (layer \"F.Cu\")\n\t\t(uuid \""), std::string::npos) << legacy_board;
}

TEST_F(PreviewBoard, BadContentIsRefusedAndNothingIsWritten) {
  struct Case {
    json args;
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "missing_arg", "No fileContent (base64 .kicad_mod) specified"},
      {{{"fileContent", "  "}}, "missing_arg", "No fileContent (base64 .kicad_mod) specified"},
      {{{"fileContent", "@@@"}}, "bad_content", "could not decode fileContent: "},
      {{{"fileContent", kcore::base64_encode("(kicad_pcb (version 1))")}}, "bad_content",
       "fileContent is not a .kicad_mod (must start with '(footprint' or '(module')"},
      {{{"fileContent", kcore::base64_encode("(module X (layer 3) (pad 1 smd rect))")}}, "bad_content",
       "footprint has no (layer \"...\") token to anchor the placement"},
      {{{"fileContent", kcore::base64_encode("(footprint \"X\" (layer \"F.Cu\") (pad \"1\" smd")}}, "bad_content",
       "the footprint does not read as part of a board: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json r = place(c.args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << r.dump(1);
    EXPECT_TRUE(r.contains("_hint"));
  }
  EXPECT_FALSE(fs::exists(home_ / "Documents")) << "nothing written";
}

TEST_F(PreviewBoard, AFailedStartLeavesTheBoardAndSaysSo) {
  desk_->fail_spawn("CreateProcessW(pcbnew): access denied");
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  ASSERT_FALSE(found.installs.empty()) << "KiCad must be detected: run scripts/install-deps.sh";
  const std::string bin = found.installs.front().binDir;
  if (!kw::kicad_program_path(bin, "pcbnew")) GTEST_SKIP() << "no pcbnew beside " << bin << " to start";
  const json r = run_tool_verb("kicad_place_footprint",
                               {{"fileContent", kcore::base64_encode(footprint_text(kR0603))}});
  EXPECT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["opened"], false);
  EXPECT_EQ(r.value("output", "").rfind("Board written but pcbnew launch failed: ", 0), 0u) << r.dump(1);
  EXPECT_EQ(r["_hint"], "Open it manually: " + r["boardPath"].get<std::string>());
  EXPECT_TRUE(fs::exists(r["boardPath"].get<std::string>()));
}

// The preview written for a KiCad library footprint loads in kicad-cli 10 and
// in the real KiCad 10 PCB editor, whose API then lists it.
TEST_F(PreviewBoard, KicadTenLoadsThePreview) {
  const json r = place({{"fileContent", kcore::base64_encode(footprint_text(kR0603))}, {"x", 50}, {"y", 40}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  const fs::path board = r["boardPath"].get<std::string>();

  const fs::path report = home_ / "drc.json";
  const kplat::ChildRun drc = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--output", report.string(), board.string()}, 120);
  ASSERT_EQ(drc.exit_code, 0) << drc.stdout_text << drc.stderr_text;
  const json drc_json = json::parse(trelvo_test::read_file(report));
  EXPECT_EQ(drc_json.value("kicad_version", "").rfind("10.", 0), 0u) << drc_json.dump().substr(0, 300);

  trelvo_test::LiveEditor editor(
      trelvo_test::LiveEditorOptions{.demo_folder = board.parent_path().string(), .board_file = board.filename().string()});
  const json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  kcore::Result<kcore::ipc::ResolvedLiveBoard> live =
      kcore::ipc::resolve_live_board(trelvo::live_target_arg(args), {});
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_NE(live->text.find("R_0603_1608Metric"), std::string::npos);
  EXPECT_NE(live->text.find("(at 50 40)"), std::string::npos);
}

// ---- teardrops counted on the board the real editor holds ----

// A KiCad 9 demo board with three teardrop areas written in, as KiCad writes
// them; KiCad 9's pcbnew and the census read it independently.
TEST(TeardropCensusLive, TheEditorsBoardCountsAsKicadNineReadsIt) {
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad9) / "ecc83";
  ASSERT_TRUE(fs::exists(demo / "ecc83-pp.kicad_pcb")) << "run scripts/install-deps.sh (kicad-demos)";
  const fs::path dir = trelvo_test::make_temp_dir("zelk-teardrops-");
  std::string text = trelvo_test::read_file(demo / "ecc83-pp.kicad_pcb");
  std::string zones;
  for (int i = 0; i < 3; ++i) {
    const std::string x = std::to_string(120 + 3 * i);
    zones += "\t(zone\n\t\t(net 1)\n\t\t(net_name \"GND\")\n\t\t(layer \"B.Cu\")\n\t\t(uuid \"5e1d0c0a-0000-4000-8000-00000000000" +
             std::to_string(i) + "\")\n\t\t(name \"$teardrop_padvia$\")\n\t\t(hatch full 0.1)\n\t\t(priority " +
             std::to_string(30000 + i) + ")\n\t\t(attr\n\t\t\t(teardrop\n\t\t\t\t(type padvia)\n\t\t\t)\n\t\t)\n"
             "\t\t(connect_pads yes\n\t\t\t(clearance 0)\n\t\t)\n\t\t(min_thickness 0.0254)\n\t\t(filled_areas_thickness no)\n"
             "\t\t(fill yes\n\t\t\t(thermal_gap 0.5)\n\t\t\t(thermal_bridge_width 0.5)\n\t\t\t(island_removal_mode 1)\n"
             "\t\t\t(island_area_min 10)\n\t\t)\n\t\t(polygon\n\t\t\t(pts\n\t\t\t\t(xy " + x + " 80) (xy " + x +
             ".5 80.2) (xy " + x + ".5 79.8)\n\t\t\t)\n\t\t)\n\t)\n";
  }
  text.insert(text.rfind(')'), zones);
  const fs::path board = dir / "ecc83-pp.kicad_pcb";
  std::ofstream(board) << text;

  const std::string script =
      "import sys\nsys.path.insert(0, '/usr/lib/python3/dist-packages')\nimport pcbnew\n"
      "b = pcbnew.LoadBoard(sys.argv[1])\nprint(sum(1 for z in b.Zones() if z.IsTeardropArea()))\n";
  const trelvo_test::ArgvResult kicad9 = trelvo_test::run_argv({"/usr/bin/python3", "-c", script, board.string()});
  ASSERT_EQ(kicad9.exit_code, 0) << "KiCad 9's pcbnew (python3 -c 'import pcbnew') is needed: " << kicad9.err;
  const std::uint64_t pcbnew_count = std::stoull(kicad9.out);
  EXPECT_EQ(pcbnew_count, 3u);

  trelvo_test::LiveEditor editor(
      trelvo_test::LiveEditorOptions{.demo_folder = dir.string(), .board_file = "ecc83-pp.kicad_pcb"});
  const json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  const std::optional<kw::TeardropCensus> census = kw::live_teardrop_census(trelvo::live_target_arg(args));
  ASSERT_TRUE(census) << "the editor's board could not be read";
  EXPECT_EQ(census->count, pcbnew_count);
  EXPECT_EQ(census->revision.size(), 64u);
  const std::optional<kw::TeardropCensus> again = kw::live_teardrop_census(trelvo::live_target_arg(args));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, census->revision) << "the same board text, the same revision";
  fs::remove_all(dir);
}

// ---- software OpenGL ----

TEST_F(PreviewBoard, SoftwareOpenGlIsWindowsOnly) {
  // Built key for key: no platform key, and nothing is fetched off Windows.
  const json r = run_tool_verb("kicad_enable_software_opengl", json::object());
  EXPECT_EQ(r, (json{{"success", false},
                     {"errorCode", "unsupported_platform"},
                     {"error", "Windows-only"},
                     {"_hint", "Mesa llvmpipe DotLocal redirection only applies to KiCad's Windows build."}}))
      << r.dump();
  // kicad_describe names the code the caller gets.
  const trelvo::VerbSpec* spec = trelvo::find_verb("kicad_enable_software_opengl");
  ASSERT_NE(spec, nullptr);
  const auto pitfalls = trelvo::pitfalls_of(*spec);
  EXPECT_TRUE(std::any_of(pitfalls.begin(), pitfalls.end(), [](std::string_view t) {
    return t.find("fails with unsupported_platform") != std::string_view::npos;
  }));
}

}  // namespace
