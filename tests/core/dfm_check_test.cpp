// The design-for-manufacture scan on small doctored boards, one fault each:
// the finding, its exact message and its items; and the same checks silent
// on a clean board.
#include "kicad-core/fab/dfm_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

kcore::FabProfile dfm_profile() {
  kcore::FabProfile p;
  p.name = "generic";
  p.layerCounts = {1, 2};
  p.source = {"test"};
  p.minTrackMm = 0.15;
  p.minSpaceMm = 0.15;
  p.minDrillMm = 0.3;
  p.minAnnularMm = 0.13;
  p.minEdgeClearanceMm = 0.3;
  return p;
}

const std::string kDfmOutline =
    "(gr_rect (start 0 0) (end 40 30) (stroke (width 0.1)) (layer \"Edge.Cuts\"))\n";

// A two-layer board with a clean part (a model, two pads) and `extra`.
std::string dfm_board(const std::string& extra, const std::string& outline = kDfmOutline,
                      const std::string& layers = "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal)") {
  return "(kicad_pcb (version 20241229)\n (layers " + layers + " (25 \"Edge.Cuts\" user))\n"
         " (net 0 \"\") (net 1 \"A\") (net 2 \"B\")\n" + outline +
         "(footprint \"Resistor_SMD:R_0603\" (at 20 15) (property \"Reference\" \"R1\") (attr smd)\n"
         "  (pad \"1\" smd rect (at -0.8 0) (size 0.8 0.9) (layers \"F.Cu\" \"F.Mask\") (net 1 \"A\"))\n"
         "  (pad \"2\" smd rect (at 0.8 0) (size 0.8 0.9) (layers \"F.Cu\" \"F.Mask\") (net 2 \"B\"))\n"
         "  (model \"r.step\"))\n" + extra + ")\n";
}

json dfm_run(const std::string& text, std::uint64_t max_items = 20, bool assembly = false,
             kcore::DrcOutcome drc = {kcore::DrcOutcome::Kind::NotRun, "runDrc:false", nullptr}) {
  auto board = kcore::read_fab_board(text);
  EXPECT_TRUE(board);
  if (!board) return json::object();
  auto r = kcore::dfm_check(*board, dfm_profile(), max_items, assembly, drc);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : json::object();
}

// The findings other than the provisional DRC warning.
json dfm_own_findings(const json& result) {
  json out = json::array();
  for (const json& f : result["findings"])
    if (f["check"] != "drc") out.push_back(f);
  return out;
}

std::string dfm_seg(double x1, double y1, double x2, double y2, double w, const std::string& layer = "F.Cu",
                    const std::string& net = "1") {
  auto n = [](double v) { return std::to_string(v); };
  return "(segment (start " + n(x1) + " " + n(y1) + ") (end " + n(x2) + " " + n(y2) + ") (width " + n(w) +
         ") (layer \"" + layer + "\") (net " + net + "))\n";
}

}  // namespace

