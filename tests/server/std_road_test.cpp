// Standard-shaped calls over real HTTP: the front rewrites them before any
// verb runs and gives the reply the standard's keys back.
#include <gtest/gtest.h>

#include "tests/support/shared_server.h"

namespace trelvo_test {
namespace {

using nlohmann::json;

using StandardRoad = SharedServerTest<>;

// A sheet tool whose batch fails still answers in the standard's words: the
// batch it became, nothing connected, each item failed.
TEST_F(StandardRoad, SheetToolFailureIsRewrittenIntoTheStandardsWords) {
  const json connections = json::array({
      {{"designator", "U1"}, {"pin", 1}, {"net", "GND"}},
      {{"designator", "R1"}, {"pin", 2}, {"kind", "noerc"}},
  });
  const json r = command({{"command", "sch_connect"}, {"args", {{"connections", connections}}}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["errorCode"], "missing_arg") << r.dump();
  EXPECT_EQ(r["error"], "filePath is required");
  EXPECT_EQ(r["batchedAs"], "kicad_sch_batch");
  EXPECT_EQ(r["connected"], 0);
  ASSERT_TRUE(r["failed"].is_array()) << r.dump();
  EXPECT_FALSE(r["failed"].empty());
  EXPECT_TRUE(r.contains("bridgeVersion"));
  EXPECT_TRUE(r.contains("elapsedMs"));
}

// Malformed standard calls are answered by the front itself, so the verb's
// own reply (here: not_implemented) never appears.
TEST_F(StandardRoad, MalformedStandardCallsAreRefusedBeforeAnyVerbRuns) {
  struct Case {
    const char* why;
    json body;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"frame not standard or kicad",
       {{"command", "sch_wire"}, {"args", {{"frame", "YUP"}, {"points", {{0, 1}, {2, 3}}}}}},
       "bad_args", "frame must be \"standard\" (y up) or \"kicad\" (y down), not \"YUP\""},
      {"empty edits list",
       {{"command", "sch_edit"}, {"args", {{"edits", json::array()}}}},
       "missing_arg", nullptr},
      {"empty connections list",
       {{"command", "kicad_sch_connect"}, {"args", {{"connections", json::array()}}}},
       "missing_arg", "connections is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = command(c.body);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    if (c.error) {
      EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_TRUE(r.contains("bridgeVersion"));
  }
}

// A call that is not standard-shaped runs as sent.
TEST_F(StandardRoad, NativeCallsPassUntouched) {
  const json r = command({{"command", "kicad_sch_wire"}, {"args", {{"points", {{0, 1}, {2, 3}}}}}});
  EXPECT_EQ(r["errorCode"], "missing_arg") << r.dump();
  EXPECT_EQ(r["error"], "filePath is required");
  EXPECT_FALSE(r.contains("batchedAs"));
}

}  // namespace
}  // namespace trelvo_test
