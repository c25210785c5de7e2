// What KiCad's windows and dialogs are, read from real titles and texts, and
// which KiCad opens a file and what its launch leaves behind: the pure parts
// of the windows family, apart from its desktop fixture.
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
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
namespace kw = kcore::windows;
using nlohmann::json;


// The KiCad chosen for a file is the first, newest first, that reads its
// version; one whose version is unknown is not refused on a guess.
TEST(OpenDocumentChoice, TheFirstKicadThatReadsTheFilesVersionIsChosen) {
  auto kicad = [](const std::string& version) {
    kcore::KicadInstall k;
    k.cliVersion = version;
    k.binDir = "/kicad-" + (version.empty() ? std::string("unknown") : version) + "/bin";
    return k;
  };
  struct Case {
    const char* why;
    std::vector<std::string> installed;
    kw::WindowKind editor;
    std::optional<std::int64_t> version;
    std::string chosen;  // the bin folder, or the refusal's message end
  };
  const auto board = kw::WindowKind::PcbEditor;
  const auto sheet = kw::WindowKind::SchematicEditor;
  const Case cases[] = {
      {"the newest reads it", {"10.0.6", "9.0.8"}, board, 20260206, "/kicad-10.0.6/bin"},
      {"the primary reads an older file", {"10.0.6", "9.0.8"}, board, 20241229, "/kicad-10.0.6/bin"},
      {"KiCad 9 reads its own", {"9.0.8"}, board, 20241229, "/kicad-9.0.8/bin"},
      {"a file without a version", {"9.0.8"}, board, std::nullopt, "/kicad-9.0.8/bin"},
      {"past KiCad 9, an unknown version is tried", {"9.0.8", ""}, board, 20260206, "/kicad-unknown/bin"},
      {"a release newer than this build knows", {"11.0.0"}, board, 20990101, "/kicad-11.0.0/bin"},
      {"none reads a KiCad 10 board", {"9.0.8", "8.0.1"}, board, 20260206,
       "new.kicad_pcb has file version 20260206 (KiCad 10), newer than every installed KiCad reads: KiCad 9.0.8 "
       "reads boards up to version 20241229, KiCad 8.0.1 reads boards up to version 20240108"},
      {"none reads a KiCad 10 sheet", {"9.0.8"}, sheet, 20260306,
       "new.kicad_pcb has file version 20260306 (KiCad 10), newer than every installed KiCad reads: KiCad 9.0.8 "
       "reads schematics up to version 20250114"},
      {"past KiCad 10", {"10.0.6"}, board, 20990101,
       "new.kicad_pcb has file version 20990101 (newer than KiCad 10), newer than every installed KiCad reads: "
       "KiCad 10.0.6 reads boards up to version 20260206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<kcore::KicadInstall> installs;
    for (const std::string& v : c.installed) installs.push_back(kicad(v));
    const kcore::Result<kcore::KicadInstall> got = kw::kicad_reading_file(installs, c.editor, "new.kicad_pcb", c.version);
    if (c.chosen.front() == '/') {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->binDir, c.chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "file_too_new");
      EXPECT_EQ(got.error().message, c.chosen);
    }
  }
  EXPECT_EQ(kw::kicad_reading_file({}, board, "x.kicad_pcb", 1).error().code, "not_installed");
}

