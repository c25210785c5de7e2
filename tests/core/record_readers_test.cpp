// The shared record readers on the shapes agents and planners hand them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/sexpr/token_tree.h"

using nlohmann::json;

TEST(RecordReaders, PointsBoxesAndNames) {
  struct PointCase {
    json in;
    double x, y;
  };
  for (const PointCase& c : {PointCase{json::array({3}), 3, 0}, {{{"x", 1}}, 1, 0}, {"text", 0, 0},
                             {json::array({"a", 2}), 0, 2}, {{{"x", 1.5}, {"y", -2}}, 1.5, -2}}) {
    const kcore::geo::Pt p = kcore::json_point_or_zero(c.in);
    EXPECT_EQ(p.x, c.x) << c.in;
    EXPECT_EQ(p.y, c.y) << c.in;
  }

  const kcore::geo::Box empty = kcore::geo::text_box_estimate({0, 0}, "", 1);
  EXPECT_DOUBLE_EQ(empty.min_x, -0.525);
  EXPECT_DOUBLE_EQ(empty.max_y, 0.575);
  EXPECT_DOUBLE_EQ(kcore::geo::text_box_estimate({0, 0}, "abc", 1).max_x, 1.425);
  // Characters, not bytes: "µΩ1" is three.
  EXPECT_DOUBLE_EQ(kcore::geo::text_box_estimate({0, 0}, "\xC2\xB5\xCE\xA9" "1", 1).max_x, 1.425);

  const std::vector<kcore::RefPadBox> pads = {{"U1", "F.Cu", {0, 0, 1, 1}}, {"U1", "F.Cu", {2, -1, 3, 0.5}},
                                              {"U2", "F.Cu", {9, 9, 10, 10}}};
  auto box = kcore::component_body_box({{"ref", "U1"}, {"bodyBox", {5, 4, 1, 2}}}, pads);
  ASSERT_TRUE(box);
  EXPECT_EQ(std::tie(box->min_x, box->min_y, box->max_x, box->max_y), std::make_tuple(1.0, 2.0, 5.0, 4.0));
  box = kcore::component_body_box({{"ref", "U1"}, {"bodyBox", {5, 4, 1}}}, pads);  // three items: the pads
  ASSERT_TRUE(box);
  EXPECT_EQ(std::tie(box->min_x, box->min_y, box->max_x, box->max_y), std::make_tuple(0.0, -1.0, 3.0, 1.0));
  EXPECT_FALSE(kcore::component_body_box({{"ref", "U9"}}, pads));

  EXPECT_EQ(kcore::lookup_alias_ci({"VCC", "GND"}, "gnd"), "GND");
  EXPECT_FALSE(kcore::lookup_alias_ci({"GND"}, "vcc"));
  EXPECT_EQ(kcore::net_request_name("GND"), "GND");
  EXPECT_EQ(kcore::net_request_name({{"name", "SDA"}}), "SDA");
  EXPECT_FALSE(kcore::net_request_name(42));

  const std::vector<kcore::NetExclusion> own = {{0, "A"}, {7, "B"}};
  EXPECT_TRUE(kcore::not_excluded(own, 0, std::nullopt));  // net number 0 never matches
  EXPECT_FALSE(kcore::not_excluded(own, 7, std::nullopt));
  EXPECT_FALSE(kcore::not_excluded(own, std::nullopt, std::string("A")));
  EXPECT_TRUE(kcore::not_excluded(own, 3, std::string("a")));

  const std::vector<kcore::NumberedPad> numbered = {{"10", {1, 1}}, {"A1", {2, 2}}};
  EXPECT_FALSE(kcore::pad_position_by_number(numbered, "1", "F.Cu"));
  const auto a1 = kcore::pad_position_by_number(numbered, "a1", "B.Cu");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->at.x, 2);
  EXPECT_EQ(a1->layer, "B.Cu");

  const json meander = {{1, 2}, {"x", 3}, json::array({4}), {5.5, 6, 7}};
  std::size_t cursor = 0;
  std::vector<double> xs;
  while (const auto p = kcore::next_number_pair(meander, cursor)) xs.push_back(p->x);
  EXPECT_EQ(xs, (std::vector<double>{1, 5.5}));
}

// A footprint polygon's corners as the fabrication reader walks them: the
// next (xy x y) with two numbers, placed on the board with the footprint's
// turn; arcs, short or unreadable entries and other heads are passed over.
TEST(RecordReaders, NextPlacedPointWalksAPolygonsCornersOntoTheBoard) {
  const kcore::TokenDoc doc =
      kcore::parse_token_tree("(pts (xy 1 0) (arc (start 0 0) (mid 1 1) (end 2 0)) (xy a 2) (xy 3) (foo 1 2) (xy 0 2) (xy))");
  ASSERT_TRUE(doc);
  kcore::TokenChildren rest = doc.root().children();
  rest.drop_front(1);  // the head
  struct Case {
    const char* why;
    kcore::PlacedFrame at;
    std::vector<kcore::geo::Pt> want;
  };
  const Case cases[] = {
      {"unturned: moved only", {10, 20, 0, 1}, {{11, 20}, {10, 22}}},
      {"a quarter turn, as KiCad turns a footprint (y down)", {10, 20, 1, 0}, {{10, 19}, {12, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::TokenChildren walk = rest;
    std::vector<kcore::geo::Pt> got;
    while (const auto p = kcore::next_placed_point(walk, "xy", c.at)) got.push_back(*p);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, c.want[i].x, 1e-12);
      EXPECT_NEAR(got[i].y, c.want[i].y, 1e-12);
    }
    EXPECT_TRUE(walk.empty()) << "the walk consumed every child";
  }
}
