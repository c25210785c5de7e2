// The order model's pure parts: field lookup, BOM grouping and checks, the
// CSV and CPL texts, and the fitted parts JLCPCB's assembly tiers measure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/order/order_model.h"
#include "zelk-eda-checks/assembly.h"
#include "zelk-eda-checks/bom/bom.h"

using nlohmann::json;
using kcore::OrderPart;

namespace {

OrderPart order_part(std::string ref, std::string value, std::string footprint, kcore::PartFields fields = {}) {
  OrderPart p;
  p.ref = std::move(ref);
  p.value = std::move(value);
  p.footprint = std::move(footprint);
  p.fields = std::move(fields);
  p.fields.emplace_back("Value", p.value);
  return p;
}

// The five CSV texts by name, over the order model's lines and placement list.
std::map<std::string, std::string> order_texts(const kcore::OrderModel& model, std::uint64_t boards) {
  std::vector<edachecks::CplRow> placed;
  for (const OrderPart* p : kcore::placement_list_parts(model))
    placed.push_back({p->ref, p->position->x, p->position->y, p->position->rotation, p->position->side == "bottom"});
  std::map<std::string, std::string> files;
  for (const json& f : edachecks::bom_csv_files(*model.lines, placed, boards, edachecks::JlcFootprintCell::Name))
    files[f["name"]] = f["text"];
  return files;
}

}  // namespace

TEST(OrderModel, FieldLookupAndMarkers) {
  const kcore::PartFields fields = {{"Part Number", "PN-1"}, {"mpn", "  "}, {"MPN", "=A1"}, {"Mfr", " Foo "},
                                    {"Do Not Fit", " Yes "}, {"DNP", "no"}};
  // An earlier name wins whatever the field order; blank and "=" values are passed over.
  EXPECT_EQ(kcore::first_field_value(fields, kcore::kOrderMpnNames), "PN-1");
  EXPECT_EQ(kcore::first_field_value(fields, kcore::kOrderManufacturerNames), "Foo");
  EXPECT_EQ(kcore::first_field_value(fields, {"MPN"}), "");
  struct Marker {
    const char* text;
    bool dnp;
  };
  for (const Marker& m : {Marker{" Yes ", true}, {"X", true}, {"dnp", true}, {"1", true}, {"no", false},
                          {"0", false}, {"", false}, {"fitted", false}})
    EXPECT_EQ(kcore::is_dnp_marker(m.text), m.dnp) << m.text;
  EXPECT_TRUE(kcore::has_property({{"Exclude_From_Board", ""}}, "exclude_from_board"));
}

TEST(OrderModel, LinesGroupByPartNumberElseValueAndFootprint) {
  std::vector<OrderPart> parts = {
      order_part("C1", "100n", "C:C_0603"),
      order_part("C2", "100n", "C:C_0805"),
      order_part("R2", "10k", "R:R_0603", {{"LCSC", "C25804"}}),
      order_part("R10", "10K", "R:R_0603", {{"LCSC", "C25804"}}),
      order_part("R11", "10k", "R:R_0603"),
      order_part("U1", "MCU", "P:QFN", {{"MPN", "ABC"}, {"Manufacturer", "Foo"}}),
      order_part("U2", "MCU", "P:QFN", {{"MPN", "abc"}, {"Manufacturer", "FOO"}, {"Mouser Part #", "123-ABC"}}),
      order_part("X1", "hole", "M:Hole", {{"Manufacturer", "N/A"}}),
      order_part("Y1", "xtal", "Y:Y", {{"MPN", "None"}}),
  };
  parts.push_back(order_part("D1", "led", "D:LED"));
  parts.back().dnp = true;
  parts.back().excludedFromBom = true;
  parts.push_back(order_part("TP1", "tp", "TP:TP"));
  parts.back().excludedFromBom = true;

  const kcore::BomGrouping g = kcore::group_bom_lines(parts);
  const json& lines = *g.lines;
  const json& checks = *g.checks;
  std::vector<std::string> firsts;
  for (const json& l : lines) firsts.push_back(l["designators"][0]);
  EXPECT_EQ(firsts, (std::vector<std::string>{"C1", "C2", "R2", "U1", "X1", "Y1"}));
  const json& r = lines[2];
  EXPECT_EQ(r["designators"], json({"R2", "R10", "R11"}));
  EXPECT_EQ(r["quantity"], 3);
  EXPECT_EQ(r["value"], "10k");
  EXPECT_EQ(r["lcsc"], "C25804");
  EXPECT_EQ(r["package"], "R_0603");
  const json& u = lines[3];
  EXPECT_EQ(u["mpn"], "ABC");
  EXPECT_EQ(u["mouser"], "123-ABC");
  EXPECT_EQ(lines[4]["purchase"], false);
  EXPECT_EQ(lines[5]["purchase"], false);

  json fields = json::array();
  for (const json& rec : checks["inconsistent"]) fields.push_back(rec["field"]);
  EXPECT_EQ(fields, json({"mpn", "manufacturer"}));
  EXPECT_EQ(checks["inconsistent"][0]["values"], json({"ABC", "abc"}));
  EXPECT_EQ(checks["dnp"], json({"D1"}));
  EXPECT_EQ(checks["excludedKinds"], json({"TP1"}));
  EXPECT_EQ(checks["notPurchased"], json({"X1", "Y1"}));
  EXPECT_EQ(checks["missingMpn"], json({"C1", "C2", "R2", "R10", "R11"}));
  EXPECT_EQ(checks["missingPartNumbers"]["lcsc"], json({"C1", "C2", "R11", "U1", "U2"}));
  EXPECT_EQ(checks["missingPartNumbers"]["mouser"].size(), 6u);
  EXPECT_EQ(checks["jlcpcb"]["ready"], false);
  json without = json::array();
  for (const json& l : checks["jlcpcb"]["linesWithoutLcsc"]) without.push_back(l["designators"][0]);
  EXPECT_EQ(without, json({"C1", "C2", "U1"}));

  const kcore::BomGrouping none = kcore::group_bom_lines({});
  EXPECT_TRUE(none.lines->empty());
  EXPECT_EQ((*none.checks)["jlcpcb"]["ready"], true);
}