// Opening a file picks the KiCad that reads its version, and a session
// without a display is refused before any editor starts: servers without
// DISPLAY, one finding KiCad 10 (the shim) and KiCad 9, one KiCad 9 alone.
TEST(OpenInHeadlessSession, TheKicadThatReadsTheFileIsNamedAndNothingStarts) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  ASSERT_TRUE(fs::exists("/usr/bin/kicad-cli")) << "KiCad 9 is missing: run scripts/install-deps.sh";
  trelvo_test::TempDir dir{"zelk-open-headless-"};
  const fs::path demo = trelvo_test::kDemos9 / "ecc83";
  std::map<std::string, fs::path> files;
  for (const char* ext : {".kicad_pcb", ".kicad_sch"}) {
    files[std::string("9") + ext] = dir.path / (std::string("nine") + ext);
    files[std::string("10") + ext] = dir.path / (std::string("ten") + ext);
    fs::copy_file(demo / (std::string("ecc83-pp") + ext), files[std::string("9") + ext]);
    fs::copy_file(demo / (std::string("ecc83-pp") + ext), files[std::string("10") + ext]);
    const kplat::ChildRun up = trelvo_test::run_kicad_cli(
        trelvo_test::kCli10, {ext == std::string(".kicad_pcb") ? "pcb" : "sch", "upgrade", "--force",
                              files[std::string("10") + ext].string()});
    ASSERT_EQ(up.exit_code, 0) << up.stderr_text;
  }
  const std::string both = trelvo_test::kCli10.parent_path().string() + ":/usr/bin:/bin";
  struct Case {
    const char* why;
    std::string path;  // the server's PATH
    const char* verb;
    std::string file;
    const char* code;
    std::string named;  // in the error
  };
  const Case cases[] = {
      {"a KiCad 10 board opens in KiCad 10", both, "kicad_open_board", "10.kicad_pcb", "no_display", "KiCad 10."},
      {"a KiCad 9 board opens in the newest", both, "kicad_open_board", "9.kicad_pcb", "no_display", "KiCad 10."},
      {"a KiCad 10 board KiCad 9 cannot read", "/usr/bin:/bin", "kicad_open_board", "10.kicad_pcb", "file_too_new",
       "has file version 20260206 (KiCad 10), newer than every installed KiCad reads: KiCad 9.0.8 reads boards up to "
       "version 20241229"},
      {"a KiCad 10 sheet KiCad 9 cannot read", "/usr/bin:/bin", "kicad_open_schematic", "10.kicad_sch",
       "file_too_new", "KiCad 9.0.8 reads schematics up to version 20250114"},
      {"a KiCad 9 board in KiCad 9", "/usr/bin:/bin", "kicad_open_board", "9.kicad_pcb", "no_display", "KiCad 9.0.8"},
  };
  std::map<std::string, std::unique_ptr<trelvo_test::ServerProcess>> servers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto& server = servers[c.path];
    if (!server) {
      server = std::make_unique<trelvo_test::ServerProcess>(trelvo_test::ServerOptions()
                                                                .with_env("PATH", c.path)
                                                                .with_env("ProgramFiles", "/nonexistent-zelk")
                                                                .without_env("DISPLAY")
                                                                .without_env("WAYLAND_DISPLAY"));
      trelvo_test::post_command(server->port(), {{"command", "describe"}});
    }
    const trelvo_test::HttpResult r = trelvo_test::post_command(
        server->port(), {{"command", c.verb}, {"args", {{"filePath", files.at(c.file).string()}, {"waitSeconds", 3}}}});
    json reply = r.json();
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_FALSE(reply.contains("pid")) << "nothing was started";
    if (std::string(c.code) == "no_display") {
      EXPECT_NE(error.find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos) << error;
      const bool ten = c.path == both;
      EXPECT_EQ(reply["program"], ten ? trelvo_test::kCli10.parent_path().string() + "/pcbnew" : "/usr/bin/pcbnew");
      EXPECT_EQ(reply["kicadVersion"].get<std::string>().rfind(ten ? "10." : "9.", 0), 0u) << reply.dump(1);
    } else {
      EXPECT_EQ(reply["fileVersion"], c.file.rfind("10", 0) == 0 && c.verb == std::string("kicad_open_board")
                                          ? 20260206
                                          : 20260306);
    }
  }
  for (const auto& [path, server] : servers)
    EXPECT_FALSE(fs::exists(server->home() / ".local" / "share" / "Zelk Bridge" / "kicad-logs"))
        << "no editor's launch log: nothing was started under " << path;
}

