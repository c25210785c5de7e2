// The Specctra design writer on small boards written for each rule: number
// and name texts, the outline's loops and fall-backs, padstacks, pins and
// components, nets and classes, existing copper, planes and keepouts, the
// document around them, and the refusals.
#include "kicad-core/routing/dsn_export.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/dsn_library.h"
#include "kicad-core/routing/dsn_outline.h"
#include "kicad-core/routing/dsn_text.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/routing/session_reader.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/test_paths.h"

namespace {

const char* const kTwoLayers = "(layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))";
const char* const kFourLayers =
    "(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))";
const char* const kEdgeSquare =
    "(gr_rect (start 0 0) (end 50 40) (layer \"Edge.Cuts\"))";

std::string board_text(const std::string& body, const char* layers = kTwoLayers) {
  return std::string("(kicad_pcb (version 20241229) (generator \"pcbnew\") (generator_version \"9.0\")\n") + layers +
         "\n(net 0 \"\") (net 1 \"GND\") (net 2 \"VCC\") (net 3 \"Net-(R1-Pad2)\") (net 4 \"+3V3\")\n" + body + "\n)\n";
}

kcore::Result<kcore::DsnExport> export_text(const std::string& text, kcore::DsnRequest request = {},
                                            const kcore::RouteRules& rules = {}) {
  auto pcb = kcore::parse_pcb(text, "t.kicad_pcb");
  if (!pcb) return pcb.error();
  return kcore::export_dsn(*pcb, text, rules, request);
}

kcore::DsnExport exported(const std::string& text, kcore::DsnRequest request = {}, const kcore::RouteRules& rules = {}) {
  auto out = export_text(text, std::move(request), rules);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : kcore::DsnExport{};
}

std::string footprint(const std::string& ref, const std::string& at, const std::string& pads) {
  return "(footprint \"L:F\" (layer \"F.Cu\") (at " + at + ") (property \"Reference\" \"" + ref + "\") " + pads + ")\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<kcore::geo::Pt> loop_of(const std::string& items) {
  auto doc = kcore::parse_token_tree("(kicad_pcb " + items + ")");
  auto loops = kcore::join_loops(kcore::edge_cuts_pieces(doc.root()));
  return loops.empty() ? std::vector<kcore::geo::Pt>{} : loops.back();
}

}  // namespace

