// What the fabrication outputs read from a board: the parts, their BOM lines
// and CSV, and the board's facts, on small boards written for each case.
#include "kicad-core/fab/fab_parts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/part_rules/csv_text.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;

namespace {

std::string fab_footprint(const std::string& ref, const std::string& value, const std::string& extra,
                          const std::string& pads, const std::string& at = "50 40", const std::string& lib = "Resistor_SMD:R_0603_1608Metric",
                          const std::string& layer = "F.Cu") {
  return "(footprint \"" + lib + "\" (layer \"" + layer + "\") (at " + at + ")\n"
         "  (property \"Reference\" \"" + ref + "\" (at 0 0 0) (layer \"F.SilkS\"))\n"
         "  (property \"Value\" \"" + value + "\" (at 0 0 0) (layer \"F.Fab\"))\n" + extra + pads + ")\n";
}

const std::string kSmdPads =
    "  (pad \"1\" smd rect (at -0.8 0) (size 0.8 0.9) (layers \"F.Cu\" \"F.Mask\") (net 1 \"A\"))\n"
    "  (pad \"2\" smd rect (at 0.8 0) (size 0.8 0.9) (layers \"F.Cu\" \"F.Mask\") (net 2 \"B\"))\n";

std::string fab_board(const std::string& outline, const std::string& items) {
  return "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n"
         "  (general (thickness 1.2))\n"
         "  (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))\n"
         "  (net 0 \"\") (net 1 \"A\") (net 2 \"B\")\n" +
         outline + items + ")\n";
}

std::string rect_outline(double corner_gap = 0) {
  auto line = [](double x1, double y1, double x2, double y2) {
    return "  (gr_line (start " + std::to_string(x1) + " " + std::to_string(y1) + ") (end " + std::to_string(x2) + " " +
           std::to_string(y2) + ") (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n";
  };
  return line(0, 0, 100, 0) + line(100, 0, 100, 80) + line(100, 80, 0, 80) + line(0, 80, 0 + corner_gap, 0);
}

std::vector<kcore::ScannedFootprint> parts_of(const std::string& text, kcore::FabReading* keep = nullptr) {
  kcore::Result<kcore::FabReading> reading = kcore::read_fab_reading(text, "t.kicad_pcb");
  EXPECT_TRUE(reading) << (reading ? "" : reading.error().message);
  if (!reading) return {};
  std::vector<kcore::ScannedFootprint> parts = kcore::scan_board_footprints(reading->pcb);
  if (keep) *keep = std::move(*reading);
  return parts;
}

}  // namespace