// A display that is named but not there: KiCad 9's pcbnew starts, GTK cannot
// open the display, and the reply names the display from the launch log
// rather than blaming the file.
TEST(OpenInHeadlessSession, AnEditorThatFindsNoDisplayIsToldFromItsLaunchLog) {
  ASSERT_TRUE(fs::exists("/usr/bin/pcbnew")) << "KiCad 9 is missing: run scripts/install-deps.sh";
  trelvo_test::TempDir dir{"zelk-open-nodisplay-"};
  const fs::path board = dir.path / "nine.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb", board);
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions()
                                        .with_env("PATH", "/usr/bin:/bin")
                                        .with_env("ProgramFiles", "/nonexistent-zelk")
                                        .with_env("DISPLAY", ":987")
                                        .without_env("WAYLAND_DISPLAY"));
  const json reply = trelvo_test::post_command(server.port(), {{"command", "kicad_open_board"},
                                                               {"args", {{"filePath", board.string()}, {"waitSeconds", 30}}}})
                         .json();
  EXPECT_EQ(reply["success"], false) << reply.dump(1);
  EXPECT_EQ(reply["errorCode"], "editor_exited") << reply.dump(1);
  const std::string hint = reply.value("_hint", "");
  EXPECT_NE(hint.find("pcbnew could not reach the display"), std::string::npos) << hint;
  EXPECT_NE(hint.find("Unable to initialize GTK"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("probably failed to load"), std::string::npos) << hint;
}

// ---- the background start ----

TEST(LaunchLogs, LabelsAreSanitisedAndNamesNeverReused) {
  EXPECT_EQ(kw::sanitize_launch_label("show 3d/chip!!"), "show-3d-chip-");
  EXPECT_EQ(kw::sanitize_launch_label("%%"), "-");
  EXPECT_EQ(kw::sanitize_launch_label(""), "kicad");
  EXPECT_EQ(kw::sanitize_launch_label("a-%b"), "a--b");
  EXPECT_EQ(kw::sanitize_launch_label(std::string(50, 'x')).size(), 40u);
  const fs::path dir = kplat::make_temp_dir("zelk-launch-logs-");
  for (int i = 0; i < 12; ++i) {
    const fs::path old = dir / ("2026010" + std::to_string(i % 10) + "-00000" + std::to_string(i / 10) + "-old.log");
    std::ofstream(old) << i;
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 - i));
  }
  kw::prune_launch_logs(dir, 9);
  const fs::path first = kw::launch_log_path(dir, "20260101-120000", "launch");
  std::ofstream(first) << "x";
  const fs::path second = kw::launch_log_path(dir, "20260101-120000", "launch");
  EXPECT_EQ(first.filename(), "20260101-120000-launch.log");
  EXPECT_EQ(second.filename(), "20260101-120000-launch-2.log");
  EXPECT_EQ(kplat::list_kicad_log_files(dir).size(), 10u);
  fs::remove_all(dir);
}

// ---- what KiCad's windows and dialogs are, from real titles and texts ----