TEST(OrderModel, CsvAndRotationTexts) {
  struct Cell {
    std::string in, out;
  };
  // Formula-looking cells stay as they are: the files are data for upload
  // tools, and spreadsheet users import them as text.
  for (const Cell& c : {Cell{"plain", "plain"}, {"a,b", "\"a,b\""}, {"\"", "\"\"\"\""}, {"x\ny", "\"x\ny\""},
                        {"x\ry", "\"x\ry\""}, {"=SUM(A1)", "=SUM(A1)"}, {"+1", "+1"}, {"-1", "-1"}, {"@x", "@x"},
                        {"", ""}})
    EXPECT_EQ(edachecks::render_csv({{c.in}}), c.out + "\r\n") << c.in;
  EXPECT_EQ(edachecks::render_csv({{"a", "b"}, {"c"}}), "a,b\r\nc\r\n");
  EXPECT_EQ(edachecks::render_csv({}), "\r\n");

  struct Turn {
    double in;
    const char* out;
  };
  for (const Turn& t : {Turn{-90, "270"}, {359.9996, "360"}, {720, "0"}, {45.5, "45.5"}, {0.125, "0.125"},
                        {-0.0, "0"}, {-450, "270"}, {180.00049, "180"}}) {
    const json files = edachecks::bom_csv_files(json::array(), {{.designator = "U1", .rotation = t.in}}, 1,
                                                edachecks::JlcFootprintCell::Name);
    EXPECT_EQ(files[2]["text"], "Designator,Mid X,Mid Y,Layer,Rotation\r\nU1,0.0000mm,0.0000mm,Top," +
                                    std::string(t.out) + "\r\n")
        << t.in;
  }
  // A position a hair below zero is written 0, never -0.
  const json near_zero = edachecks::bom_csv_files(json::array(), {{.designator = "U1", .x = -0.00001, .y = 2.5}}, 1,
                                                  edachecks::JlcFootprintCell::Name);
  EXPECT_NE(near_zero[2]["text"].get<std::string>().find("\r\nU1,0.0000mm,2.5000mm,Top,0\r\n"), std::string::npos);
  EXPECT_EQ(kcore::package_from_footprint("Resistor_SMD:R_0603_1608Metric"), "R_0603_1608Metric");
  EXPECT_EQ(kcore::package_from_footprint("R_0603"), "R_0603");
  EXPECT_EQ(kcore::package_from_footprint("Lib:"), "");
}