TEST(DsnText, NumbersNamesAndLayersAreSpelledOneWay) {
  const std::pair<double, const char*> um[] = {
      {0.25, "250"}, {0.2501, "250.1"}, {-1.27, "-1270"}, {0.00004, "0"}, {0.00005, "0.1"},
      {-0.00004, "0"},  // never "-0"
      {-0.00005, "-0.1"}, {-0.0, "0"}, {1e300, "922337203685477580.7"},
  };
  for (const auto& [mm, text] : um) EXPECT_EQ(kcore::dsn_um(mm), text) << mm;
  EXPECT_EQ(kcore::dsn_xy(10, 5), "10000 -5000");
  EXPECT_EQ(kcore::dsn_xy(0, 0), "0 0");
  EXPECT_EQ(kcore::whole_um(std::nan("")), 0);
  EXPECT_EQ(kcore::whole_um(1.5245), 1525);

  const std::pair<const char*, const char*> quote[] = {
      {"GND", "GND"}, {"/VCC_3V3", "/VCC_3V3"}, {"Net-(R1-Pad2)", "\"Net-(R1-Pad2)\""},
      {"a \"b\"", "\"a 'b'\""}, {"", "\"\""}, {"Via[0-1]_800:400_um", "Via[0-1]_800:400_um"},
      {"x,y", "\"x,y\""}, {"µ", "\"µ\""},
  };
  for (const auto& [in, out] : quote) EXPECT_EQ(kcore::dsn_quote(in), out) << in;

  const std::vector<std::string> copper = {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"};
  const std::pair<std::vector<std::string>, std::vector<std::string>> covered[] = {
      {{"*.Cu"}, copper},
      {{"F&B.Cu"}, {"F.Cu", "B.Cu"}},
      {{"In*.Cu"}, {"In1.Cu", "In2.Cu"}},
      {{"F.Cu", "*.Mask"}, {"F.Cu"}},
      {{"F.SilkS"}, {}},
      {{"B.Cu", "F.Cu", "B.Cu"}, {"F.Cu", "B.Cu"}},
  };
  for (const auto& [names, want] : covered) EXPECT_EQ(kcore::copper_layers_covered(names, copper), want);

  auto a = kcore::rotate_point(1, 0, 90);
  EXPECT_NEAR(a.first, 0, 1e-12);
  EXPECT_NEAR(a.second, -1, 1e-12);

  auto numbered = kcore::parse_pcb(board_text(""), "t");
  ASSERT_TRUE(numbered);
  auto net = [](const char* text) { return kcore::parse_token_tree(text); };
  EXPECT_EQ(kcore::pad_net_name(net("(net 3 \"GND\")").root(), *numbered), "GND");
  EXPECT_EQ(kcore::pad_net_name(net("(net 2)").root(), *numbered), "VCC");
  EXPECT_EQ(kcore::pad_net_name(net("(net 9)").root(), *numbered), "");
  EXPECT_EQ(kcore::pad_net_name(net("(net \"GND\")").root(), *numbered), "GND");
  EXPECT_EQ(kcore::pad_net_name(kcore::TokenTree(), *numbered), "");
}

TEST(DsnOutline, PiecesJoinIntoLoopsAndTheLargestBounds) {
  struct Case {
    const char* why;
    std::string items;
    std::size_t points;  // of the last loop closed; 0: none
  };
  const Case cases[] = {
      {"four lines in any order and direction",
       "(gr_line (start 0 0) (end 10 0) (layer \"Edge.Cuts\")) (gr_line (start 10 10) (end 0 10) (layer \"Edge.Cuts\"))"
       "(gr_line (start 10 0) (end 10 10) (layer \"Edge.Cuts\")) (gr_line (start 0 0) (end 0 10) (layer \"Edge.Cuts\"))",
       5},
      {"ends within 0.01 mm join",
       "(gr_line (start 0 0) (end 10 0) (layer \"Edge.Cuts\")) (gr_line (start 10.01 0) (end 10 10) (layer \"Edge.Cuts\"))"
       "(gr_line (start 10 10) (end 0 0) (layer \"Edge.Cuts\"))",
       4},
      {"a rectangle", "(gr_rect (start 0 0) (end 5 5) (layer \"Edge.Cuts\"))", 5},
      {"a circle", "(gr_circle (center 0 0) (end 5 0) (layer \"Edge.Cuts\"))", 65},
      {"a 90 degree arc is 18 segments",
       "(gr_arc (start 10 0) (mid 7.0710678 7.0710678) (end 0 10) (layer \"Edge.Cuts\"))"
       "(gr_line (start 0 10) (end 0 0) (layer \"Edge.Cuts\")) (gr_line (start 0 0) (end 10 0) (layer \"Edge.Cuts\"))",
       19 + 2},
      {"other layers are not read", "(gr_rect (start 0 0) (end 5 5) (layer \"F.SilkS\"))", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(loop_of(c.items).size(), c.points);
  }
  // A 10 degree arc takes the least 4 segments; a mid point on the chord is a line.
  auto arc_doc = kcore::parse_token_tree(
      "(kicad_pcb (gr_arc (start 10 0) (mid 9.9619470 0.8715574) (end 9.8480775 1.7364818) (layer \"Edge.Cuts\"))"
      "(gr_arc (start 0 0) (mid 1 1) (end 2 2) (layer \"Edge.Cuts\")))");
  const auto pieces = kcore::edge_cuts_pieces(arc_doc.root());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 5u);
  EXPECT_EQ(pieces[0].front().x, 10);
  EXPECT_EQ(pieces[1].size(), 2u);

  // A footprint's Edge.Cuts line turns with the footprint, then moves.
  auto fp_doc = kcore::parse_token_tree(
      "(kicad_pcb (footprint x (at 10 20 90) (fp_line (start 1 0) (end 2 0) (layer \"Edge.Cuts\"))))");
  const auto fp_pieces = kcore::edge_cuts_pieces(fp_doc.root());
  ASSERT_EQ(fp_pieces.size(), 1u);
  EXPECT_NEAR(fp_pieces[0][0].x, 10, 1e-12);
  EXPECT_NEAR(fp_pieces[0][0].y, 19, 1e-12);

  // Thousands of pieces, shuffled and some reversed, close into one loop.
  std::vector<std::vector<kcore::geo::Pt>> ring;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double a0 = 2 * M_PI * i / n, a1 = 2 * M_PI * (i + 1) / n;
    std::vector<kcore::geo::Pt> piece{{100 * std::cos(a0), 100 * std::sin(a0)}, {100 * std::cos(a1), 100 * std::sin(a1)}};
    if (i % 3 == 0) std::reverse(piece.begin(), piece.end());
    ring.push_back(piece);
  }
  std::shuffle(ring.begin(), ring.end(), std::mt19937(7));
  const auto loops = kcore::join_loops(ring);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].size(), static_cast<std::size_t>(n + 1));
}

