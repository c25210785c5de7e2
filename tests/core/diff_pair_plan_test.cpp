// The differential-pair planner on a tiny board of pair nets: the suffix
// rows in their order, the sizes and where they came from, the offsets at
// straight runs, mitred corners and via pairs, and the refusals.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/diff_pair_plan.h"
#include "kicad-core/sexpr/numbers.h"

namespace {

using nlohmann::json;

const kcore::Pcb& pair_board() {
  static const kcore::Pcb pcb = [] {
    std::string text =
        "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n"
        "  (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))\n  (net 0 \"\")\n";
    int code = 1;
    for (const char* n : {"USB_DP", "USB_DN", "USB_D", "CLK+", "CLK-", "LVDS0_P", "LVDS0_N", "D+", "D-", "DP", "DN", "X"})
      text += "  (net " + std::to_string(code++) + " \"" + n + "\")\n";
    text += ")\n";
    kcore::Result<kcore::Pcb> parsed = kcore::parse_pcb(text, "pairs.kicad_pcb");
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return *parsed;
  }();
  return pcb;
}

kcore::CenterlinePoint centre(double x, double y, std::optional<std::string> layer = std::nullopt) {
  return {x, y, std::move(layer)};
}

kcore::DiffPairRequest pair_request(std::vector<kcore::CenterlinePoint> line) {
  kcore::DiffPairRequest r;
  r.nets = kcore::PairFromBase{"D"};
  r.centerline = std::move(line);
  return r;
}

TEST(DiffPairPlanner, NamesResolveThroughTheSuffixRowsInOrder) {
  struct Case {
    std::variant<kcore::PairNamed, kcore::PairFromP, kcore::PairFromBase> nets;
    const char* p;
    const char* n;
  };
  const Case cases[] = {
      {kcore::PairFromP{"USB_DP"}, "USB_DP", "USB_DN"},
      {kcore::PairFromP{"CLK+"}, "CLK+", "CLK-"},
      {kcore::PairFromBase{"LVDS0"}, "LVDS0_P", "LVDS0_N"},
      {kcore::PairFromBase{"D"}, "D+", "D-"},
      {kcore::PairNamed{"USB_DP", "USB_D"}, "USB_DP", "USB_D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    kcore::DiffPairRequest r = pair_request({centre(0, 0), centre(10, 0)});
    r.nets = c.nets;
    kcore::Result<kcore::DiffPairPlan> plan = kcore::plan_diff_pair(pair_board(), nullptr, r);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->p.netName, c.p);
    EXPECT_EQ(plan->n.netName, c.n);
  }
}

TEST(DiffPairPlanner, OffsetsSizesAndLengths) {
  // A straight run: left at y = -0.2, right at +0.2, P on the left by default.
  kcore::DiffPairRequest straight = pair_request({centre(0, 0), centre(10, 0)});
  straight.width = 0.2, straight.gap = 0.2;
  kcore::Result<kcore::DiffPairPlan> plan = kcore::plan_diff_pair(pair_board(), nullptr, straight);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->sizesFrom, "arguments");
  ASSERT_EQ(plan->p.segments.size(), 1u);
  EXPECT_EQ(plan->p.segments[0].startY, -0.2);
  EXPECT_EQ(plan->n.segments[0].startY, 0.2);
  const json report = kcore::diff_pair_report(*plan);
  EXPECT_EQ(report["skewMm"], 0);
  EXPECT_EQ(report["longer"], nullptr);
  straight.pLeft = false;
  plan = kcore::plan_diff_pair(pair_board(), nullptr, straight);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->p.segments[0].startY, 0.2);

  // A 90-degree turn is mitred: the corner sits 0.2 * sqrt(2) off; the inner half is shorter.
  kcore::DiffPairRequest turn = pair_request({centre(0, 0), centre(10, 0), centre(10, 10)});
  turn.width = 0.2, turn.gap = 0.2;
  plan = kcore::plan_diff_pair(pair_board(), nullptr, turn);
  ASSERT_TRUE(plan) << plan.error().message;
  const kcore::PlannedSegment& corner = plan->p.segments[0];
  EXPECT_NEAR(std::hypot(corner.endX - 10, corner.endY - 0), 0.2 * std::sqrt(2.0), 1e-6);
  const json turned = kcore::diff_pair_report(*plan);
  EXPECT_EQ(turned["skewMm"], 0.8) << "the outer half runs 2 x 0.4 mm further";
  EXPECT_EQ(turned["longer"], "D+");

  // A layer change makes a via in each half, the vias 0.85 apart; defaults.
  kcore::DiffPairRequest via = pair_request({centre(0, 0), centre(5, 0, "B.Cu"), centre(10, 0)});
  via.layer = "F.Cu";
  plan = kcore::plan_diff_pair(pair_board(), nullptr, via);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->sizesFrom, "defaults");
  EXPECT_EQ(plan->width, 0.2);
  EXPECT_EQ(plan->gap, 0.25);
  ASSERT_EQ(plan->p.vias.size(), 1u);
  ASSERT_EQ(plan->n.vias.size(), 1u);
  EXPECT_NEAR(plan->n.vias[0].y - plan->p.vias[0].y, 0.85, 1e-9);
  EXPECT_EQ(kcore::diff_pair_report(*plan)["viaPairs"], 1);

  // Sizes from the class of the P net in the project.
  const json project = json::parse(R"({"net_settings": {"classes": [
      {"name": "Default", "diff_pair_width": 0.15, "diff_pair_gap": 0.18, "diff_pair_via_gap": 0.3}]}})");
  kcore::DiffPairRequest classed = pair_request({centre(0, 0), centre(10, 0)});
  plan = kcore::plan_diff_pair(pair_board(), &project, classed);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->sizesFrom, "netclass");
  EXPECT_EQ(plan->width, 0.15);
  EXPECT_EQ(plan->gap, 0.18);
  EXPECT_EQ(plan->viaGap, 0.3);
  classed.width = 0.3;
  plan = kcore::plan_diff_pair(pair_board(), &project, classed);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sizesFrom, "arguments+netclass");
}

