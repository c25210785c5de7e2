// The window verbs on a desktop that lists no windows (Linux's stand-in),
// with the real PCB editor the server starts itself: the start answers KiCad's
// first-run questions, kicad_open_board returns once the editor serves the
// board over IPC, saving and closing find the editor through its socket, no
// verb calls the running editor not running, and a forced close ends only
// this home's KiCad.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/live_editor.h"
#include "tests/support/named_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json ask_server(const ServerProcess& server, const std::string& verb, const json& args) {
  const HttpResult r = post_command(server.port(), {{"command", verb}, {"args", args}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// The editor the server started, ended by its pid when the test ends (it
// outlives the server's process group).
struct StartedEditor {
  pid_t pid = -1;
  ~StartedEditor() {
    if (pid <= 1) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
  }
};

TEST(EditorOverIpc, OpenBoardSeedsTheFirstRunReturnsWhenServedAndSaveFindsTheEditor) {
  const fs::path demo = "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << demo << " is missing (kicad-demos from bookworm-backports)";
  ASSERT_TRUE(fs::exists(pcbnew_program(KicadPeer::Kicad10))) << "KiCad 10 is missing: run scripts/install-deps.sh";
  TempDir dir("editor-over-ipc-");
  XvfbDisplay xvfb(dir.path / "xvfb.log");
  const fs::path board = dir.path / "board" / "pic_programmer.kicad_pcb";
  fs::create_directories(board.parent_path());
  fs::copy_file(demo, board);
  // A fresh home, as a new user's with the API switched on (KiCad 10 gets
  // it too): nothing else of KiCad's is seeded, so its setup wizard would
  // hold the editor and its API.
  const fs::path home = dir.path / "home";
  const fs::path config = home / ".config" / "kicad" / "10.0";
  fs::create_directories(config);
  write_file(config / "kicad_common.json", R"({"api":{"enable_server":true}})");
  ServerProcess server(ServerOptions{}
                           .with_env("HOME", home.string())
                           .with_env("XDG_CONFIG_HOME", (home / ".config").string())
                           .with_env("XDG_DATA_HOME", (home / ".local" / "share").string())
                           .with_env("DISPLAY", xvfb.name())
                           .with_env("LC_ALL", "C.UTF-8")
                           .without_env("WAYLAND_DISPLAY")
                           .without_env("TRELVO_KICAD10_HOME")
                           .without_env("TRELVO_KICAD10_CONFIG_HOME"));

  json opened = ask_server(server, "kicad_open_board", {{"filePath", board.string()}, {"waitSeconds", 110}});
  StartedEditor started;
  if (opened.contains("pid") && opened["pid"].is_number_integer()) started.pid = opened["pid"].get<pid_t>();
  EXPECT_EQ(opened["success"], true) << opened.dump(1);
  EXPECT_EQ(opened["servedOverIpc"], true) << "the open waited for a window this desktop never shows: "
                                            << opened.dump(1);
  EXPECT_EQ(opened["windowAppeared"], false);
  EXPECT_EQ(opened["ipcSocket"], "ipc://" + (server.tmp_dir() / "kicad" / "api.sock").string());
  // The first-run questions were answered before the start, as the prewarm does.
  json kicad = json::parse(read_file(config / "kicad.json"), nullptr, false);
  EXPECT_EQ(kicad["system"]["first_run_shown"], true) << read_file(config / "kicad.json");
  json common = json::parse(read_file(config / "kicad_common.json"), nullptr, false);
  EXPECT_EQ(common["do_not_show_again"]["data_collection_prompt"], true);
  EXPECT_TRUE(fs::exists(config / "fp-lib-table"));

  // A second open reuses the editor the API names instead of starting another.
  json again = ask_server(server, "kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(again["alreadyOpen"], true) << again.dump(1);
  EXPECT_EQ(again["via"], "ipc");

  // The disk no longer holds the editor's board: the save puts it back.
  const std::string held = read_file(board);
  write_file(board, held + "\n(garbage)\n");
  json saved = ask_server(server, "kicad_save", {{"filePath", board.string()}});
  EXPECT_EQ(saved["success"], true) << saved.dump(1);
  EXPECT_EQ(saved["saved"], true) << saved.dump(1);
  EXPECT_EQ(saved["via"], "ipc");
  EXPECT_EQ(saved["data"]["process"], "IPC SaveDocument");
  EXPECT_EQ(read_file(board).find("(garbage)"), std::string::npos) << "the editor's board did not reach the file";
  json topmost = ask_server(server, "kicad_save", json::object());
  EXPECT_EQ(topmost["saved"], true) << "without filePath: the one board the API serves; " << topmost.dump(1);

  // KiCad's API cannot close a document: said, never answered as done.
  json closed = ask_server(server, "kicad_close_document", {{"path", board.string()}});
  EXPECT_EQ(closed["success"], false) << closed.dump(1);
  EXPECT_EQ(closed["errorCode"], "close_unsupported");
  EXPECT_EQ(closed["data"]["closed"], false);
  json listed = ask_server(server, "kicad_placement_state", {{"filePath", board.string()}});
  EXPECT_EQ(listed["success"], true) << "the editor still serves the board: " << listed.dump(1);

  // The desktop lists no window, but KiCad runs: no verb says it does not.
  const json pid_list = json::array({started.pid});
  json editors = ask_server(server, "kicad_open_editors", json::object());
  EXPECT_EQ(editors["kicadRunning"], true) << editors.dump(1);
  EXPECT_EQ(editors["kicadPids"], pid_list);
  EXPECT_EQ(editors.value("_hint", "").find("NOT RUNNING"), std::string::npos) << editors["_hint"];
  for (const char* verb : {"kicad_window_info", "kicad_check_dialogs"}) {
    json seen = ask_server(server, verb, json::object());
    EXPECT_EQ(seen["kicadRunning"], true) << verb << ": " << seen.dump(1);
    EXPECT_EQ(seen["kicadPids"], pid_list) << verb;
    EXPECT_EQ(seen.value("_note", "").rfind("KiCad is running (pid(s) " + std::to_string(started.pid) + ")", 0), 0u)
        << verb << ": " << seen.dump(1);
    EXPECT_EQ(seen["dialogsSeen"], false) << verb;
    EXPECT_EQ(seen.value("_modalHint", "").find("No modal dialog is up"), std::string::npos) << verb << ": " << seen.dump(1);
  }
  // A close with no window to close through KiCad's own close is refused,
  // naming what it found; the editor runs on.
  json closed_kicad = ask_server(server, "kicad_close", json::object());
  EXPECT_EQ(closed_kicad["success"], false) << closed_kicad.dump(1);
  EXPECT_EQ(closed_kicad["errorCode"], "close_unsupported");
  EXPECT_EQ(closed_kicad["kicadPids"], pid_list);
  EXPECT_EQ(::kill(started.pid, 0), 0) << "nothing was closed";

  // force ends this home's KiCad and no other: another home's stays.
  NamedProcess other_home("pcbnew", {"HOME=" + (dir.path / "other-home").string()});
  json forced = ask_server(server, "kicad_close", {{"force", true}});
  EXPECT_EQ(forced["success"], true) << forced.dump(1);
  EXPECT_EQ(forced["output"], "Force-killed: pcbnew.exe");
  const json spared = forced.value("otherKicadPids", json::array());  // with any other KiCad on the machine
  EXPECT_NE(std::find(spared.begin(), spared.end(), json(other_home.pid())), spared.end()) << forced.dump(1);
  EXPECT_EQ(::kill(other_home.pid(), 0), 0) << "another home's KiCad was ended";
  for (int i = 0; i < 100 && ::kill(started.pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  json after = ask_server(server, "kicad_close", json::object());
  EXPECT_EQ(after["output"], "KiCad is not running.") << after.dump(1);
}

// With KiCad's API switched off in the settings the editor would start on
// (as kicad-cli's first run writes them), a desktop that lists no window
// could never show the opened board: the open says so before starting
// anything, and names the switch.
TEST(EditorOverIpc, OpenBoardWithTheApiOffSaysSoBeforeStartingAnything) {
  const fs::path demo = "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << demo << " is missing (kicad-demos from bookworm-backports)";
  TempDir dir("editor-api-off-");
  const fs::path board = dir.path / "pic_programmer.kicad_pcb";
  fs::copy_file(demo, board);
  const fs::path home = dir.path / "home";
  const fs::path config = home / ".config" / "kicad" / "10.0";
  fs::create_directories(config);
  const std::string settings = R"({"api":{"enable_server":false},"do_not_show_again":{"data_collection_prompt":false}})";
  write_file(config / "kicad_common.json", settings);
  ServerProcess server(ServerOptions{}
                           .with_env("HOME", home.string())
                           .with_env("XDG_CONFIG_HOME", (home / ".config").string())
                           .with_env("XDG_DATA_HOME", (home / ".local" / "share").string())
                           .without_env("DISPLAY")
                           .without_env("WAYLAND_DISPLAY")
                           .without_env("TRELVO_KICAD10_HOME")
                           .without_env("TRELVO_KICAD10_CONFIG_HOME"));
  json opened = ask_server(server, "kicad_open_board", {{"filePath", board.string()}, {"waitSeconds", 110}});
  EXPECT_EQ(opened["success"], false) << opened.dump(1);
  EXPECT_EQ(opened["errorCode"], "ipc_api_off");
  EXPECT_EQ(opened["settingsFile"], (config / "kicad_common.json").string());
  EXPECT_EQ(opened.value("_hint", "").rfind("kicad_ipc_api {\"enable\": true}", 0), 0u) << opened["_hint"];
  EXPECT_FALSE(opened.contains("pid")) << "nothing was started";
  EXPECT_EQ(json::parse(read_file(config / "kicad_common.json"))["api"]["enable_server"], false)
      << "the user's switch is theirs";

  // Switched on, the same open gets past the check to the next one: this
  // server has no display, which it then names, still starting nothing.
  ASSERT_EQ(ask_server(server, "kicad_ipc_api", {{"enable", true}})["changed"], true);
  json again = ask_server(server, "kicad_open_board", {{"filePath", board.string()}});
  EXPECT_EQ(again["errorCode"], "no_display") << again.dump(1);
}

}  // namespace
}  // namespace trelvo_test
