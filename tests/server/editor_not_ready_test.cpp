// A PCB editor that is starting, or held by a dialog or its first-run wizard,
// answers "not ready" (or nothing) and cannot say which boards it holds. It
// must never stop work on other, closed boards: KiCad's lock file beside a
// board decides, and a board no editor holds is read and edited from its file.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_kicad.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kNotReadyDemo = "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb";

// Each call waits at most a second for an editor that does not answer.
json call_verb(const ServerProcess& server, const std::string& verb, json args) {
  args["ipcTimeoutMs"] = 1000;
  const HttpResult r = post_command(server.port(), {{"command", verb}, {"args", args}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

std::string hint_of(const json& reply) { return reply.value("_hint", std::string()); }

// The board verbs of the report on a closed board: a read, a dry run and a
// real edit, each answered from the file with the editor's state in `live`.
void expect_closed_board_served_from_file(const ServerProcess& server, const fs::path& board) {
  const std::string before = read_file(board);
  json summary = call_verb(server, "kicad_board_summary", {{"filePath", board.string()}});
  EXPECT_EQ(summary["success"], true) << summary.dump(1);
  EXPECT_EQ(summary["source"], "file");
  EXPECT_EQ(summary["live"]["errorCode"], "editor_not_ready") << summary.dump(1);

  json dry = call_verb(server, "kicad_edit_footprint",
                             {{"filePath", board.string()}, {"ref", "R1"}, {"value", "4k7"}, {"dryRun", true}});
  EXPECT_EQ(dry["success"], true) << dry.dump(1);
  EXPECT_EQ(dry["live"]["errorCode"], "editor_not_ready") << dry.dump(1);
  EXPECT_EQ(read_file(board), before) << "a dry run wrote the board";

  json edit_args = {{"filePath", board.string()}, {"ref", "R1"}, {"value", "4k7"}};
  if (dry.contains("revision")) edit_args["expectedRevision"] = dry["revision"];
  json edit = call_verb(server, "kicad_edit_footprint", edit_args);
  EXPECT_EQ(edit["success"], true) << edit.dump(1);
  EXPECT_EQ(edit["source"], "file");
  EXPECT_EQ(edit["live"]["errorCode"], "editor_not_ready") << edit.dump(1);
  EXPECT_NE(read_file(board).find("\"4k7\""), std::string::npos) << "the edit did not reach the file";
}

// With KiCad's lock beside the board an editor may hold it behind the
// dialog: nothing is read from or written to the file, and the hint says why
// instead of asking for an API that is on.
void expect_locked_board_refused(const ServerProcess& server, const fs::path& board) {
  const fs::path lock = board.parent_path() / ("~" + board.filename().string() + ".lck");
  write_file(lock, R"({"hostname":"elsewhere","username":"someone"})");
  const std::string before = read_file(board);
  for (const auto& [verb, args] : std::vector<std::pair<std::string, json>>{
           {"kicad_board_summary", {{"filePath", board.string()}}},
           {"kicad_edit_footprint", {{"filePath", board.string()}, {"ref", "R1"}, {"value", "1k"}}}}) {
    SCOPED_TRACE(verb);
    json reply = call_verb(server, verb, args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["editorNotReady"], true) << reply.dump(1);
    EXPECT_EQ(reply["lockFile"], lock.generic_string());
    EXPECT_NE(hint_of(reply).find("kicad_prewarm"), std::string::npos) << reply.dump(1);
    EXPECT_NE(hint_of(reply).find("first-run setup wizard"), std::string::npos) << reply.dump(1);
    EXPECT_EQ(hint_of(reply).find("Enable IPC API"), std::string::npos) << reply.dump(1);
  }
  EXPECT_EQ(read_file(board), before);
  fs::remove(lock);
}

fs::path closed_copy(const TempDir& dir) {
  if (!fs::exists(kNotReadyDemo)) ADD_FAILURE() << kNotReadyDemo << " is missing (kicad-demos from bookworm-backports)";
  const fs::path board = dir.path / "closed" / kNotReadyDemo.filename();
  fs::create_directories(board.parent_path());
  fs::copy_file(kNotReadyDemo, board);
  return board;
}

// The fake shows each way an editor cannot say: "not ready", busy, silence.
TEST(EditorNotReady, AFakeEditorThatCannotSayLeavesClosedBoardsToTheirFiles) {
  struct Case {
    const char* why;
    FakeReply reply;
  };
  FakeReply silent;
  silent.silent = true;
  const Case kCases[] = {
      {"not ready", fake_status(4, "KiCad is not ready to reply")},
      {"busy", fake_status(7, "KiCad is busy")},
      {"silent", silent},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeKicad fake;
    fake.on("kiapi.common.commands.GetVersion", c.reply);
    fake.on("kiapi.common.commands.GetOpenDocuments", c.reply);
    ServerProcess server(ServerOptions{}.with_env("KICAD_API_SOCKET", fake.socket_address()));
    TempDir dir("not-ready-fake-");
    const fs::path board = closed_copy(dir);
    expect_closed_board_served_from_file(server, board);
    if (c.reply.silent) continue;  // the lock rows need no second wait per call
    expect_locked_board_refused(server, board);
    // No board named: the editor may hold one behind its dialog, so the reply
    // says it cannot tell rather than that no board is open.
    json zoom = call_verb(server, "kicad_zoom_to", {{"ref", "R1"}});
    EXPECT_EQ(zoom["success"], false) << zoom.dump(1);
    EXPECT_EQ(zoom["editorNotReady"], true) << zoom.dump(1);
    EXPECT_NE(hint_of(zoom).find("kicad_prewarm"), std::string::npos) << zoom.dump(1);
  }
}

// A board KiCad's lock file says is held, behind an editor that cannot say or
// that this server does not reach, is neither saved nor closed, and neither
// verb calls that done; a board nothing holds is simply not open.
TEST(EditorNotReady, SaveAndCloseNeverAnswerDoneForAHeldBoardTheyCannotReach) {
  TempDir dir("not-ready-save-");
  const fs::path board = closed_copy(dir);
  const fs::path lock = board.parent_path() / ("~" + board.filename().string() + ".lck");
  FakeKicad fake;
  fake.on("kiapi.common.commands.GetVersion", fake_status(4, "KiCad is not ready to reply"));
  fake.on("kiapi.common.commands.GetOpenDocuments", fake_status(4, "KiCad is not ready to reply"));
  struct Case {
    const char* why;
    std::string socket;
    bool locked;
    const char* code;  // empty: the not-open reply, which is a success
  };
  const Case kCases[] = {
      {"held behind a not-ready editor", fake.socket_address(), true, "editor_not_ready"},
      {"held where no API answers", "ipc://" + (dir.path / "none.sock").string(), true, "editor_unreachable"},
      {"not held", fake.socket_address(), false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    fs::remove(lock, ec);
    if (c.locked) write_file(lock, R"({"hostname":"elsewhere","username":"someone"})");
    ServerProcess server(ServerOptions{}.with_env("KICAD_API_SOCKET", c.socket));
    json saved = call_verb(server, "kicad_save", {{"filePath", board.string()}});
    json closed = call_verb(server, "kicad_close_document", {{"path", board.string()}});
    EXPECT_EQ(saved["saved"], false) << saved.dump(1);
    EXPECT_EQ(closed["data"]["closed"], false) << closed.dump(1);
    if (*c.code == '\0') {
      EXPECT_EQ(saved["success"], true) << saved.dump(1);
      EXPECT_EQ(saved["note"], "not open: " + board.string() + ". The file already holds what it holds; nothing to save.");
      EXPECT_EQ(closed["success"], true) << closed.dump(1);
      continue;
    }
    EXPECT_EQ(saved["success"], false) << saved.dump(1);
    EXPECT_EQ(saved["errorCode"], c.code);
    EXPECT_EQ(closed["success"], false) << closed.dump(1);
    EXPECT_EQ(closed["errorCode"], c.code);
  }
}

// A KiCad that found the default socket taken listens on api-<pid>.sock
// beside it: save finds the board there and saves it through that API, and
// close says it cannot close it, both naming that socket's editor.
TEST(EditorNotReady, SaveFindsTheEditorOnASocketOfItsOwn) {
  TempDir dir("own-socket-save-");
  const fs::path board = dir.path / "own.kicad_pcb";
  write_file(board, fake_board_text());
  FakeKicad fake;
  fake.serve_board(board.string(), fake_board_text());
  ServerProcess server;
  fs::create_directories(server.tmp_dir() / "kicad");
  const fs::path own = server.tmp_dir() / "kicad" / "api-4242.sock";
  // A second name of the fake's socket, as KiCad's own would be named.
  fs::create_hard_link(fake.socket_address().substr(6), own);

  json saved = call_verb(server, "kicad_save", {{"filePath", board.string()}});
  EXPECT_EQ(saved["success"], true) << saved.dump(1);
  EXPECT_EQ(saved["saved"], true) << saved.dump(1);
  EXPECT_EQ(saved["via"], "ipc");
  EXPECT_EQ(saved["ipcSocket"], "ipc://" + own.string());
  EXPECT_EQ(fake.count("kiapi.common.commands.SaveDocument"), 1u);

  json closed = call_verb(server, "kicad_close_document", {{"path", board.string()}});
  EXPECT_EQ(closed["success"], false) << closed.dump(1);
  EXPECT_EQ(closed["errorCode"], "close_unsupported");
  EXPECT_EQ(closed["data"]["closed"], false);
}

// The user's editor holds the default socket with a board of its own; the
// board the server opened is served on api-<pid>.sock beside it. Every live
// road finds it there, as save does, without being told the socket.
TEST(EditorNotReady, EveryLiveRoadFindsTheEditorOnASocketOfItsOwn) {
  TempDir dir("own-socket-roads-");
  const fs::path board = closed_copy(dir);
  const std::string text = read_file(board);
  FakeKicad users, own;
  users.serve_board((dir.path / "users.kicad_pcb").string(), fake_board_text());
  own.serve_board(board.string(), text);
  own.on("kiapi.common.commands.GetItems",
         fake_ok("kiapi.common.commands.GetItemsResponse", fake_items_value({})));
  ServerProcess server;
  fs::create_directories(server.tmp_dir() / "kicad");
  const fs::path own_socket = server.tmp_dir() / "kicad" / "api-4242.sock";
  fs::create_hard_link(users.socket_address().substr(6), server.tmp_dir() / "kicad" / "api.sock");
  fs::create_hard_link(own.socket_address().substr(6), own_socket);

  const json at_board = {{"filePath", board.string()}};
  json state = call_verb(server, "kicad_placement_state", at_board);
  EXPECT_EQ(state["source"], "live-editor") << state.dump(1).substr(0, 2000);
  EXPECT_EQ(state["socket"], "ipc://" + own_socket.string());
  struct Case {
    const char* verb;
    json args;
  };
  const Case cases[] = {
      {"kicad_routing_state", at_board},
      {"kicad_move_footprint", {{"filePath", board.string()}, {"ref", "R1"}, {"x", 87.68}, {"y", 118.11}, {"dryRun", true},
                                {"expectedRevision", state["revision"]}}},
      {"kicad_edit_footprint", {{"filePath", board.string()}, {"ref", "R1"}, {"value", "4k7"}, {"dryRun", true},
                                {"expectedRevision", state["revision"]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const std::size_t asked = own.count("kiapi.common.commands.SaveDocumentToString");
    json reply = call_verb(server, c.verb, c.args);
    EXPECT_EQ(reply["success"], true) << reply.dump(1).substr(0, 3000);
    EXPECT_FALSE(reply.contains("live")) << "answered from the file: " << reply.dump(1).substr(0, 3000);
    EXPECT_GT(own.count("kiapi.common.commands.SaveDocumentToString"), asked) << "the editor was not read";
  }
  EXPECT_EQ(read_file(board), text) << "a dry run wrote the board";
  EXPECT_EQ(users.count("kiapi.common.commands.SaveDocumentToString"), 0u) << "the user's board was read";
}

// The titles of the editor's windows on its display.
std::string editor_window_titles(const LiveEditor& editor) {
  const ArgvResult run = run_argv(
      {"python3", (source_dir() / "tests/support/x11_windows.py").string(), "titles", "pcbnew"},
      {"DISPLAY=" + editor.display_name()}, 30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// Whether KiCad's first-run wizard stands on the editor's display, waiting
// up to a minute for it (a loaded machine starts KiCad slowly).
bool setup_wizard_shows(const LiveEditor& editor) {
  for (int i = 0; i < 120; ++i) {
    if (editor_window_titles(editor).find("KiCad Setup") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// KiCad 10 on a fresh home (the API switched on, nothing else seeded) stops
// at its first-run wizard and answers "not ready" for as long as it shows.
// The editor sits on the server's default socket, as a user's KiCad does.
TEST(EditorNotReady, TheRealEditorHeldByItsFirstRunWizardBlocksNoClosedBoard) {
  TempDir home("not-ready-home-");
  const fs::path config = home.path / ".config" / "kicad" / "10.0";
  fs::create_directories(config);
  write_file(config / "kicad_common.json", R"({"api":{"enable_server":true}})");
  write_file(config / "fp-lib-table", "(fp_lib_table\n  (version 7)\n)\n");
  write_file(config / "sym-lib-table", "(sym_lib_table\n  (version 7)\n)\n");
  write_file(config / "design-block-lib-table", "(design_block_lib_table\n  (version 7)\n)\n");
  LiveEditorOptions options;
  options.home = home.path;
  options.until_not_ready = true;
  LiveEditor editor(options);
  // Not merely loading: the wizard holds it, and every verb below runs while
  // it does.
  ASSERT_TRUE(setup_wizard_shows(editor)) << "no \"KiCad Setup\" window: " << editor_window_titles(editor)
                                          << editor.output();

  ServerProcess server(ServerOptions{}.with_env("TMPDIR", editor.tmpdir().string()));
  TempDir dir("not-ready-live-");
  const fs::path board = closed_copy(dir);
  expect_closed_board_served_from_file(server, board);
  json summary = call_verb(server, "kicad_board_summary", {{"filePath", board.string()}});
  EXPECT_NE(summary["live"]["error"].get<std::string>().find("AS_NOT_READY"), std::string::npos) << summary.dump(1);
  expect_locked_board_refused(server, board);

  // Without a board named there is nothing to decide by: the reply names the
  // wizard and the verb that keeps it away.
  for (const char* verb : {"kicad_board_summary", "kicad_zoom_to"}) {
    SCOPED_TRACE(verb);
    json state = call_verb(server, verb, json::object());
    EXPECT_EQ(state["success"], false) << state.dump(1);
    EXPECT_EQ(state["editorNotReady"], true) << state.dump(1);
    EXPECT_NE(hint_of(state).find("kicad_prewarm"), std::string::npos) << state.dump(1);
    EXPECT_NE(hint_of(state).find("first-run setup wizard"), std::string::npos) << state.dump(1);
    EXPECT_EQ(hint_of(state).find("Enable IPC API"), std::string::npos) << state.dump(1);
  }
  EXPECT_NE(editor_window_titles(editor).find("KiCad Setup"), std::string::npos) << "the wizard went away meanwhile";
}

}  // namespace
}  // namespace trelvo_test