TEST(DsnOutline, BoundaryFallsBackToBoxesAndFailsWithNothingInside) {
  const std::string pads = footprint("R1", "0 0", "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))") +
                           footprint("R2", "10 5", "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))");
  struct Case {
    const char* why;
    std::string body;
    std::string source;
    std::string path;  // the boundary path's points
  };
  const Case cases[] = {
      {"a closed outline", kEdgeSquare, "Edge.Cuts", "0 0 50000 0 50000 -40000 0 -40000 0 0 0 0"},
      {"an outline with a 0.02 mm gap: the box of its points",
       "(gr_line (start 0 0) (end 10 0) (layer \"Edge.Cuts\")) (gr_line (start 10 0) (end 10 10) (layer \"Edge.Cuts\"))"
       "(gr_line (start 10 10) (end 0 10) (layer \"Edge.Cuts\")) (gr_line (start 0 10) (end 0 0.02) (layer \"Edge.Cuts\"))",
       "Edge.Cuts bounding box (outline is not one closed loop)", "0 0 10000 0 10000 -10000 0 -10000 0 0"},
      {"a cutout inside: the outer loop",
       std::string(kEdgeSquare) + "(gr_circle (center 20 20) (end 25 20) (layer \"Edge.Cuts\"))", "Edge.Cuts",
       "0 0 50000 0 50000 -40000 0 -40000 0 0 0 0"},
      {"no Edge.Cuts: the pads' box grown by 5 mm", pads, "pad bounding box plus 5 mm (no Edge.Cuts outline)",
       "-5000 5000 15000 5000 15000 -10000 -5000 -10000 -5000 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::DsnExport out = exported(board_text(c.body + pads));
    EXPECT_EQ(out.boundarySource, c.source);
    EXPECT_TRUE(has(out.text, "(path pcb 0 " + c.path + ")")) << out.text.substr(0, 900);
    if (c.source != "Edge.Cuts") {
      ASSERT_FALSE(out.notes.empty());
      EXPECT_EQ(out.notes.back(), "boundary: " + c.source);
    }
  }
  auto none = export_text(board_text(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "dsn_failed");
  EXPECT_EQ(none.error().message, "no Edge.Cuts outline and no pads: nothing to route inside");
}

TEST(DsnLibrary, PadsBecomeNamedPadstacksAndPinsWhereTheyLie) {
  struct Case {
    const char* why;
    std::string pad;
    std::string padstack;  // the pin's padstack name
    bool approximated = false;
    const char* layers = kTwoLayers;
  };
  const Case cases[] = {
      {"round through hole", "(pad \"1\" thru_hole circle (at 0 0) (size 1.524 1.524) (drill 0.8) (layers \"*.Cu\" \"*.Mask\"))",
       "Round[A]Pad_1524_um"},
      {"rect on the front", "(pad \"1\" smd rect (at 0 0) (size 1.5 1) (layers \"F.Cu\"))", "Rect[T]Pad_1500x1000_um"},
      {"rect on the back", "(pad \"1\" smd rect (at 0 0) (size 1.5 1) (layers \"B.Cu\"))", "Rect[B]Pad_1500x1000_um"},
      {"turned", "(pad \"1\" smd rect (at 0 0 90) (size 1.5 1) (layers \"F.Cu\"))", "Rect[T]Pad_1500x1000_r90_um"},
      {"turned back by 90", "(pad \"1\" smd rect (at 0 0 -90) (size 1.5 1) (layers \"F.Cu\"))", "Rect[T]Pad_1500x1000_r270_um"},
      {"half a degree", "(pad \"1\" smd rect (at 0 0 45.5) (size 1.5 1) (layers \"F.Cu\"))", "Rect[T]Pad_1500x1000_r45.5_um"},
      {"two of four layers", "(pad \"1\" smd rect (at 0 0) (size 1.5 1) (layers \"F.Cu\" \"In1.Cu\"))",
       "Rect[L0-1]Pad_1500x1000_um", false, kFourLayers},
      {"roundrect as its box", "(pad \"1\" smd roundrect (at 0 0) (size 1.5 1) (layers \"F.Cu\") (roundrect_rratio 0.25))",
       "RoundRect[T]Pad_1500x1000_um", true},
      {"a hole without copper", "(pad \"\" np_thru_hole circle (at 0 0) (size 3.2 3.2) (drill 3.2) (layers \"*.Mask\"))",
       "Round[A]Pad_3200_um"},
      {"a hole on copper keeps its shape", "(pad \"\" np_thru_hole oval (at 0 0) (size 3 2) (drill 2) (layers \"*.Cu\"))",
       "Oval[A]Pad_3000x2000_um", true},
      {"a drill offset", "(pad \"1\" thru_hole rect (at 0 0) (size 2 2) (drill 1 (offset 0.5 0)) (layers \"*.Cu\"))",
       "Rect[A]Pad_2000x2000_um_o500x0"},
      {"a custom polygon is exact",
       "(pad \"1\" smd custom (at 0 0) (size 1 1) (layers \"F.Cu\") (primitives (gr_poly (pts (xy -1 -1) (xy 2 -1) (xy 2 1) (xy -1 1)) (width 0))))",
       "Custom[T]Pad_1000x1000_um_p"},
      {"a custom line is approximated",
       "(pad \"1\" smd custom (at 0 0) (size 1 1) (layers \"F.Cu\") (primitives (gr_line (start 0 0) (end 3 0) (width 0.2))))",
       "Custom[T]Pad_1000x1000_um_p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::DsnExport out =
        exported(board_text(std::string(kEdgeSquare) + footprint("U1", "10 10", c.pad), c.layers));
    const std::size_t pin = out.text.find("      (pin ");
    ASSERT_NE(pin, std::string::npos) << out.text;
    const std::string line = out.text.substr(pin, out.text.find('\n', pin) - pin);
    EXPECT_TRUE(has(line, "(pin " + kcore::dsn_quote(c.padstack))) << line;
    EXPECT_EQ(!out.approximatedPads.empty(), c.approximated);
    EXPECT_TRUE(has(out.text, "    (padstack " + kcore::dsn_quote(c.padstack)));
  }
  // The offset moves the shape within the padstack.
  const kcore::DsnExport offset = exported(board_text(std::string(kEdgeSquare) + footprint(
      "U1", "0 0", "(pad \"1\" thru_hole circle (at 0 0) (size 2 2) (drill 1 (offset 0.5 0)) (layers \"F.Cu\"))")));
  EXPECT_TRUE(has(offset.text, "(shape (circle F.Cu 2000 500 0))")) << offset.text;

  // Two custom outlines differ in their hash; equal ones share a padstack.
  const auto custom = [](const char* x) {
    return std::string("(pad \"1\" smd custom (at 0 0) (size 1 1) (layers \"F.Cu\") (primitives (gr_poly (pts (xy -1 -1) (xy ") +
           x + " -1) (xy 2 1) (xy -1 1)) (width 0))))";
  };
  const kcore::DsnExport customs = exported(board_text(std::string(kEdgeSquare) + footprint("U1", "5 5", custom("2")) +
                                                       footprint("U2", "9 5", custom("3")) +
                                                       footprint("U3", "20 5", custom("2"))));
  std::set<std::string> stacks;
  for (std::size_t at = customs.text.find("(padstack Custom"); at != std::string::npos;
       at = customs.text.find("(padstack Custom", at + 1))
    stacks.insert(customs.text.substr(at, customs.text.find('\n', at) - at));
  EXPECT_EQ(stacks.size(), 2u);

  // Pins where they lie on the board: the footprint's angle turns them;
  // names count repeats; every footprint is a component placed front 0.
  const kcore::DsnExport pins = exported(board_text(
      std::string(kEdgeSquare) +
      footprint("R1", "10 20 90",
                "(pad \"1\" smd rect (at 1 0 90) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))"
                "(pad \"1\" smd rect (at 2 0 90) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))"
                "(pad \"1\" smd rect (at 3 0 90) (size 1 1) (layers \"F.Cu\"))"
                "(pad \"\" smd rect (at 4 0 90) (size 1 1) (layers \"F.Cu\"))"
                "(pad \"\" smd rect (at 5 0 90) (size 1 1) (layers \"F.Cu\"))"
                "(pad \"9\" smd rect (at 6 0 90) (size 0 1) (layers \"F.Cu\"))") +
      footprint("R1", "30 20", "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))") +
      "(footprint \"L:F\" (layer \"F.Cu\") (at 40 20))"));
  EXPECT_TRUE(has(pins.text, "(pin Rect[T]Pad_1000x1000_r90_um 1 0 1000)")) << pins.text;
  EXPECT_TRUE(has(pins.text, "(pin Rect[T]Pad_1000x1000_r90_um 1@2 0 2000)"));
  EXPECT_TRUE(has(pins.text, " 1@3 0 3000)"));
  EXPECT_TRUE(has(pins.text, " NP1 0 4000)"));
  EXPECT_TRUE(has(pins.text, " NP2 0 5000)"));
  EXPECT_FALSE(has(pins.text, " 9 0 6000)"));  // no size: no pin
  EXPECT_TRUE(has(pins.text, "    (component R1\n      (place R1 10000 -20000 front 0)\n    )\n"));
  EXPECT_TRUE(has(pins.text, "    (component R1#2\n      (place R1#2 30000 -20000 front 0)\n    )\n"));
  EXPECT_TRUE(has(pins.text, "    (image FP2\n    )\n"));
  EXPECT_TRUE(has(pins.text, "(pins R1-1 R1-1@2 R1#2-1)"));
  EXPECT_EQ(pins.components, 3u);
  EXPECT_EQ(pins.pins, 6u);
  ASSERT_FALSE(pins.notes.empty());
  EXPECT_EQ(pins.notes.front(), "duplicate reference R1: pins named R1#2");
}

TEST(DsnNetwork, NetsClassesAndExistingCopperAreWritten) {
  const std::string body =
      std::string(kEdgeSquare) +
      footprint("U1", "10 10",
                "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))"
                "(pad \"2\" smd rect (at 1 0) (size 1 1) (layers \"F.Cu\") (net 2 \"VCC\"))"
                "(pad \"3\" smd rect (at 2 0) (size 1 1) (layers \"F.Cu\") (net 3 \"Net-(R1-Pad2)\"))"
                "(pad \"4\" smd rect (at 3 0) (size 1 1) (layers \"F.Cu\") (net 4 \"+3V3\"))") +
      footprint("U2", "20 10",
                "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\"))"
                "(pad \"2\" smd rect (at 1 0) (size 1 1) (layers \"F.Cu\") (net 2 \"VCC\"))"
                "(pad \"3\" smd rect (at 2 0) (size 1 1) (layers \"F.Cu\") (net 3 \"Net-(R1-Pad2)\"))"
                "(pad \"5\" smd rect (at 3 0) (size 1 1) (layers \"F.Cu\") (net 9 \"lonely\"))") +
      "(footprint \"L:F\" (layer \"F.Cu\") (at 30 10) (property \"Reference\" \"U3\")"
      " (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 4 \"+3V3\")))"
      "(segment (start 1 1) (end 2 2) (width 0.25) (layer \"F.Cu\") (net 1))"
      "(segment (start 1 1) (end 2 2) (width 0.25) (layer \"F.SilkS\") (net 1))"
      "(segment (start 3 3) (end 4 4) (width 0.2) (layer \"B.Cu\") (net 0))"
      "(via (at 5 5) (size 0.6) (layers \"F.Cu\" \"B.Cu\") (net 2))"
      "(via (at 6 6) (size 0.8) (drill 0.4) (layers \"F.Cu\" \"In1.Cu\") (net 2))";
  kcore::RouteRules rules;
  rules.classes.push_back({"Power", {"GND", "VCC"}, 0.15, 0.3, 1.0, 0.5});
  rules.classes.push_back({"Also", {"GND"}, 0.3, 0.5, 1.0, 0.5});
  rules.classes.push_back({"Absent", {"NOPE"}, 0.3, 0.5, 1.0, 0.5});
  const kcore::DsnExport out = exported(board_text(body), {}, rules);

  EXPECT_EQ(out.routedNets, (std::vector<std::string>{"+3V3", "GND", "Net-(R1-Pad2)", "VCC"}));
  EXPECT_TRUE(has(out.text, "    (net \"Net-(R1-Pad2)\"\n      (pins U1-3 U2-3)\n    )\n"));
  EXPECT_FALSE(has(out.text, "lonely"));
  EXPECT_TRUE(has(out.text, "    (class kicad_default +3V3 \"Net-(R1-Pad2)\"\n      (circuit (use_via Via[0-1]_800:400_um))\n"
                            "      (rule (width 250) (clearance 200.1))\n    )\n"));
  EXPECT_TRUE(has(out.text, "    (class Power GND VCC\n      (circuit (use_via Via[0-1]_1000:500_um))\n"
                            "      (rule (width 300) (clearance 150.1))\n    )\n"));
  EXPECT_FALSE(has(out.text, "(class Also"));
  EXPECT_FALSE(has(out.text, "(class Absent"));

  EXPECT_TRUE(has(out.text, "    (wire (path F.Cu 250 1000 -1000 2000 -2000) (net GND) (type protect))\n"));
  EXPECT_TRUE(has(out.text, "    (wire (path B.Cu 200 3000 -3000 4000 -4000) (type protect))\n"));
  EXPECT_TRUE(has(out.text, "    (via Via[0-1]_600:300_um 5000 -5000 (net VCC) (type protect))\n"));
  EXPECT_TRUE(has(out.text, "    (via Via[0-1]_800:400_um 6000 -6000 (net VCC) (type protect))\n"));
  EXPECT_TRUE(has(out.text, "    (padstack Via[0-1]_600:300_um\n      (shape (circle F.Cu 600))\n      (shape (circle B.Cu 600))\n"
                            "      (attach off)\n    )\n"));
  EXPECT_TRUE(has(out.text, "    (via Via[0-1]_800:400_um)\n    (via Via[0-1]_1000:500_um)\n    (rule\n"));
  EXPECT_EQ(out.existingWires, 2u);
  EXPECT_EQ(out.existingVias, 2u);
  EXPECT_EQ(out.nets, 4u);

  // The nets filter writes only the nets asked for; the wiring stays whole.
  kcore::DsnRequest only_gnd;
  only_gnd.nets = std::vector<std::string>{"GND", "GND", "NOPE", "NOPE"};
  const kcore::DsnExport gnd = exported(board_text(body), only_gnd, rules);
  EXPECT_EQ(gnd.routedNets, std::vector<std::string>{"GND"});
  EXPECT_EQ(gnd.unknownNets, (std::vector<std::string>{"NOPE", "NOPE"}));
  EXPECT_EQ(gnd.existingWires, 2u);
  EXPECT_TRUE(has(gnd.text, "    (class kicad_default \n"));

  // No copper, no wiring section.
  const kcore::DsnExport bare = exported(board_text(kEdgeSquare));
  EXPECT_FALSE(has(bare.text, "(wiring"));
  EXPECT_TRUE(bare.routedNets.empty());
}

TEST(DsnDocument, HeaderRulePlanesAndKeepouts) {
  const std::string zone_gnd_in1 =
      "(zone (net 1) (net_name \"GND\") (layer \"In1.Cu\") (polygon (pts (xy 0 0) (xy 50 0) (xy 50 40) (xy 0 40))))";
  const std::string keepout =
      "(zone (net 0) (net_name \"\") (layers \"*.Cu\") (keepout (tracks not_allowed) (vias allowed) (pads allowed))"
      " (polygon (pts (xy 1 1) (xy 2 1) (xy 2 2))))"
      "(zone (net 0) (net_name \"\") (layers \"F.Cu\") (keepout (tracks allowed) (vias allowed) (pads not_allowed))"
      " (polygon (pts (xy 1 1) (xy 2 1) (xy 2 2))))"
      "(zone (net 0) (net_name \"\") (layer \"F.Cu\") (polygon (pts (xy 1 1) (xy 2 1) (xy 2 2))))";
  kcore::DsnRequest named;
  named.designName = "my board";
  const kcore::DsnExport out = exported(board_text(std::string(kEdgeSquare) + zone_gnd_in1 + keepout, kFourLayers), named);
  EXPECT_TRUE(out.text.starts_with("(pcb \"my board.dsn\"\n  (parser\n    (string_quote \")\n    (space_in_quoted_tokens on)\n"
                                   "    (host_cad \"KiCad's Pcbnew\")\n    (host_version \"9.0\")\n  )\n"
                                   "  (resolution um 10)\n  (unit um)\n  (structure\n    (layer F.Cu\n      (type signal)\n"
                                   "      (property\n        (index 0)\n      )\n    )\n"))
      << out.text.substr(0, 400);
  EXPECT_TRUE(has(out.text, "    (rule\n      (width 250)\n      (clearance 200.1)\n      (clearance 200.1 (type default_smd))\n"
                            "      (clearance 50 (type smd_smd))\n    )\n  )\n"));
  EXPECT_TRUE(has(out.text, "    (plane GND (polygon In1.Cu 0 0 0 50000 0 50000 -40000 0 -40000))\n"));
  EXPECT_EQ(out.keepouts, 4u);
  EXPECT_TRUE(has(out.text, "    (keepout \"\" (polygon In2.Cu 0 1000 -1000 2000 -1000 2000 -2000))\n"));
  EXPECT_EQ(out.planes, 1u);
  EXPECT_EQ(out.planeLayers, std::vector<std::string>{"In1.Cu"});
  EXPECT_TRUE(out.powerLayers.empty());
  EXPECT_EQ(out.notes.back(), "In1.Cu is a plane but reservePlanes is false: signals may cross it");
  EXPECT_EQ(out.boundaryPoints, 5u);
  EXPECT_EQ(out.viaPadstack, "Via[0-1]_800:400_um");

  kcore::DsnRequest reserve;
  reserve.reservePlanes = true;
  const kcore::DsnExport power = exported(board_text(std::string(kEdgeSquare) + zone_gnd_in1, kFourLayers), reserve);
  EXPECT_EQ(power.powerLayers, std::vector<std::string>{"In1.Cu"});
  EXPECT_TRUE(has(power.text, "    (layer In1.Cu\n      (type power)\n"));
  EXPECT_EQ(power.notes.back(), "plane layers reserved (type power, vias only): In1.Cu");

  // A plane on the front never makes the front a plane layer; a power layer
  // of the table is one without zones.
  const char* power_table =
      "(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" power) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))";
  const kcore::DsnExport front = exported(board_text(
      std::string(kEdgeSquare) + "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (polygon (pts (xy 0 0) (xy 50 0) (xy 50 40))))",
      power_table));
  EXPECT_EQ(front.planeLayers, std::vector<std::string>{"In1.Cu"});

  // Host versions: 5.1, none or not a number give 10.0.
  for (const char* generator : {"(generator_version \"5.1\")", "", "(generator_version \"x.1\")"}) {
    std::string text = board_text(kEdgeSquare);
    text.replace(text.find("(generator_version \"9.0\")"), 25, generator);
    EXPECT_TRUE(has(exported(text).text, "(host_version \"10.0\")")) << generator;
  }
}

