#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using trelvo_test::read_file;

json silk(const std::string& items, bool standard = false) {
  auto state = kcore::read_silk_state("(kicad_pcb (version 20241229) " + items + ")", standard);
  EXPECT_TRUE(state) << (state ? "" : state.error().message);
  return state ? *state : json();
}

const std::string kR1 =
    "(footprint \"Resistor_SMD:R_0603\" (layer \"F.Cu\") (at 10 20 90)"
    " (property \"Reference\" \"R1\" (at 0 -1.5 90) (layer \"F.SilkS\") (hide yes) (uuid \"u-ref\")"
    "   (effects (font (size 1 0.9) (thickness 0.15))))"
    " (property \"Value\" \"10k\" (at 0 1.5 90) (layer \"F.Fab\") (effects (font (size 0.8 0.8))))"
    " (fp_line (start -1 -0.5) (end 1 -0.5) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\"))"
    " (fp_rect (start -2 -1) (end 2 1) (stroke (width 0.05)) (layer \"F.CrtYd\"))"
    " (fp_rect (start -0.8 -0.4) (end 0.8 0.4) (stroke (width 0.1)) (layer \"F.Fab\"))"
    " (fp_text user \"${REFERENCE}\" (at 0 0) (layer \"F.SilkS\"))"
    " (pad \"1\" smd roundrect (at -0.8 0) (size 0.8 0.9) (layers \"F.Cu\")))";

}  // namespace

TEST(SilkState, FootprintBodiesFieldsAndStrokes) {
  const json s = silk(kR1);
  ASSERT_EQ(s["parts"].size(), 1u);
  const json& part = s["parts"][0];
  EXPECT_EQ(part["ref"], "R1");
  EXPECT_EQ(part["side"], "top");
  EXPECT_EQ(part["at"], json({10.0, 20.0}));
  EXPECT_EQ(part["rotation"], 90.0);
  // Fab wins over courtyard; rotated 90 degrees counter-clockwise on screen.
  EXPECT_EQ(part["bodyFrom"], "fab");
  EXPECT_EQ(part["bodyBox"], json({9.6, 19.2, 10.4, 20.8}));
  const json& d = part["designator"];
  EXPECT_EQ(d["text"], "R1");
  EXPECT_EQ(d["id"], "u-ref");
  EXPECT_EQ(d["layer"], "F.SilkS");
  EXPECT_EQ(d["at"], json({8.5, 20.0}));
  EXPECT_EQ(d["rotation"], 90.0);
  EXPECT_EQ(d["heightMm"], 1.0);
  EXPECT_EQ(d["widthMm"], 0.9);
  EXPECT_EQ(d["thicknessMm"], 0.15);
  EXPECT_EQ(d["shown"], false);
  EXPECT_EQ(part["comment"]["shown"], true);
  EXPECT_EQ(part["comment"]["thicknessMm"], nullptr);

  const json& c = s["components"][0];
  EXPECT_EQ(c["pattern"], "Resistor_SMD:R_0603");
  EXPECT_EQ(c["body"], part["bodyBox"]);
  EXPECT_EQ(c["name"], json({{"text", "R1"}, {"x", 8.5}, {"y", 20.0}, {"size", 1.0}, {"rotation", 90.0},
                             {"shown", false}}));
  EXPECT_EQ(c["comment"]["text"], "10k");

  ASSERT_EQ(s["lines"].size(), 1u) << "fp_text adds no lines, courtyards are not silk";
  EXPECT_EQ(s["lines"][0], json({{"side", "top"}, {"x1", 9.5}, {"y1", 21.0}, {"x2", 9.5}, {"y2", 19.0},
                                 {"width", 0.12}, {"raw", "footprint"}}));
  EXPECT_EQ(s["counts"], json({{"parts", 1}, {"texts", 0}, {"graphics", 0}, {"lines", 1}}));
}

TEST(SilkState, StandardFrameFlipsYAndKeepsBoxesOrdered) {
  const json s = silk(kR1, true);
  EXPECT_EQ(s["frame"], "standard");
  EXPECT_EQ(s["parts"][0]["at"], json({10.0, -20.0}));
  EXPECT_EQ(s["parts"][0]["bodyBox"], json({9.6, -20.8, 10.4, -19.2}));
  EXPECT_EQ(s["lines"][0]["y1"], -21.0);
}

