#include "kicad-core/kicad_env/family_records.h"

#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

template <class Less>
std::vector<std::string> sorted_field(json list, Less less, const char* field) {
  std::vector<json> v(list.begin(), list.end());
  std::stable_sort(v.begin(), v.end(), less);
  std::vector<std::string> out;
  for (const json& r : v) out.push_back(r.contains(field) ? r[field].dump() : "-");
  return out;
}

TEST(RecordOrder, PinNumbersInNaturalOrder) {
  const json pins = json::parse(R"([{"number":"A10"},{"number":"10"},{"number":"B1"},{"number":"A2"},
      {"number":"2"},{"number":"A"},{"number":"A2b"},{"number":"A2a"},{"number":"A02"},{}])");
  EXPECT_EQ(sorted_field(pins, kcore::by_pin_number, "number"),
            (std::vector<std::string>{"-", R"("2")", R"("10")", R"("A")", R"("A2")", R"("A02")",
                                      R"("A2a")", R"("A2b")", R"("A10")", R"("B1")"}));
}

TEST(RecordOrder, PadCountDescendingThenName) {
  const json nets = json::parse(R"([{"name":"b","padCount":8},{"name":"NOPADS"},{"name":"z","padCount":40},
      {"name":"a","padCount":8},{"padCount":8},{"name":"x","padCount":2.5}])");
  EXPECT_EQ(sorted_field(nets, kcore::by_pad_count_then_name, "name"),
            (std::vector<std::string>{R"("z")", "-", R"("a")", R"("b")", R"("NOPADS")", R"("x")"}));
  const json named = json::parse(R"([{"name":"b"},{"name":"B"},{},{"name":"a"}])");
  EXPECT_EQ(sorted_field(named, kcore::by_name, "name"),
            (std::vector<std::string>{"-", R"("B")", R"("a")", R"("b")"}));
}

TEST(RecordPicks, SelectionsFollowTheirFixedRules) {
  const json parts = json::parse(R"([
      {"ref":"R1","footprint":"Resistor_SMD:R_0603","attributes":["smd"],"net":"GND"},
      {"ref":"R2","footprint":"R_0603","attributes":["DNP"],"net":7},
      {"ref":"C1","attributes":["exclude_from_bom","smd"]},
      {"ref":"J1","attributes":["board_only"]},
      {"name":"named","hidden":"true"},
      "loose text", 42])");
  EXPECT_EQ(kcore::library_qualified_footprints(parts), std::vector<std::string>{"Resistor_SMD:R_0603"});
  EXPECT_EQ(kcore::excluded_part_refs(parts), (std::vector<std::string>{"C1", "J1"}))
      << "DNP in capitals is not the dnp attribute";
  EXPECT_EQ(kcore::net_texts(parts), std::vector<std::string>{"GND"});
  EXPECT_EQ(kcore::ref_texts(parts), (std::vector<std::string>{"R1", "R2", "C1", "J1"}));
  EXPECT_EQ(kcore::element_names(parts), (std::vector<std::string>{"named", "loose text"}));
  EXPECT_EQ(kcore::records_not_hidden(json::parse(R"([{"hidden":true},{"hidden":"true"},{}])")).size(), 2u);

  const json pins = json::parse(R"([{"bodyStyle":1},{"bodyStyle":2},{"bodyStyle":2.0},{"bodyStyle":"3"},{}])");
  EXPECT_EQ(kcore::records_of_first_body_style(pins).size(), 4u);

  const json layers = json::parse(R"(["F.Cu", "b.cu", 3, "In1.Cu"])");
  EXPECT_EQ(json(kcore::elements_not_named(layers, {"F.Cu", "B.Cu"})), json::parse(R"([3, "In1.Cu"])"));

  const json findings = json::parse(R"([{"severity":"warning","n":1},{"severity":"error","n":2},{"severity":"error","n":3}])");
  ASSERT_NE(kcore::first_error_record(findings), nullptr);
  EXPECT_EQ((*kcore::first_error_record(findings))["n"], 2);
  EXPECT_EQ(kcore::first_error_record(json::array()), nullptr);

  const json items = json::parse(R"([{"kind":"footprint","name":"U1"},{"kind":"footprint","name":"U9"},{"kind":"zone"}])");
  ASSERT_NE(kcore::first_not_footprint_or_unknown(items, {"U1"}), nullptr);
  EXPECT_EQ((*kcore::first_not_footprint_or_unknown(items, {"U1"}))["name"], "U9");
  EXPECT_EQ((*kcore::first_not_footprint_or_unknown(items, {"U1", "U9"}))["kind"], "zone");

  const auto silk = kcore::first_silk_entry(json::parse(R"({"F.Cu":1,"F.SilkS":2,"B.SilkS":3})"));
  ASSERT_TRUE(silk);
  EXPECT_EQ(silk->first, "B.SilkS") << "object keys are in sorted order";

  const json packages = json::parse(R"([{"warnings":[{"code":"w1"},{"code":"w2"}]},{},{"warnings":[{"code":"w1"}]}])");
  EXPECT_EQ(kcore::package_warning_codes(packages), json::parse(R"(["w1","w2","w1"])"));
  EXPECT_EQ(kcore::count_code(packages[0]["warnings"], "w1"), 1u);
}

