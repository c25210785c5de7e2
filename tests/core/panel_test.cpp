// Board panels built from small boards written for each case: outline forms,
// counts, copies with renamed nets and fresh UUIDs, the V-score and
// mouse-bite frames, the rule report and the project's net classes.
#include "kicad-core/fab/panel.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/fab/panel_frame.h"
#include "kicad-core/geometry/panel_layout.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "zelk-eda-checks/panel.h"

using nlohmann::json;

namespace {

std::string panel_line(double x1, double y1, double x2, double y2) {
  return "(gr_line (start " + std::to_string(x1) + " " + std::to_string(y1) + ") (end " + std::to_string(x2) + " " +
         std::to_string(y2) + ") (layer \"Edge.Cuts\"))\n";
}

std::string panel_rect(double x1, double y1, double x2, double y2) {
  return "(gr_rect (start " + std::to_string(x1) + " " + std::to_string(y1) + ") (end " + std::to_string(x2) + " " +
         std::to_string(y2) + ") (layer \"Edge.Cuts\") (uuid \"aaaaaaaa-0000-4000-8000-000000000001\"))\n";
}

std::string panel_board(const std::string& outline, const std::string& items = "",
                        const std::string& nets = "(net 0 \"\")\n(net 1 \"GND\")\n(net 2 \"VCC\")\n") {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(general (thickness 1.6))\n"
         "\t(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (2 \"B.Cu\" signal) (5 \"F.SilkS\" user) "
         "(25 \"Edge.Cuts\" user))\n" +
         nets + outline + items + ")\n";
}

kcore::PanelOptions panel_opts(std::uint64_t rows, std::uint64_t cols, double rail, bool tabs, double gap = 2) {
  kcore::PanelOptions o;
  o.rows = rows;
  o.cols = cols;
  o.railMm = rail;
  o.tabs = tabs;
  o.gapMm = gap;
  return o;
}

kcore::PanelResult built_panel(const std::string& board, const kcore::PanelOptions& o) {
  kcore::Result<kcore::PanelResult> r = kcore::build_panel(board, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : kcore::PanelResult{};
}

std::vector<std::string> panel_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  return out;
}

const std::string kRect30x20 = panel_rect(100, 50, 130, 70);

}  // namespace

