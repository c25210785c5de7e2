#include "kicad-core/board_model/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"

namespace {

using nlohmann::json;

constexpr const char* kTwo = "(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))";
constexpr const char* kFour =
    "(layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" signal) (2 \"In2.Cu\" signal) (31 \"B.Cu\" signal))";

json snapshot_of(const std::string& body, const char* layers = kTwo, bool standard = true) {
  const std::string text = std::string("(kicad_pcb (version 20241229) ") + layers +
                           " (net 0 \"\") (net 1 \"GND\") (net 2 \"SIG\") " + body + ")";
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  const kcore::BoardModel m = kcore::parse_board_model(doc.root());
  return kcore::build_board_snapshot(m, std::string("b.kicad_pcb"), kcore::standard_revision(m), standard);
}

std::string pad(const char* ref, double x, double y, const char* net = "SIG", const char* layer = "F.Cu") {
  return std::string("(footprint \"L:P\" (at ") + std::to_string(x) + " " + std::to_string(y) +
         ") (property \"Reference\" \"" + ref + "\") (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"" +
         layer + "\") (net 2 \"" + net + "\")))";
}

std::string track(double x0, double y0, double x1, double y1, const char* layer = "F.Cu", int net = 2) {
  return "(segment (start " + std::to_string(x0) + " " + std::to_string(y0) + ") (end " + std::to_string(x1) +
         " " + std::to_string(y1) + ") (width 0.2) (layer \"" + layer + "\") (net " + std::to_string(net) + "))";
}

TEST(BoardSnapshot, EmptyBoard) {
  const json s = snapshot_of("");
  EXPECT_EQ(s["counts"], json({{"tracks", 0}, {"arcs", 0}, {"vias", 0}, {"pads", 0},
                               {"components", 0}, {"polygons", 0}, {"nets", 0}}));
  EXPECT_EQ(s["nets"], json::array());
  EXPECT_EQ(s["splitNets"], json::array());
  EXPECT_EQ(s["unconnected"], 0);
  EXPECT_EQ(s["copperLayers"], json({"F.Cu", "B.Cu"}));
  EXPECT_EQ(s["units"], "mm");
  EXPECT_EQ(s["file"], "b.kicad_pcb");
  EXPECT_EQ(s["boardId"], "b.kicad_pcb");
  for (const char* k : {"cutouts", "keepouts", "isolatedCopper", "unfilledZones", "outlineOpenEdges", "repairedOnRead"})
    EXPECT_FALSE(s.contains(k)) << k;
  // Counts are integers, coordinates floats.
  EXPECT_TRUE(s["counts"]["pads"].is_number_integer());
}

TEST(BoardSnapshot, TrackJoinsTwoPads) {
  const std::string pads = pad("R1", 0, 0) + pad("R2", 10, 0);
  const json joined = snapshot_of(pads + track(0, 0, 10, 0));
  EXPECT_EQ(joined["unconnected"], 0);
  EXPECT_EQ(joined["nets"], json({"SIG"}));

  const json apart = snapshot_of(pads);
  EXPECT_EQ(apart["unconnected"], 1);
  ASSERT_EQ(apart["splitNets"].size(), 1u);
  EXPECT_EQ(apart["splitNets"][0]["groups"], 2);
  EXPECT_EQ(apart["splitNets"][0]["pieces"][0], json({{"pads", {"R1.1"}}, {"padCount", 1}}));
  EXPECT_EQ(apart["splitNets"][0]["pieces"][1], json({{"pads", {"R2.1"}}, {"padCount", 1}}));
}

TEST(BoardSnapshot, GapToleranceIsATenthOfAMicron) {
  // Two 0.2 mm tracks end to end: touching means centre lines 0.2 mm apart.
  const std::string pads = pad("R1", 0, 0) + pad("R2", 20, 0);
  const json near = snapshot_of(pads + track(0, 0, 9.8, 0) + track(10.00005, 0, 20, 0));
  EXPECT_EQ(near["unconnected"], 0);
  const json far = snapshot_of(pads + track(0, 0, 9.8, 0) + track(10.001, 0, 20, 0));
  EXPECT_EQ(far["unconnected"], 1);
}

// A net of many pieces (a long staircase of short tracks between two pads)
// is joined exactly as a net of few is: the same touch tolerance, whichever
// way the pieces are looked up.
TEST(BoardSnapshot, ANetOfManyPiecesJoinsAsANetOfFewDoes) {
  struct Case {
    const char* name;
    double shift;  // x shift of the steps after the middle, beyond the 0.2 mm width
    bool skip;     // the middle step left out
    int unconnected;
    int deep = 1;  // copies of each step laid on one another, as a pasted block lies on its source
  };
  const Case kCases[] = {{"whole", 0, false, 0},
                         {"within the tolerance", 0.20005, false, 0},
                         {"just apart", 0.201, false, 1},
                         {"a step missing", 0, true, 1},
                         {"whole, four deep", 0, false, 0, 4},
                         {"just apart, four deep", 0.201, false, 1, 4},
                         {"a step missing, four deep", 0, true, 1, 4}};
  constexpr int kSteps = 150;
  for (const Case& c : kCases) {
    std::string body = pad("R1", 0, 0);
    double end_x = 0, end_y = 0;
    for (int copy = 0; copy < c.deep; ++copy) {
      for (int k = 0; k < kSteps; ++k) {
        const double dx = k >= kSteps / 2 ? c.shift : 0;
        if (c.skip && k == kSteps / 2) continue;
        end_x = (k + 1) * 0.3 + dx, end_y = (k + 1) * 0.3;
        body += track(k * 0.3 + dx, k * 0.3, end_x, end_y);
      }
    }
    body += pad("R2", end_x, end_y);
    const json s = snapshot_of(body);
    EXPECT_EQ(s["unconnected"], c.unconnected) << c.name;
    if (c.unconnected == 1 && s["splitNets"].size() == 1) {
      EXPECT_EQ(s["splitNets"][0]["pieces"][0]["pads"], json({"R1.1"})) << c.name;
      EXPECT_EQ(s["splitNets"][0]["pieces"][1]["pads"], json({"R2.1"})) << c.name;
    }
  }
}

TEST(BoardSnapshot, ViasJoinOnlyTheLayersTheySpan) {
  const std::string front_back = pad("R1", 0, 0) + pad("R2", 10, 0, "SIG", "B.Cu") + track(0, 0, 5, 0) +
                                 track(5, 0, 10, 0, "B.Cu");
  const std::string through = "(via (at 5 0) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 2))";
  EXPECT_EQ(snapshot_of(front_back + through)["unconnected"], 0);
  EXPECT_EQ(snapshot_of(front_back)["unconnected"], 1);
  const std::string blind = "(via blind (at 5 0) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"In1.Cu\") (net 2))";
  EXPECT_EQ(snapshot_of(front_back + blind, kFour)["unconnected"], 1);
  EXPECT_EQ(snapshot_of(front_back + through, kFour)["unconnected"], 0);
}

TEST(BoardSnapshot, PourIslandsAndUnfilledZones) {
  const std::string island =
      "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (name \"pour\")"
      " (polygon (pts (xy 0 0) (xy 40 0) (xy 40 40) (xy 0 40)))"
      " (filled_polygon (layer \"F.Cu\") (pts (xy 1 1) (xy 9 1) (xy 9 9) (xy 1 9)))"
      " (filled_polygon (layer \"F.Cu\") (pts (xy 20 20) (xy 30 20) (xy 30 30) (xy 20 30))))";
  const json s = snapshot_of(pad("J1", 5, 5, "GND") + island);
  EXPECT_EQ(s["unconnected"], 0);  // an island is not a piece
  ASSERT_TRUE(s.contains("isolatedCopper"));
  ASSERT_EQ(s["isolatedCopper"].size(), 1u);
  EXPECT_EQ(s["isolatedCopper"][0], json({{"net", "GND"}, {"layer", "F.Cu"},
                                          {"at", {{"x", 20.0}, {"y", -20.0}}}, {"areaMm2", 100.0}}));
  EXPECT_EQ(s["polygons"][0]["filled"], true);
  EXPECT_EQ(s["polygons"][0]["filledMm2"], 164.0);

  const std::string unfilled =
      "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (polygon (pts (xy 0 0) (xy 40 0) (xy 40 40) (xy 0 40))))";
  const json u = snapshot_of(pad("J1", 5, 5, "GND") + pad("J2", 35, 35, "GND") + unfilled);
  EXPECT_EQ(u["unconnected"], 0);  // the outline stands in for the missing fill
  EXPECT_EQ(u["unfilledZones"], json::array({{{"net", "GND"}, {"layer", "F.Cu"}, {"name", nullptr}}}));
}

TEST(BoardSnapshot, BigPieceListsSixPadLabels) {
  std::string body;
  for (int i = 0; i < 8; ++i) body += pad(("R" + std::to_string(i + 1)).c_str(), i * 2.0, 0);
  body += track(0, 0, 14, 0);
  body += pad("U1", 0, 20);
  const json s = snapshot_of(body);
  ASSERT_EQ(s["splitNets"].size(), 1u);
  // Pieces come in the order of their union-find roots: U1's comes first.
  const json& piece = s["splitNets"][0]["pieces"][1];
  EXPECT_EQ(piece["padCount"], 8);
  EXPECT_EQ(piece["pads"].size(), 6u);
}

TEST(BoardSnapshot, PadOffTheBoardsCopperIsAPieceByItself) {
  const std::string inner = pad("R1", 0, 0, "SIG", "In7.Cu");
  const json s = snapshot_of(pad("R2", 0, 0) + inner);
  EXPECT_EQ(s["unconnected"], 1);
}

TEST(BoardSnapshot, OutlineCutoutsKeepoutsAndFrames) {
  const std::string body =
      "(gr_line (start 50 0) (end 50 30) (layer \"Edge.Cuts\"))"
      "(gr_line (start 0 0) (end 50 0) (layer \"Edge.Cuts\"))"
      "(gr_line (start 0 30) (end 0 0) (layer \"Edge.Cuts\"))"
      "(gr_line (start 50 30) (end 0 30) (layer \"Edge.Cuts\"))"
      "(gr_circle (center 10 10) (end 12 10) (layer \"Edge.Cuts\"))"
      "(gr_line (start 70 0) (end 80 0) (layer \"Edge.Cuts\"))"
      "(zone (layer \"F.Cu\") (keepout (tracks not_allowed) (vias allowed)) (polygon (pts (xy 0 0) (xy 5 0) (xy 5 5))))";
  const json s = snapshot_of(body);
  // Counter-clockwise y up from KiCad's bottom-left corner.
  EXPECT_EQ(s["outline"], json({{0.0, -30.0}, {50.0, -30.0}, {50.0, 0.0}, {0.0, 0.0}}));
  ASSERT_TRUE(s.contains("cutouts"));
  EXPECT_EQ(s["cutouts"][0][0]["kind"], "arc");
  EXPECT_EQ(s["outlineOpenEdges"], 1);
  EXPECT_EQ(s["keepouts"][0]["rules"], json({{"tracks", "not_allowed"}, {"vias", "allowed"}}));
  const json k = snapshot_of(body, kTwo, false);
  EXPECT_EQ(k["frame"], "kicad");
  EXPECT_EQ(k["outline"][0], json({0.0, 30.0}));
  EXPECT_EQ(k["cutouts"][0][0]["angle1"], s["cutouts"][0][0]["angle1"]);
  EXPECT_EQ(k["revision"], s["revision"]);
  EXPECT_EQ(k["keepouts"][0]["points"][1], json({5.0, 0.0}));
}

}  // namespace