TEST(SilkState, BodySourcesShapesAndLegacyFields) {
  struct Case {
    const char* why;
    std::string footprint;
    json body;
    json from;
    std::size_t lines;
  };
  const Case kCases[] = {
      {"courtyard only",
       "(footprint \"X\" (layer \"F.Cu\") (at 0 0) (fp_rect (start -2 -1) (end 2 1) (layer \"F.CrtYd\")))",
       {-2.0, -1.0, 2.0, 1.0}, "courtyard", 0},
      {"neither", "(footprint \"X\" (layer \"F.Cu\") (at 0 0))", nullptr, nullptr, 0},
      {"bottom side measures B.Fab",
       "(footprint \"X\" (layer \"B.Cu\") (at 0 0) (fp_line (start 0 0) (end 3 1) (layer \"B.Fab\"))"
       " (fp_line (start 0 0) (end 9 9) (layer \"F.Fab\")))",
       {0.0, 0.0, 3.0, 1.0}, "fab", 0},
      {"a fab circle gives its square; a silk circle 16 lines",
       "(footprint \"X\" (layer \"F.Cu\") (at 0 0) (fp_circle (center 1 1) (end 2 1) (layer \"F.Fab\"))"
       " (fp_circle (center 0 0) (end 1 0) (layer \"F.SilkS\")))",
       {0.0, 0.0, 2.0, 2.0}, "fab", 16},
      {"rect 4, closed poly of 3 points 3, line 1",
       "(footprint \"X\" (layer \"F.Cu\") (at 0 0) (fp_rect (start 0 0) (end 1 1) (layer \"F.SilkS\"))"
       " (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1)) (layer \"B.SilkS\"))"
       " (fp_line (start 0 0) (end 1 0) (layer \"F.SilkS\")))",
       nullptr, nullptr, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const json s = silk(c.footprint);
    ASSERT_EQ(s["parts"].size(), 1u);
    EXPECT_EQ(s["parts"][0]["bodyBox"], c.body);
    EXPECT_EQ(s["parts"][0]["bodyFrom"], c.from);
    EXPECT_EQ(s["lines"].size(), c.lines);
    EXPECT_EQ(s["parts"][0]["designator"], nullptr);
    EXPECT_EQ(s["components"][0]["ref"], nullptr);
  }
  const json bottom = silk(kCases[2].footprint);
  EXPECT_EQ(bottom["parts"][0]["side"], "bottom");
  const json poly = silk(kCases[4].footprint);
  EXPECT_EQ(poly["lines"][4]["side"], "bottom");

  const json legacy = silk(
      "(footprint \"X\" (layer \"F.Cu\") (at 1 2) (fp_text reference \"R7\" (at 0 1) (layer \"F.SilkS\") hide"
      " (effects (font (size 1.2 1.2)))) (fp_text value \"1k\" (at 0 -1) (layer \"F.Fab\") (effects (font (size 1 1)) hide)))");
  EXPECT_EQ(legacy["parts"][0]["ref"], "R7");
  EXPECT_EQ(legacy["parts"][0]["designator"]["text"], "R7");
  EXPECT_EQ(legacy["parts"][0]["designator"]["shown"], false);
  EXPECT_EQ(legacy["parts"][0]["comment"]["text"], "1k");
  EXPECT_EQ(legacy["parts"][0]["comment"]["shown"], false);
}

TEST(SilkState, BoardTextsAndGraphics) {
  const json s = silk(
      "(gr_text \"TOP\" (at 5 6 45) (layer \"F.SilkS\") (uuid \"t1\") (effects (font (size 1.5 1.5))))"
      "(gr_text \"UNDER\" (at 1) (layer \"B.SilkS\"))"
      "(gr_text \"COPPER\" (at 1 1) (layer \"F.Cu\"))"
      "(gr_line (start 0 0) (end 10 0) (width 0.12) (layer \"F.SilkS\") (uuid \"g1\"))"
      "(gr_arc (start 0 0) (mid 1 1) (end 2 0) (stroke (width 0.2)) (layer \"B.SilkS\"))"
      "(gr_line (start 0 0) (end 1 1) (layer \"Edge.Cuts\"))");
  ASSERT_EQ(s["texts"].size(), 2u);
  EXPECT_EQ(s["texts"][0], json({{"id", "t1"}, {"text", "TOP"}, {"layer", "F.SilkS"}, {"at", {5.0, 6.0}},
                                 {"x", 5.0}, {"y", 6.0}, {"rotation", 45.0}, {"heightMm", 1.5},
                                 {"size", 1.5}, {"side", "top"}}));
  EXPECT_EQ(s["texts"][1]["side"], "bottom");
  EXPECT_EQ(s["texts"][1]["at"], json({0.0, 0.0}));
  ASSERT_EQ(s["graphics"].size(), 2u);
  EXPECT_EQ(s["graphics"][0], json({{"id", "g1"}, {"kind", "line"}, {"layer", "F.SilkS"},
                                    {"points", {{0.0, 0.0}, {10.0, 0.0}}}, {"widthMm", nullptr}}));
  EXPECT_EQ(s["graphics"][1]["points"].size(), 3u);
  // The arc's stroke is cut into chords of about 15 degrees, every point on
  // its circle (centre (1, 0), radius 1).
  ASSERT_EQ(s["lines"].size(), 1u + 13u);
  for (std::size_t i = 1; i < s["lines"].size(); ++i)
    for (const char* end : {"1", "2"}) {
      const double x = s["lines"][i][std::string("x") + end], y = s["lines"][i][std::string("y") + end];
      EXPECT_NEAR(std::hypot(x - 1, y), 1.0, 1e-4) << i;  // points are written rounded
    }
  EXPECT_EQ(s["lines"][0]["width"], 0.12);
  EXPECT_EQ(s["lines"][0]["raw"], "board");
  EXPECT_EQ(s["lines"][2]["width"], 0.2);
  EXPECT_EQ(s["lines"][2]["side"], "bottom");

  const json empty = silk("");
  EXPECT_EQ(empty["counts"], json({{"parts", 0}, {"texts", 0}, {"graphics", 0}, {"lines", 0}}));
  EXPECT_EQ(empty["components"], json::array());

  auto bad = kcore::read_silk_state("(kicad_sch)", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a board (the top-level list is not kicad_pcb)");
}

TEST(SilkState, DemoBoardsListEveryFootprint) {
  const fs::path kBoards[] = {
      "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb",
      "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos/cm5_minima/CM5_MINIMA_3.kicad_pcb",
  };
  for (const fs::path& demo : kBoards) {
    SCOPED_TRACE(demo.string());
    ASSERT_TRUE(fs::is_regular_file(demo)) << "KiCad demo board missing: " << demo;
    const std::string text = read_file(demo);
    std::size_t expected = 0;
    for (std::size_t at = 0; (at = text.find("\n\t(footprint ", at)) != std::string::npos; ++at) ++expected;
    auto state = kcore::read_silk_state(text, true);
    ASSERT_TRUE(state) << state.error().message;
    const json& s = *state;
    ASSERT_GT(expected, 0u);
    EXPECT_EQ(s["counts"]["parts"], expected);
    for (const json& c : s["components"]) {
      EXPECT_TRUE(c["ref"].is_string());
      // Silkscreen art (text labels, logos) has no body; every real part does.
      const std::string pattern = c["pattern"];
      const bool art = pattern.find("kibuzzard") != std::string::npos || pattern.find("Logo") != std::string::npos;
      if (!art) {
        EXPECT_FALSE(c["body"].is_null()) << c["ref"] << " " << pattern;
      }
    }
    EXPECT_GT(s["lines"].size(), expected);
  }
}

// A polygon whose corners are arcs (as KiCad 8 and later write them in its
// pts): the silk state keeps each arc's bulge, and the graphic record counts
// the arc's two ends among the polygon's points.
TEST(SilkState, PolygonArcCornersKeepTheirBulge) {
  const std::string poly =
      "(gr_poly (pts (xy 0 0) (xy 10 0) (arc (start 10 0) (mid 15 5) (end 10 10)) (xy 0 10))"
      " (stroke (width 0.12) (type solid)) (fill no) (layer \"F.SilkS\") (uuid \"u-poly\"))";
  const json s = silk(poly);
  double max_x = -1;
  for (const json& l : s["lines"]) max_x = std::max({max_x, l["x1"].get<double>(), l["x2"].get<double>()});
  EXPECT_NEAR(max_x, 15, 0.05) << "the arc reaches x 15 (drawn in chords of about 15 degrees); its chord only 10";

  const std::string text = trelvo_test::read_file(trelvo_test::fixtures_dir() / "pcb/arc_outline_corners.kicad_pcb");
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_span_tree(std::string_view(text));
  ASSERT_TRUE(doc);
  const json graphics = kcore::board_graphics_json(doc->root().children());
  ASSERT_EQ(graphics.size(), 1u);
  EXPECT_EQ(graphics[0]["kind"], "polygon");
  EXPECT_EQ(graphics[0]["pointCount"], 8) << "four arc corners, two ends each";
  EXPECT_EQ(graphics[0]["arcCount"], 4);
}
