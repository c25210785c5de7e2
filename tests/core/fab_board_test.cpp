// The fabrication board and its scans on small boards written for each case:
// what the reader makes of every item kind, the closest approach, the grid
// pair search, copper gaps, outline closure and the refusal of hostile input.
#include "kicad-core/fab/fab_board.h"
#include "kicad-core/fab/fab_scans.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kcore::FabBoard;
using kcore::FabSegment;
using kcore::geo::Pt;

FabBoard fab_read_ok(const std::string& body, const std::string& head = "") {
  const std::string text = "(kicad_pcb (version 20241229)\n" + head +
                           "  (layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (2 \"B.Cu\" signal)"
                           " (25 \"Edge.Cuts\" user) (5 \"F.SilkS\" user))\n" +
                           "  (net 0 \"\") (net 3 \"GND\") (net 5 \"VCC\")\n" + body + ")\n";
  auto board = kcore::read_fab_board(text);
  EXPECT_TRUE(board) << (board ? "" : board.error().message);
  return board ? *board : FabBoard{};
}

std::string fab_line(const std::string& layer, double x1, double y1, double x2, double y2, const std::string& head = "gr_line") {
  auto n = [](double v) { return std::to_string(v); };
  return "(" + head + " (start " + n(x1) + " " + n(y1) + ") (end " + n(x2) + " " + n(y2) +
         ") (stroke (width 0.1) (type solid)) (layer \"" + layer + "\"))\n";
}

std::string fab_square(double shift_last_end = 0) {
  return fab_line("Edge.Cuts", 0, 0, 10, 0) + fab_line("Edge.Cuts", 10, 0, 10, 10) + fab_line("Edge.Cuts", 10, 10, 0, 10) +
         fab_line("Edge.Cuts", 0, 10, 0 + shift_last_end, 0);
}

void expect_pt(Pt p, double x, double y, const std::string& what) {
  EXPECT_NEAR(p.x, x, 1e-9) << what;
  EXPECT_NEAR(p.y, y, 1e-9) << what;
}

}  // namespace

TEST(FabBoardReader, RootChecksAreTheOnlyFailures) {
  for (const char* text : {"", "  \n\t "}) {
    auto r = kcore::read_fab_board(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "board_unparsable");
    EXPECT_EQ(r.error().message, "empty board file");
  }
  for (const char* text : {"(kicad_sch (version 1))", "kicad_pcb", "((kicad_pcb))"}) {
    auto r = kcore::read_fab_board(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "not a kicad_pcb file") << text;
  }
  // Damaged items are left out, never a failure.
  const FabBoard b = fab_read_ok("(segment (start 1 1) (width 0.2) (layer \"F.Cu\") (net 3))\n(via (size 0.6))\n"
                                 "(footprint \"X:Y\" (pad \"1\" smd rect (size 1 1) (layers \"F.Cu\")))\n");
  EXPECT_TRUE(b.tracks.empty());
  EXPECT_TRUE(b.vias.empty());
  EXPECT_TRUE(b.pads.empty());
  EXPECT_EQ(b.footprints.size(), 1u);
  EXPECT_DOUBLE_EQ(b.thickness_mm, 1.6);
}

