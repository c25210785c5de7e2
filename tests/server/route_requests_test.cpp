// The route planner's arguments are read once by the verb: on a copy of a
// KiCad demo board each unusable one is refused with its code, the first in
// reading order wins when two are wrong, and nothing is written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-trelvo/families/routing/live_route.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"
#include "tests/support/placement_boards.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct RefusedRoute {
  const char* name;
  json args;  // net and points are added unless given
  const char* code;
  const char* message;  // a part of the refusal's text
};

json with_route(json args) {
  if (!args.contains("net")) args["net"] = "GND";
  if (!args.contains("points") && !args.contains("paths")) args["points"] = json::array({json{10, 10}, json{20, 10}});
  return args;
}

std::vector<RefusedRoute> refused_routes() {
  json many = json::array();
  for (int i = 0; i < 129; ++i) many.push_back(json::array({json{10, 10}, json{20, 10}}));
  return {
      {"width 0", {{"width", 0}}, "invalid_geometry", "width is outside the supported board range"},
      {"width below a nanometre", {{"width", 4e-7}}, "invalid_geometry", "width is below KiCad nanometre precision"},
      {"via size not a number", {{"viaSize", "wide"}}, "invalid_geometry", "viaSize"},
      {"via drill not finite", {{"viaDrill", nullptr}}, "invalid_geometry", "viaDrill"},
      // Both given: a size left out comes from the net's class once the board is read.
      {"drill as large as the via", {{"viaSize", 0.6}, {"viaDrill", 0.6}}, "invalid_geometry",
       "viaDrill must be smaller than viaSize"},
      {"paths not a list", {{"paths", "U1.1"}}, "invalid_path", "Supply points or up to 128 paths for one net"},
      {"no paths", {{"paths", json::array()}}, "invalid_path", "Supply points or up to 128 paths for one net"},
      {"129 paths", {{"paths", many}}, "invalid_path", "Supply points or up to 128 paths for one net"},
      {"a bad width before a bad drill", {{"width", 0}, {"viaDrill", 0.7}}, "invalid_geometry",
       "width is outside the supported board range"},
      {"a bad drill before bad paths", {{"viaSize", 0.6}, {"viaDrill", 0.9}, {"paths", 3}}, "invalid_geometry",
       "viaDrill must be smaller than viaSize"},
      {"a coordinate written as text", {{"points", {json{10, 10}, json{"20", 10}}}}, "invalid_geometry",
       "coordinate must be a finite number"},
      {"a point of three numbers", {{"paths", {{json{10, 10}, json{20, 10, 0}}}}}, "invalid_geometry",
       "Coordinates require exactly [x, y]"},
      {"a point without its y", {{"points", {json{10, 10}, json{{"x", 20}}}}}, "invalid_geometry",
       "coordinate must be a finite number"},
      {"a point beyond the board range", {{"points", {json{10, 10}, json{{"x", 2500}, {"y", 10}}}}},
       "invalid_geometry", "coordinate is outside the supported board range"},
  };
}

// Refusals whose turn comes while the points are resolved on the board: a
// point's pad is looked up before a later point is refused, path by path.
std::vector<RefusedRoute> refused_on_the_board() {
  return {
      {"an unknown pad before a later bad point", {{"points", {json("U99.1"), json{10, "x"}}}}, "unknown_pad",
       "no pad 'U99.1' on this board"},
      {"an earlier path's unknown pad before a later path's bad point",
       {{"paths", {{json{10, 10}, json("U99.1")}, {json{10, 10}, json{20, 10, 0}}}}}, "unknown_pad",
       "no pad 'U99.1' on this board"},
      {"a bad point before a later unknown pad", {{"points", {json{10, "x"}, json("U99.1")}}}, "invalid_geometry",
       "coordinate must be a finite number"},
  };
}

// The request's own refusal: at once (a net that is no text), waiting on the
// request (lengths, paths' count), or waiting on a path at its point.
std::optional<kcore::CoreError> request_refusal(const kcore::Result<kcore::RouteRequest>& request) {
  if (!request) return request.error();
  if (request->invalid) return request->invalid;
  for (const kcore::RoutePath& path : request->paths)
    if (path.fault) return path.fault->second;
  return std::nullopt;
}