// Titles read from KiCad 9.0.8 and 10.0.6 under Xvfb on the ecc83 demo
// (xwininfo -root -children), and dialog texts from KiCad's own message
// catalogue (kicad.mo), so the words match what KiCad shows.
TEST(WindowWords, RealKicadTitlesAreClassifiedAndParsed) {
  struct Case {
    std::string title;
    std::string image;
    kw::WindowKind kind;
    std::string document;
    bool unsaved;
    bool scratch;
  };
  using K = kw::WindowKind;
  const Case cases[] = {
      {"ecc83-pp — PCB Editor", "pcbnew", K::PcbEditor, "ecc83-pp", false, false},  // 9 and 10 alike
      {"*ecc83-pp — PCB Editor", "pcbnew", K::PcbEditor, "ecc83-pp", true, false},
      {"ecc83-pp - PCB Editor", "pcbnew.exe", K::PcbEditor, "ecc83-pp", false, false},
      {"ecc83-pp — Schematic Editor", "eeschema", K::SchematicEditor, "ecc83-pp", false, false},
      {"*ecc83-pp [/] — Schematic Editor", "eeschema", K::SchematicEditor, "ecc83-pp", true, false},
      {"untitled [Unsaved] — Schematic Editor", "eeschema", K::SchematicEditor, "untitled", false, true},
      // KiCad 10's PCB editor before its board has loaded.
      {"PCB Editor", "pcbnew", K::PcbEditor, "", false, false},
      // The project manager puts the project first in 9 and 10.
      {"ecc83-pp — KiCad 9.0", "kicad", K::ProjectManager, "", false, false},
      {"ecc83-pp — KiCad 10.0", "kicad", K::ProjectManager, "", false, false},
      {"ecc83-pp - KiCad 9.0", "kicad.exe", K::ProjectManager, "", false, false},
      {"KiCad 9.0", "kicad", K::ProjectManager, "", false, false},
      {"notes — KiCad Forum", "firefox", K::Other, "", false, false},
  };
  for (const Case& c : cases) {
    kd::WindowInfo w;
    w.title = c.title;
    w.className = "wxWindowNR";
    w.image = c.image;
    EXPECT_EQ(kw::classify_kicad_window(w), c.kind) << c.title;
    if (c.kind == K::PcbEditor || c.kind == K::SchematicEditor) {
      EXPECT_EQ(kw::window_document_name(c.title) == c.document || c.document.empty(), true) << c.title;
      EXPECT_EQ(kw::is_unsaved_title(c.title), c.unsaved) << c.title;
      EXPECT_EQ(kw::is_scratch_document(c.title), c.scratch) << c.title;
    }
  }
  EXPECT_FALSE(kw::is_project_manager_title("ecc83-pp — KiCad Footprint Editor"));
  EXPECT_FALSE(kw::is_project_manager_title("Release notes - KiCad blog"));
}

TEST(WindowWords, KicadsOwnDialogTextsGetTheirDisposition) {
  using D = kw::DialogDisposition;
  struct Case {
    std::string title, body;
    D normal, all;
    bool save, opengl;
  };
  const Case cases[] = {
      {"Save Changes?", "Save changes to 'ecc83-pp.kicad_pcb' before closing?", D::Keep, D::Keep, true, false},
      {"Confirmation", "The current PCB has been modified.  Save changes?", D::Keep, D::Keep, true, false},
      // The recovery prompt holds the user's last edits: never pressed on their behalf.
      {"Confirmation",
       "Well this is potentially embarrassing!\nIt appears that the last time you were editing\n/p/ecc83-pp.kicad_pcb\n"
       "KiCad exited before saving.\n\nDo you wish to open the auto-saved file instead?",
       D::Keep, D::Dismissable, false, false},
      {"File Open Warning", "PCB 'ecc83-pp.kicad_pcb' is already open by 'ann' at 'desk-2'.", D::Keep, D::Dismissable,
       false, false},
      {"Warning",
       "This file was created by an older version of KiCad. It will be converted to the new format when saved.",
       D::BenignNotice, D::BenignNotice, false, false},
      {"Error", "Could not use OpenGL, falling back to software rendering", D::BenignNotice, D::BenignNotice, false,
       true},
      {"KiCad Setup", "Welcome to KiCad 10.0!", D::BenignNotice, D::BenignNotice, false, false},
      {"Configure KiCad Settings Path", "Welcome to KiCad 9.0!", D::BenignNotice, D::BenignNotice, false, false},
      {"Loading PCB", "", D::Progress, D::Progress, false, false},
      {"Loading Schematic", "Save changes?", D::Progress, D::Progress, true, false},
      {"Plotting", "Elapsed time: 0:03", D::Progress, D::Progress, false, false},
      {"Anything", "Remaining time: 0:10", D::Progress, D::Progress, false, false},
      // A tool window is someone's on-purpose work, even with a benign phrase.
      {"Preferences", "Could not use OpenGL", D::Keep, D::BenignNotice, false, true},
      {"Board Setup", "", D::Keep, D::Dismissable, false, false},
      {"preferences - 9.0", "", D::Keep, D::Dismissable, false, false},
      {"Preferencesx", "", D::Keep, D::Dismissable, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kw::dialog_disposition(c.title, c.body, false), c.normal) << c.title << " / " << c.body;
    EXPECT_EQ(kw::dialog_disposition(c.title, c.body, true), c.all) << c.title << " / " << c.body;
    EXPECT_EQ(kw::is_save_prompt(c.title, c.body), c.save) << c.title;
    EXPECT_EQ(kw::is_opengl_notice(c.title, c.body), c.opengl) << c.title;
  }
  EXPECT_TRUE(kw::is_dialog_class("#32770", 0));
  EXPECT_TRUE(kw::is_dialog_class("wxDialog", 5));
  EXPECT_FALSE(kw::is_dialog_class("#32770 ", 0));
  EXPECT_TRUE(kw::is_kicad_image_path("C:\\KiCad\\bin\\PCBNEW.EXE "));
  EXPECT_FALSE(kw::is_kicad_image_path("C:\\KiCad\\bin\\kicad-cli-old.exe"));
}