TEST(OrderModel, OrderFilesSelectRowsAndWritePositions) {
  kcore::OrderModel model;
  std::vector<OrderPart> parts = {order_part("C1", "1u", "C:C_0603", {{"Mouser Part #", "M-1"}}),
                                  order_part("R1", "1k", "R:R_0603", {{"MPN", "RC1"}}),
                                  order_part("R2", "2k", "R:R_0603"),
                                  order_part("R3", "3k", "R:R_0603", {{"MPN", "none"}}),
                                  order_part("R4", "4k", "R:R_0603"),
                                  order_part("H1", "hole", "M:MountingHole")};
  parts[0].position = kcore::PartPosition{12.7, -3.25, -90, "bottom"};
  parts[1].position = kcore::PartPosition{1, 2, 359.9996, "Bottom"};  // only "bottom" is the bottom
  parts[3].position = kcore::PartPosition{0, 0, 0, "top"};            // not purchased: no placement row
  parts[4].position = kcore::PartPosition{0, 0, 0, "top"};
  parts[4].dnp = true;
  parts[5].position = kcore::PartPosition{0, 0, 0, "top"};
  parts[5].excludedFromPos = true;  // in the BOM, not placed
  model.parts = parts;
  kcore::BomGrouping g = kcore::group_bom_lines(model.parts);
  model.lines = g.lines;
  model.checks = g.checks;

  std::map<std::string, std::string> files = order_texts(model, 0);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files["cpl-jlcpcb.csv"],
            "Designator,Mid X,Mid Y,Layer,Rotation\r\nC1,12.7000mm,-3.2500mm,Bottom,270\r\nR1,1.0000mm,2.0000mm,Top,360\r\n");
  // boards 0 counts as one board in the distributor quantities.
  EXPECT_EQ(files["bom-mouser.csv"],
            "Mouser Part Number,Manufacturer Part Number,Manufacturer,Quantity,Customer Reference\r\n"
            "M-1,,,1,C1\r\n,RC1,,1,R1\r\n");
  EXPECT_EQ(files["bom-jlcpcb.csv"],
            "Comment,Designator,Footprint,LCSC Part #\r\n1u,C1,C_0603,\r\nhole,H1,MountingHole,\r\n1k,R1,R_0603,\r\n"
            "2k,R2,R_0603,\r\n");
  EXPECT_NE(files["bom.csv"].find("\r\n5,1,R3,3k,"), std::string::npos);
  EXPECT_EQ(json::parse(kcore::bom_json_text(model, 0))["boards"], 0);
  EXPECT_NE(order_texts(model, 5)["bom-mouser.csv"].find("M-1,,,5,C1"), std::string::npos);
}

TEST(OrderModel, BoardMeasuresForTheTiers) {
  auto pad = [](const char* ref, double x, double y, double drill = 0) {
    return json{{"ref", ref}, {"x", x}, {"y", y}, {"drill", drill}};
  };
  const json snapshot = {
      {"components",
       {{{"ref", "U10"}, {"side", "top"}, {"pattern", "QFN"}, {"attributes", json::array()}},
        {{"ref", "U2"}, {"side", "bottom"}, {"pattern", "QFN"}},
        {{"ref", "C1"}, {"side", "top"}, {"pattern", "C_0201_0603Metric"}, {"footprint", "C:C_0201_0603Metric"}},
        {{"ref", "R1"}, {"side", "top"}, {"pattern", "r0402m"}},
        {{"ref", "D1"}, {"side", "bottom"}, {"pattern", "D"}, {"attributes", {"smd", "dnp"}}},
        {{"ref", "FID1"}, {"side", "top"}, {"pattern", "Dot"}},
        {{"ref", "X1"}, {"side", "top"}, {"pattern", "Fiducial_1mm"}},
        {{"ref", "J1"}, {"side", "top"}, {"pattern", "Conn"}},
        {{"ref", "NP1"}, {"side", "top"}, {"pattern", "None"}}}},
      {"pads",
       {pad("U10", 0, 0), pad("U10", 0.5, 0), pad("U10", 1, 0), pad("U2", 0, 0), pad("U2", 0.5, 0), pad("U2", 0, 3),
        pad("C1", 0, 0), pad("C1", 0.3, 0), pad("R1", 0, 0), pad("R1", 0.005, 0), pad("R1", 0.9, 0),
        pad("D1", 0, 0), pad("D1", 0.1, 0), pad("D1", 0.2, 0), pad("FID1", 5, 5), pad("X1", 6, 6),
        pad("J1", 0, 0, 1.0), pad("J1", 2.54, 0, 1.0)}}};
  const json m = edachecks::measure_assembly(kcore::fitted_parts(snapshot), edachecks::AssemblyScope::Placed,
                                             edachecks::TinyFootprintText::Footprint);
  EXPECT_EQ(m["parts"], 7);  // D1 is DNP; NP1 has no pad
  EXPECT_EQ(m["bottomSideParts"], json({"U2"}));
  // Equal pitches: the reference first in byte order wins (U10 before U2);
  // R1's stacked pads (5 µm apart) do not make a pitch of 0.
  EXPECT_EQ(m["finestPitch"], json({{"mm", 0.5}, {"ref", "U10"}}));
  EXPECT_EQ(m["smallestChip"], json({{"padCentresMm", 0.3}, {"ref", "C1"}}));
  EXPECT_EQ(m["tinyFootprints"].size(), 2u);
  EXPECT_EQ(m["tinyFootprints"][0], json({{"ref", "C1"}, {"footprint", "C:C_0201_0603Metric"}}));
  EXPECT_EQ(m["fiducials"], 2);
  EXPECT_EQ(m["throughHoleParts"], json({"J1"}));
}
