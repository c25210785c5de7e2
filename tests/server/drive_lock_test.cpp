// The KiCad drive lock on the real server: verbs that drive KiCad run one at
// a time ("window" verbs from their start, "ipc" verbs once they reach an
// editor that serves their board), while "file" verbs, and "ipc" verbs on the
// file road, run beside them and beside each other. Watched through the
// core's test hold (ZELK_TEST_HOOKS=1): a call can wait at a named rendezvous
// inside the lock (an "ipc" verb that never takes it, once its handler is
// done) and reports when it entered and left.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_kicad.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/files.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json call_with_hold(std::uint16_t port, const std::string& verb, const json& hold, json args = json::object()) {
  args["_testHold"] = hold;
  const HttpResult r = post_command(port, {{"command", verb}, {"args", args}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// Arguments that reach the fake editor serving the fake board.
json at_editor(const FakeKicad& fake, json extra = json::object()) {
  json args = {{"filePath", kFakeBoardPath}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 5000}};
  for (auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

// A closed board: no editor serves it, so an "ipc" verb reads its file.
json closed_board() { return {{"filePath", (kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb").string()}}; }

struct HookedServer {
  static ServerOptions options() { return ServerOptions().with_env("ZELK_TEST_HOOKS", "1"); }
  static constexpr bool kWarmUp = false;
};
using DriveLock = SharedServerTest<HookedServer>;

// Two KiCad-driving calls that wait for each other can never meet: the second
// enters only after the first has left, so exactly one rendezvous fails and
// the two holds do not overlap.
TEST_F(DriveLock, KicadDrivingVerbsRunOneAtATime) {
  FakeKicad fake;
  fake.serve_board(kFakeBoardPath, fake_board_text());
  struct Pair {
    const char* a;
    json a_args;
    const char* b;
    json b_args;
  };
  const json dry_move = at_editor(fake, {{"ref", "R1"}, {"x", 10}, {"y", 10}, {"dryRun", true}});
  const Pair pairs[] = {{"kicad_window_info", {}, "kicad_open_editors", {}},  // window + window
                        {"kicad_window_info", {}, "kicad_routing_state", at_editor(fake)},  // window + ipc (passive)
                        {"kicad_open_board", {}, "kicad_move_footprint", dry_move},  // counted verbs
                        {"kicad_board_summary", at_editor(fake), "kicad_routing_state", at_editor(fake)}};  // ipc + ipc
  int round = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    const json hold = {{"rendezvous", "serial-" + std::to_string(round++)},
                       {"parties", 2},
                       {"waitMs", 400}};
    auto fa = std::async(std::launch::async, [&] { return call_with_hold(port(), p.a, hold, p.a_args); });
    auto fb = std::async(std::launch::async, [&] { return call_with_hold(port(), p.b, hold, p.b_args); });
    const json ha = fa.get()["_testHold"];
    const json hb = fb.get()["_testHold"];
    ASSERT_TRUE(ha.is_object() && hb.is_object());
    EXPECT_NE(ha["met"].get<bool>(), hb["met"].get<bool>());
    const bool a_first = ha["enteredMs"] <= hb["enteredMs"];
    const json& first = a_first ? ha : hb;
    const json& second = a_first ? hb : ha;
    EXPECT_LE(first["leftMs"].get<std::uint64_t>(), second["enteredMs"].get<std::uint64_t>());
  }
}

// A "file" verb meets a "window" verb that holds the lock, and two "file"
// verbs meet each other: none of them waited for the lock. "ipc" verbs on
// closed boards (the same board too) meet each other, the lock holder and
// an "ipc" verb at the editor.
TEST_F(DriveLock, FileVerbsRunBesideEachOtherAndBesideTheLockHolder) {
  FakeKicad fake;
  fake.serve_board(kFakeBoardPath, fake_board_text());
  TempDir tmp("drive-lock-edits-");
  for (const char* copy : {"a", "b"}) copy_project(kDemos9 / "pic_programmer", tmp.path / copy);
  const auto flip = [&](const char* copy) {
    return json{{"filePath", (tmp.path / copy / "pic_programmer.kicad_pcb").string()}, {"ref", "R1"}};
  };
  struct Pair {
    const char* a;
    json a_args;
    const char* b;
    json b_args;
    bool succeed = false;  // both calls must succeed too
  };
  const Pair pairs[] = {{"kicad_window_info", {}, "kicad_project_info", {}},
                        {"kicad_project_info", {}, "kicad_sch_hierarchy", {}},
                        {"kicad_routing_state", at_editor(fake), "kicad_sch_hierarchy", {}},
                        {"kicad_board_summary", closed_board(), "kicad_placement_state", closed_board()},
                        {"kicad_window_info", {}, "kicad_board_summary", closed_board()},
                        {"kicad_routing_state", at_editor(fake), "kicad_board_summary", closed_board()},
                        // Edits of closed boards hold their file's lock only.
                        {"kicad_flip_footprint", flip("a"), "kicad_flip_footprint", flip("b"), true},
                        // Polling a named autoroute job and the tour never wait.
                        {"kicad_open_board", {}, "kicad_demo", {}}};
  int round = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    // Generous: a failure here means the second call was held back.
    const json hold = {{"rendezvous", "parallel-" + std::to_string(round++)},
                       {"parties", 2},
                       {"waitMs", 30000}};
    auto fa = std::async(std::launch::async, [&] { return call_with_hold(port(), p.a, hold, p.a_args); });
    auto fb = std::async(std::launch::async, [&] { return call_with_hold(port(), p.b, hold, p.b_args); });
    const json ra = fa.get(), rb = fb.get();
    EXPECT_EQ(ra["_testHold"]["met"], true);
    EXPECT_EQ(rb["_testHold"]["met"], true);
    if (p.succeed) {
      EXPECT_EQ(ra["success"], true) << ra.dump().substr(0, 400);
      EXPECT_EQ(rb["success"], true) << rb.dump().substr(0, 400);
    }
  }
}

TEST_F(DriveLock, AutoroutePollWithAJobDoesNotWaitButANewRunDoes) {
  struct Case {
    json args;
    bool waits;
  };
  const Case cases[] = {{{{"job", "job-1"}}, false},
                        {{{"job", true}}, false},
                        {{{"job", ""}}, true},
                        {json::object(), true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string name = "autoroute-" + std::to_string(round++);
    const json hold = {{"rendezvous", name}, {"parties", 2}, {"waitMs", c.waits ? 400 : 30000}};
    json args = c.args;
    args["_testHold"] = hold;
    auto holder = std::async(std::launch::async, [&] { return call_with_hold(port(), "kicad_open_board", hold); });
    auto poll = std::async(std::launch::async, [&] {
      return post_command(port(), {{"command", "kicad_autoroute"}, {"args", args}}).json();
    });
    const bool holder_met = holder.get()["_testHold"]["met"];
    const bool poll_met = poll.get()["_testHold"]["met"];
    if (c.waits) {
      EXPECT_NE(holder_met, poll_met);
    } else {
      EXPECT_TRUE(holder_met && poll_met);
    }
  }
}

// The server starts a second editor (a stand-in pcbnew that stays up without
// ever serving its board, until told to end) while the user's editor serves
// its board on KiCad's default socket: a read of the user's board is answered
// while the start still waits, not after it.
TEST(DriveLockStart, AReadOfOneEditorIsNotHeldBehindTheStartOfAnother) {
  TempDir dir("drive-lock-start-");
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  write_file(bin / "kicad-cli", "#!/bin/sh\necho 10.9.9\n");
  write_file(bin / "pcbnew", "#!/bin/sh\n"
                             "touch \"" + (dir.path / "started").string() + "\"\n"
                             "i=0\n"
                             "while [ ! -e \"" + (dir.path / "go").string() + "\" ] && [ $i -lt 300 ]; do\n"
                             "  sleep 0.1; i=$((i+1))\n"
                             "done\n");
  for (const char* tool : {"kicad-cli", "pcbnew"}) fs::permissions(bin / tool, fs::perms::owner_all);
  const fs::path started_board = dir.path / "started.kicad_pcb";
  write_file(started_board, fake_board_text());
  FakeKicad users;
  users.serve_board(kFakeBoardPath, fake_board_text());
  const char* path = std::getenv("PATH");
  ServerProcess server(ServerOptions()
                           .with_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"))
                           .with_env("DISPLAY", ":97"));
  fs::create_directories(server.tmp_dir() / "kicad");
  fs::create_hard_link(users.socket_address().substr(6), server.tmp_dir() / "kicad" / "api.sock");
  // Ended however the test ends: the stand-in leaves once it may.
  struct Release {
    fs::path go;
    ~Release() { write_file(go, ""); }
  } release{dir.path / "go"};

  auto opening = std::async(std::launch::async, [&] {
    return post_command(server.port(), {{"command", "kicad_open_board"},
                                        {"args", {{"filePath", started_board.string()}, {"waitSeconds", 60}}}})
        .json();
  });
  for (int i = 0; i < 300 && !fs::exists(dir.path / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(dir.path / "started")) << "the server never started the editor";

  const json read = post_command(server.port(), {{"command", "kicad_placement_state"},
                                                 {"args", {{"filePath", kFakeBoardPath}}}})
                        .json();
  EXPECT_EQ(read["success"], true) << read.dump().substr(0, 600);
  EXPECT_EQ(read["source"], "live-editor") << read.dump().substr(0, 600);
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the read waited for the start to end";

  write_file(dir.path / "go", "");
  const json opened = opening.get();
  EXPECT_EQ(opened["errorCode"], "editor_exited") << opened.dump().substr(0, 600);
}

TEST(DriveLockHooks, WithoutTheSwitchTheHoldArgumentIsIgnored) {
  ServerProcess server;
  const json reply = call_with_hold(server.port(), "kicad_window_info",
                                    {{"rendezvous", "x"}, {"parties", 2}, {"waitMs", 60000}});
  EXPECT_FALSE(reply.contains("_testHold"));
  // A hold would last the whole minute; the bound is loose for a loaded machine.
  EXPECT_LT(reply["elapsedMs"].get<int>(), 30000);
}

}  // namespace
}  // namespace trelvo_test
