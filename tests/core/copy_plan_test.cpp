// The routing copy planner on a small board of our own (numbered nets): what
// is copied, onto which nets, what is skipped and why, and the refusals.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/copy_plan.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;

const kcore::Pcb& copy_board() {
  static const kcore::Pcb pcb = [] {
    kcore::Result<kcore::Pcb> parsed = kcore::parse_pcb(
        trelvo_test::read_file(trelvo_test::fixtures_dir() / "routing" / "route_board.kicad_pcb"), "copy.kicad_pcb");
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return *parsed;
  }();
  return pcb;
}

// The box around the board's five tracks, copied 20 mm to the right.
kcore::RoutingCopyRequest copy_ask() {
  kcore::RoutingCopyRequest r;
  r.minX = 5.0, r.minY = 50.0, r.maxX = 15.0, r.maxY = 56.0;  // the tracks' ends lie on its edges
  r.dx = 20.0, r.dy = 0.0;
  return r;
}

json copy_names(const kcore::CopyPlan& plan) {
  json out = json::object();
  for (const kcore::PlannedCopper& g : plan.byNet) out[g.netName] = g.segments.size();
  return out;
}

TEST(RoutingCopyPlanner, NetsKeptMappedOrSkipped) {
  kcore::Result<kcore::CopyPlan> own = kcore::plan_routing_copy(copy_board(), copy_ask());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(copy_names(*own), json({{"/SIG", 2}, {"GND", 1}, {"VCC", 2}})) << "without a map each keeps its net";
  EXPECT_EQ(own->byNet[0].netName, "/SIG") << "ordered by target net name";
  EXPECT_EQ(own->byNet[1].segments[0].startX, 25);
  EXPECT_NE(own->byNet[1].itemTexts[0].find("(net 1)"), std::string::npos) << "numbered nets stay numbered";
  const json report = kcore::copy_report(*own);
  EXPECT_EQ(report["segmentCount"], 5);
  EXPECT_EQ(report["viaCount"], 0);
  EXPECT_EQ(report["sourceItemIds"].size(), 5u);
  EXPECT_EQ(report["offset"], json({{"dx", 20}, {"dy", 0}}));

  kcore::RoutingCopyRequest mapped = copy_ask();
  mapped.netMap = std::vector<std::pair<std::string, std::string>>{{"GND", "VCC"}};
  kcore::Result<kcore::CopyPlan> plan = kcore::plan_routing_copy(copy_board(), mapped);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(copy_names(*plan), json({{"VCC", 1}}));
  ASSERT_EQ(plan->skipped.size(), 4u);
  EXPECT_EQ(plan->skipped[0], json({{"id", "60000000-0000-4000-8000-000000000002"}, {"kind", "track"}, {"net", "VCC"},
                                    {"reason", "unmapped_net"}}));
  EXPECT_EQ(kcore::copy_report(*plan)["netMap"], json({{"GND", "VCC"}}));
  mapped.keepUnmappedNets = true;
  plan = kcore::plan_routing_copy(copy_board(), mapped);
  ASSERT_TRUE(plan);
  EXPECT_EQ(copy_names(*plan), json({{"/SIG", 2}, {"VCC", 3}}));

  kcore::RoutingCopyRequest front = copy_ask();
  front.layers = std::set<std::string>{"F.Cu"};
  plan = kcore::plan_routing_copy(copy_board(), front);
  ASSERT_TRUE(plan);
  EXPECT_EQ(copy_names(*plan), json({{"GND", 1}, {"VCC", 2}}));
  EXPECT_TRUE(plan->skipped.empty()) << "tracks off the layers are not considered";
}