TEST(DsnFailures, EmptyBoardsNoCopperHostileNumbersAndUnreadableFiles) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"  \n ", "empty board text"},
      {board_text(kEdgeSquare, "(layers (25 \"Edge.Cuts\" user))"), "the board has no copper layers"},
      {board_text(""), "no Edge.Cuts outline and no pads: nothing to route inside"},
      // A hostile board's numbers never reach the file as "nan" or "inf".
      {board_text(std::string(kEdgeSquare) + footprint("U1", "0 0", "(pad \"1\" smd rect (at 0 0) (size nan 1) (layers \"F.Cu\"))")),
       "pad U1.1 has a position, angle or size that is not a finite number"},
      {board_text(std::string(kEdgeSquare) + footprint("U1", "inf 0", "")),
       "footprint U1 has a position or angle that is not a finite number"},
      {board_text(std::string(kEdgeSquare) + "(segment (start 1 1) (end 2 nan) (width 0.25) (layer \"F.Cu\") (net 1) (uuid \"s1\"))"),
       "track s1 has an end or width that is not a finite number"},
      {board_text(std::string(kEdgeSquare) + "(via (at 1 1) (size inf) (layers \"F.Cu\" \"B.Cu\") (net 1) (uuid \"v1\"))"),
       "via v1 has a position or size that is not a finite number"},
      {board_text(std::string(kEdgeSquare) + "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (polygon (pts (xy 0 0) (xy nan 0) (xy 1 1))))"),
       "zone 1 has an outline point that is not a finite number"},
      {board_text("(gr_line (start 0 0) (end 1e999 0) (layer \"Edge.Cuts\"))"),
       "the board outline has a point that is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Whitespace is no board for the board reader either: the writer then
    // sees an empty one.
    auto pcb = kcore::parse_pcb(c.text, "t");
    kcore::Result<kcore::DsnExport> out = kcore::export_dsn(pcb ? *pcb : kcore::Pcb{}, c.text, {}, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "dsn_failed");
    EXPECT_EQ(out.error().message, c.message);
  }
  kcore::RouteRules bad;
  bad.trackWidth = std::numeric_limits<double>::quiet_NaN();
  auto rule = export_text(board_text(kEdgeSquare), {}, bad);
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().message, "the default routing rule has a value that is not a finite number");

  // From a file: one the board reader refuses, and one that is not there.
  trelvo_test::TempDir tmp("zelk-dsn-");
  const auto sch = tmp.path / "x.kicad_pcb";
  { std::ofstream(sch) << "(kicad_sch (version 20250114))"; }
  auto refused = kcore::export_board_dsn(sch, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "board_unparsable");
  auto missing = kcore::export_board_dsn(tmp.path / "none.kicad_pcb", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "file_unreadable");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
}

