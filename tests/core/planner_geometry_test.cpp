// The geometry both length tuners and both pair planners run: the serpentine
// search under each rule set, the mitred offset of a pair's centreline under
// each corner rule, a capacitor's spot beside its IC, and the connector test
// of both placement scores.
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/geometry/beside.h"
#include "kicad-core/geometry/meander.h"
#include "kicad-core/geometry/offset_line.h"
#include "kicad-core/geometry/part_kinds.h"

namespace {

using kcore::geo::Pt;
namespace geo = kcore::geo;

geo::MeanderRules rules_of(geo::BumpPlacement placement, geo::BumpEndMargin margin, geo::MeanderTest test) {
  geo::MeanderRules r;
  r.clearance = 0.2;
  r.maxAmplitude = 3;
  r.placement = placement;
  r.endMargin = margin;
  r.test = test;
  return r;
}

const geo::MeanderClear kAllClear = [](Pt, Pt, std::size_t) { return true; };

// A track of 0.25 mm from (0, 0) to (20, 0); 5 mm missing: p = 1.3, one bump
// of 2.5 mm whose cell starts at 9.35.
TEST(MeanderSearch, BumpPlacementSetsWhereTheBumpRises) {
  const std::vector<geo::MeanderTrack> track = {{{0, 0}, {20, 0}, 20, 0.25}};
  struct Case {
    geo::BumpPlacement placement;
    double rise, fall;
  };
  for (const Case& c : {Case{geo::BumpPlacement::CellStart, 9.35, 10.0},
                        Case{geo::BumpPlacement::CellCentre, 9.675, 10.325}}) {
    const geo::MeanderSearch s = geo::find_meander(
        track, 5, rules_of(c.placement, geo::BumpEndMargin::TwoWidths, geo::MeanderTest::WholePath), kAllClear);
    ASSERT_TRUE(s.plan);
    EXPECT_EQ(s.plan->bumps, 1);
    EXPECT_DOUBLE_EQ(s.plan->amplitude, 2.5);
    EXPECT_DOUBLE_EQ(s.plan->pitch, 1.3);
    ASSERT_EQ(s.plan->points.size(), 6u);
    EXPECT_NEAR(s.plan->points[1].x, c.rise, 1e-9);
    EXPECT_NEAR(s.plan->points[2].y, 2.5, 1e-9);  // left of +x is +y
    EXPECT_NEAR(s.plan->points[3].x, c.fall, 1e-9);
    EXPECT_NEAR(kcore::geo::polyline_length(s.plan->points), 25, 1e-9);
  }
}

// Room is floor((L - 2 margin) / p): a 2.4 mm track at p = 1.3 has room for
// one bump with a margin of 2w (0.5) and for none with p/2 (0.65).
TEST(MeanderSearch, EndMarginDecidesTheRoomAndMissesAreCounted) {
  const std::vector<geo::MeanderTrack> tracks = {{{0, 0}, {2.4, 0}, 2.4, 0.25}};
  const geo::MeanderSearch two_widths = geo::find_meander(
      tracks, 1,
      rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::TwoWidths, geo::MeanderTest::WholePath), kAllClear);
  EXPECT_TRUE(two_widths.plan);
  const geo::MeanderSearch half_pitch = geo::find_meander(
      tracks, 1,
      rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::HalfPitchOrTwoWidths, geo::MeanderTest::WholePath),
      kAllClear);
  EXPECT_FALSE(half_pitch.plan);
  EXPECT_EQ(half_pitch.missed, std::vector<geo::MeanderMiss>{geo::MeanderMiss::TooShort});
  EXPECT_EQ(half_pitch.sides, 0);

  // More bumps than the cap, and a pitch of nothing (a width-0 track with no
  // clearance), are too short rather than a plan of bumps on one spot.
  geo::MeanderRules capped = rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::TwoWidths,
                                      geo::MeanderTest::WholePath);
  capped.maxAmplitude = 0.05;
  capped.maxBumps = 10;
  EXPECT_FALSE(geo::find_meander({{{0, 0}, {100, 0}, 100, 0.1}}, 2.1, capped, kAllClear).plan);
  geo::MeanderRules no_pitch = capped;
  no_pitch.clearance = 0;
  no_pitch.maxBumps = 1000;
  const geo::MeanderSearch flat = geo::find_meander({{{0, 0}, {10, 0}, 10, 0}}, 2, no_pitch, kAllClear);
  EXPECT_FALSE(flat.plan);
  EXPECT_EQ(flat.missed, std::vector<geo::MeanderMiss>{geo::MeanderMiss::TooShort});
}