TEST(WindowWords, LibraryEditorTitlesNameTheirItem) {
  struct Case {
    std::string title, editor, library, item;
  };
  const Case cases[] = {
      {"*Device:R_Small [Read Only] — Symbol Editor", "Symbol Editor", "Device", "R_Small"},
      {"Device:R — Symbol Editor", "Symbol Editor", "Device", "R"},
      {"Device:R - Symbol Editor", "Symbol Editor", "Device", "R"},
      {"Symbol Editor", "Symbol Editor", "", ""},
      {"Device R — Symbol Editor", "Symbol Editor", "", ""},
      {"lib:part:extra", "Symbol Editor", "lib", "part:extra"},
      {"Resistor_SMD:R_0603 [Read Only Library] — Footprint Editor", "Footprint Editor", "Resistor_SMD", "R_0603"},
      {"  Package:QFN-16 (Read Only)  Footprint Editor ", "Footprint Editor", "Package", "QFN-16"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kw::parse_editor_title(c.title, c.editor), (kw::EditorTitle{c.library, c.item})) << c.title;

  EXPECT_TRUE(kw::symbol_editor_shows("Device:lm358_2_1 — Symbol Editor", "LM358", ""));
  EXPECT_FALSE(kw::symbol_editor_shows("Device:LM358_A_1 — Symbol Editor", "LM358", ""));
  EXPECT_FALSE(kw::symbol_editor_shows("Device:LM358_1 — Symbol Editor", "LM358", ""));
  EXPECT_FALSE(kw::symbol_editor_shows("Device:LM358 No symbol loaded — Symbol Editor", "LM358", ""));
  EXPECT_TRUE(kw::symbol_editor_shows("device:LM358 — Symbol Editor", "lm358", "Device"));
  EXPECT_FALSE(kw::symbol_editor_shows("Amplifier:LM358 — Symbol Editor", "LM358", "Device"));
  EXPECT_TRUE(kw::footprint_editor_shows("Package:QFN-16 — Footprint Editor", "qfn-16", "package"));
  EXPECT_FALSE(kw::footprint_editor_shows("Package:QFN-16_1_1 — Footprint Editor", "QFN-16", ""));

  EXPECT_EQ(kw::symbol_resolution_report(":R — Symbol Editor", "", "Symbol Editor"),
            json({{"resolvedLibrary", nullptr}, {"resolvedSymbol", "R"}, {"resolvedFrom", "requested"}}));
  EXPECT_EQ(kw::symbol_resolution_report("device:R [Read Only] — Symbol Editor", "Device", "Symbol Editor"),
            json({{"resolvedLibrary", "device"}, {"resolvedSymbol", "R"}, {"resolvedFrom", "requested"},
                  {"resolvedReadOnly", true}}));
  EXPECT_EQ(kw::symbol_resolution_report("Other:R — Symbol Editor", "Device", "Symbol Editor")["resolvedFrom"],
            "fallback");
  EXPECT_EQ(kw::symbol_resolution_report("Symbol Editor", "Device", "Symbol Editor"), json::object());
  EXPECT_EQ(kw::menu_label_key("Zoom to  Fit"), "zoomtofit");
  EXPECT_EQ(kw::menu_label_key("zoom to\tfit"), "zoomtofit");
}

TEST(WindowWords, MenuSelectorsKeepWhatTheQueryNames) {
  const std::vector<kd::MenuItem> items = {
      {{"&File", "&Save"}, "Ctrl+S", 10},
      {{"&File", "Save &As..."}, std::nullopt, 11},
      {{"&View", "&Refresh"}, "F5", 20},
      {{"View", "Refresh", "Now"}, std::nullopt, 21},
      {{"&Place", "Footprint"}, std::nullopt, 30},
  };
  EXPECT_EQ(kw::menu_item_json(items, "").size(), items.size());
  const std::vector<json> saves = kw::menu_item_json(items, "save");
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1], json({{"path", {"File", "Save As..."}}, {"id", 11}, {"accel", nullptr}}));
  const std::optional<kd::MenuItem> refresh = kw::find_view_refresh_item(items);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->id, 20u);
  EXPECT_FALSE(kw::find_view_refresh_item({items[3]})) << "a third label is another command";
}