TEST(FabParts, BomLinesGroupSortAndQuote) {
  const std::string items =
      fab_footprint("R10", "10k", "", kSmdPads) + fab_footprint("R2", "10k", "", kSmdPads) +
      fab_footprint("R1", "10k", "", kSmdPads) +
      fab_footprint("R3", "10k", "  (property \"MPN\" \"RC0603FR-0710KL\")\n", kSmdPads) +
      fab_footprint("R4", "10k", "  (attr smd dnp)\n", kSmdPads) +
      fab_footprint("C3", "1\\\"u,F", "  (property \"lcsc part #\" \"C1525\") (property \"LCSC\" \" \")\n", kSmdPads, "50 40",
                    "Capacitor_SMD:C_0603_1608Metric") +
      fab_footprint("#PWR01", "GND", "", "") + fab_footprint("X1", "logo", "  (attr board_only)\n", "") +
      fab_footprint("r1", "cr\rlf", "", kSmdPads);
  const std::vector<kcore::ScannedFootprint> parts = parts_of(fab_board(rect_outline(), items));
  ASSERT_EQ(parts.size(), 9u);
  EXPECT_EQ(parts[4].attributes, (std::vector<std::string>{"smd", "dnp"}));
  EXPECT_EQ(parts[0].smd_pads, 2u);
  const std::vector<kcore::FabBomLine> lines = kcore::group_fab_bom_lines(parts);
  struct Want {
    std::vector<std::string> refs;
    std::string mpn, lcsc;
    bool dnp;
  };
  // Lines by their first designator: C3, R1 (R1 R2 R10), R3 (its MPN), R4 (dnp), then r1 (bytes: r after R).
  const std::vector<Want> want = {{{"C3"}, "", "C1525", false},
                                  {{"R1", "R2", "R10"}, "", "", false},
                                  {{"R3"}, "RC0603FR-0710KL", "", false},
                                  {{"R4"}, "", "", true},
                                  {{"r1"}, "", "", false}};
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].references, want[i].refs) << i;
    EXPECT_EQ(lines[i].mpn, want[i].mpn) << i;
    EXPECT_EQ(lines[i].lcsc, want[i].lcsc) << i;
    EXPECT_EQ(lines[i].dnp, want[i].dnp) << i;
  }
  EXPECT_EQ(kcore::fab_bom_gaps(lines, "generic"), (std::vector<std::string>{"C3 (1\"u,F)", "R1,R2,R10 (10k)", "r1 (cr\rlf)"}));
  EXPECT_EQ(kcore::fab_bom_gaps(lines, "jlcpcb"), (std::vector<std::string>{"R1,R2,R10 (10k)", "R3 (10k)", "r1 (cr\rlf)"}));
  EXPECT_EQ(kcore::fab_bom_csv(lines, "generic"),
            "Item,Qty,Reference(s),Value,Footprint,Manufacturer,MPN,LCSC,DNP\n"
            "1,1,C3,\"1\"\"u,F\",Capacitor_SMD:C_0603_1608Metric,,,C1525,\n"
            "2,3,\"R1,R2,R10\",10k,Resistor_SMD:R_0603_1608Metric,,,,\n"
            "3,1,R3,10k,Resistor_SMD:R_0603_1608Metric,,RC0603FR-0710KL,,\n"
            "4,1,R4,10k,Resistor_SMD:R_0603_1608Metric,,,,DNP\n"
            "5,1,r1,\"cr\rlf\",Resistor_SMD:R_0603_1608Metric,,,,\n");
  EXPECT_EQ(kcore::fab_bom_csv(lines, "jlcpcb"),
            "Comment,Designator,Footprint,LCSC Part #\n"
            "\"1\"\"u,F\",C3,C_0603_1608Metric,C1525\n"
            "10k,\"R1,R2,R10\",R_0603_1608Metric,\n"
            "10k,R3,R_0603_1608Metric,\n"
            "\"cr\rlf\",r1,R_0603_1608Metric,\n");
  EXPECT_EQ(kcore::part_rules::csv_cell("a\nb"), "\"a\nb\"");
}

// A designator written twice (a board annotated by hand) gives lines whose
// first parts tie: they keep the order of their fields, value first, so "a"
// comes before "a|b" whatever footprint follows.
TEST(FabParts, BomLinesWhoseFirstPartsTieKeepTheFieldOrder) {
  const std::string items = fab_footprint("R7", "a|b", "", kSmdPads, "50 40", "Lib:A") +
                            fab_footprint("R7", "a", "", kSmdPads, "50 40", "zlib:Z") +
                            fab_footprint("R7", "a", "  (attr smd dnp)\n", kSmdPads, "50 40", "zlib:Z");
  const std::vector<kcore::FabBomLine> lines = kcore::group_fab_bom_lines(parts_of(fab_board(rect_outline(), items)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].value + " " + lines[0].footprint, "a zlib:Z");
  EXPECT_FALSE(lines[0].dnp);
  EXPECT_TRUE(lines[1].dnp);
  EXPECT_EQ(lines[2].value + " " + lines[2].footprint, "a|b Lib:A");
}