TEST(DiffPairPlanner, Refusals) {
  struct Case {
    const char* name;
    kcore::DiffPairRequest request;
    const char* code;
    std::string message;
  };
  // The refusals of the arguments alone are the verb's (its table in the server tests).
  auto named = [](std::variant<kcore::PairNamed, kcore::PairFromP, kcore::PairFromBase> nets,
                  std::vector<kcore::CenterlinePoint> line) {
    kcore::DiffPairRequest r = pair_request(std::move(line));
    r.nets = std::move(nets);
    return r;
  };
  const std::vector<kcore::CenterlinePoint> ok = {centre(0, 0), centre(10, 0)};
  const Case cases[] = {
      {"no partner", named(kcore::PairFromP{"X"}, ok), "pair_not_found", "no N partner found for X; pass netN"},
      {"an unknown pair", named(kcore::PairFromBase{"Q"}, ok), "pair_not_found",
       "no P/N nets found for the pair Q (tried +/-, _P/_N, _DP/_DN, P/N)"},
      {"a net not on the board", named(kcore::PairNamed{"X", "Y"}, ok), "unknown_net", "No unique net named 'Y'"},
      {"a repeated point", named(kcore::PairFromBase{"D"}, {centre(0, 0), centre(0, 0)}), "invalid_geometry",
       "the centerline repeats a point"},
      {"a U-turn", named(kcore::PairFromBase{"D"}, {centre(0, 0), centre(10, 0), centre(0, 0.1)}),
       "corner_too_sharp", "the centerline turns too sharply at point 1; split the corner into two 45-degree bends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcore::Result<kcore::DiffPairPlan> plan = kcore::plan_diff_pair(pair_board(), nullptr, c.request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code);
    EXPECT_EQ(plan.error().message, c.message);
  }
}

}  // namespace