// Copper of another net lying on the old track between the bumps blocks a
// search that tests the whole new path, not one that tests the bumps only;
// a blocked candidate is passed over for the next, both sides counted.
TEST(MeanderSearch, TestedSegmentsAndBlockedCandidates) {
  const std::vector<geo::MeanderTrack> tracks = {{{0, 0}, {20, 0}, 20, 0.25}, {{0, 5}, {20, 5}, 20, 0.25}};
  // Something at x = 2 on the first track, far from the bumps at 9.35..10.
  const geo::MeanderClear near_start = [](Pt a, Pt b, std::size_t k) {
    return !(k == 0 && std::fabs(a.y) < 1e-9 && std::fabs(b.y) < 1e-9 && std::min(a.x, b.x) <= 2 && std::max(a.x, b.x) >= 2);
  };
  const geo::MeanderSearch whole = geo::find_meander(
      tracks, 5, rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::TwoWidths, geo::MeanderTest::WholePath),
      near_start);
  ASSERT_TRUE(whole.plan);
  EXPECT_EQ(whole.plan->track, 1u);
  EXPECT_EQ(whole.missed, std::vector<geo::MeanderMiss>{geo::MeanderMiss::Blocked});
  EXPECT_EQ(whole.sides, 3);
  const geo::MeanderSearch bumps = geo::find_meander(
      tracks, 5, rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::TwoWidths, geo::MeanderTest::BumpsOnly),
      near_start);
  ASSERT_TRUE(bumps.plan);
  EXPECT_EQ(bumps.plan->track, 0u);
  EXPECT_TRUE(bumps.plan->left);

  // The left side blocked (y > 0): the plan stands on the right.
  const geo::MeanderSearch right = geo::find_meander(
      tracks, 5, rules_of(geo::BumpPlacement::CellStart, geo::BumpEndMargin::TwoWidths, geo::MeanderTest::BumpsOnly),
      [](Pt a, Pt b, std::size_t) { return a.y <= 1e-9 && b.y <= 1e-9; });
  ASSERT_TRUE(right.plan);
  EXPECT_FALSE(right.plan->left);
  EXPECT_NEAR(right.plan->points[2].y, -2.5, 1e-9);
}

std::vector<Pt> offset_or_empty(const std::vector<Pt>& line, double d, geo::SharpCorner rule) {
  auto moved = geo::offset_polyline(line, std::vector<double>(line.size(), d), rule);
  return std::holds_alternative<std::vector<Pt>>(moved) ? std::get<std::vector<Pt>>(moved) : std::vector<Pt>{};
}

// y down: the left normal of travel along +x is -y. A right-angle corner's
// mitre reaches d * sqrt(2) along the bisector under either rule.
TEST(PairOffset, MitredCornersUnderBothRules) {
  const std::vector<Pt> corner = {{0, 0}, {10, 0}, {10, 10}};
  for (geo::SharpCorner rule : {geo::SharpCorner::Refuse, geo::SharpCorner::ShortenMitre}) {
    const std::vector<Pt> left = offset_or_empty(corner, 1, rule);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_NEAR(left[0].x, 0, 1e-12);
    EXPECT_NEAR(left[0].y, -1, 1e-12);
    EXPECT_NEAR(left[1].x, 11, 1e-12);
    EXPECT_NEAR(left[1].y, -1, 1e-12);
    EXPECT_NEAR(left[2].x, 11, 1e-12);
    EXPECT_NEAR(left[2].y, 10, 1e-12);
  }
}