TEST(RoutingCopyPlanner, Refusals) {
  auto with = [](auto&& set) {
    kcore::RoutingCopyRequest r = copy_ask();
    set(r);
    return r;
  };
  struct Case {
    const char* name;
    kcore::RoutingCopyRequest request;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"a pattern that pairs nothing", with([](auto& r) { r.refPattern = kcore::RefPattern{"ZZ*", "YY*"}; }),
       "no_ref_pairs", "refPattern ZZ* -> YY* pairs no two footprints on this board"},
      {"a sheet pattern on a board without sheets",
       with([](auto& r) { r.refPattern = kcore::RefPattern{"/CH1/", "/CH2/*"}; }),
       "no_ref_pairs", "refPattern /CH1/ -> /CH2/* pairs no two footprints on this board"},
      {"a partner not on the board", with([](auto& r) { r.refMap = {{"U1", "U99"}}; }), "unknown_footprint",
       "refMap target U99 is not on this board"},
      {"a target net not on the board", with([](auto& r) {
         r.netMap = std::vector<std::pair<std::string, std::string>>{{"GND", "NOPE"}};
       }),
       "unknown_net", "No unique net named 'NOPE'"},
      {"a box with nothing in it", with([](auto& r) { r.minY = 0.0, r.maxY = 10.0; }), "nothing_to_copy",
       "no track or via lies inside the source box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcore::Result<kcore::CopyPlan> plan = kcore::plan_routing_copy(copy_board(), c.request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code);
    EXPECT_EQ(plan.error().message, c.message);
  }
}

TEST(RoutingCopyPlanner, FootprintPairsMapNetsByPadNumberAndConflictsWaitForANetMap) {
  // R1 and C1 carry VCC and GND on swapped pad numbers: each net becomes the other.
  kcore::RoutingCopyRequest pattern = copy_ask();
  pattern.refPattern = kcore::RefPattern{"R*", "C*"};
  kcore::Result<kcore::CopyPlan> swapped = kcore::plan_routing_copy(copy_board(), pattern);
  ASSERT_TRUE(swapped) << swapped.error().message;
  EXPECT_EQ(swapped->refMap, (std::map<std::string, std::string>{{"R1", "C1"}}));
  EXPECT_EQ(json(swapped->netMap), json({{"GND", "VCC"}, {"VCC", "GND"}}));
  EXPECT_EQ(copy_names(*swapped), json({{"GND", 2}, {"VCC", 1}})) << "VCC's two tracks land on GND";
  EXPECT_NE(swapped->byNet[0].itemTexts[0].find("(net 1)"), std::string::npos) << "onto GND's number";
  ASSERT_EQ(swapped->skipped.size(), 2u) << "a footprint pair leaves unpaired nets out";
  EXPECT_EQ(swapped->skipped[0]["net"], "/SIG");

  // An explicit pair wins over the pattern's for the same source.
  pattern.refMap = {{"R1", "Q1"}};
  kcore::Result<kcore::CopyPlan> explicit_pair = kcore::plan_routing_copy(copy_board(), pattern);
  ASSERT_TRUE(explicit_pair) << explicit_pair.error().message;
  EXPECT_EQ(explicit_pair->refMap.at("R1"), "Q1");
  EXPECT_EQ(json(explicit_pair->netMap), json({{"VCC", "GND"}})) << "Q1 has no pad 2";

  // U1's GND sits on pads 1 and 3, which X1 puts on two different nets.
  kcore::RoutingCopyRequest torn = copy_ask();
  torn.refMap = {{"U1", "X1"}};
  kcore::Result<kcore::CopyPlan> refused = kcore::plan_routing_copy(copy_board(), torn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "net_map_conflict");
  EXPECT_EQ(refused.error().message, "the footprint pairs map one source net to more than one target net");
  EXPECT_EQ(refused.error().detail_or_empty()["conflicts"],
            json::parse(R"([{"net":"GND","maps":["/GND_A","/SPARE"],"via":"U1.3 -> X1.3"}])"));
  EXPECT_EQ(kcore::board_reason(refused.error()), kcore::BoardReason::net_map_conflict);
  // Any net map lets it go on; its entries lie over the pads' mapping.
  torn.netMap = std::vector<std::pair<std::string, std::string>>{{"GND", "VCC"}};
  kcore::Result<kcore::CopyPlan> mended = kcore::plan_routing_copy(copy_board(), torn);
  ASSERT_TRUE(mended) << mended.error().message;
  EXPECT_EQ(json(mended->netMap), json({{"/SIG", "/GND_A"}, {"GND", "VCC"}}));
  EXPECT_EQ(copy_names(*mended), json({{"/GND_A", 2}, {"VCC", 1}}));
}

}  // namespace
