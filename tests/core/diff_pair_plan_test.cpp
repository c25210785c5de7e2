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
  kcore::CenterlinePoint c;
  c.point.x = x, c.point.y = y, c.point.layer = std::move(layer);
  c.point.written = "[" + kcore::fmt_mm(x) + ", " + kcore::fmt_mm(y) + "]";
  return c;
}

kcore::DiffPairRequest pair_request(std::vector<kcore::CenterlinePoint> line) {
  kcore::DiffPairRequest r;
  r.centerlineList = true;
  r.centerlineSize = line.size();
  r.centerline = std::move(line);
  return r;
}

TEST(DiffPairPlanner, NamesResolveThroughTheSuffixRowsInOrder) {
  struct Case {
    std::optional<std::string> netP, netN, pair;
    const char* p;
    const char* n;
  };
  const Case cases[] = {
      {"USB_DP", std::nullopt, std::nullopt, "USB_DP", "USB_DN"},
      {"CLK+", std::nullopt, std::nullopt, "CLK+", "CLK-"},
      {std::nullopt, std::nullopt, "LVDS0", "LVDS0_P", "LVDS0_N"},
      {std::nullopt, std::nullopt, "D", "D+", "D-"},
      {"USB_DP", "USB_D", std::nullopt, "USB_DP", "USB_D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    kcore::DiffPairRequest r = pair_request({centre(0, 0), centre(10, 0)});
    r.netP = c.netP, r.netN = c.netN, r.pair = c.pair;
    kcore::Result<kcore::DiffPairPlan> plan = kcore::plan_diff_pair(pair_board(), nullptr, r);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->p.netName, c.p);
    EXPECT_EQ(plan->n.netName, c.n);
  }
}

TEST(DiffPairPlanner, OffsetsSizesAndLengths) {
  // A straight run: left at y = -0.2, right at +0.2, P on the left by default.
  kcore::DiffPairRequest straight = pair_request({centre(0, 0), centre(10, 0)});
  straight.pair = "D";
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
  straight.pSide = "right";
  plan = kcore::plan_diff_pair(pair_board(), nullptr, straight);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->p.segments[0].startY, 0.2);

  // A 90-degree turn is mitred: the corner sits 0.2 * sqrt(2) off; the inner half is shorter.
  kcore::DiffPairRequest turn = pair_request({centre(0, 0), centre(10, 0), centre(10, 10)});
  turn.pair = "D";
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
  via.pair = "D";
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
  classed.pair = "D";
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
  auto named = [](std::optional<std::string> p, std::optional<std::string> n, std::optional<std::string> pair,
                  std::vector<kcore::CenterlinePoint> line) {
    kcore::DiffPairRequest r = pair_request(std::move(line));
    r.netP = std::move(p), r.netN = std::move(n), r.pair = std::move(pair);
    return r;
  };
  const std::vector<kcore::CenterlinePoint> ok = {centre(0, 0), centre(10, 0)};
  kcore::DiffPairRequest padded = named(std::nullopt, std::nullopt, "D", ok);
  padded.centerline[1].padLike = true;
  kcore::DiffPairRequest side = named(std::nullopt, std::nullopt, "D", ok);
  side.pSide = "up";
  kcore::DiffPairRequest one = named(std::nullopt, std::nullopt, "D", {centre(0, 0)});
  const Case cases[] = {
      {"no names", named(std::nullopt, "D-", std::nullopt, ok), "missing_net",
       "Pass netP and netN, netP alone, or pair (the base name)"},
      {"no partner", named("X", std::nullopt, std::nullopt, ok), "pair_not_found", "no N partner found for X; pass netN"},
      {"an unknown pair", named(std::nullopt, std::nullopt, "Q", ok), "pair_not_found",
       "no P/N nets found for the pair Q (tried +/-, _P/_N, _DP/_DN, P/N)"},
      {"the same net twice", named("X", "X", std::nullopt, ok), "invalid_pair", "netP and netN must differ"},
      {"a net not on the board", named("X", "Y", std::nullopt, ok), "unknown_net", "No unique net named 'Y'"},
      {"one centerline point", one, "invalid_path", "centerline needs 2..256 points: [x,y] or {x,y,layer?}"},
      {"a pad in the centerline", padded, "invalid_path",
       "centerline points are coordinates; join pads with pStart/nStart/pEnd/nEnd"},
      {"a side that is neither", side, "invalid_side", "pSide is left or right, not up"},
      {"a repeated point", named(std::nullopt, std::nullopt, "D", {centre(0, 0), centre(0, 0)}), "invalid_geometry",
       "the centerline repeats a point"},
      {"a U-turn", named(std::nullopt, std::nullopt, "D", {centre(0, 0), centre(10, 0), centre(0, 0.1)}),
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