TEST(PanelOutline, FormsAreAcceptedOrRefusedAsTheirShapeSays) {
  struct Case {
    std::string name, outline, code, message;
  };
  const std::string four = panel_line(0, 0, 50, 0) + panel_line(50, 0, 50, 30) + panel_line(50, 30, 0, 30) +
                           panel_line(0, 30, 0, 0);
  const Case cases[] = {
      {"rectangle", panel_rect(0, 0, 50, 30), "", ""},
      {"four lines", four, "", ""},
      {"closed poly", "(gr_poly (pts (xy 0 0) (xy 50 0) (xy 50 30) (xy 0 30)) (layer \"Edge.Cuts\"))\n", "", ""},
      {"edge off by 0.00005", panel_line(0, 0, 50, 0) + panel_line(50, 0, 50, 30) + panel_line(50, 30, 0, 30) +
                                  panel_line(0.00005, 30, 0.00005, 0), "", ""},
      {"rounded corner", panel_line(0, 0, 48, 0) + "(gr_arc (start 48 0) (mid 49.4 0.6) (end 50 2) (layer \"Edge.Cuts\"))\n" +
                             panel_line(50, 2, 50, 30) + panel_line(50, 30, 0, 30) + panel_line(0, 30, 0, 0),
       "not_rectangular", "the outline has a arc (curves need tabs and mouse bites, not V-score)"},
      {"L shape", panel_line(0, 0, 50, 0) + panel_line(50, 0, 50, 10) + panel_line(50, 10, 20.5, 10) +
                      panel_line(20.5, 10, 20.5, 30) + panel_line(20.5, 30, 0, 30) + panel_line(0, 30, 0, 0),
       "not_rectangular",
       "the outline is not a rectangle (an edge from (50, 10) to (20.5, 10) lies inside it); a shaped board needs tabs "
       "and mouse bites"},
      {"doubled top edge", four + panel_line(0, 0, 50, 0), "panel_failed",
       "the outline's edges do not close one rectangle"},
      {"no outline", "", "panel_failed", "the board has no Edge.Cuts outline"},
      {"line without start", "(gr_line (end 1 1) (layer \"Edge.Cuts\"))\n", "panel_failed", "line without start"},
      {"rect without end", "(gr_rect (start 1 1) (layer \"Edge.Cuts\"))\n", "panel_failed", "rect without end"},
      {"circle", "(gr_circle (center 0 0) (end 5 0) (layer \"Edge.Cuts\"))\n", "not_rectangular",
       "the outline has a circle (curves need tabs and mouse bites, not V-score)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool tabs : {false, true}) {
      kcore::Result<kcore::PanelResult> r = kcore::build_panel(panel_board(c.outline), panel_opts(1, 2, 5, tabs));
      if (c.code.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ((*r->plan)["boardMm"], json::array({50, 30}));
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
}

TEST(PanelCounts, RowsColsGapAndSizeAreCheckedBeforeAnythingIsBuilt) {
  const std::string board = panel_board(kRect30x20);
  struct Case {
    std::uint64_t rows, cols;
    bool tabs;
    double gap;
    std::string code;
  };
  const Case cases[] = {{0, 2, false, 0, "panel_failed"},  {2, 0, false, 0, "panel_failed"},
                        {15, 14, false, 0, "panel_failed"}, {15, 15, false, 0, "panel_failed"},
                        {1ull << 32, 1ull << 32, false, 0, "panel_failed"},
                        // 200 boards 20 mm tall reach past the board range KiCad holds; 90 stay inside.
                        {200, 1, false, 0, "bad_args"},     {90, 1, false, 0, ""},
                        {1, 2, false, 0.5, ""},
                        {1, 2, true, 1.19, "bad_args"},     {1, 2, true, 1.2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " gap " + std::to_string(c.gap));
    kcore::Result<kcore::PanelResult> r = kcore::build_panel(board, panel_opts(c.rows, c.cols, 5, c.tabs, c.gap));
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (c.code == "panel_failed") {
      EXPECT_EQ(r.error().message, "rows and cols must be at least 1, at most 200 boards");
    }
  }
  // Over the text cap: refused with the estimate, nothing built.
  kcore::PanelOptions capped = panel_opts(10, 10, 5, false);
  capped.textCapBytes = board.size() * 50;
  kcore::Result<kcore::PanelResult> r = kcore::build_panel(board, capped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "bad_args");
  EXPECT_EQ(r.error().detail_or_empty().value("estimatedBytes", 0u), board.size() * 100);
  // A truncated board is refused as every board read refuses it; another file is no board to copy.
  const std::pair<std::string, const char*> bad_boards[] = {{board.substr(0, board.size() / 2), "board_unparsable"},
                                                            {"(kicad_sch (version 1))", "panel_failed"}};
  for (const auto& [text, code] : bad_boards) {
    kcore::Result<kcore::PanelResult> bad = kcore::build_panel(text, panel_opts(1, 2, 5, false));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, code);
  }
}

TEST(PanelCopies, NetsAreRenumberedPastTheGreatestAndRenamedPerCopy) {
  const std::string items =
      "(footprint \"R\" (layer \"F.Cu\") (uuid \"11111111-1111-4111-8111-111111111111\") (at 110 55)\n"
      "  (property \"Reference\" \"R1\" (at 0 -1 0) (layer \"F.SilkS\") (uuid \"11111111-1111-4111-8111-111111111112\"))\n"
      "  (pad \"1\" smd rect (at -1 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\") (uuid \"11111111-1111-4111-8111-111111111113\"))\n"
      "  (pad \"2\" smd rect (at 1 0) (size 1 1) (layers \"F.Cu\") (net 0 \"\")))\n"
      "(via (at 110 60) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 2) (uuid \"22222222-2222-4222-8222-222222222222\"))\n"
      "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (uuid \"33333333-3333-4333-8333-333333333333\")\n"
      "  (polygon (pts (xy 101 51) (xy 129 51) (xy 129 69)))\n"
      "  (filled_polygon (layer \"F.Cu\") (pts (xy 101 51) (xy 129 51) (xy 129 69))))\n"
      "(gr_text \"T\" (at 105 65 90) (layer \"F.SilkS\") (uuid \"44444444-4444-4444-8444-444444444444\"))\n"
      "(group \"g\" (uuid \"55555555-5555-4555-8555-555555555555\") (members \"22222222-2222-4222-8222-222222222222\"))\n"
      "";
  const std::string nets = "(net 0 \"\")\n(net 1 \"GND\")\n(net 2 \"A\\\"B\")\n";
  const std::string board = panel_board(kRect30x20, items, nets);
  const kcore::PanelResult p = built_panel(board, panel_opts(1, 3, 5, true, 2));
  // Declarations: net 0 stays, then copy n takes N + 3 × (n − 1): one past
  // the greatest declared number (2), so copies never share a number.
  EXPECT_EQ(panel_matches(p.text, R"(\(net (\d+ "[^"]*(?:\\"[^"]*)?")\))"),
            (std::vector<std::string>{R"(0 "")", R"(1 "B1-GND")", R"(2 "B1-A\"B")", R"(4 "B2-GND")", R"(5 "B2-A\"B")",
                                      R"(7 "B3-GND")", R"(8 "B3-A\"B")", R"(1 "B1-GND")", R"(0 "")", R"(4 "B2-GND")",
                                      R"(0 "")", R"(7 "B3-GND")", R"(0 "")"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(net (\d+)\))"), (std::vector<std::string>{"2", "1", "5", "4", "8", "7"}));
  EXPECT_EQ((*p.plan)["netsRenamed"], 6);
  EXPECT_EQ(p.text.find("(group"), std::string::npos);
  // Copy 3 of a 30 mm board with a 2 mm gap sits 64 mm to the right; the
  // footprint's own pads keep their relative places; angles stay.
  EXPECT_EQ(panel_matches(p.text, R"(\(via \(at ([\d.]+ [\d.]+)\))"),
            (std::vector<std::string>{"110 60", "142 60", "174 60"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(footprint "R" \(layer "F.Cu"\)\s*\(uuid "[^"]+"\)\s*\(at ([\d.]+ [\d.]+)\))"),
            (std::vector<std::string>{"110 55", "142 55", "174 55"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(pad "1" smd rect \(at ([-\d.]+ [-\d.]+)\))"),
            (std::vector<std::string>{"-1 0", "-1 0", "-1 0"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(gr_text "T" \(at ([\d.]+ [\d.]+ 90)\))"),
            (std::vector<std::string>{"105 65 90", "137 65 90", "169 65 90"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(polygon \(pts \(xy ([\d.]+ [\d.]+)\))"),
            (std::vector<std::string>{"101 51", "133 51", "165 51"}));
  EXPECT_EQ(p.text.find("filled_polygon"), std::string::npos);
  EXPECT_EQ(panel_matches(p.text, R"re(net_name "([^"]+)")re"), (std::vector<std::string>{"B1-GND", "B2-GND", "B3-GND"}));
  EXPECT_EQ(panel_matches(p.text, R"re("Reference" "(R1)")re").size(), 3u);
  // Every UUID is new and none repeats.
  const std::vector<std::string> uuids = panel_matches(p.text, R"re(\(uuid "([^"]+)"\))re");
  EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size());
  for (const std::string& u : uuids) EXPECT_EQ(board.find(u), std::string::npos) << u;
  // The panel text parses back.
  EXPECT_TRUE(kcore::parse_sexpr_file(p.text).ok());
}

TEST(PanelCopies, NetsNamedWithoutNumbersAreRenamedAndNoneDeclared) {
  // KiCad 10 items name their nets; a quoted "3" is a net named 3.
  const std::string items =
      "(segment (start 101 51) (end 110 51) (width 0.3) (layer \"F.Cu\") (net \"GND\"))\n"
      "(via (at 110 51) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net \"3\"))\n";
  const kcore::PanelResult p = built_panel(panel_board(kRect30x20, items, ""), panel_opts(1, 2, 5, false));
  EXPECT_EQ(panel_matches(p.text, R"(\(net ("[^"]*")\))"),
            (std::vector<std::string>{"\"B1-GND\"", "\"B1-3\"", "\"B2-GND\"", "\"B2-3\""}));
  EXPECT_TRUE(panel_matches(p.text, R"(\(net \d+)").empty());
  EXPECT_EQ(p.netNames, (std::vector<std::string>{"GND", "3"}));
}

TEST(PanelFrame, VscoreCutsHolesAndFiducialsSitWhereTheRailsAre) {
  const std::string board = panel_board(kRect30x20);
  {
    const kcore::PanelResult p = built_panel(board, panel_opts(2, 3, 5, false));
    const json& plan = *p.plan;
    EXPECT_EQ(plan["panelMm"], json::array({90, 50}));
    EXPECT_EQ(plan["separation"], (json{{"kind", "vscore"}, {"cutsX", 2}, {"cutsY", 3}, {"layer", "Cmts.User"}}));
    EXPECT_EQ(plan["vCuts"], 5);
    EXPECT_EQ(plan["boardsAt"], json::parse("[[0,5],[30,5],[60,5],[0,25],[30,25],[60,25]]"));
    EXPECT_EQ(panel_matches(p.text, R"(\(gr_line \(start ([\d. ]+)\) \(end ([\d. ]+)\)[^\n]*Cmts.User)"),
              (std::vector<std::string>{"98 50", "98 70", "98 90", "130 43", "160 43"}));
    EXPECT_EQ(panel_matches(p.text, R"(\(gr_line \(start ([\d. ]+)\)[^\n]*Edge.Cuts)"),
              (std::vector<std::string>{"100 45", "190 45", "190 95", "100 95"}));
    EXPECT_EQ(panel_matches(p.text, R"(\(gr_text "V-CUT" \(at ([\d. ]+)\))"), (std::vector<std::string>{"193 50 0"}));
    EXPECT_EQ(panel_matches(p.text, R"re("Reference" "((?:TH|FID)\d)")re"),
              (std::vector<std::string>{"TH1", "TH2", "TH3", "FID1", "FID2", "FID3"}));
    EXPECT_EQ(panel_matches(p.text, R"(\(drill ([\d.]+)\))"), (std::vector<std::string>{"2", "2", "2"}));
    // The frame's footprints come from its own library, kept out of the BOM and the placement files;
    // only fiducials are SMD.
    const std::string hole = "Panel:ToolingHole", fid = "Panel:Fiducial_1mm_Mask2mm";
    EXPECT_EQ(panel_matches(p.text, R"re(\(footprint "([^"]*)")re"),
              (std::vector<std::string>{hole, hole, hole, fid, fid, fid}));
    const std::string off = "exclude_from_pos_files exclude_from_bom", smd = "smd " + off;
    EXPECT_EQ(panel_matches(p.text, R"(\(attr ([^)]*)\))"), (std::vector<std::string>{off, off, off, smd, smd, smd}));
    EXPECT_EQ(plan["toolingHoles"], 3);
    EXPECT_EQ(plan["fiducials"], 3);
  }
  {
    const kcore::PanelResult p = built_panel(board, panel_opts(2, 3, 0, false));
    EXPECT_EQ((*p.plan)["panelMm"], json::array({90, 40}));
    EXPECT_EQ((*p.plan)["separation"]["cutsY"], 1);
    EXPECT_EQ((*p.plan)["toolingHoles"], 0);
    EXPECT_EQ((*p.plan)["fiducials"], 0);
  }
  {
    kcore::PanelOptions o = panel_opts(1, 2, 6, false);
    o.toolingHoles = false;
    const kcore::PanelResult p = built_panel(board, o);
    EXPECT_EQ((*p.plan)["toolingHoles"], 0);
    EXPECT_EQ(panel_matches(p.text, R"re("Reference" "((?:TH|FID)\d)")re"),
              (std::vector<std::string>{"FID1", "FID2", "FID3"}));
  }
}

TEST(PanelFrame, MouseBiteTabsHolesAndRoutLinesFollowTheEdges) {
  const std::string board = panel_board(panel_rect(0, 0, 50, 30));
  const kcore::PanelResult p = built_panel(board, panel_opts(1, 1, 5, true, 2));
  const json& plan = *p.plan;
  EXPECT_EQ(plan["separation"],
            (json{{"kind", "tabs"}, {"tabs", 8}, {"holes", 40}, {"routLines", 40}, {"layer", "Edge.Cuts"}}));
  EXPECT_EQ(plan["panelMm"], json::array({64, 44}));
  EXPECT_EQ(plan["gapMm"], 2);
  // The first tab of the top edge is centred 12.5 mm along it, holes 0.1 mm
  // outside the board; the panel origin is (-7, -7).
  EXPECT_EQ(panel_matches(p.text, R"(\(at ([-\d.]+ [-\d.]+)\) \(property "Reference" "MB[1-5]")"),
            (std::vector<std::string>{"10.5 -0.1", "11.5 -0.1", "12.5 -0.1", "13.5 -0.1", "14.5 -0.1"}));
  EXPECT_EQ(panel_matches(p.text, R"(\(drill (0.6)\))").size(), 40u);
  EXPECT_EQ(plan["toolingHoles"], 3);
  // Without rails every edge is the panel's own: nothing but the outline.
  const kcore::PanelResult bare = built_panel(board, panel_opts(1, 1, 0, true, 2));
  EXPECT_EQ((*bare.plan)["separation"]["tabs"], 0);
  EXPECT_EQ((*bare.plan)["separation"]["routLines"], 0);
  EXPECT_EQ(panel_matches(bare.text, R"re(\(layer "Edge.Cuts"\))re").size(), 4u);
  // boardsAt of a 2 x 2 panel of 30 x 20 boards.
  const kcore::PanelResult grid = built_panel(panel_board(kRect30x20), panel_opts(2, 2, 5, true, 2));
  EXPECT_EQ((*grid.plan)["boardsAt"], json::parse("[[7,7],[39,7],[7,29],[39,29]]"));
  EXPECT_EQ(kcore::geo::panel_free_spans(0, 10, {{6, 8}, {1, 2}}),
            (std::vector<std::pair<double, double>>{{0, 1}, {2, 6}, {8, 10}}));
}

TEST(PanelFrame, EveryEdgeCutsLineEndMeetsAnotherSoTheOutlineCloses) {
  // A line end on Edge.Cuts that no other line end meets is an open outline
  // to KiCad (a slot line ending on the middle of the border is one).
  struct Case {
    std::uint64_t rows, cols;
    double rail;
    bool tabs;
    std::size_t outline_lines;  // the border's own lines
  };
  const Case cases[] = {{1, 3, 0, true, 8},  {2, 2, 0, true, 8}, {3, 1, 0, true, 8}, {1, 1, 0, true, 4},
                        {2, 2, 5, true, 4},  {1, 3, 5, true, 4},  {2, 3, 0, false, 4}, {2, 3, 5, false, 4}};
  const std::regex edge_re(
      R"(\(gr_line \(start ([-\d.]+) ([-\d.]+)\) \(end ([-\d.]+) ([-\d.]+)\)[^\n]*\(layer "Edge.Cuts"\))");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " rail " + std::to_string(c.rail) +
                 (c.tabs ? " tabs" : " vscore"));
    const kcore::PanelResult p = built_panel(panel_board(kRect30x20), panel_opts(c.rows, c.cols, c.rail, c.tabs, 2));
    std::map<std::pair<std::string, std::string>, int> ends;
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(p.text.begin(), p.text.end(), edge_re); it != std::sregex_iterator(); ++it) {
      ++ends[{(*it)[1].str(), (*it)[2].str()}];
      ++ends[{(*it)[3].str(), (*it)[4].str()}];
      ++lines;
    }
    const std::size_t rout = c.tabs ? (*p.plan)["separation"]["routLines"].get<std::size_t>() : 0;
    EXPECT_EQ(lines, rout + c.outline_lines);
    for (const auto& [at, count] : ends) EXPECT_EQ(count % 2, 0) << "(" << at.first << ", " << at.second << ")";
  }
}

TEST(PanelRules, JlcpcbRulesReadTheirThresholds) {
  // The rules judged on what the panel was built with, as the panel verb
  // judges them.
  auto rules_of = [](const kcore::PanelResult& p) {
    const kcore::PanelRuleInputs& r = p.ruled;
    return edachecks::panel_rules({r.tabs, r.boardWidth, r.boardHeight, r.panelWidth, r.panelHeight, r.gap, r.rail,
                                   r.thickness, r.nearestCopper, r.cutsX, r.cutsY, std::nullopt});
  };
  auto rule_of = [&](const kcore::PanelResult& p, const std::string& prefix) {
    for (const json& r : rules_of(p))
      if (r["rule"].get<std::string>().starts_with(prefix)) return r;
    return json();
  };
  // Copper reach: a 2 x 1 pad 0.8 mm from the left edge reaches 0.2 mm past
  // it; a silk line does not count; an inner-layer track does.
  const std::string pad = "(footprint \"X\" (layer \"F.Cu\") (at 100.8 60) (property \"Reference\" \"X1\")"
                          " (pad \"1\" smd rect (at 0 0) (size 2 1) (layers \"F.Cu\")))\n";
  const kcore::PanelResult near_pad = built_panel(panel_board(kRect30x20, pad), panel_opts(1, 2, 5, false));
  EXPECT_EQ((*near_pad.plan)["nearestCopperToEdge"]["mm"], -0.2);
  EXPECT_EQ((*near_pad.plan)["nearestCopperToEdge"]["at"]["pad"], "X1.1");
  EXPECT_EQ(rule_of(near_pad, "copper 0.4")["ok"], false);
  const std::string tracks = "(segment (start 100.3 60) (end 110 60) (width 0.2) (layer \"F.SilkS\") (net 1))\n"
                             "(segment (start 100.8 62) (end 110 62) (width 0.2) (layer \"In1.Cu\") (net 1))\n";
  const kcore::PanelResult inner = built_panel(panel_board(kRect30x20, tracks), panel_opts(1, 2, 5, false));
  EXPECT_EQ((*inner.plan)["nearestCopperToEdge"]["mm"], 0.7);
  EXPECT_EQ(rule_of(inner, "copper 0.4")["detail"],
            "nearest copper 0.7 mm from the board edge: passes, under the 1.0 mm JLCPCB recommends");
  // An arc track counts along its length, not by its ends: this one bows to
  // 0.9 mm from the left edge while its ends stay 5 mm in.
  const std::string arc = "(arc (start 105 55) (mid 100.9 60) (end 105 65) (width 0.2) (layer \"B.Cu\") (net 1))\n";
  const kcore::PanelResult bowed = built_panel(panel_board(kRect30x20, arc), panel_opts(1, 2, 5, false));
  EXPECT_EQ((*bowed.plan)["nearestCopperToEdge"]["mm"], 0.8);
  EXPECT_EQ((*bowed.plan)["nearestCopperToEdge"]["at"]["arc"], "GND");
  EXPECT_EQ((*bowed.plan)["nearestCopperToEdge"]["at"]["at"], json::array({100.9, 60}));
  const kcore::PanelResult none = built_panel(panel_board(kRect30x20), panel_opts(1, 2, 0, false));
  EXPECT_TRUE((*none.plan)["nearestCopperToEdge"].is_null());
  EXPECT_EQ(rule_of(none, "panel 70")["detail"],
            "60 x 20 mm: add rows or columns, or widen the rails (railMm), to reach 70 mm each way");
  EXPECT_TRUE(rule_of(none, "rails")["ok"].is_null());
  const json none_rules = rules_of(none);
  EXPECT_TRUE(std::any_of(none_rules.begin(), none_rules.end(), [](const json& r) { return r["ok"] == false; }));
  // A 3 x 3 tab panel of 80 mm boards is over 250 mm: still built.
  const kcore::PanelResult big = built_panel(panel_board(panel_rect(0, 0, 80, 80)), panel_opts(3, 3, 5, true, 2));
  EXPECT_EQ((*big.plan)["panelMm"], json::array({258, 258}));
  EXPECT_EQ(rule_of(big, "longest")["ok"], false);
  // 27 columns: 26 vertical cuts are too many.
  const kcore::PanelResult wide = built_panel(panel_board(panel_rect(0, 0, 5, 40)), panel_opts(1, 27, 5, false));
  EXPECT_EQ(rule_of(wide, "at most 25")["ok"], false);
  EXPECT_FALSE(rule_of(wide, "pieces under 15").is_null());
  // Too large a V-score panel is told to shrink.
  const kcore::PanelResult tall = built_panel(panel_board(panel_rect(0, 0, 50, 50)), panel_opts(10, 2, 5, false));
  EXPECT_EQ(rule_of(tall, "panel 70")["detail"],
            "100 x 510 mm: use fewer rows or columns to stay within 475 mm each way");
}

TEST(PanelProject, NetClassesFollowTheRenamedNets) {
  const json project = json::parse(R"({"board":{},"net_settings":{"classes":[{"name":"Default"},{"name":"Power"}],
      "netclass_assignments":{"VCC":["Power"],"Other":"Power"},
      "netclass_patterns":[{"netclass":"Power","pattern":"GND*"}]}})");
  const json out = kcore::panel_project_json(project, {"GND", "VCC"}, 2);
  EXPECT_EQ(out["net_settings"]["netclass_assignments"],
            json::parse(R"({"B1-VCC":["Power"],"B2-VCC":["Power"],"VCC":["Power"],"Other":"Power"})"));
  EXPECT_EQ(out["net_settings"]["netclass_patterns"],
            json::parse(R"([{"netclass":"Power","pattern":"GND*"},{"netclass":"Power","pattern":"B*-GND*"}])"));
  EXPECT_EQ(kcore::panel_project_json(json::parse(R"({"board":{}})"), {"GND"}, 2), json::parse(R"({"board":{}})"));
}
