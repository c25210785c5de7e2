#include "kicad-core/board_model/geometry.h"

#include <cmath>

#include <gtest/gtest.h>

#include "kicad-core/board_model/records.h"

namespace {

using kcore::geo::Pt;
namespace geo = kcore::geo;

TEST(Geometry, AreasAndInsideness) {
  const std::vector<Pt> ccw = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<Pt> cw = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_DOUBLE_EQ(geo::shoelace_area(ccw), 1.0);
  EXPECT_DOUBLE_EQ(geo::shoelace_area(cw), -1.0);
  EXPECT_DOUBLE_EQ(geo::polygon_area({{0, 0}, {5, 5}}), 0.0);
  EXPECT_DOUBLE_EQ(geo::shoelace_area({}), 0.0);
  EXPECT_FALSE(geo::point_in_polygon(0.5, 0.5, {}));
  EXPECT_TRUE(geo::point_in_polygon(0.5, 0.5, ccw));
  EXPECT_FALSE(geo::point_in_polygon(1.5, 0.5, ccw));
  // The left edge is inside: the ray crosses the right edge only.
  EXPECT_TRUE(geo::point_in_polygon(0.0, 0.5, ccw));
  // Level with a vertex of a diamond: counted once, so inside.
  EXPECT_TRUE(geo::point_in_polygon(0.0, 0.0, {{-1, 0}, {0, -1}, {1, 0}, {0, 1}}));
  EXPECT_TRUE(geo::point_in_edges(0.5, 0.5, geo::ring_edges(ccw)));
  EXPECT_EQ(geo::ring_edges({{1, 1}}).size(), 1u);
  EXPECT_TRUE(geo::ring_edges({}).empty());
}

TEST(Geometry, DistancesAndCrossings) {
  EXPECT_DOUBLE_EQ(geo::segment_distance({0, 0}, {10, 0}, {0, 1}, {10, 1}), 1.0);
  EXPECT_DOUBLE_EQ(geo::segment_distance({0, 0}, {2, 2}, {0, 2}, {2, 0}), 0.0);
  EXPECT_DOUBLE_EQ(geo::point_segment_distance({5, 3}, {0, 0}, {10, 0}), 3.0);
  EXPECT_DOUBLE_EQ(geo::point_segment_distance({3, 4}, {0, 0}, {0, 0}), 5.0);
  EXPECT_TRUE(geo::segments_cross({0, 0}, {2, 2}, {0, 2}, {2, 0}));
  EXPECT_FALSE(geo::segments_cross({0, 0}, {2, 0}, {1, 0}, {1, 2}));  // end on the line
  EXPECT_FALSE(geo::segments_cross({0, 0}, {2, 0}, {1, 0}, {3, 0}));  // collinear
  EXPECT_DOUBLE_EQ(geo::mst_length({{0, 0}, {1, 0}, {3, 0}}), 3.0);
  EXPECT_DOUBLE_EQ(geo::mst_length({{4, 4}}), 0.0);
  const Pt c = geo::closest_point_on_segment({5, 3}, {0, 0}, {10, 0});
  EXPECT_DOUBLE_EQ(c.x, 5.0);
  EXPECT_DOUBLE_EQ(c.y, 0.0);
}

TEST(Geometry, Boxes) {
  const geo::Box a{0, 0, 1, 1}, b{1, 0, 2, 1}, c{0.5, 0.5, 1.5, 1.5};
  EXPECT_FALSE(geo::boxes_overlap(a, b));  // sharing an edge
  EXPECT_TRUE(geo::boxes_overlap(a, c));
  EXPECT_TRUE(geo::box_contains(a, a));
  EXPECT_FALSE(geo::box_contains(a, c));
  EXPECT_FALSE(geo::points_bbox({}).has_value());
  const geo::Box r = geo::rotated_rect_bbox(0, 0, 4, 2, 90);
  EXPECT_NEAR(r.max_x, 1.0, 1e-12);
  EXPECT_NEAR(r.max_y, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(geo::min_of({3, std::nan(""), 1}, 2), 1.0);
}

TEST(Geometry, PlacementArcsAndLayers) {
  const Pt p = geo::local_to_board({1, 0}, 0, 0, 90);  // y-down points
  EXPECT_NEAR(p.x, 0.0, 1e-12);
  EXPECT_NEAR(p.y, -1.0, 1e-12);
  const Pt q = geo::place_point({1, 0}, 10, 10, 90);  // y-up points
  EXPECT_NEAR(q.x, 10.0, 1e-12);
  EXPECT_NEAR(q.y, 11.0, 1e-12);
  EXPECT_EQ(geo::arc_points_3pt({-1, 0}, {0, 1}, {1, 0}).size(), 91u);
  EXPECT_EQ(geo::arc_points_3pt({0, 0}, {1, 1}, {2, 2}).size(), 2u);

  struct Case { const char* in; int copper; const char* out; };
  for (const Case& c : {Case{"In1.Cu", 6, "In4.Cu"}, Case{"In1.Cu", 2, "In1.Cu"},
                        Case{"Edge.Cuts", 4, "Edge.Cuts"}, Case{"F.SilkS", 2, "B.SilkS"},
                        Case{"B.Cu", 2, "F.Cu"}, Case{"In2.Cu", 4, "In1.Cu"}})
    EXPECT_EQ(geo::flip_layer_name(c.in, c.copper), c.out) << c.in << " on " << c.copper;
  EXPECT_EQ(geo::inner_layer_line(1), "\t\t(4 \"In1.Cu\" signal)\n");
}

TEST(BoardRecords, ArcPointsAndRings) {
  struct Case { double a1, a2; std::size_t points; };
  for (const Case& c : {Case{0, 90, 46}, Case{350, 10, 11}, Case{30, 30, 181}, Case{0, 1, 2}}) {
    const auto pts = kcore::arc_points(0, 0, 1, c.a1, c.a2);
    EXPECT_EQ(pts.size(), c.points) << c.a1 << ".." << c.a2;
  }
  const auto quarter = kcore::arc_points(0, 0, 1, 0, 90);
  EXPECT_NEAR(quarter.back().y, 1.0, 1e-12);

  using kcore::OutlineEdge;
  auto line = [](double sx, double sy, double ex, double ey) {
    OutlineEdge e;
    e.sx = sx, e.sy = sy, e.ex = ex, e.ey = ey;
    return e;
  };
  std::vector<OutlineEdge> rect = {line(0, 0, 50, 0), line(50, 0, 50, 30), line(50, 30, 0, 30), line(0, 30, 0, 0)};
  EXPECT_DOUBLE_EQ(kcore::ring_area(rect), 1500.0);
  std::reverse(rect.begin(), rect.end());
  EXPECT_DOUBLE_EQ(kcore::ring_area(rect), 1500.0);

  // A line and a half circle whose points would run from the far end.
  OutlineEdge arc;
  arc.kind = OutlineEdge::Kind::Arc;
  arc.radius = 1, arc.angle1 = 0, arc.angle2 = 180;
  arc.sx = -1, arc.sy = 0, arc.ex = 1, arc.ey = 0;  // starts at angle 180
  const std::vector<OutlineEdge> d = {line(1, 0, -1, 0), arc};
  const auto poly = kcore::ring_polygon(d);
  EXPECT_DOUBLE_EQ(poly[1].x, -1.0);
  EXPECT_NEAR(kcore::ring_area(d), 3.14159265 / 2, 1e-3);

  for (int i : {0, 4, 8, 12}) {
    const Pt c = kcore::circle_point16(0, 0, 1, i);
    const Pt want[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    EXPECT_NEAR(c.x, want[i / 4].x, 1e-12);
    EXPECT_NEAR(c.y, want[i / 4].y, 1e-12);
  }
  const std::vector<Pt> ctl = {{0, 0}, {1, 2}, {3, 2}, {4, 0}};
  EXPECT_DOUBLE_EQ(kcore::bezier_point(ctl, 0).x, 0.0);
  EXPECT_DOUBLE_EQ(kcore::bezier_point(ctl, 32).x, 4.0);
}

}  // namespace