TEST(WindowWords, FirstMatchSelectorsTakeTheFirstQualifyingItem) {
  EXPECT_EQ(kw::windows_find_by_name({json(1), {{"name", 5}}, {{"name", "b"}}, {{"name", "c"}}}), "b");
  EXPECT_FALSE(kw::windows_find_by_name({json::object(), json("name")}));
  kd::WindowRecord label{.title = "Loading…", .className = "Static"};
  kd::WindowRecord button{.title = "OK", .className = "Button"};
  EXPECT_EQ(kw::find_static_control({button, label}), "Loading…");
  EXPECT_FALSE(kw::find_static_control({button, {.title = "x", .className = "static"}}));
  EXPECT_EQ(kw::nonbenign_dialog_titles({{{"title", "A"}, {"benign", true}}, {{"title", "B"}}, {{"title", "C"}, {"benign", "yes"}}}),
            (std::vector<std::string>{"\"B\"", "\"C\""}));
  EXPECT_EQ(kw::hidden_library_entries({{{"library", "Device"}, {"name", "R"}, {"visible", true}}, {{"library", "Device"}, {"name", "C"}}}),
            std::vector<std::string>{"Device:C"});
  EXPECT_EQ(kw::first_nonempty_lower_part({" ", "", "  Zoom In ", "x"}), "zoom in");
  EXPECT_FALSE(kw::first_nonempty_lower_part({" \t"}));
  EXPECT_EQ(kw::item_with_ref_in({{{"ref", "R1"}}, {{"ref", "c2"}, {"n", 2}}, {{"ref", "C2"}}}, {"U1", "C2"}),
            json({{"ref", "c2"}, {"n", 2}}));
  EXPECT_FALSE(kw::item_with_ref_in({{{"ref", 3}}}, {"3"}));

  kd::WindowInfo pcb{.hwnd = 1, .title = "x", .className = "wxWindowNR", .pid = 10, .image = "pcbnew.exe"};
  kd::WindowInfo box{.hwnd = 2, .title = "Warning", .className = "#32770", .pid = 20, .image = "python.exe"};
  kd::WindowInfo orphan{.hwnd = 3, .title = "Warning", .className = "#32770", .pid = 0};
  kd::WindowInfo other{.hwnd = 4, .title = "Notes", .className = "#32770", .pid = 30, .image = "notepad.exe"};
  std::vector<kd::Hwnd> kept;
  for (const kd::WindowInfo& w : kw::kicad_dialog_filter({pcb, box, orphan, other}, {20, 0}))
    kept.push_back(w.hwnd);
  EXPECT_EQ(kept, (std::vector<kd::Hwnd>{1, 2}));

  const kd::Hwnd target = 100;
  kd::WindowRecord small{.className = "wxWindow", .hwnd = 101, .owner = target, .rect = {0, 0, 100, 150}};
  kd::WindowRecord panel{.className = "wxWindow", .hwnd = 102, .owner = target, .rect = {0, 0, 300, 120}};
  kd::WindowRecord tree{.className = "wxDataViewCtrl", .hwnd = 103, .owner = 102, .rect = {0, 0, 300, 100}};
  kd::WindowRecord tall{.className = "wxWindow", .hwnd = 104, .owner = 999, .rect = {0, 0, 300, 600}};
  kd::WindowRecord search{.className = "wxWindow", .hwnd = 105, .owner = target, .rect = {0, 0, 300, 700}};
  EXPECT_EQ(kw::find_wxdataview({small, panel, tall, tree, search}, target, std::nullopt)->hwnd, 103u);
  EXPECT_EQ(kw::find_wxdataview({small, tall, search}, target, std::nullopt)->hwnd, 105u);
  EXPECT_FALSE(kw::find_wxdataview({small, tall, search}, target, kd::Hwnd{105}));
}