TEST(DfmCheck, EachDoctoredBoardGivesItsFindingWithTheExactMessage) {
  struct Case {
    std::string name;
    std::string text;
    std::string check, severity, message;
    std::size_t count;
    bool assembly = false;
  };
  const std::string open_outline =
      "(gr_line (start 0 0) (end 40 0) (layer \"Edge.Cuts\"))\n(gr_line (start 40 0) (end 40 30) (layer \"Edge.Cuts\"))\n"
      "(gr_line (start 40 30) (end 0 30) (layer \"Edge.Cuts\"))\n";
  const std::string five = "(0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (8 \"In3.Cu\" signal) (2 \"B.Cu\" signal)";
  const Case cases[] = {
      {"no outline", dfm_board("", ""), "outline", "error", "No board outline: nothing on Edge.Cuts.", 0},
      {"open outline", dfm_board("", open_outline), "outline", "error",
       "The Edge.Cuts outline is not closed: 2 loose end(s).", 2},
      {"five layers", dfm_board("", kDfmOutline, five), "layer_count", "error",
       "5 copper layers; the generic profile builds [1, 2].", 0},
      {"thin track", dfm_board(dfm_seg(5, 5, 10, 5, 0.1) + dfm_seg(5, 8, 10, 8, 0.1499995)), "min_track", "error",
       "1 track piece(s) narrower than 0.15 mm (narrowest 0.1 mm).", 1},
      {"close tracks", dfm_board(dfm_seg(5, 5, 10, 5, 0.2) + dfm_seg(5, 5.3, 10, 5.3, 0.2, "F.Cu", "2")), "min_space",
       "error", "1 copper gap(s) under 0.15 mm (smallest 0.1 mm).", 1},
      {"small drill", dfm_board("(via (at 5 5) (size 0.6) (drill 0.2) (net 1))\n(via (at 8 5) (size 0) (drill 0) (net 1))\n"),
       "min_drill", "error", "1 hole(s) smaller than 0.3 mm.", 1},
      {"thin ring", dfm_board("(via (at 5 5) (size 0.6) (drill 0.4) (net 1))\n"), "annular_ring", "error",
       "1 plated hole(s) with a copper ring under 0.13 mm.", 1},
      {"copper near edge", dfm_board(dfm_seg(5, 0.3, 10, 0.3, 0.2)), "edge_clearance", "warning",
       "1 copper item(s) closer than 0.3 mm to the board edge.", 1},
      {"copper over edge", dfm_board(dfm_seg(-1, 5, 5, 5, 0.2) + dfm_seg(5, 0.3, 10, 0.3, 0.2)), "edge_clearance",
       "error", "2 copper item(s) closer than 0.3 mm to the board edge, 1 over it.", 2},
      {"silk on pad",
       dfm_board("(footprint \"L:S\" (at 30 15) (property \"Reference\" \"U1\") (model \"u.step\")\n"
                 "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"A\"))\n" +
                 [] {
                   std::string lines;
                   for (int i = 0; i < 10; ++i)
                     lines += "  (fp_line (start -1 " + std::to_string(-0.4 + i * 0.08) + ") (end 1 " +
                              std::to_string(-0.4 + i * 0.08) + ") (stroke (width 0.12)) (layer \"F.SilkS\"))\n";
                   return lines;
                 }() + ")\n"),
       "silk_over_pads", "warning",
       "1 silkscreen stroke(s) on exposed pads (the fab clips them, or they stop solder wetting).", 1},
      {"via in pad", dfm_board("(via (at 19.2 15) (size 0.7) (drill 0.3) (net 1))\n(via (at 20.4 15) (size 0.7) (drill 0.3) (net 2))\n"),
       "via_in_pad", "warning", "1 via(s) inside SMD pads: order filled and capped vias, or solder wicks down the hole.",
       1},
      {"acid trap", dfm_board(dfm_seg(5, 10, 10, 10, 0.2) + dfm_seg(5, 10, 10, 5, 0.2)), "acid_traps", "warning",
       "1 track joint(s) at an acute angle (acid traps).", 1},
      {"no model",
       dfm_board("(footprint \"L:X\" (at 30 5) (property \"Reference\" \"U9\"))\n"
                 "(footprint \"L:X\" (at 30 5) (property \"Reference\" \"#PWR01\"))\n"
                 "(footprint \"L:X\" (at 30 5) (property \"Reference\" \"H1\") (attr board_only))\n"),
       "3d_models", "info", "1 footprint(s) without a 3D model (the STEP export and the 3D check will miss them).", 1},
      {"no fiducials", dfm_board(""), "fiducials", "warning",
       "Assembly requested but the board has no fiducials. Most assembly lines want three (or panel fiducials on the rails).",
       0, true},
  };
  for (const Case& c : cases) {
    const json result = dfm_run(c.text, 20, c.assembly);
    const json own = dfm_own_findings(result);
    ASSERT_EQ(own.size(), 1u) << c.name << ": " << own.dump();
    const json& f = own[0];
    EXPECT_EQ(f["check"], c.check) << c.name;
    EXPECT_EQ(f["severity"], c.severity) << c.name;
    EXPECT_EQ(f["message"], c.message) << c.name;
    EXPECT_EQ(f["count"], c.count) << c.name;
    EXPECT_EQ(f["items"].size(), c.count) << c.name;
    EXPECT_EQ(result["pass"], c.severity != "error") << c.name;
    EXPECT_EQ(result["checked"].size(), 13u);
  }
}

TEST(DfmCheck, ItemsOfFindingsAndTheBoardSummary) {
  const json r = dfm_run(dfm_board(dfm_seg(-1, 5, 5, 5, 0.2) + dfm_seg(5, 5, 10, 0, 0.1) +
                                   "(via (at 19.2 15) (size 0.6) (drill 0.4) (net 1))\n"),
                         0);
  EXPECT_EQ(r["board"], json::parse(R"j({"copperLayers":2,"thicknessMm":1.6,"size":{"widthMm":40.0,"heightMm":30.0},
      "footprints":1,"tracks":2,"vias":1,"holes":1})j"));
  for (const json& f : r["findings"]) {
    if (f["check"] == "edge_clearance") {
      EXPECT_EQ(f["count"], 2);  // maxItems 0 lists one
      ASSERT_EQ(f["items"].size(), 1u);
      EXPECT_EQ(f["items"][0], json::parse(R"j({"gap":-0.1,"item":"track on F.Cu (A)","at":{"x":0.0,"y":5.0}})j"));
    }
    if (f["check"] == "via_in_pad") {
      EXPECT_EQ(f["items"][0], json::parse(R"j({"via":"via at (19.2, 15)","pad":"R1.1","at":{"x":19.2,"y":15.0}})j"));
    }
    if (f["check"] == "annular_ring") {
      EXPECT_EQ(f["items"][0], json::parse(R"j({"ring":0.1,"owner":"via at (19.2, 15)","at":{"x":19.2,"y":15.0}})j"));
    }
    if (f["check"] == "min_track") {
      EXPECT_EQ(f["items"][0], json::parse(R"j({"width":0.1,"layer":"F.Cu","net":"A","at":{"x":5.0,"y":5.0}})j"));
    }
  }
  EXPECT_EQ(r["profile"]["layerCounts"], json::parse("[1, 2]"));
  EXPECT_EQ(r["profile"]["source"], json::parse(R"j(["test"])j"));
  EXPECT_EQ(dfm_run(dfm_board("", ""))["board"]["size"], nullptr);
}

