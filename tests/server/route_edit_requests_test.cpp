// The route edits' arguments read into their typed requests: with several
// arguments wrong at once, the first refusal is the one the call always got.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/routing/copy_plan.h"
#include "kicad-trelvo/families/route_edit/handlers.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;

TEST(RouteEditRequests, CopyRoutingRefusesItsArgumentsInOrder) {
  const json box = {{"minX", 5}, {"minY", 50}, {"maxX", 15}, {"maxY", 56}};
  struct Case {
    const char* name;
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"nothing", json::object(), "missing_arg", "source is the box to copy from: {minX, minY, maxX, maxY} in mm"},
      {"no source, a bad offset and pattern", {{"offset", "far"}, {"refPattern", 1}}, "missing_arg",
       "source is the box to copy from: {minX, minY, maxX, maxY} in mm"},
      {"a source that is no box", {{"source", "here"}, {"offset", {1, 0}}}, "invalid_geometry",
       "minX must be a finite number"},
      {"the first bad corner of four", {{"source", {{"minX", 1}, {"minY", "a"}, {"maxX", "b"}}}}, "invalid_geometry",
       "minY must be a finite number"},
      {"an empty box before a missing offset", {{"source", {{"minX", 5}, {"minY", 50}, {"maxX", 5}, {"maxY", 56}}}},
       "invalid_geometry", "source box needs maxX > minX and maxY > minY"},
      {"no offset before a bad pattern", {{"source", box}, {"refPattern", {{"to", "CH2_*"}}}}, "missing_arg",
       "offset is {dx, dy} in mm"},
      {"a bad dx before a bad dy", {{"source", box}, {"offset", {{"dx", nullptr}, {"dy", "x"}}}}, "invalid_geometry",
       "dx must be a finite number"},
      {"a pair offset past the board range", {{"source", box}, {"offset", {1, 1e9}}}, "invalid_geometry",
       "dy is outside the supported board range"},
      {"a zero offset before a bad pattern", {{"source", box}, {"offset", {0, 0}}, {"refPattern", 1}},
       "invalid_geometry", "offset is zero: the copy would sit on the original"},
      {"a pattern without from", {{"source", box}, {"offset", {20, 0}}, {"refPattern", {{"to", "CH2_*"}}}},
       "invalid_ref_pattern", "refPattern is {from: \"CH1_*\", to: \"CH2_*\"}"},
      {"a pattern without to", {{"source", box}, {"offset", {20, 0}}, {"refPattern", {{"from", "CH1_*"}}}},
       "invalid_ref_pattern", "refPattern is {from, to}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kcore::Result<kcore::RoutingCopyRequest> request = trelvo::route_edit_family::copy_routing_request(c.args);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().code, c.code);
    EXPECT_EQ(request.error().message, c.message);
  }
  const kcore::Result<kcore::RoutingCopyRequest> read = trelvo::route_edit_family::copy_routing_request(
      {{"source", box}, {"offset", {{"dx", 20}, {"dy", -1.5}}}, {"refPattern", {{"from", "CH1_*"}, {"to", "CH2_*"}}},
       {"netMap", {{"GND", "GND2"}, {"skip", 1}}}, {"layers", {"F.Cu", 2}}, {"keepUnmappedNets", true}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->maxY, 56);
  EXPECT_EQ(read->dy, -1.5);
  ASSERT_TRUE(read->refPattern);
  EXPECT_EQ(read->refPattern->to, "CH2_*");
  EXPECT_EQ(*read->netMap, (std::vector<std::pair<std::string, std::string>>{{"GND", "GND2"}}));
  EXPECT_EQ(*read->layers, (std::set<std::string>{"F.Cu"}));
  EXPECT_EQ(read->keepUnmappedNets, true);
}

// The pair's arguments through the verb on a copy of a demo board, planned
// against the closed file: the first bad argument is the one refused.
TEST(RouteEditRequests, DiffPairRefusesItsArgumentsInOrder) {
  trelvo_test::TempDir dir("route-pair-args-");
  const std::filesystem::path board = dir.path / "ecc83-pp.kicad_pcb";
  std::filesystem::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", board);
  const std::string before = trelvo_test::read_file(board);
  const json line = {{10, 10}, {20, 10}};
  struct Case {
    const char* name;
    json args;
    const char* code;
    const char* message;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"no nets at all", json::object(), "missing_net", "Pass netP and netN, netP alone, or pair (the base name)"},
      {"netN alone before a bad width", {{"netN", "GND"}, {"width", "a"}}, "missing_net", "Pass netP and netN"},
      {"one net twice before a bad width", {{"netP", "GND"}, {"netN", "GND"}, {"width", "a"}}, "invalid_pair",
       "netP and netN must differ"},
      {"a bad width before a bad gap", {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"width", "a"}, {"gap", -1}},
       "invalid_geometry", "width must be a finite number"},
      {"a zero gap before a missing centerline", {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"gap", 0}},
       "invalid_geometry", "gap "},
      {"a bad via gap before a short centerline",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"viaGap", "x"}, {"centerline", {{0, 0}}}}, "invalid_geometry",
       "viaGap must be a finite number"},
      {"a short centerline before a bad side",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{0, 0}}}, {"pSide", "up"}}, "invalid_path",
       "centerline needs 2..256 points: [x,y] or {x,y,layer?}"},
      {"a pad in the centerline", {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{0, 0}, "U1.1"}}},
       "invalid_path", "centerline points are coordinates; join pads with pStart/nStart/pEnd/nEnd"},
      {"an unreadable point before a pad",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{0, 0}, {1, "x"}, {{"pad", nullptr}}}}},
       "bad_point", "centerline[1]: could not read a point from [1,\"x\"]"},
      {"a side that is neither", {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", line}, {"pSide", "up"}},
       "invalid_side", "pSide is left or right, not up"},
      {"a pair not on the board", {{"pair", "Q"}, {"centerline", line}}, "pair_not_found",
       "no P/N nets found for the pair Q"},
      // The board's nets are looked up before the sizes, the centerline and the side are refused.
      {"a pair not on the board before a bad width", {{"pair", "Q"}, {"centerline", line}, {"width", "a"}},
       "pair_not_found", "no P/N nets found for the pair Q"},
      {"a pair not on the board before a short centerline", {{"pair", "D"}, {"gap", 0}, {"centerline", {{0, 0}}}},
       "pair_not_found", "no P/N nets found for the pair D"},
      {"a net not on the board before a bad side", {{"netP", "GND"}, {"netN", "nope"}, {"pSide", "up"}},
       "unknown_net", "No unique net named 'nope'"},
      {"a net not on the board", {{"netP", "GND"}, {"netN", "nope"}, {"centerline", line}}, "unknown_net",
       "No unique net named 'nope'"},
      {"a pStart coordinate written as text",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", line}, {"pStart", {5, "10"}}}, "invalid_geometry",
       "GND: coordinate must be a finite number"},
      {"an nEnd of three numbers",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", line}, {"nEnd", {25, 10, 0}}}, "invalid_geometry",
       "Net-(P3-P1): Coordinates require exactly [x, y]"},
      {"a bad end before a net not on the board",
       {{"netP", "GND"}, {"netN", "nope"}, {"centerline", line}, {"pEnd", {25, "x"}}}, "unknown_net",
       "No unique net named 'nope'"},
      // An offset point passes the half's coordinate test like the caller's own points.
      {"a half the offset carries past the board range",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{1999.9, 10}, {1999.9, 20}}}}, "invalid_geometry",
       "GND: coordinate is outside the supported board range"},
      // Each half's points are answered in their turn, the positive half first: its start before its offsets,
      // its offsets before its end, and the whole positive half before the negative one's ends.
      {"an unknown pStart pad before a half past the board range",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{1999.9, 10}, {1999.9, 20}}}, {"pStart", "U99.1"}},
       "unknown_pad", "GND: no pad 'U99.1' on this board"},
      {"a half past the board range before a bad pEnd",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", {{1999.9, 10}, {1999.9, 20}}}, {"pEnd", {5, "x"}}},
       "invalid_geometry", "GND: coordinate is outside the supported board range"},
      {"an unknown pStart pad before a bad nStart",
       {{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", line}, {"pStart", "U99.1"}, {"nStart", {5, "x"}}},
       "unknown_pad", "GND: no pad 'U99.1' on this board"},
  };
  const json closed = {{"filePath", board.string()}, {"socketPath", "ipc://" + (dir.path / "none.sock").string()},
                       {"dryRun", true}, {"validate", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = closed;
    for (const auto& [key, value] : c.args.items()) args[key] = value;
    const std::optional<json> reply = trelvo::run_row("kicad_route_diff_pair", args);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["success"], false) << reply->dump(1);
    EXPECT_EQ((*reply)["errorCode"], c.code) << reply->dump(1);
    EXPECT_TRUE(reply->value("error", "").starts_with(c.message)) << reply->dump(1);
  }
  json pair = closed;
  pair.update(json{{"netP", "GND"}, {"netN", "Net-(P3-P1)"}, {"centerline", line}, {"pSide", "right"}, {"gap", 0.3}});
  const std::optional<json> planned = trelvo::run_row("kicad_route_diff_pair", pair);
  ASSERT_TRUE(planned);
  ASSERT_EQ((*planned)["success"], true) << planned->dump(1);
  EXPECT_EQ((*planned)["netN"], "Net-(P3-P1)");
  EXPECT_EQ((*planned)["gap"], 0.3);
  EXPECT_EQ(trelvo_test::read_file(board), before) << "a plan writes nothing";
}

}  // namespace
