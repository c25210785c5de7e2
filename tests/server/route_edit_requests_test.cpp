// The route edits' arguments read into their typed requests: with several
// arguments wrong at once, the first refusal is the one the call always got.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/routing/copy_plan.h"
#include "kicad-trelvo/families/route_edit/handlers.h"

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

}  // namespace
