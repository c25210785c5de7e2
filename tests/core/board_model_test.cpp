#include "kicad-core/board_model/reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "kicad-core/board_model/model.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/kicad_demos.h"

namespace {

using nlohmann::json;

constexpr const char* kTwoLayers =
    "(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))";
constexpr const char* kFourLayers =
    "(layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) "
    "(44 \"Edge.Cuts\" user))";

kcore::BoardModel read_board(const std::string& body, const char* layers = kTwoLayers,
                             const char* version = "20241229") {
  const std::string text = std::string("(kicad_pcb (version ") + version + ") " + layers +
                           " (net 0 \"\") (net 1 \"GND\") (net 7 \"VCC\") " + body + ")";
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  return kcore::parse_board_model(doc.root());
}

TEST(BoardModelReader, HeaderOrdersCopperLayersByName) {
  EXPECT_EQ(read_board("", kFourLayers).copper_layers,
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  EXPECT_EQ(read_board("", "(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (1 \"In1.Cu\" signal) (2 \"In2.Cu\" signal))")
                .copper_layers,
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  const kcore::TokenDoc empty = kcore::parse_token_tree("(kicad_pcb)");
  const kcore::BoardModel m = kcore::parse_board_model(empty.root());
  EXPECT_TRUE(m.copper_layers.empty());
  EXPECT_EQ(m.open_edges, 0u);
}

TEST(BoardModelReader, TracksArcsAndNets) {
  const kcore::BoardModel m = read_board(
      "(segment (start 0 0) (layer \"F.Cu\") (net 1))"  // no end: skipped
      "(segment (start 0 0) (end 1 2) (layer \"F.Cu\") (net 1) (uuid \"u-1\"))"
      "(segment (start 0 0) (end 1 0) (layer \"F.Cu\") (net 7))"
      "(segment (start 0 0) (end 1 0) (layer \"F.Cu\") (net 9))"
      "(arc (start 0 0) (mid 1 0) (end 2 0) (width 0.2) (layer \"F.Cu\") (net 1))"
      "(arc (start 1 0) (mid 0 1) (end -1 0) (width 0.2) (layer \"F.Cu\") (net 1))"
      "(arc (start 1 0) (mid -1 0) (end 1 0) (width 0.2) (layer \"B.Cu\") (net 1))");
  ASSERT_EQ(m.tracks.size(), 4u);
  EXPECT_EQ(m.tracks[0].width, 0.0);
  EXPECT_EQ(m.tracks[0].ey, -2.0);  // y up
  EXPECT_EQ(m.tracks[0].uuid, "u-1");
  EXPECT_EQ(m.tracks[0].net, "GND");
  EXPECT_EQ(m.tracks[1].net, "VCC");  // number looked up in the net table
  EXPECT_EQ(m.tracks[2].net, "");     // number missing from the table
  EXPECT_EQ(m.tracks[3].width, 0.2);  // collinear arc became a track
  ASSERT_EQ(m.arcs.size(), 2u);
  // KiCad's (0,1) is below the centre: y up the arc sweeps 180..360.
  EXPECT_NEAR(m.arcs[0].angle1, 180.0, 1e-9);
  EXPECT_NEAR(m.arcs[0].angle2, 0.0, 1e-9);
  EXPECT_NEAR(m.arcs[1].radius, 1.0, 1e-12);
  EXPECT_EQ(m.arcs[1].angle1, m.arcs[1].angle2);  // full circle
}

TEST(BoardModelReader, NetsByNameAndByNumberAgree) {
  const kcore::BoardModel old_form = read_board("(segment (start 0 0) (end 1 0) (layer \"F.Cu\") (net 1 \"GND\"))");
  const kcore::BoardModel new_form =
      read_board("(segment (start 0 0) (end 1 0) (layer \"F.Cu\") (net \"GND\"))", kTwoLayers, "20260206");
  EXPECT_EQ(old_form.tracks[0].net, "GND");
  EXPECT_EQ(new_form.tracks[0].net, "GND");
}

TEST(BoardModelReader, Vias) {
  const kcore::BoardModel m = read_board(
      "(via blind (at 1 1) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"In2.Cu\") (net 1))"
      "(via (at 2 2) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 1))",
      kFourLayers);
  ASSERT_EQ(m.vias.size(), 2u);
  EXPECT_EQ(m.vias[0].kind, "blind");
  EXPECT_EQ(m.vias[0].layer_to, "In2.Cu");
  EXPECT_EQ(m.vias[1].kind, "through");
  const kcore::TokenDoc bare = kcore::parse_token_tree("(kicad_pcb (via (at 0 0)))");
  const kcore::BoardModel b = kcore::parse_board_model(bare.root());
  ASSERT_EQ(b.vias.size(), 1u);
  EXPECT_EQ(b.vias[0].layer_from, "F.Cu");
  EXPECT_EQ(b.vias[0].layer_to, "B.Cu");
}

TEST(BoardModelReader, FootprintsAndPads) {
  const kcore::BoardModel m = read_board(
      "(footprint \"Lib:R_0603\" (layer \"F.Cu\") (at 10 20 90)"
      " (property \"Reference\" \"R1\") (property \"Value\" \"10k\") (attr smd)"
      " (model \"x.step\" (hide yes))"
      " (pad \"1\" smd rect (at 1 0) (size 1 0.5) (layers \"F.Cu\" \"F.Mask\") (net 1 \"GND\"))"
      " (pad \"2\" thru_hole oval (at 0 0) (size 2 1) (drill oval 1.2 0.8) (layers \"*.Cu\" \"*.Mask\") (net 7 \"VCC\"))"
      " (pad \"3\" thru_hole circle (at 0 0) (size 2 2) (drill 1) (layers \"F.Cu\" \"B.Cu\"))"
      " (pad \"\" np_thru_hole circle (at 0 0) (size 2 2) (drill 2) (layers \"*.Mask\"))"
      " (pad \"5\" smd rect (at 0 0) (size 1 1) (layers \"F.Paste\"))"
      " (pad \"6\" smd rect (at 0 0) (size 1 1) (drill (offset 0.1 0)) (layers \"F.Cu\"))"
      " (pad \"7\" smd trapezoid (at 0 0) (size 1 1) (rect_delta 0.2 0.4) (layers \"F.Cu\")))"
      "(module Old:Part (layer B.Cu) (at 0 0) (fp_text reference J1 (at 0 0)) (fp_text value CONN (at 0 0))"
      " (model \"y.step\"))",
      kFourLayers);
  ASSERT_EQ(m.footprints.size(), 2u);
  EXPECT_EQ(m.footprints[0].ref, "R1");
  EXPECT_EQ(m.footprints[0].value, "10k");
  EXPECT_FALSE(m.footprints[0].has3d);
  EXPECT_EQ(m.footprints[0].attributes, std::vector<std::string>{"smd"});
  EXPECT_EQ(m.footprints[1].ref, "J1");
  EXPECT_EQ(m.footprints[1].value, "CONN");
  EXPECT_TRUE(m.footprints[1].bottom);
  EXPECT_TRUE(m.footprints[1].has3d);

  ASSERT_EQ(m.pads.size(), 6u);  // the F.Paste-only pad is skipped
  // Rotated 90: local (1, 0) lands one millimetre above the origin on screen.
  EXPECT_NEAR(m.pads[0].x, 10.0, 1e-12);
  EXPECT_NEAR(m.pads[0].y, -19.0, 1e-12);
  EXPECT_EQ(m.pads[0].layer, "F.Cu");
  EXPECT_EQ(m.pads[1].drill, 0.8);
  EXPECT_EQ(m.pads[1].shape, "round");
  EXPECT_EQ(m.pads[1].layer, "*.Cu");
  EXPECT_EQ(m.pads[1].layers.size(), 4u);
  EXPECT_EQ(m.pads[2].layers, (std::vector<std::string>{"F.Cu", "B.Cu"}));
  EXPECT_EQ(m.pads[3].pad_type, "np_thru_hole");
  EXPECT_EQ(m.pads[3].net, "");
  EXPECT_EQ(m.pads[3].layers.size(), 4u);
  EXPECT_EQ(m.pads[4].drill, 0.0);
  EXPECT_DOUBLE_EQ(m.pads[5].size_x, 1.4);
  EXPECT_DOUBLE_EQ(m.pads[5].size_y, 1.2);

  const json pads = kcore::model_pads_json(m.pads, 4, true);
  EXPECT_FALSE(pads[1].contains("layers"));
  EXPECT_EQ(pads[2]["layers"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(pads[1]["kicadShape"], "oval");
  EXPECT_FALSE(pads[0].contains("kicadShape"));
  const json kicad = kcore::model_pads_json(m.pads, 4, false);
  EXPECT_EQ(kicad[0]["y"], 19.0);
}

TEST(BoardModelReader, CustomPads) {
  const std::string covering =
      "(footprint \"L:C\" (at 0 0) (property \"Reference\" \"U1\")"
      " (pad \"1\" smd custom (at 5 5) (size 1 1) (layers \"F.Cu\") (options (anchor rect))"
      "  (primitives (gr_poly (pts (xy -1 -1) (xy 2 -1) (xy 2 1) (xy -1 1)) (width 0) (fill yes)))))";
  const kcore::BoardModel a = read_board(covering);
  ASSERT_EQ(a.pads.size(), 1u);
  ASSERT_TRUE(a.pads[0].copper_points.has_value());
  EXPECT_TRUE(a.pads[0].anchor);
  EXPECT_DOUBLE_EQ(a.pads[0].size_x, 3.0);
  EXPECT_DOUBLE_EQ(a.pads[0].x, 5.5);

  const std::string two =
      "(footprint \"L:C\" (at 0 0) (property \"Reference\" \"U1\")"
      " (pad \"1\" smd custom (at 0 0) (size 1 1) (layers \"F.Cu\") (options (anchor rect))"
      "  (primitives (gr_poly (pts (xy -1 -1) (xy 2 -1) (xy 2 1) (xy -1 1)) (width 0) (fill yes))"
      "   (gr_line (start 0 0) (end 0 4) (width 0.4)))))";
  const kcore::BoardModel b = read_board(two);
  EXPECT_FALSE(b.pads[0].copper_points.has_value());
  EXPECT_DOUBLE_EQ(b.pads[0].size_x, 3.4);  // -1..2 grown by 0.2 each side
  EXPECT_DOUBLE_EQ(b.pads[0].size_y, 5.4);  // -4..1 (y up) grown
}

}  // namespace

namespace {

// The model is a projection of the one board reading: items of every kind
// keep their file order in each list, and legacy (module ...) lists are
// footprints of the model and of the part readers alike.
TEST(BoardModelReader, ProjectsTheOneReadingInFileOrderLegacyModulesIncluded) {
  const std::string text =
      std::string("(kicad_pcb (version 20171130) ") + kTwoLayers +
      " (net 0 \"\") (net 1 \"GND\")"
      " (segment (start 0 1) (end 2 1) (width 0.2) (layer F.Cu) (net 1))"
      " (module R (layer F.Cu) (at 10 20) (fp_text reference R1 (at 0 0) (layer F.SilkS))"
      "   (pad 1 smd rect (at 1 2) (size 1 1) (layers F.Cu) (net 1 GND))"
      "   (fp_line (start 0 0) (end 1 0) (layer F.Cu) (width 0.1)))"
      " (gr_line (start 5 5) (end 6 5) (layer F.Cu) (width 0.3))"
      " (arc (start 0 3) (mid 1 3) (end 2 3) (width 0.2) (layer B.Cu) (net 1)))";
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  const kcore::BoardModel m = kcore::parse_board_model(doc.root());
  ASSERT_EQ(m.tracks.size(), 4u);
  EXPECT_EQ(m.tracks[0].sy, -1.0);  // the segment
  EXPECT_EQ(m.tracks[1].ref, std::optional<std::string>("R1"));
  EXPECT_EQ(m.tracks[1].sy, -20.0);  // the module's copper line, placed
  EXPECT_EQ(m.tracks[2].sy, -5.0);   // the board's line
  EXPECT_EQ(m.tracks[3].layer, "B.Cu");  // three points in a row: a straight piece
  EXPECT_EQ(m.tracks[3].net, "GND");
  ASSERT_EQ(m.pads.size(), 1u);
  EXPECT_EQ(m.pads[0].x, 11.0);
  EXPECT_EQ(m.pads[0].y, -22.0);
  ASSERT_EQ(m.footprints.size(), 1u);
  EXPECT_EQ(m.footprints[0].ref, "R1");

  // KiCad reads a (module ...) list as a footprint: every reader does too.
  const kcore::Result<kcore::Pcb> parts = kcore::parse_pcb(text, "b");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->footprints.size(), 1u);
  EXPECT_EQ(parts->footprints[0].reference, "R1");
  EXPECT_TRUE(parts->order.empty() && parts->drawings.empty());
  const kcore::Result<kcore::Pcb> whole = kcore::parse_pcb(text, "b", kcore::PcbDetail::Geometry);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->footprints.size(), 1u);
  EXPECT_EQ(whole->footprints[0].reference, "R1");
  EXPECT_EQ(whole->segments.size(), 1u);  // the part readers' list is the same as before
}

}  // namespace

// KiCad's fills, left in the text while the tree is built, read to the very
// points their nodes give: every fill of these demos waits, and the model
// built from either reading has the same revision.
TEST(BoardModelReader, FillsLeftInTheTextReadAsTheirNodes) {
  static constexpr std::string_view kUnread[] = {"effects", "render_cache"};
  const kcore::TokenTreePrune waiting{3, kUnread, true};
  const kcore::TokenTreePrune as_nodes{3, kUnread, false};
  std::size_t fills = 0;
  for (const char* demo : {"complex_hierarchy/complex_hierarchy.kicad_pcb", "flat_hierarchy/flat_hierarchy.kicad_pcb",
                           "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb",
                           "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb"}) {
    SCOPED_TRACE(demo);
    std::ifstream in(trelvo_test::kDemos9 / demo, std::ios::binary);
    if (!in) GTEST_SKIP() << "KiCad's demo boards are missing";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // As the board reads take it: KiCad 9's teardrop fault is mended first.
    auto checked_left = kcore::validate_board_text(text, &waiting);
    auto checked_nodes = kcore::validate_board_text(text, &as_nodes);
    ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(checked_left));
    ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(checked_nodes));
    const kcore::ValidatedBoard& left = std::get<kcore::ValidatedBoard>(checked_left);
    const kcore::ValidatedBoard& nodes = std::get<kcore::ValidatedBoard>(checked_nodes);
    std::size_t waited = 0, filled = 0;
    for (kcore::TokenTree zone : kcore::token_tree_children_named(left.root(), "zone"))
      for (kcore::TokenTree fill : kcore::token_tree_children_named(zone, "filled_polygon")) {
        ++filled;
        waited += kcore::token_tree_waiting(kcore::token_tree_find(fill, "pts")).has_value();
      }
    EXPECT_GT(filled, 0u);
    EXPECT_EQ(waited, filled);
    fills += filled;
    kcore::Pcb a = kcore::read_pcb(left.root(), "", kcore::PcbDetail::Model);
    kcore::Pcb b = kcore::read_pcb(nodes.root(), "", kcore::PcbDetail::Model);
    ASSERT_EQ(a.zones.size(), b.zones.size());
    for (std::size_t z = 0; z < a.zones.size(); ++z) {
      ASSERT_EQ(a.zones[z].fills.size(), b.zones[z].fills.size()) << z;
      for (std::size_t f = 0; f < a.zones[z].fills.size(); ++f) {
        const kcore::PcbZoneFill& x = a.zones[z].fills[f];
        const kcore::PcbZoneFill& y = b.zones[z].fills[f];
        EXPECT_EQ(x.layer, y.layer);
        EXPECT_EQ(x.pts.arcs, y.pts.arcs);
        ASSERT_EQ(x.pts.points.size(), y.pts.points.size());
        EXPECT_EQ(0, std::memcmp(x.pts.points.data(), y.pts.points.data(), x.pts.points.size() * sizeof x.pts.points[0]))
            << "zone " << z << " fill " << f;
      }
    }
    EXPECT_EQ(kcore::standard_revision(kcore::read_board_model(std::move(a))),
              kcore::standard_revision(kcore::read_board_model(std::move(b))));
  }
  EXPECT_GT(fills, 100u);
}