TEST(FabParts, BoardFactsOfASmallBoard) {
  const std::string tht_pads =
      "  (pad \"1\" thru_hole circle (at 0 0) (size 1.6 1.6) (drill 0.8) (layers \"*.Cu\" \"*.Mask\") (net 1 \"A\"))\n"
      "  (pad \"2\" thru_hole circle (at 2.54 0) (size 1.6 1.6) (drill 1.0) (layers \"*.Cu\" \"*.Mask\") (net 2 \"B\"))\n"
      "  (pad \"\" np_thru_hole circle (at 5 0) (size 3 3) (drill 3) (layers \"*.Cu\" \"*.Mask\"))\n";
  const std::string items =
      fab_footprint("R1", "10k", "  (attr smd)\n", kSmdPads, "20 20") +
      fab_footprint("R2", "10k", "", kSmdPads, "30 20") +
      fab_footprint("J1", "CONN", "  (attr through_hole)\n", tht_pads, "60 60", "Connector:J", "B.Cu") +
      fab_footprint("R9", "1k", "  (attr smd dnp)\n", kSmdPads, "80 20") +
      "  (segment (start 10 50) (end 40 50) (width 0.25) (layer \"F.Cu\") (net 1))\n"
      "  (segment (start 10 50.35) (end 40 50.35) (width 0.2) (layer \"F.Cu\") (net 2))\n"
      "  (segment (start 10 70) (end 40 70) (width 0) (layer \"F.Cu\") (net 2))\n"
      "  (via (at 70 30) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 1))\n";
  struct Case {
    const char* name;
    double corner_gap;
    bool closed;
  };
  for (const Case& c : {Case{"closed", 0, true}, Case{"one corner 0.2 mm apart", 0.2, false}, Case{"0.004 mm apart", 0.004, true}}) {
    kcore::FabReading reading;
    const std::vector<kcore::ScannedFootprint> parts = parts_of(fab_board(rect_outline(c.corner_gap), items), &reading);
    const json f = kcore::board_facts(reading, parts);
    EXPECT_EQ(f["outlineClosed"], c.closed) << c.name;
    if (c.corner_gap != 0) continue;
    EXPECT_EQ(f["widthMm"], 100.0);
    EXPECT_EQ(f["heightMm"], 80.0);
    EXPECT_EQ(f["areaCm2"], 80.0);
    EXPECT_EQ(f["layers"], 2);
    EXPECT_EQ(f["thicknessMm"], 1.2);
    EXPECT_EQ(f["minTrackMm"], 0.2);
    // 0.35 between centres less half of 0.25 and half of 0.2.
    EXPECT_EQ(f["minSpaceMm"], 0.125);
    EXPECT_EQ(f["drillSizes"], json({0.3, 0.8, 1.0, 3.0}));
    EXPECT_EQ(f["minDrillMm"], 0.3);
    EXPECT_EQ(f["holes"], 4);
    EXPECT_EQ(f["viaCount"], 1);
    EXPECT_EQ(f["smdParts"], 2);
    EXPECT_EQ(f["thtParts"], 1);
    EXPECT_EQ(f["totalParts"], 3);
    EXPECT_EQ(f["uniqueParts"], 2);
    EXPECT_EQ(f["smdJoints"], 4);
    EXPECT_EQ(f["thtJoints"], 2);
    EXPECT_EQ(f["assemblySides"], json({"bottom", "top"}));
  }
  // A half disc closed by an arc in the older form (centre, first point,
  // angle) is a closed outline.
  const std::string half_disc = fab_board(
      "  (gr_line (start 0 0) (end 20 0) (layer \"Edge.Cuts\") (width 0.1))\n"
      "  (gr_arc (start 10 0) (end 20 0) (angle 180) (layer \"Edge.Cuts\") (width 0.1))\n", "");
  kcore::FabReading disc;
  const std::vector<kcore::ScannedFootprint> disc_parts = parts_of(half_disc, &disc);
  EXPECT_EQ(kcore::board_facts(disc, disc_parts)["outlineClosed"], true);
  // KiCad 9's damaged teardrop form closes the root list early: the model and
  // the fab board read the one mended text, so both see both pads and the
  // outline drawn after them (a size with an "open outline" is a lie).
  kcore::FabReading torn;
  const std::vector<kcore::ScannedFootprint> torn_parts =
      parts_of(trelvo_test::read_file(trelvo_test::fixtures_dir() / "pcb/teardrop_fault.kicad_pcb"), &torn);
  const json torn_facts = kcore::board_facts(torn, torn_parts);
  EXPECT_EQ(torn_facts["widthMm"], 20.0);
  EXPECT_EQ(torn_facts["outlineClosed"], true);
  EXPECT_EQ(torn.board.pads.size(), 2u);
  // Nothing on the board: zeros, nulls and an open outline, not an error.
  kcore::FabReading empty;
  const std::vector<kcore::ScannedFootprint> no_parts = parts_of(fab_board("", ""), &empty);
  const json none = kcore::board_facts(empty, no_parts);
  EXPECT_EQ(none["widthMm"], 0.0);
  EXPECT_EQ(none["outlineClosed"], false);
  EXPECT_TRUE(none["minTrackMm"].is_null() && none["minSpaceMm"].is_null() && none["minDrillMm"].is_null());
  EXPECT_EQ(none["assemblySides"], json::array());
}

TEST(FabParts, OnlyBoardTextsAreRead) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty board file"}, {" \n\t", "empty board file"}, {"(kicad_sch (version 1))", "not a kicad_pcb file"},
           {"kicad_pcb", "not a kicad_pcb file"}, {"(kicad_pcbx)", "not a kicad_pcb file"}}) {
    const kcore::Result<kcore::FabReading> r = kcore::read_fab_reading(text, "t");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "board_unparsable");
    EXPECT_EQ(r.error().message, message);
  }
}