TEST(DsnRoundTrip, QuotedNamesComeBackThroughTheStrictReader) {
  // A reference and nets holding spaces and parentheses pass through our
  // design file and our own strict reader unchanged.
  const std::string text = board_text(
      std::string(kEdgeSquare) +
      "(footprint \"L:F\" (layer \"F.Cu\") (at 5 5) (property \"Reference\" \"J (1) a\")"
      " (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 3 \"Net-(R1-Pad2)\"))"
      " (pad \"2 b\" smd rect (at 2 0) (size 1 1) (layers \"F.Cu\") (net 3 \"Net-(R1-Pad2)\")))");
  const kcore::DsnExport out = exported(text);
  auto doc = kcore::parse_specctra(out.text);
  ASSERT_TRUE(doc) << doc.error().message;
  const kcore::TokenTree net = kcore::token_tree_find(kcore::token_tree_find(doc->root(), "network"), "net");
  EXPECT_EQ(kcore::token_tree_atom_at(net, 1), std::optional<std::string_view>("Net-(R1-Pad2)"));
  const kcore::TokenTree pins = kcore::token_tree_find(net, "pins");
  EXPECT_EQ(kcore::token_tree_atom_at(pins, 1), std::optional<std::string_view>("J (1) a-1"));
  EXPECT_EQ(kcore::token_tree_atom_at(pins, 2), std::optional<std::string_view>("J (1) a-2 b"));
  const kcore::TokenTree comp = kcore::token_tree_find(kcore::token_tree_find(doc->root(), "placement"), "component");
  EXPECT_EQ(kcore::token_tree_atom_at(comp, 1), std::optional<std::string_view>("J (1) a"));
}
