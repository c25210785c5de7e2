// The bill of materials, the cross-check and the pin-to-pad check on small
// hand-made inputs: part records, grouping, checks, variants, the CSV texts
// and the failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/engine_inputs.h"
#include "zelk-eda-checks/bom/bom.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;

json bom_part(const std::string& designator, json params = json::object(), json extra = json::object()) {
  json p = {{"designator", designator}, {"params", std::move(params)}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

json run_bom(const json& parts, json more = json::object()) {
  more["sheetParts"] = parts;
  return edachecks::engine::run("bom", more);
}

const json& file_text(const json& r, const char* name) {
  for (const json& f : r["files"])
    if (f["name"] == name) return f["text"];
  static const json none;
  return none;
}

TEST(BomParts, RecordsMergeUnitsBoardAndFlags) {
  const std::vector<json> parts = {
      bom_part("U1", {{"MPN", "X1"}}, {{"value", "MCU"}, {"footprint", "QFN"}}),
      bom_part("U1", {{"Manufacturer", "Acme"}}),
      bom_part("U1", {{"mpn", "other"}}),
      bom_part("R?", {{"MPN", "Y"}}),
      bom_part("", {{"MPN", "Y"}}),
      bom_part("R5", json::array({{{"name", "DNP"}, {"value", " Yes "}}, {{"name", "no value"}}}), {{"comment", "10k"}, {"value", "ignored"}}),
      bom_part("R6", {{"Fitted", "FALSE"}}),
      bom_part("R7", {{"DNP", "=1"}}),
      bom_part("MH1", json::object(), {{"kind", 5}, {"inBom", true}}),
      bom_part("TP1", json::object(), {{"kind", 0}, {"inBom", false}}),
      bom_part("TP2", json::object(), {{"excludeFromBom", true}}),
      bom_part("C1", {{"MPN", "=Value"}, {"Part Number", "GRM"}}, {{"value", 100}}),
  };
  const json board = {{"components", json::parse(R"([
      {"ref": "r5", "x": 1.5, "y": -2, "rotation": 90, "side": "bottom", "pattern": "R_0603"},
      {"ref": "", "x": 1},
      {"ref": "Q9", "x": 0},
      {"ref": "Q10"},
      {"ref": "Q2"}])")}};
  edachecks::BomParts out;
  ASSERT_FALSE(edachecks::build_bom_parts(parts, &board, out));
  std::vector<std::string> designators;
  for (const auto& p : out.parts) designators.push_back(p.designator);
  EXPECT_EQ(designators, (std::vector<std::string>{"C1", "MH1", "R5", "R6", "R7", "TP1", "TP2", "U1"}));
  const auto& u1 = out.parts.back();
  EXPECT_EQ(u1.params, (std::vector<std::pair<std::string, std::string>>{{"MPN", "X1"}, {"Manufacturer", "Acme"}}));
  EXPECT_EQ(u1.value, "MCU");
  EXPECT_EQ(u1.footprint, "QFN");
  const auto& r5 = out.parts[2];
  EXPECT_TRUE(r5.dnp);
  EXPECT_EQ(r5.value, "10k") << "comment before value";
  EXPECT_EQ(r5.footprint, "R_0603") << "the board's pattern replaces the sheet's footprint";
  ASSERT_TRUE(r5.placement);
  EXPECT_EQ(r5.placement->x, 1.5);
  EXPECT_TRUE(r5.placement->bottom);
  EXPECT_TRUE(out.parts[3].dnp) << "Fitted FALSE";
  EXPECT_FALSE(out.parts[4].dnp) << "a formula is no value";
  EXPECT_TRUE(out.parts[1].excluded) << "kind 5";
  EXPECT_TRUE(out.parts[5].excluded) << "inBom false";
  EXPECT_TRUE(out.parts[6].excluded) << "excludeFromBom true";
  EXPECT_EQ(out.parts[0].value, "100") << "a number's JSON text";
  EXPECT_EQ(edachecks::param_by_names(out.parts[0].params, edachecks::BomField::Mpn), "GRM");
  EXPECT_EQ(out.board_not_on_sheet, (std::vector<std::string>{"Q2", "Q9", "Q10"}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const json bad_board = {{"components", {{{"ref", "R5"}, {"x", 0}, {"y", nan}}}}};
  edachecks::BomParts none;
  const auto failure = edachecks::build_bom_parts(parts, &bad_board, none);
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["error"], "board: components[0].y (R5) is not a finite number");
}

TEST(BomLines, GroupingChecksAndOrder) {
  const json parts = {
      bom_part("R10", {{"MPN", "X"}, {"Manufacturer", "Y"}}),
      bom_part("R2", {{"MPN", "X"}, {"Manufacturer", "Y"}}),
      bom_part("R1", {{"MPN", "X"}, {"Manufacturer", "Y"}, {"LCSC", "C25804"}}),
      bom_part("C1", {{"MPN", "M"}, {"Manufacturer", "Y"}}),
      bom_part("C2", {{"MPN", "M"}, {"Manufacturer", "Z"}}),
      bom_part("C3", {{"MPN", "m"}, {"Manufacturer", "Z"}}),
      bom_part("D1", json::object(), {{"value", "red"}, {"footprint", "LED_0603"}}),
      bom_part("D2", json::object(), {{"value", "RED"}, {"footprint", "led_0603"}}),
      bom_part("H1", {{"Manufacturer", "Not Purchased"}}, {{"value", "hole"}}),
      bom_part("J1", {{"DNP", "1"}}),
      bom_part("MH1", json::object(), {{"kind", 4}}),
  };
  const json r = run_bom(parts);
  ASSERT_EQ(r["success"], true) << r.dump();
  std::vector<std::string> lines;
  for (const json& l : r["lines"]) lines.push_back(l["designators"].dump() + " x" + l["quantity"].dump());
  EXPECT_EQ(lines, (std::vector<std::string>{"[\"C1\"] x1", "[\"C2\",\"C3\"] x2", "[\"D1\",\"D2\"] x2", "[\"H1\"] x1",
                                             "[\"R1\",\"R2\",\"R10\"] x3"}));
  EXPECT_EQ(r["lineCount"], 5);
  EXPECT_EQ(r["fittedParts"], 9);
  EXPECT_EQ(r["lines"][1]["mpn"], "M") << "the smallest of M and m";
  EXPECT_EQ(r["lines"][4]["lcsc"], "C25804");
  EXPECT_EQ(r["lines"][3]["purchase"], false);
  EXPECT_EQ(r["checks"]["inconsistent"], json::parse(R"([
      {"field":"mpn","designators":["C2","C3"],"values":["M","m"]},
      {"field":"footprint","designators":["D1","D2"],"values":["LED_0603","led_0603"]}])"));
  EXPECT_EQ(r["checks"]["missingMpn"], json({"D1", "D2"}));
  EXPECT_EQ(r["checks"]["missingManufacturer"], json({"D1", "D2"}));
  EXPECT_EQ(r["checks"]["missingPartNumbers"]["lcsc"], json({"C1", "C2", "C3", "D1", "D2", "R2", "R10"}));
  EXPECT_EQ(r["checks"]["dnp"], json({"J1"}));
  EXPECT_EQ(r["checks"]["excludedKinds"], json({"MH1"}));
  EXPECT_EQ(r["checks"]["notPurchased"], json({"H1"}));
  EXPECT_EQ(r["checks"]["jlcpcb"]["ready"], false);
  EXPECT_EQ(r["checks"]["jlcpcb"]["linesWithoutLcsc"].size(), 3u) << "C1, C2+C3 and D1+D2; H1 is not bought";
  EXPECT_EQ(r["checks"]["sheetNotOnBoard"], json::array());
  EXPECT_EQ(r["variant"], nullptr);
  EXPECT_EQ(r["boards"], 1);
  EXPECT_EQ(r["alternates"], json::array());
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("One line per manufacturer part number."));
}

TEST(BomLines, VariantsBoardsAndEmptyInput) {
  const json parts = {bom_part("C5", {{"MPN", "A"}}), bom_part("C6", {{"MPN", "A"}}), bom_part("R1", {{"MPN", "B"}})};
  const json variant = {{"name", "Lite"},
                        {"notFitted", {"c5", 7}},
                        {"alternates", {{{"designator", "r1"}, {"part", "B2"}}, {{"designator", "R9"}, {"part", "Z"}},
                                        {{"designator", "C6"}, {"part", nullptr}, {"fields", {{"MPN", "A2"}}}}}}};
  const json r = run_bom(parts, {{"args", {{"variant", variant}, {"boards", 3}}}});
  EXPECT_EQ(r["variant"], "Lite");
  EXPECT_EQ(r["checks"]["dnp"], json({"C5"}));
  EXPECT_EQ(r["alternates"], json::parse(R"([{"designator":"C6","alternatePart":"{\"MPN\":\"A2\"}"},
                                              {"designator":"R1","alternatePart":"B2"}])"));
  EXPECT_EQ(r["lines"][0]["mpn"], "A") << "an alternate changes no line";
  EXPECT_EQ(r["boards"], 3);
  EXPECT_NE(file_text(r, "bom-mouser.csv").get<std::string>().find(",A,,3,C6\r\n"), std::string::npos)
      << file_text(r, "bom-mouser.csv");
  EXPECT_EQ(run_bom(parts, {{"args", {{"variant", {{"alternates", {{"r1", "X"}}}}}}}})["alternates"],
            json::parse(R"([{"designator":"R1","alternatePart":"X"}])"));

  const json empty = run_bom(json::array());
  EXPECT_EQ(empty["lines"], json::array());
  EXPECT_EQ(empty["checks"]["jlcpcb"]["ready"], true);
  const std::vector<std::string> headers = {
      "Line,Quantity,Designators,Value,Comment,Description,Footprint,Package,MPN,Manufacturer,Mouser Part #,DigiKey Part #,LCSC Part #\r\n",
      "Comment,Designator,Footprint,LCSC Part #\r\n", "Designator,Mid X,Mid Y,Layer,Rotation\r\n",
      "Mouser Part Number,Manufacturer Part Number,Manufacturer,Quantity,Customer Reference\r\n",
      "Digi-Key Part Number,Manufacturer Part Number,Manufacturer,Quantity,Customer Reference\r\n"};
  ASSERT_EQ(empty["files"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(empty["files"][i]["text"], headers[i]) << i;
}

TEST(BomCsv, QuotingPlacementAndVendorRows) {
  EXPECT_EQ(edachecks::render_csv({{"a", "1k, 1%", "say \"hi\"", "two\nlines", "cr\r"}, {}}),
            "a,\"1k, 1%\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\"\r\n\r\n");
  const json parts = {
      bom_part("R1", {{"MPN", "RC0603"}, {"Manufacturer", "Yageo"}, {"Mouser", "603-RC"}}, {{"value", "1k, 1%"}}),
      bom_part("R2", {{"MPN", "RC0603"}, {"Manufacturer", "Yageo"}}, {{"value", "1k, 1%"}}),
      bom_part("U1", json::object(), {{"value", "MCU"}, {"description", "a \"fast\" one"}}),
      bom_part("H1", {{"MPN", "none"}}, {{"value", "hole"}}),
      bom_part("D1", {{"DNP", "yes"}}),
  };
  const json board = {{"components", json::parse(R"([
      {"ref": "R1", "x": 12.5, "y": -3.2, "rotation": -90},
      {"ref": "R2", "x": 0, "y": 0, "rotation": 450, "side": "bottom"},
      {"ref": "U1", "x": 1, "y": 2, "rotation": 45.12345},
      {"ref": "H1", "x": 1, "y": 2}, {"ref": "D1", "x": 0, "y": 0}])")}};
  const json r = run_bom(parts, {{"board", board}, {"args", {{"boards", 0}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(file_text(r, "cpl-jlcpcb.csv"),
            "Designator,Mid X,Mid Y,Layer,Rotation\r\nR1,12.5000mm,-3.2000mm,Top,270\r\nR2,0.0000mm,0.0000mm,Bottom,90\r\n"
            "U1,1.0000mm,2.0000mm,Top,45.123\r\n");
  EXPECT_EQ(file_text(r, "bom-mouser.csv"),
            "Mouser Part Number,Manufacturer Part Number,Manufacturer,Quantity,Customer Reference\r\n"
            "603-RC,RC0603,Yageo,2,\"R1,R2\"\r\n");
  EXPECT_EQ(file_text(r, "bom-jlcpcb.csv"),
            "Comment,Designator,Footprint,LCSC Part #\r\n\"1k, 1%\",\"R1,R2\",,\r\nMCU,U1,,\r\n");
  const std::string full = file_text(r, "bom.csv");
  EXPECT_NE(full.find("1,1,H1,hole,hole,,,,none,,,,\r\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\"a \"\"fast\"\" one\""), std::string::npos) << full;
  EXPECT_EQ(r["boards"], 0);
  EXPECT_EQ(r["checks"]["sheetNotOnBoard"], json::array());
}

TEST(BomFailures, MissingPartsAndFailedCompanions) {
  const json failed = {{"success", false}, {"errorCode", "board_unparsable"}, {"error", "bad"}};
  json failed_stamped = failed;
  failed_stamped["engine"] = "zelk-eda-checks 0.24.0";
  struct Case {
    const char* tool;
    json input;
    json answer;
  };
  const std::vector<Case> cases = {
      {"bom", json::object(), {{"errorCode", "bad_args"}, {"error", "pass the sheets' parts (every sheet, with their parameters) as sheetParts"}}},
      {"bom", {{"sheetParts", failed}}, failed_stamped},
      {"bom", {{"sheetParts", json::array()}, {"board", failed}}, failed_stamped},
      {"cross_check", {{"board", json::object()}}, {{"errorCode", "bad_args"}, {"error", "pass the sheets' parts as sheetParts"}}},
      {"cross_check", {{"sheetParts", json::array()}},
       {{"errorCode", "bad_args"}, {"error", "the input has no board: pass the board model (routing_state) as board"}}},
      {"cross_check", {{"sheetParts", json::array()}, {"board", failed}}, failed_stamped},
      {"pin_pad_check", json::object(),
       {{"errorCode", "bad_args"}, {"error", "the input has no board: pass the board model (routing_state) as board"}}},
      {"pin_pad_check", {{"board", json::object()}},
       {{"errorCode", "bad_args"}, {"error", "pass the sheets' parts (read_sheet_file with pins, every sheet) as sheetParts"}}},
      {"pin_pad_check", {{"board", json::object()}, {"sheetParts", failed}}, failed_stamped},
      {"cross_check", {{"sheetParts", json::array()}, {"board", {{"components", {{{"ref", "R1"}, {"x", INFINITY}}}}}}},
       {{"errorCode", "bad_args"}, {"error", "board: components[0].x (R1) is not a finite number"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    trelvo_test::expect_engine_answer(edachecks::engine::run(c.tool, c.input), c.answer);
  }
}

TEST(CrossCheck, DesignatorsOnlyWithCaseAndKinds) {
  const json parts = {bom_part("R1"), bom_part("R2"), bom_part("U1", {}, {{"unit", "1"}}), bom_part("U1", {}, {{"unit", "2"}}),
                      bom_part("G1", {}, {{"kind", 2}}), bom_part("MH1", {}, {{"kind", 5}}), bom_part("R?")};
  const json board = {{"components", json::parse(R"([{"ref":"r1"},{"ref":"R3"},{"ref":"U1"},{"ref":"U1"},
      {"ref":"X5"},{"ref":"X5"},{"ref":""},{"ref":"MH1"}])")}};
  const json r = edachecks::engine::run("cross_check", {{"sheetParts", parts}, {"board", board}});
  EXPECT_EQ(r, json::parse(R"({"success":true,"schematicComponents":5,"boardComponents":6,"matched":3,
      "onSheetNotOnBoard":["R2"],"onBoardNotOnSheet":["R3","X5","X5"],"engine":"zelk-eda-checks 0.24.0",
      "_hint":"onSheetNotOnBoard: update the board from the schematic (update_pcb). onBoardNotOnSheet: parts placed by hand or left after a schematic change; remove them (remove_parts) or add them to a sheet. Parts kept out of the BOM by kind are not counted as missing from the board."})"));
}

TEST(PinPadCheck, PinsAgainstPadsPartByPart) {
  auto pins = [](std::vector<std::string> numbers) {
    json list = json::array();
    for (const std::string& n : numbers) list.push_back({{"number", n}});
    return list;
  };
  auto pads = [](const std::string& ref, std::vector<std::string> names) {
    json list = json::array();
    for (const std::string& n : names) list.push_back({{"ref", ref}, {"name", n}});
    return list;
  };
  struct Case {
    const char* why;
    json parts;
    json pads;
    json components;
    json mismatches;
    json on_sheets, on_board;
    bool ok;
    int matching;
  };
  const std::vector<Case> cases = {
      {"matching", {{{"designator", "R1"}, {"pins", pins({"1", "2"})}}}, pads("R1", {"1", "2"}), json::array(), json::array(),
       json::array(), json::array(), true, 1},
      {"a pin without pad", {{{"designator", "R1"}, {"pins", pins({"1", "2"})}}}, pads("R1", {"1", "3"}), json::array(),
       json::parse(R"([{"ref":"R1","pinsWithoutPad":["2"],"padsWithoutPin":["3"],"pins":2,"pads":2}])"), json::array(), json::array(), false, 0},
      {"an extra pad keeps ok", {{{"designator", "U1"}, {"pins", pins({"1", "2", "3"})}}}, pads("U1", {"1", "2", "3", "4"}), json::array(),
       json::parse(R"([{"ref":"U1","pinsWithoutPad":[],"padsWithoutPin":["4"],"pins":3,"pads":4}])"), json::array(), json::array(), true, 0},
      {"mechanical pads need no pin", {{{"designator", "U1"}, {"pins", pins({"1", "2", "3"})}}},
       pads("U1", {"1", "2", "3", "EP", "mh1", "", "0", "SH2", "tab"}), json::array(), json::array(), json::array(), json::array(), true, 1},
      {"case of numbers, not of designators", {{{"designator", "U2"}, {"pins", pins({"a1"})}}, {{"designator", "r1"}, {"pins", pins({"1"})}}},
       [&] { json p = pads("U2", {"A1"}); p.push_back({{"ref", "R1"}, {"name", "1"}}); return p; }(), json::array(),
       json::array(), {"r1"}, json::array(), true, 1},
      {"units share one set", {{{"designator", "U1"}, {"pins", pins({"1", "2", "3", "4"})}}, {{"designator", "U1"}, {"pins", pins({"5", "6", "7", "8"})}}},
       pads("U1", {"1", "2", "3", "4", "5", "6", "7", "8"}), json::array(), json::array(), json::array(), json::array(), true, 1},
      {"one side only", {{{"designator", "C1"}, {"pins", pins({"1"})}}, {{"designator", "C2"}, {"pins", pins({"1"})}}, {{"designator", "R?"}, {"pins", pins({"1"})}}},
       json::array(), {{{"ref", "C1"}}, {{"ref", "J9"}}}, json::array(), {"C2"}, {"J9"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = edachecks::engine::run(
        "pin_pad_check", {{"sheetParts", c.parts}, {"board", {{"pads", c.pads}, {"components", c.components}}}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["mismatches"], c.mismatches);
    EXPECT_EQ(r["onSheetsOnly"], c.on_sheets);
    EXPECT_EQ(r["onBoardOnly"], c.on_board);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["matching"], c.matching);
    EXPECT_EQ(r["partsChecked"], c.matching + c.mismatches.size());
  }
}

}  // namespace