TEST(DfmCheck, CleanBoardIsSilentAndQuietJointsStayQuiet) {
  // 90 degree and near-straight joints, a joint under a pad, a short stub
  // buried in a wide track, copper of one net close together.
  const std::string quiet = dfm_seg(5, 10, 10, 10, 0.2) + dfm_seg(10, 10, 10, 5, 0.2) + dfm_seg(10, 10, 15, 10.04, 0.2) +
                            dfm_seg(19.2, 15, 15, 20, 0.2) + dfm_seg(19.2, 15, 19.2, 20, 0.2) +
                            dfm_seg(30, 5, 30, 20, 0.6) + dfm_seg(30, 10, 29.9, 9.9, 0.6) +
                            dfm_seg(5, 25, 10, 25, 0.2) + dfm_seg(5, 25.25, 10, 25.25, 0.2);
  const json clean = json::parse(R"j({"violations":[],"unconnected_items":[]})j");
  const json r = dfm_run(dfm_board(quiet), 20, true, {kcore::DrcOutcome::Kind::Report, "", &clean});
  EXPECT_EQ(r["findings"].size(), 1u) << r["findings"].dump();  // only the missing fiducials
  EXPECT_EQ(r["findings"][0]["check"], "fiducials");
  EXPECT_TRUE(r["pass"].get<bool>());
  EXPECT_EQ(r["warnings"], 1);
}

TEST(DfmCheck, DrcOutcomesAndRefusals) {
  const json report = json::parse(R"j({"violations":[
      {"type":"clearance","severity":"error","description":"c","items":[]},
      {"type":"track_width","severity":"error","description":"t","items":[]},
      {"type":"hole_clearance","severity":"error","description":"h","items":[]},
      {"severity":"error","description":"no type","items":[]},
      {"type":"silk_overlap","severity":"warning","description":"s","items":[]}],
    "unconnected_items":[{"type":"unconnected_items","severity":"error","description":"u","items":[]},
                         {"type":"unconnected_items","severity":"error","description":"u","items":[]}]})j");
  const json r = dfm_run(dfm_board(""), 20, false, {kcore::DrcOutcome::Kind::Report, "", &report});
  ASSERT_EQ(r["findings"].size(), 2u) << r.dump();
  EXPECT_EQ(r["findings"][0]["message"], "KiCad DRC: 4 error(s).");
  EXPECT_EQ(r["findings"][0]["count"], 5);  // every listed entry but unconnected items, warnings too
  EXPECT_EQ(r["findings"][1]["check"], "unconnected");
  EXPECT_EQ(r["findings"][1]["message"], "KiCad DRC: 2 unconnected item(s): the board is not fully routed.");
  EXPECT_EQ(r["errors"], 2);

  const json not_run = dfm_run(dfm_board(""));
  EXPECT_EQ(not_run["findings"][0]["message"],
            "KiCad DRC did not run (runDrc:false); DRC errors and unconnected items are not checked, so a pass is provisional.");
  EXPECT_TRUE(not_run["pass"].get<bool>());
  // kicad-cli ran but wrote nothing: never a pass.
  const json no_report = dfm_run(dfm_board(""), 20, false, {kcore::DrcOutcome::Kind::NoReport, "kicad-cli exited 3", nullptr});
  EXPECT_EQ(no_report["findings"][0]["severity"], "error");
  EXPECT_FALSE(no_report["pass"].get<bool>());

  auto board = kcore::read_fab_board(dfm_board(""));
  ASSERT_TRUE(board);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -0.1, 1e6}) {
    kcore::FabProfile p = dfm_profile();
    p.minSpaceMm = bad;
    auto refused = kcore::dfm_check(*board, p, 20, false, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_profile");
  }
  auto hostile = kcore::read_fab_board(dfm_board("(via (at 1e300 5) (size 0.6) (drill 0.3) (net 1))\n"));
  ASSERT_TRUE(hostile);
  auto refused = kcore::dfm_check(*hostile, dfm_profile(), 20, false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "board_unparsable");
}