// A board drawn by kicad-cli and rasterised counts as rendered; a blank, a
// black and a nearly dark canvas do not; broken inputs are not checked.
TEST(WindowWords, TheCanvasHeuristicTellsADrawnBoardFromABlankOne) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli9)) << "KiCad 9's kicad-cli is missing: run scripts/install-deps.sh";
  const fs::path dir = kplat::make_temp_dir("zelk-canvas-");
  fs::copy(trelvo_test::kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb", dir / "b.kicad_pcb");
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli9, {"pcb", "export", "svg", "--layers", "F.Cu,B.Cu,F.Silkscreen,Edge.Cuts", "--mode-single",
                           "--page-size-mode", "2", "--exclude-drawing-sheet", "-o", (dir / "b.svg").string(),
                           (dir / "b.kicad_pcb").string()});
  const std::optional<std::string> svg = kplat::read_file(dir / "b.svg");
  ASSERT_TRUE(svg) << "kicad-cli wrote no SVG";
  const kcore::Result<kcore::RasterImage> raster = kcore::rasterize_svg(*svg, 600);
  ASSERT_TRUE(raster) << raster.error().message;
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i + 3 < raster->pixels.size(); i += 4)
    rgb.insert(rgb.end(), {raster->pixels[i], raster->pixels[i + 1], raster->pixels[i + 2]});
  const std::uint32_t w = raster->width, h = raster->height;
  const kw::PixelRegion whole{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  const json drawn = kw::canvas_render_check(rgb, w, h, whole);
  EXPECT_EQ(drawn["rendered"], true) << drawn.dump();
  EXPECT_EQ(drawn["region"], "glCanvas");
  EXPECT_GE(drawn["distinctColors"].get<int>(), 4);

  const std::vector<std::uint8_t> black(std::size_t{w} * h * 3, 0);
  const json blank = kw::canvas_render_check(black, w, h, std::nullopt);
  EXPECT_EQ(blank, json({{"checked", true}, {"samples", blank["samples"]}, {"distinctColors", 1}, {"litSamples", 0},
                         {"variedRowsPct", 0.0}, {"rendered", false},
                         {"method", "canvas color heuristic, not geometry qualification"}, {"region", "approx"}}));
  EXPECT_GT(blank["samples"].get<int>(), 3000);
  // Many colours but almost nothing lit: 2 % of the samples.
  std::vector<std::uint8_t> dim(std::size_t{w} * h * 3, 0);
  for (std::size_t i = 0; i < dim.size() / 3; ++i) {
    dim[i * 3] = static_cast<std::uint8_t>(i % 20);  // dark shades, all below 25
    if (i % 50 == 0) dim[i * 3 + 1] = 200;
  }
  EXPECT_EQ(kw::canvas_render_check(dim, w, h, whole)["rendered"], false);

  const json unchecked = {{"checked", false}};
  EXPECT_EQ(kw::canvas_render_check({}, 0, 0, std::nullopt), unchecked);
  EXPECT_EQ(kw::canvas_render_check(std::span(black).first(black.size() - 1), w, h, std::nullopt), unchecked);
  EXPECT_EQ(kw::canvas_render_check(black, w, h, kw::PixelRegion{50, 0, 50, 10}), unchecked);
  fs::remove_all(dir);
  (void)run;
}

}  // namespace