TEST(PairOffset, SharpCornersAndRepeatedPoints) {
  // A turn of 150 degrees: the half-turn's cosine is sin(15) = 0.26, under
  // 0.425 (refused) and above 0.2 (a full mitre of 1 / 0.26).
  const double t = 150 * std::numbers::pi / 180;
  const std::vector<Pt> sharp = {{0, 0}, {10, 0}, {10 + 10 * std::cos(t), 10 * std::sin(t)}};
  auto refused = geo::offset_polyline(sharp, {1, 1, 1}, geo::SharpCorner::Refuse);
  ASSERT_TRUE(std::holds_alternative<geo::OffsetFault>(refused));
  EXPECT_EQ(std::get<geo::OffsetFault>(refused).kind, geo::OffsetFault::SharpCorner);
  EXPECT_EQ(std::get<geo::OffsetFault>(refused).at, 1u);
  const std::vector<Pt> mitred = offset_or_empty(sharp, 1, geo::SharpCorner::ShortenMitre);
  ASSERT_EQ(mitred.size(), 3u);
  EXPECT_NEAR(std::hypot(mitred[1].x - 10, mitred[1].y), 1 / std::sin(15 * std::numbers::pi / 180), 1e-9);

  // A U-turn: the mitre would run off to infinity; shortened, it is 5 d.
  const std::vector<Pt> back = offset_or_empty({{0, 0}, {10, 0}, {0, 0.001}}, 1, geo::SharpCorner::ShortenMitre);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(std::hypot(back[1].x - 10, back[1].y), 5, 1e-3);

  auto repeated = geo::offset_polyline({{0, 0}, {0, 0}, {5, 0}}, {1, 1, 1}, geo::SharpCorner::Refuse);
  ASSERT_TRUE(std::holds_alternative<geo::OffsetFault>(repeated));
  EXPECT_EQ(std::get<geo::OffsetFault>(repeated).kind, geo::OffsetFault::RepeatedPoint);
  // Without a direction the first point stays where it is.
  const std::vector<Pt> still = offset_or_empty({{0, 0}, {0, 0}, {5, 0}}, 1, geo::SharpCorner::ShortenMitre);
  ASSERT_EQ(still.size(), 3u);
  EXPECT_DOUBLE_EQ(still[0].x, 0);
  EXPECT_DOUBLE_EQ(still[0].y, 0);
  EXPECT_NEAR(still[2].y, -1, 1e-12);
}

// Turns counter-clockwise in the plane, computed with sin and cos as a board
// reader does, so 90 degrees leaves a residue of 6e-17.
Pt turned(Pt p, int degrees) {
  const double a = degrees * std::numbers::pi / 180;
  return {p.x * std::cos(a) - p.y * std::sin(a), p.x * std::sin(a) + p.y * std::cos(a)};
}

// An IC box 10 x 4 with a pin on each side, a 2 x 1 capacitor whose power
// pad sits 0.5 right of its origin: the pad faces the IC and the part stands
// 0.3 outside the side, the pad across from the pin, in either y direction.
TEST(BesideABox, FacingTurnAndFirstSpotOnEachSide) {
  const geo::Box ic{0, 0, 10, 4};
  const Pt pad{0.5, 0};
  struct Case {
    Pt pin;
    int turn;
    Pt first;
    bool along_x;
  };
  const Case cases[] = {
      {{0, 1}, 0, {-1.3, 1}, false},    // left: the pad points +x
      {{10, 3}, 180, {11.3, 3}, false},  // right: the pad points -x
      {{4, 0}, 90, {4, -1.3}, true},     // the smaller-y side: the pad points +y
      {{6, 4}, 270, {6, 5.3}, true},     // the larger-y side: the pad points -y
  };
  for (const Case& c : cases) {
    const geo::BoxSide side = geo::nearest_box_side(ic, c.pin, geo::YAxis::Down);
    const int turn = geo::facing_quarter_turn([&](int d) { return turned(pad, d); }, side, 1e9);
    EXPECT_EQ(turn, c.turn) << side.name;
    const geo::Box part = turn % 180 == 0 ? geo::Box{-1, -0.5, 1, 0.5} : geo::Box{-0.5, -1, 0.5, 1};
    const geo::BesideSpot spot = geo::spot_beside(ic, 0.3, side, part, turned(pad, turn), c.pin);
    EXPECT_NEAR(spot.first.x, c.first.x, 1e-12) << side.name;
    EXPECT_NEAR(spot.first.y, c.first.y, 1e-12) << side.name;
    EXPECT_EQ(spot.along_x, c.along_x);
    EXPECT_NEAR(spot.step, 1.3, 1e-12);  // the part's 1 mm along the side and the gap
  }
  // A pad on the origin faces every way alike: on the grid the last turn
  // wins; compared as computed, the cos 90 residue decides instead.
  const geo::BoxSide top{0, -1, "top"};
  const auto centre = [](int d) { return turned({1e-17, 0}, d); };
  EXPECT_EQ(geo::facing_quarter_turn(centre, top, 1e9), 270);
  EXPECT_EQ(geo::facing_quarter_turn(centre, top, 0), 90);
  const std::vector<int> slides = {0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6};
  for (int k = 0; k < geo::kBesideTries; ++k) EXPECT_EQ(geo::beside_steps(k), slides[k]);
}