TEST(FabBoardReader, CopperLayersThicknessTracksArcsAndVias) {
  const FabBoard b = fab_read_ok(
      "(segment (start 0 0) (end 10 0) (width 0.25) (layer \"B.Cu\") (net 3))\n"
      "(arc (start 0 0) (mid 7.0710678 2.9289322) (end 10 10) (width 0.3) (layer \"In1.Cu\") (net \"VCC\"))\n"
      "(via (at 5 5) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"In1.Cu\") (net 5))\n"
      "(via (at 1.23456 2) (size 0.5) (drill 0.25) (net 7))\n",
      "  (general (thickness 1.2))\n");
  EXPECT_EQ(b.copper_layers, (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  EXPECT_DOUBLE_EQ(b.thickness_mm, 1.2);
  ASSERT_GT(b.tracks.size(), 2u);
  EXPECT_EQ(b.tracks[0].layers, std::vector<std::string>{"B.Cu"});
  EXPECT_EQ(b.tracks[0].net, "GND");  // (net 3) named through the board's net table
  EXPECT_DOUBLE_EQ(b.tracks[0].radius, 0.125);
  for (std::size_t i = 1; i < b.tracks.size(); ++i) {
    EXPECT_EQ(b.tracks[i].layers, std::vector<std::string>{"In1.Cu"});
    EXPECT_EQ(b.tracks[i].net, "VCC");
    EXPECT_DOUBLE_EQ(b.tracks[i].radius, 0.15);
    if (i > 1) expect_pt(b.tracks[i].start, b.tracks[i - 1].end.x, b.tracks[i - 1].end.y, "arc chords chain");
  }
  expect_pt(b.tracks[1].start, 0, 0, "arc start");
  expect_pt(b.tracks.back().end, 10, 10, "arc end");
  ASSERT_EQ(b.vias.size(), 2u);
  EXPECT_TRUE(b.vias[0].layers.empty());
  EXPECT_EQ(b.vias[0].net, "VCC");
  EXPECT_EQ(b.vias[1].net, "#7");  // a number the table does not know
  ASSERT_EQ(b.holes.size(), 2u);
  EXPECT_EQ(b.holes[0].label, "via at (5, 5)");
  EXPECT_EQ(b.holes[1].label, "via at (1.2346, 2)");
  EXPECT_TRUE(b.holes[0].plated && b.holes[0].via);
  EXPECT_DOUBLE_EQ(b.holes[0].size, 0.6);
  EXPECT_DOUBLE_EQ(b.holes[0].drill, 0.3);
}

TEST(FabBoardReader, PadsHolesAndFootprints) {
  const FabBoard b = fab_read_ok(
      "(footprint \"Lib:Part\" (at 10 10 90)\n"
      "  (property \"Reference\" \"\") (property \"Value\" \"10k\") (fp_text reference \"R7\" (at 0 0))\n"
      "  (attr smd board_only (extra 1))\n"
      "  (pad \"1\" smd roundrect (at 0 0) (size 2 1) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (net 3 \"GND\"))\n"
      "  (pad \"2\" smd rect (at 0 0 90) (size 2 1) (layers \"*.Cu\" \"*.Mask\") (net \"VCC\"))\n"
      "  (pad \"3\" smd rect (at 0 0) (size 1 1) (layers \"F.Paste\"))\n"
      "  (pad \"4\" np_thru_hole circle (at 0 0) (size 1 1) (drill 1) (layers \"*.Cu\" \"*.Mask\"))\n"
      "  (pad \"5\" np_thru_hole circle (at 0 0) (size 2 2) (drill 1) (layers \"*.Cu\" \"*.Mask\"))\n"
      "  (pad \"6\" thru_hole oval (at 0 0) (size 1.7 2.5) (drill oval 0.6 1.2) (layers \"*.Cu\" \"*.Mask\"))\n"
      "  (pad \"7\" thru_hole circle (at 0 0) (size 1.6 1.6) (drill 0.8 (offset 0.2 0)) (layers \"F&B.Cu\"))\n"
      "  (model \"x.step\"))\n"
      "(footprint \"Lib:Other\" (at 0 0) (property \"Reference\" \"U1\") (property \"Reference\" \"U2\"))\n");
  ASSERT_EQ(b.footprints.size(), 2u);
  EXPECT_EQ(b.footprints[0].reference, "R7");
  EXPECT_EQ(b.footprints[0].value, "10k");
  EXPECT_EQ(b.footprints[0].name, "Lib:Part");
  EXPECT_EQ(b.footprints[0].attributes, (std::vector<std::string>{"smd", "board_only"}));
  EXPECT_TRUE(b.footprints[0].has_model);
  EXPECT_EQ(b.footprints[1].reference, "U2");
  EXPECT_FALSE(b.footprints[1].has_model);

  // Pads 1, 2, 5, 6, 7 have copper; 3 (paste only) and 4 (a bare hole) do not.
  ASSERT_EQ(b.pads.size(), 5u);
  const FabSegment& p1 = b.pads[0];
  EXPECT_EQ(p1.label, "R7.1");
  EXPECT_EQ(p1.owner, "R7");
  EXPECT_EQ(p1.layers, std::vector<std::string>{"F.Cu"});
  EXPECT_TRUE(p1.smd);
  expect_pt(p1.start, 9.5, 10, "2 x 1 pad at 0");
  expect_pt(p1.end, 10.5, 10, "2 x 1 pad at 0");
  EXPECT_DOUBLE_EQ(p1.radius, 0.5);
  const FabSegment& p2 = b.pads[1];
  EXPECT_TRUE(p2.layers.empty());
  expect_pt(p2.start, 10, 10.5, "2 x 1 pad at 90");
  expect_pt(p2.end, 10, 9.5, "2 x 1 pad at 90");
  EXPECT_EQ(b.pads[4].layers, std::vector<std::string>{"F&B.Cu"});
  expect_pt(b.pads[4].start, 10.2, 10, "copper follows the drill offset");
  EXPECT_FALSE(b.pads[4].smd);

  ASSERT_EQ(b.holes.size(), 4u);
  EXPECT_EQ(b.holes[0].label, "R7.4");
  EXPECT_FALSE(b.holes[0].plated);
  EXPECT_DOUBLE_EQ(b.holes[0].size, 0);
  EXPECT_DOUBLE_EQ(b.holes[2].drill, 0.6);
  EXPECT_DOUBLE_EQ(b.holes[2].size, 1.7);
  EXPECT_TRUE(b.holes[2].plated);
  EXPECT_DOUBLE_EQ(b.holes[3].drill, 0.8);
  expect_pt({b.holes[3].x, b.holes[3].y}, 10, 10, "offset not applied");
}

TEST(FabBoardReader, DrawingOnEdgeCutsAndSilkscreen) {
  const FabBoard b = fab_read_ok(
      fab_square() + "(gr_circle (center 50 50) (end 53 50) (stroke (width 0.1)) (layer \"Edge.Cuts\"))\n" +
      "(gr_rect (start 0 0) (end 1 1) (layer \"Edge.Cuts\"))\n" + fab_line("F.SilkS", 0, 0, 1, 0) +
      fab_line("F.Fab", 0, 0, 1, 0) + fab_line("F.Cu", 0, 0, 1, 0) +
      "(footprint \"L:F\" (at 20 0 180) (property \"Reference\" \"D1\")\n" + fab_line("B.SilkS", 1, 0, 2, 0, "fp_line") +
      "  (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1)) (width 0.3) (layer \"F.Silkscreen\")))\n");
  EXPECT_EQ(b.outline.size(), 4u + 72u + 4u);
  EXPECT_EQ(b.outline_ends.size(), 8u);
  EXPECT_EQ(b.closed_outline_shapes, 2u);
  ASSERT_EQ(b.silk.size(), 1u + 1u + 2u);
  EXPECT_EQ(b.silk[0].label, "");
  EXPECT_EQ(b.silk[0].owner, "");
  EXPECT_EQ(b.silk[0].layers, std::vector<std::string>{"F.Cu"});
  EXPECT_DOUBLE_EQ(b.silk[0].radius, 0.05);
  EXPECT_EQ(b.silk[1].label, "D1");
  EXPECT_EQ(b.silk[1].layers, std::vector<std::string>{"B.Cu"});
  expect_pt(b.silk[1].start, 19, 0, "turned with the footprint");
  EXPECT_DOUBLE_EQ(b.silk[2].radius, 0.15);  // the form's own width without a stroke
}

TEST(FabScans, ClosestApproachOfSegments) {
  struct Case {
    Pt p1, p2, q1, q2;
    double distance;
    Pt at;
  };
  const Case cases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 0, {1, 1}},      // crossing
      {{0, 0}, {4, 0}, {0, 1}, {4, 1}, 1, {0, 0.5}},    // parallel, first candidate wins
      {{2, 3}, {2, 3}, {0, 0}, {4, 0}, 3, {2, 1.5}},    // a via against a track
      {{0, 0}, {2, 0}, {2, 0}, {2, 5}, 0, {2, 0}},      // touching is no crossing
      {{0, 0}, {0, 0}, {3, 4}, {3, 4}, 5, {1.5, 2}},    // two points
  };
  for (const Case& c : cases) {
    const kcore::ClosestApproach r = kcore::segment_closest_approach(c.p1, c.p2, c.q1, c.q2);
    EXPECT_NEAR(r.distance, c.distance, 1e-12);
    expect_pt(r.point, c.at.x, c.at.y, "closest point");
  }
}

