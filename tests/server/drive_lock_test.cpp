// The KiCad drive lock on the real server: verbs that drive KiCad ("ipc",
// "window") run one at a time, while "file" verbs run beside them. Watched
// through the core's test hold (ZELK_TEST_HOOKS=1): a call can wait at a named
// rendezvous inside the lock and reports when it entered and left.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"

namespace trelvo_test {
namespace {

using nlohmann::json;

json call_with_hold(std::uint16_t port, const std::string& verb, const json& hold) {
  const HttpResult r = post_command(port, {{"command", verb}, {"args", {{"_testHold", hold}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

struct HookedServer {
  static ServerOptions options() { return ServerOptions().with_env("ZELK_TEST_HOOKS", "1"); }
  static constexpr bool kWarmUp = false;
};
using DriveLock = SharedServerTest<HookedServer>;

// Two KiCad-driving calls that wait for each other can never meet: the second
// enters only after the first has left, so exactly one rendezvous fails and
// the two holds do not overlap.
TEST_F(DriveLock, KicadDrivingVerbsRunOneAtATime) {
  struct Pair {
    const char* a;
    const char* b;
  };
  const Pair pairs[] = {{"kicad_window_info", "kicad_open_editors"},  // window + window
                        {"kicad_window_info", "kicad_routing_state"},  // window + ipc (passive)
                        {"kicad_open_board", "kicad_move_footprint"}};  // counted verbs
  int round = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    const json hold = {{"rendezvous", "serial-" + std::to_string(round++)},
                       {"parties", 2},
                       {"waitMs", 400}};
    auto fa = std::async(std::launch::async, [&] { return call_with_hold(port(), p.a, hold); });
    auto fb = std::async(std::launch::async, [&] { return call_with_hold(port(), p.b, hold); });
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
// verbs meet each other: none of them waited for the lock.
TEST_F(DriveLock, FileVerbsRunBesideEachOtherAndBesideTheLockHolder) {
  struct Pair {
    const char* a;
    const char* b;
  };
  const Pair pairs[] = {{"kicad_window_info", "kicad_project_info"},
                        {"kicad_project_info", "kicad_sch_hierarchy"},
                        {"kicad_routing_state", "kicad_sch_hierarchy"},
                        // Polling a named autoroute job and the tour never wait.
                        {"kicad_open_board", "kicad_demo"}};
  int round = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    // Generous: a failure here means the second call was held back.
    const json hold = {{"rendezvous", "parallel-" + std::to_string(round++)},
                       {"parties", 2},
                       {"waitMs", 30000}};
    auto fa = std::async(std::launch::async, [&] { return call_with_hold(port(), p.a, hold); });
    auto fb = std::async(std::launch::async, [&] { return call_with_hold(port(), p.b, hold); });
    EXPECT_EQ(fa.get()["_testHold"]["met"], true);
    EXPECT_EQ(fb.get()["_testHold"]["met"], true);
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