TEST(RecordPicks, ListTests) {
  struct Case {
    const char* list;
    bool xy, height, second, number;
  };
  const Case cases[] = {
      {R"([[1,2]])", true, false, true, false},
      {R"([["a",2]])", false, false, true, false},
      {R"([[1]])", false, false, false, false},
      {R"([{"designator":{"heightMm":1.2}}])", false, true, false, false},
      {R"([{"designator":{"heightMm":"1.2"}}, 3])", false, false, false, true},
      {R"({})", false, false, false, false},
  };
  for (const Case& c : cases) {
    const json list = json::parse(c.list);
    EXPECT_EQ(kcore::any_xy_pair(list), c.xy) << c.list;
    EXPECT_EQ(kcore::any_designator_height(list), c.height) << c.list;
    EXPECT_EQ(kcore::any_second_item_number(list), c.second) << c.list;
    EXPECT_EQ(kcore::any_number(list), c.number) << c.list;
  }
}

TEST(RecordPicks, FootprintsWithUnitsFoundByReferenceInTheBoardText) {
  const std::string board = R"B((kicad_pcb (version 20240108)
  (footprint "Lib:Dual" (layer "F.Cu")
    (property "Reference" "U1" (at 0 0))
    (property "Value" "has (units" (at 0 0))
  )
  (footprint "Lib:Single" (layer "F.Cu")
    (property "Reference" "U2" (at 0 0))
    (fp_text user ")" (at 0 0))
  )
  (footprint "Lib:Old" (layer "F.Cu")
    (fp_text reference "U3" (at 0 0))
    (units 2)
  )
))B";
  const json records = json::parse(R"([{"ref":"U1"},{"ref":"U2"},{"ref":"U3"},{"ref":"U4"}])");
  EXPECT_EQ(kcore::refs_with_units_in_board(records, board), (std::vector<std::string>{"U1", "U3"}));
}

TEST(PlacementRowTest, FoundIgnoringCaseOrAPartNotFoundReply) {
  const json parts = json::parse(R"([{"ref":"C1","x":1},{"ref":"R1","x":10.5,"y":-2,"rotation":"90","side":"bottom"}])");
  auto row = kcore::placement_row(parts, "r1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->x, 10.5);
  EXPECT_EQ(row->y, -2.0);
  EXPECT_EQ(row->rotation, 0.0) << "a text is not a number";
  EXPECT_EQ(row->side, "bottom");
  row = kcore::placement_row(parts, "C1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->side, "");
  row = kcore::placement_row(parts, "U7");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().code, "part_not_found");
  EXPECT_EQ(row.error().message, "U7 is not on the board");
  EXPECT_EQ(row.error().detail_or_empty(), json::object()) << "the verb words the advice";
}

TEST(RecordJson, InstallRecordHasItsSevenKeys) {
  const json j = kcore::kicad_install_json("10.0.6", "/usr", "/usr/bin", "/usr/bin/kicad-cli", "10.0.6",
                                           "path", false);
  EXPECT_EQ(j.dump(), R"({"baseDir":"/usr","binDir":"/usr/bin","cliVersion":"10.0.6","kicadCli":"/usr/bin/kicad-cli","perUser":false,"source":"path","version":"10.0.6"})");
  EXPECT_EQ(kcore::kicad_install_json("", std::string("/bad\xff"), "", "", "", "", true)["baseDir"],
            "/bad\xef\xbf\xbd");
}

TEST(FolderScans, ExactExtensionsOnly) {
  const fs::path dir = trelvo_test::make_temp_dir();
  for (const char* name : {"R_0603.kicad_mod", "Board.KICAD_MOD", "view.svg", "model.cm", "x.kicad_mod.bak",
                           "bad.kicad_mod"}) {
    std::ofstream(dir / name) << "(footprint \"x\")";
  }
  std::ofstream(dir / "bad.kicad_mod", std::ios::binary) << "\xff\xfe";
  fs::create_directory(dir / "folder.kicad_mod");
  EXPECT_EQ(kcore::files_with_extension(dir, "svg"), std::vector<fs::path>{dir / "view.svg"});
  EXPECT_EQ(kcore::files_with_extension(dir, "cm"), std::vector<fs::path>{dir / "model.cm"});
  EXPECT_EQ(kcore::footprint_names_in(dir), (std::vector<std::string>{"R_0603", "bad", "folder"}));
  const auto texts = kcore::footprint_texts_in(dir);
  ASSERT_EQ(texts.size(), 1u) << "not UTF-8 and folders are skipped";
  EXPECT_EQ(texts[0].first, "R_0603");
  EXPECT_EQ(texts[0].second, "(footprint \"x\")");
  EXPECT_TRUE(kcore::files_with_extension(dir / "missing", "svg").empty());
  fs::remove_all(dir);
}

TEST(SpiceField, NumbersOrParsedTextElseTheNamedFailure) {
  auto parse = [](std::string_view s) -> std::optional<double> {
    if (s == "100p") return 100e-12;
    return std::nullopt;
  };
  const json sweep = json::parse(R"({"start":1.5,"stop":"100p","step":"lots"})");
  EXPECT_EQ(*kcore::spice_number_field(sweep, "start", "the sweep", parse), 1.5);
  EXPECT_EQ(*kcore::spice_number_field(sweep, "stop", "the sweep", parse), 100e-12);
  for (const char* field : {"step", "missing"}) {
    const auto bad = kcore::spice_number_field(sweep, field, "the sweep", parse);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "the sweep needs " + std::string(field) + " (a number, or SPICE text like 100p)");
  }
}

}  // namespace