TEST(FabScans, GridPairsComeOnceInWalkOrderAndHostileGridsAreRefused) {
  using kcore::geo::Box;
  // Boxes spanning many 2 mm cells still pair once, in the cell walk's order
  // (x cells outer, y inner); a box never pairs with itself.
  const std::vector<Box> boxes = {{0, 0, 9, 9}, {8, 8, 20, 20}, {30, 30, 31, 31}, {21, 21, 22, 22}, {0, 0, 9, 9}};
  auto same = kcore::grid_pair_scan(boxes, boxes, 0, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {0, 1}, {1, 4}}));
  auto grown = kcore::grid_pair_scan(boxes, boxes, 1.5, true);  // 3 mm cells; 1 and 3 now meet
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), 4u);
  // Touching boxes are not apart.
  auto touch = kcore::grid_pair_scan({{0, 0, 1, 1}}, {{1, 1, 2, 2}}, 0, false);
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->size(), 1u);
  // A box across 100 m at 2 mm cells would be 2.5e9 cells.
  auto huge = kcore::grid_pair_scan({{0, 0, 1, 1}}, {{-5e4, -5e4, 5e4, 5e4}}, 0, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, "scan_too_large");
}

TEST(FabScans, CopperGapsBetweenNamedNetsOnSharedLayers) {
  const FabBoard b = fab_read_ok(
      "(segment (start 0 0) (end 10 0) (width 0.2) (layer \"F.Cu\") (net 3))\n"       // GND
      "(segment (start 0 0.5) (end 10 0.5) (width 0.2) (layer \"F.Cu\") (net 5))\n"   // VCC 0.3 away
      "(segment (start 0 0.4) (end 10 0.4) (width 0.2) (layer \"B.Cu\") (net 5))\n"   // other layer
      "(segment (start 0 -0.3) (end 10 -0.3) (width 0.2) (layer \"F.Cu\"))\n"        // no net
      "(segment (start 0 -0.45) (end 10 -0.45) (width 0.2) (layer \"F.Cu\") (net 3))\n"  // same net
      "(footprint \"L:R\" (at 20 0) (property \"Reference\" \"R1\")\n"
      "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 3 \"GND\"))\n"
      "  (pad \"2\" smd rect (at 1.1 0) (size 1 1) (layers \"F.Cu\") (net 5 \"VCC\")))\n"
      "(footprint \"L:R\" (at 20 1.1) (property \"Reference\" \"R2\")\n"
      "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 5 \"VCC\")))\n"
      "(via (at 5 2) (size 0.6) (drill 0.3) (net 3))\n"
      "(segment (start 0 2.6) (end 10 2.6) (width 0.2) (layer \"In2.Cu\") (net 5))\n");
  auto gaps = kcore::min_space_scan(b, 0.35);
  ASSERT_TRUE(gaps);
  ASSERT_EQ(gaps->size(), 3u);
  EXPECT_NEAR((*gaps)[0].gap, 0.1, 1e-9);  // R1.1 to R2.1, pads of two footprints
  EXPECT_EQ((*gaps)[0].a, "pad R1.1 (GND)");
  EXPECT_EQ((*gaps)[0].b, "pad R2.1 (VCC)");
  EXPECT_NEAR((*gaps)[1].gap, 0.2, 1e-9);  // the via meets In2.Cu
  EXPECT_EQ((*gaps)[1].a, "track on In2.Cu (VCC)");
  EXPECT_EQ((*gaps)[1].b, "via (GND)");
  EXPECT_NEAR((*gaps)[2].gap, 0.3, 1e-9);
  EXPECT_EQ((*gaps)[2].a, "track on F.Cu (GND)");
  auto smallest = kcore::smallest_copper_gap(b, 0.35);
  ASSERT_TRUE(smallest);
  ASSERT_TRUE(smallest->has_value());
  EXPECT_EQ((*smallest)->a, (*gaps)[0].a);
  EXPECT_EQ((*smallest)->b, (*gaps)[0].b);
  EXPECT_DOUBLE_EQ((*smallest)->gap, (*gaps)[0].gap);
  // A gap equal to the limit is not recorded.
  auto at_limit = kcore::min_space_scan(b, 0.1);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->empty());
  EXPECT_FALSE(kcore::smallest_copper_gap(b, 0.1)->has_value());
}