TEST(RouteRequests, TheClosedFileRouteRefusesEachUnusableArgumentAndWritesNothing) {
  trelvo_test::TempDir dir("zelk-route-requests-");
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", dir.path / "ecc");
  const std::string before = trelvo_test::read_file(board);
  ASSERT_FALSE(before.empty()) << "the KiCad 9 demos are needed: " << board;
  std::vector<RefusedRoute> cases = refused_routes();
  // A path of the wrong shape is the planner's to refuse, before any later path's points.
  cases.push_back({"a short path before a bad point", {{"paths", {{json{10, 10}}, {json{10, 10}, json{20, "x"}}}}},
                   "invalid_path", "Each path needs 2..512 waypoints"});
  for (const RefusedRoute& c : refused_on_the_board()) cases.push_back(c);
  for (const RefusedRoute& c : cases) {
    SCOPED_TRACE(c.name);
    json args = with_route(c.args);
    args["filePath"] = board.string();
    const std::optional<json> reply = trelvo::run_row("kicad_route", args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("success", true), false) << reply->dump();
    EXPECT_EQ(reply->value("errorCode", ""), c.code) << reply->dump();
    EXPECT_NE(reply->value("error", "").find(c.message), std::string::npos) << reply->dump();
  }
  EXPECT_EQ(trelvo_test::read_file(board), before);
  EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
}

// The live road reads the same request; a net that is no text is refused
// before any length, and every refusal says nothing changed.
TEST(RouteRequests, TheRequestReadsTheNetFirstAndKeepsTheDefaults) {
  std::vector<RefusedRoute> cases = refused_routes();
  cases.push_back({"no net", {{"net", nullptr}}, "missing_net", "net must be an exact, nonempty net name"});
  cases.push_back({"empty net", {{"net", ""}}, "missing_net", "net must be an exact, nonempty net name"});
  cases.push_back({"a net that is no text before a bad width", {{"net", 3}, {"width", 0}}, "missing_net",
                   "net must be an exact, nonempty net name"});
  for (const RefusedRoute& c : cases) {
    SCOPED_TRACE(c.name);
    const kcore::Result<kcore::RouteRequest> request = trelvo::route_request_arg(with_route(c.args));
    // Only a net that is no text is refused at once; the rest waits for the board's net.
    const std::optional<kcore::CoreError> refusal = request_refusal(request);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(request.ok(), std::string(c.code) != "missing_net");
    EXPECT_EQ(refusal->code, c.code);
    EXPECT_NE(refusal->message.find(c.message), std::string::npos) << refusal->message;
    if (request && !request->invalid) continue;  // a point's refusal: the planner adds mutated
    EXPECT_EQ(refusal->detail_or_empty().value("mutated", true), false);
  }
  const kcore::Result<kcore::RouteRequest> plain = trelvo::route_request_arg(with_route({{"layer", "B.Cu"}}));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->net, "GND");
  EXPECT_EQ(plain->width, 0.25);
  EXPECT_EQ(plain->viaSize, 0.6);
  EXPECT_EQ(plain->viaDrill, 0.3);
  EXPECT_EQ(plain->layer, "B.Cu");
  ASSERT_EQ(plain->paths.size(), 1);
  EXPECT_EQ(plain->paths[0].points.size(), 2);
  EXPECT_FALSE(plain->invalid);
}

// Both roads plan the request on the board they read: the net is looked up
// before the lengths, paths and points are refused, so a net that is not on
// the board is named first; on a board net each refusal is the request's own.
TEST(RouteRequests, AnUnknownNetIsNamedBeforeTheRequestsOtherRefusals) {
  const fs::path board = trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb";
  const kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
  ASSERT_TRUE(pcb) << "the KiCad 9 demos are needed: " << board;
  std::vector<RefusedRoute> cases = refused_routes();
  for (const RefusedRoute& c : refused_on_the_board()) cases.push_back(c);
  for (const RefusedRoute& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* net : {"NoSuchNet", "GND"}) {
      json args = with_route(c.args);
      args["net"] = net;
      const kcore::Result<kcore::PlannedCopper> plan =
          kcore::plan_requested_route(*pcb, board, trelvo::route_request_arg(args));
      ASSERT_FALSE(plan) << net;
      const bool known = std::string(net) == "GND";
      EXPECT_EQ(plan.error().code, known ? c.code : "unknown_net") << net << ": " << plan.error().message;
      if (known) {
        EXPECT_NE(plan.error().message.find(c.message), std::string::npos) << plan.error().message;
      }
      EXPECT_EQ(plan.error().detail_or_empty().value("mutated", true), false);
    }
  }
}

}  // namespace