TEST(PartKinds, ConnectorsByLettersAndFootprintNames) {
  using kcore::names::LetterX;
  struct Case {
    const char* ref;
    const char* footprint;
    bool with_x, without_x;
  };
  const Case cases[] = {
      {"J1", "", true, true},
      {"usb2", "", true, true},
      {"CON3", "R_0603", true, true},
      {"X1", "Crystal:HC49", true, false},
      {"Y1", "Crystal:HC49", false, false},
      {"U7", "Connector_JST:JST_PH_B2B", true, true},
      {"H1", "MountingHole_Barrel", true, true},
      {"JP1", "Jumper", false, false},
      {"R1", "R_0603", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(kcore::names::is_connector(c.ref, c.footprint, LetterX::Connector), c.with_x);
    EXPECT_EQ(kcore::names::is_connector(c.ref, c.footprint, LetterX::Other), c.without_x);
  }
}

// The capacitor and IC tests of both decoupling planners: the reference's
// letter case and the ground reading are the two rules that differ.
TEST(PartKinds, DecouplingCapacitorsAndIcs) {
  using kcore::names::GroundNames;
  using kcore::names::LetterCase;
  struct Case {
    const char* ref;
    std::vector<std::string> nets;
    LetterCase letters;
    GroundNames ground;
    std::optional<std::size_t> supply;
  };
  const Case cases[] = {
      {"C1", {"GND", "+3V3"}, LetterCase::AsWritten, GroundNames::WholeName, 1},
      {"C1", {"+3V3", "/sub/GND"}, LetterCase::Folded, GroundNames::LastSegment, 0},
      {"c1", {"GND", "+3V3"}, LetterCase::Folded, GroundNames::LastSegment, 1},
      {"c1", {"GND", "+3V3"}, LetterCase::AsWritten, GroundNames::WholeName, std::nullopt},
      // GND/SENSE is ground anywhere in the name, not by its last segment.
      {"C2", {"GND/SENSE", "VCC"}, LetterCase::Folded, GroundNames::WholeName, 1},
      {"C2", {"GND/SENSE", "VCC"}, LetterCase::Folded, GroundNames::LastSegment, std::nullopt},
      {"C3", {"GND", "AGND"}, LetterCase::Folded, GroundNames::LastSegment, std::nullopt},
      {"C4", {"GND", ""}, LetterCase::Folded, GroundNames::LastSegment, std::nullopt},
      {"C5", {"GND", "VCC", "VCC"}, LetterCase::Folded, GroundNames::LastSegment, std::nullopt},
      {"R1", {"GND", "VCC"}, LetterCase::Folded, GroundNames::LastSegment, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + c.nets[0]);
    EXPECT_EQ(kcore::names::decoupling_supply_pad(c.ref, c.nets, c.letters, c.ground), c.supply);
  }
  EXPECT_TRUE(kcore::names::is_ic("u1", 8, LetterCase::Folded));
  EXPECT_FALSE(kcore::names::is_ic("u1", 8, LetterCase::AsWritten));
  EXPECT_TRUE(kcore::names::is_ic("IC3", 3, LetterCase::AsWritten));
  EXPECT_FALSE(kcore::names::is_ic("U1", 2, LetterCase::Folded));
}

}  // namespace