TEST(FabScans, OutlineClosureAtHundredths) {
  struct Case {
    std::string drawing;
    bool closed;
    std::size_t loose;
  };
  const std::string rect = "(gr_rect (start 0 0) (end 10 10) (layer \"Edge.Cuts\"))\n";
  const Case cases[] = {
      {fab_square(), true, 0},
      {fab_square(0.02), false, 2},
      {fab_square(0.004), true, 0},
      {rect, true, 0},
      {rect + fab_line("Edge.Cuts", 20, 0, 30, 0), false, 2},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    const kcore::OutlineClosure r = kcore::count_rounded_points(fab_read_ok(c.drawing));
    EXPECT_EQ(r.closed, c.closed) << c.drawing;
    EXPECT_EQ(r.loose_ends.size(), c.loose) << c.drawing;
  }
  const kcore::OutlineClosure open = kcore::count_rounded_points(fab_read_ok(fab_square(0.02)));
  ASSERT_EQ(open.loose_ends.size(), 2u);
  expect_pt(open.loose_ends[0], 0, 0, "sorted by x");
  expect_pt(open.loose_ends[1], 0.02, 0, "sorted by x");
}

TEST(FabScans, NonFiniteOrAbsurdCoordinatesAreRefused) {
  for (const char* item : {"(segment (start nan 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net 3))",
                           "(via (at 1e9 0) (size 0.6) (drill 0.3) (net 3))",
                           "(gr_line (start 0 0) (end inf 0) (layer \"Edge.Cuts\"))"}) {
    const FabBoard b = fab_read_ok(std::string(item) + "\n");
    auto gaps = kcore::min_space_scan(b, 1.0);
    ASSERT_FALSE(gaps) << item;
    EXPECT_EQ(gaps.error().code, "board_unparsable");
    EXPECT_NE(gaps.error().message.find("not a finite length within 100 m"), std::string::npos);
    // The closure still answers, in a complete order.
    (void)kcore::count_rounded_points(b);
  }
}
