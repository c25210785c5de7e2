// The fab profile's contributors (built-in limits, a board's custom rules,
// the caller's numbers) and the built-in price table with its worked figures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/fab/cost_estimate.h"
#include "kicad-core/fab/fab_profile.h"
#include "zelk-eda-checks/cost.h"

using nlohmann::json;

namespace {

TEST(FabProfileRules, CustomRuleMinimumsTightenOnlyWhenUnconditional) {
  struct Case {
    const char* why;
    const char* rules;
    double minTrack;
    double minSpace;
    int copied;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"an unconditional 0.2 mm track rule sets minTrack", "(version 1)\n(rule w (constraint track_width (min 0.2mm)))",
       0.2, 0.127, 1, {}},
      {"the same rule under a condition changes nothing",
       "(version 1)\n(rule w (condition \"A.NetClass == 'Power'\") (constraint track_width (min 0.2mm)))", 0.127, 0.127,
       0, {"w"}},
      {"the smaller of two rules wins: 6 mil under 0.2 mm",
       "(version 1)\n(rule a (constraint track_width (min 0.2mm)))\n(rule b (constraint track_width (min 6mil)))", 0.1524,
       0.127, 1, {}},
      {"a bare number is mm, um and in convert",
       "(version 1)\n(rule a (constraint track_width (min 0.2)))\n(rule b (constraint clearance (min 200um)))\n"
       "(rule c (constraint hole_size (min 0.01in)))",
       0.2, 0.2, 3, {}},
      {"an indented comment line is dropped", "(version 1)\n   # (rule x (constraint track_width (min 0.05mm)))\n", 0.127,
       0.127, 0, {}},
      {"a text that does not parse leaves the profile", "(version 1)\n(rule a (constraint track_width (min 0.2mm))))", 0.127,
       0.127, 0, {}},
      {"a looser file value still replaces the built-in one", "(rule a (constraint clearance (min 0.3mm)))", 0.127, 0.3, 1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::FabProfile p = *kcore::builtin_fab_profile("jlcpcb");
    const kcore::DruTightening t = kcore::apply_dru_minimums(p, c.rules, "C:/p/b.kicad_dru");
    EXPECT_DOUBLE_EQ(p.minTrackMm, c.minTrack);
    EXPECT_DOUBLE_EQ(p.minSpaceMm, c.minSpace);
    EXPECT_EQ(t.copied, c.copied);
    EXPECT_EQ(t.conditionalRulesSkipped, c.skipped);
    ASSERT_EQ(p.source.size(), c.copied ? 2u : 1u);
    if (c.copied) { EXPECT_EQ(p.source[1], std::to_string(c.copied) + " minimum(s) from C:/p/b.kicad_dru"); }
  }
}

TEST(FabProfileRules, BuiltInProfilesAndOverrides) {
  EXPECT_FALSE(kcore::builtin_fab_profile("pcbway"));
  const kcore::FabProfile generic = *kcore::builtin_fab_profile("generic");
  EXPECT_EQ(generic.layerCounts.size(), 32u);
  EXPECT_DOUBLE_EQ(generic.minTrackMm, 0.15);  // "6 mil" in the note, 0.15 mm in the limit

  kcore::FabProfile p = *kcore::builtin_fab_profile("jlcpcb");
  kcore::Status ok = kcore::apply_fab_overrides(p, {.minTrack = 0.1, .minDrill = 0.2});
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(p.minTrackMm, 0.1);
  EXPECT_DOUBLE_EQ(p.minDrillMm, 0.2);
  EXPECT_EQ(p.source.back(), "arguments: minTrack, minDrill");

  kcore::FabProfile q = *kcore::builtin_fab_profile("jlcpcb");
  kcore::Status refused = kcore::apply_fab_overrides(q, {.minSpace = 0.1, .minDrill = 0.0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_arg");
  EXPECT_EQ(refused.error().message, "minDrill must be positive (mm)");
  EXPECT_DOUBLE_EQ(q.minSpaceMm, 0.127);  // nothing applied before the refusal
  EXPECT_EQ(q.source.size(), 1u);
}

edachecks::QuoteFigures quote_board(double w, double h, int layers, double thickness = 1.6) {
  return {.widthMm = w, .heightMm = h, .layers = layers, .thicknessMm = thickness};
}

// The built-in rates through the one pricing rule.
edachecks::Quote builtin_quote(const edachecks::QuoteFigures& board, std::uint64_t quantity, bool assembly = false,
                               std::optional<std::uint64_t> basic = std::nullopt) {
  const std::uint64_t quantities[] = {quantity};
  auto priced = edachecks::price_quote(board, kcore::builtin_price_record(), quantities, assembly, basic);
  EXPECT_TRUE(std::holds_alternative<edachecks::Quote>(priced));
  return std::get<edachecks::Quote>(priced);
}

TEST(CostEstimateRates, WorkedPricesAndSurcharges) {
  struct Case {
    const char* why;
    edachecks::QuoteFigures board;
    std::uint64_t quantity;
    double pcbUsd;
  };
  const Case cases[] = {
      {"2 layers 50x50, 5: promotional", quote_board(50, 50, 2), 5, 2.00},
      {"2 layers 50x50, 10: promotional", quote_board(50, 50, 2), 10, 5.00},
      {"2 layers 50x50, 30: 30 x 0.0025 x 30 + 2", quote_board(50, 50, 2), 30, 4.25},
      {"2 layers 50x50, 100", quote_board(50, 50, 2), 100, 9.50},
      {"4 layers 120x80, 10: 90 x 0.0096 x 10 + 8", quote_board(120, 80, 4), 10, 16.64},
      {"3 layers take the 4-layer row", quote_board(120, 80, 3), 10, 16.64},
      {"1.0 mm adds 15 percent, promotional included", quote_board(50, 50, 2, 1.0), 5, 2.30},
      {"1.62 mm is within 0.05 of 1.6", quote_board(50, 50, 2, 1.62), 5, 2.00},
      {"one layer takes the two-layer rates and the promotion", quote_board(50, 50, 1), 5, 2.00},
      {"eleven boards leave the promotion: 30 x 0.0025 x 11 + 2", quote_board(50, 50, 2), 11, 2.83},
      {"twelve boards", quote_board(50, 50, 2), 12, 2.90},
      {"100 x 100 mm is still promotional", quote_board(100, 100, 2), 10, 5.00},
      {"100.1 x 100 mm is not: 30 x 0.01001 x 10 + 2", quote_board(100.1, 100, 2), 10, 5.00},
      {"100.1 x 100 mm for 5 is not 2 either", quote_board(100.1, 100, 2), 5, 3.50},
      {"four layers are never promotional: 90 x 0.0025 x 10 + 8", quote_board(50, 50, 4), 10, 10.25},
      {"seven layers: 80 setup, 350 per square metre", quote_board(100, 100, 7), 10, 115.00},
      {"thirty-two layers: the same row", quote_board(100, 100, 32), 10, 115.00},
      {"no size: the setup alone", {.layers = 4}, 30, 8.00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const edachecks::Quote q = builtin_quote(c.board, c.quantity);
    ASSERT_EQ(q.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(q.rows[0].board, c.pcbUsd);
    EXPECT_FALSE(q.rows[0].assembly);
  }
  const edachecks::Quote seven = builtin_quote(quote_board(100, 100, 7), 1);
  EXPECT_EQ(kcore::builtin_price_assumptions({.setup = seven.row->at("setup").get<double>(),
                                              .perSquareMetre = seven.row->at("perM2").get<double>(),
                                              .layers = 7})[0],
            "PCB: 80 USD setup plus 350 USD per square metre of boards for 7 copper layer(s), FR-4, HASL, green mask, "
            "standard tolerances.");
}

TEST(CostEstimateRates, AssemblyCostsAndItsAssumptions) {
  edachecks::QuoteFigures board = quote_board(50, 50, 2);
  board.hasParts = true;
  board.uniqueParts = 4;
  board.smdJoints = 200;
  board.thtJoints = 10;
  // 15 setup and stencil + 0.513 per board x 10 + 4 extended x 3.
  edachecks::Quote q = builtin_quote(board, 10, true);
  ASSERT_TRUE(q.rows[0].assembly);
  EXPECT_DOUBLE_EQ(*q.rows[0].assembly, 32.13);
  EXPECT_DOUBLE_EQ(q.rows[0].total, 37.13);
  EXPECT_DOUBLE_EQ(q.rows[0].perBoard, 3.71);
  EXPECT_EQ(q.extendedParts, 4u);
  const std::vector<std::string> lines =
      kcore::builtin_price_assumptions({.setup = 2, .perSquareMetre = 30, .layers = 2, .assembly = true,
                                        .extendedParts = 4, .uniqueParts = 4});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[4].ends_with("(4 of 4 unique parts counted as extended; pass basicParts to count the basic ones)."));

  q = builtin_quote(board, 10, true, 9);
  EXPECT_DOUBLE_EQ(*q.rows[0].assembly, 20.13);  // more basic parts than unique: none extended
  EXPECT_EQ(q.extendedParts, 0u);
  EXPECT_TRUE(kcore::builtin_price_assumptions({.assembly = true, .basicPartsGiven = true})[4].ends_with(
      "(0 of 0 unique parts counted as extended)."));

  q = builtin_quote(board, 10, false);
  EXPECT_FALSE(q.rows[0].assembly);
  EXPECT_EQ(kcore::builtin_price_assumptions({}).size(), 4u);

  board.hasParts = false;  // assembly asked for on a board without parts: no column
  q = builtin_quote(board, 10, true);
  EXPECT_FALSE(q.rows[0].assembly);
}

}  // namespace
