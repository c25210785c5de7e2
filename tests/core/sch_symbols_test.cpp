// Placed and library symbols: lib names, units, pins on the sheet, pin
// addresses, properties.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/core/sch_test_helpers.h"

namespace {

using namespace sch_test;
using nlohmann::json;

kcore::SchematicSheet load_fixture() {
  auto sheet = kcore::read_schematic(fixture("symbols.kicad_sch"));
  EXPECT_TRUE(sheet) << sheet.error().message;
  return std::move(*sheet);
}

const kcore::SexprNode& child(const kcore::SchematicSheet& s, std::string_view ref, int nth = 0) {
  const auto idx = kcore::symbol_indices_by_reference(s.doc.root, ref);
  return s.doc.root.children.at(idx.at(nth));
}

TEST(SchSymbols, LibIdsSplitAtTheFirstColon) {
  EXPECT_EQ(kcore::lib_id_item_name("Device:R"), "R");
  EXPECT_EQ(kcore::lib_id_item_name("Lib:Odd:Name"), "Odd:Name");
  EXPECT_EQ(kcore::lib_id_item_name("Bare"), "Bare");
  EXPECT_EQ(kcore::split_lib_id("Lib:Odd:Name"), std::make_pair(std::string("Lib"), std::string("Odd:Name")));
  EXPECT_EQ(kcore::symbol_lib_name(snippet("(symbol (lib_id \"Device:R\") (lib_name \"R_1\"))")), "R_1");
  EXPECT_EQ(kcore::symbol_lib_name(snippet("(symbol (lib_id \"Device:R\"))")), "Device:R");
}

TEST(SchSymbols, UnitCountsComeFromSubSymbolNames) {
  struct Case { const char* def; const char* item; std::uint32_t units; };
  const Case cases[] = {
      {"(symbol \"Device:R\" (symbol \"R_0_1\") (symbol \"R_1_1\"))", "R", 1},
      {"(symbol \"L:OPAMP\" (symbol \"OPAMP_1_1\") (symbol \"OPAMP_2_1\") (symbol \"OPAMP_3_1\"))", "OPAMP", 3},
      {"(symbol \"L:R\" (symbol \"X_1_1\") (symbol \"X_4_1\"))", "R", 1},
      {"(symbol \"L:LM358_DUAL\" (symbol \"LM358_DUAL_2_1\"))", "LM358_DUAL", 2},
      {"(symbol \"L:R\" (symbol \"R_+2_1\") (symbol \"R_x_1\") (symbol \"R_7\"))", "R", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::lib_symbol_unit_count(snippet(c.def), c.item), c.units) << c.def;
}

TEST(SchSymbols, PinsOfOneUnitAndBodyStyle) {
  const auto sheet = load_fixture();
  const auto* def = kcore::find_lib_symbol(sheet.doc.root, "Amp:LM358_DUAL");
  ASSERT_NE(def, nullptr);
  struct Case { std::uint32_t unit, style; std::vector<std::string> numbers; };
  const Case cases[] = {
      {1, 1, {"3", "1", "4"}}, {2, 1, {"5", "4"}}, {2, 2, {"9"}}, {3, 1, {"8", "4"}}};
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : kcore::lib_symbol_pins(*def, "LM358_DUAL", c.unit, c.style)) got.push_back(p.number);
    EXPECT_EQ(got, c.numbers) << c.unit << "/" << c.style;
  }
  const auto unit3 = kcore::lib_symbol_pins(*def, "LM358_DUAL", 3, 1);
  EXPECT_TRUE(unit3[0].hidden);   // bare hide
  EXPECT_TRUE(unit3[1].hidden);   // (hide yes)
  EXPECT_EQ(unit3[0].electricalType, "power_in");
  EXPECT_EQ(unit3[0].unit, 3u);
  EXPECT_EQ(unit3[1].unit, 0u);
  EXPECT_FALSE(kcore::pin_hidden(snippet("(pin passive line (hide no))")));
  EXPECT_FALSE(kcore::pin_hidden(snippet("(pin passive line (hide))")));
}

TEST(SchSymbols, PinsLandOnTheSheetThroughRotationAndMirror) {
  const auto sheet = load_fixture();
  struct Case { const char* ref; const char* pin; double x, y, dx, dy; };
  const Case cases[] = {
      {"R1", "1", 100, 46.19, 0, -1}, {"R1", "2", 100, 53.81, 0, 1},
      {"R2", "1", 116.19, 50, -1, 0}, {"R3", "1", 140, 53.81, 0, 1},
      {"U1", "5", 52.38, 77.46, -1, 0}, {"U1", "1", 67.62, 40, 1, 0},
  };
  for (const Case& c : cases) {
    auto pin = kcore::find_symbol_pin(sheet.doc.root, std::string(c.ref) + "." + c.pin);
    ASSERT_TRUE(pin) << c.ref << "." << c.pin << ": " << pin.error().message;
    EXPECT_DOUBLE_EQ(pin->x, c.x) << c.ref << "." << c.pin;
    EXPECT_DOUBLE_EQ(pin->y, c.y) << c.ref << "." << c.pin;
    EXPECT_DOUBLE_EQ(pin->dirX, c.dx) << c.ref << "." << c.pin;
    EXPECT_DOUBLE_EQ(pin->dirY, c.dy) << c.ref << "." << c.pin;
    for (double v : {pin->x, pin->y, pin->dirX, pin->dirY})
      EXPECT_FALSE(v == 0 && std::signbit(v)) << "negative zero at " << c.ref << "." << c.pin;
  }
  EXPECT_EQ(kcore::symbol_point_to_sheet({100, 50, 0, std::nullopt}, 2.54, 1.27), std::make_pair(102.54, 48.73));
  EXPECT_EQ(kcore::symbol_point_to_sheet({100, 50, 90, std::nullopt}, 2.54, 0), std::make_pair(100.0, 47.46));
  EXPECT_EQ(kcore::symbol_point_to_sheet({100, 50, 0, 'y'}, 2.54, 0), std::make_pair(97.46, 50.0));
  const auto frame = kcore::symbol_frame({100, 50, 90, std::nullopt});
  EXPECT_EQ(kcore::symbol_point(frame, 2.54, 0), std::make_pair(100.0, 47.46));
}

TEST(SchSymbols, PinAddressesResolveByNumberThenName) {
  const auto sheet = load_fixture();
  struct Case { const char* address; const char* code; const char* message; const char* number; };
  const Case cases[] = {
      {"U1.4", "", "", "4"},  // shared pin: the unit standing first in the file
      {" U1.gnd ", "", "", "4"},
      {"U1.vcc", "pin_not_found", "U1 has no pin vcc (numbers: 5, 4, 3, 1, 4)", ""},
      {"U1.out", "", "", "1"},
      {"R1.99", "pin_not_found", "R1 has no pin 99 (numbers: 1, 2)", ""},
      {"U1", "bad_arg", "pin U1 is not Ref.Pin (e.g. U1.12 or U1.PA10)", ""},
      {"U9.1", "not_found", "no symbol with reference U9 on this sheet", ""},
      {"Q1.1", "lib_symbol_missing", "Q1: its library symbol Gone:MISSING is not in the sheet's lib_symbols", ""},
  };
  for (const Case& c : cases) {
    auto pin = kcore::find_symbol_pin(sheet.doc.root, c.address);
    if (*c.code == 0) {
      ASSERT_TRUE(pin) << c.address << ": " << pin.error().message;
      EXPECT_EQ(pin->number, c.number) << c.address;
      continue;
    }
    ASSERT_FALSE(pin) << c.address;
    EXPECT_EQ(pin.error().code, c.code) << c.address;
    EXPECT_EQ(pin.error().message, c.message) << c.address;
  }
  // U1 unit 2 stands first, so U1.4 is its copy of the shared pin.
  auto shared = kcore::find_symbol_pin(sheet.doc.root, "U1.4");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->unit, 2u);
  // The symbol whose definition is missing is left out of the listing only.
  const auto all = kcore::collect_symbol_pins(sheet.doc.root);
  EXPECT_EQ(all.size(), 2u + 2 + 2 + 2 + 3);
}

TEST(SchSymbols, UnitsPropertiesAndPlacementRead) {
  struct Case { const char* node; std::uint32_t unit, style; };
  const Case cases[] = {
      {"(symbol (unit 2.7))", 2, 1}, {"(symbol (unit -1))", 0, 1}, {"(symbol (unit x) (convert 2))", 1, 2},
      {"(symbol (body_style 3) (convert 2))", 1, 3}, {"(symbol (unit 1e12))", 4294967295u, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kcore::symbol_unit(snippet(c.node)), c.unit) << c.node;
    EXPECT_EQ(kcore::symbol_body_style(snippet(c.node)), c.style) << c.node;
  }
  const auto sym = snippet("(symbol (at 1 x 90) (mirror z) (property \"Value\") (property \"Value\" \"10k\"))");
  const auto pl = kcore::symbol_placement(sym);
  EXPECT_EQ(pl.x, 1);
  EXPECT_EQ(pl.y, 0);
  EXPECT_EQ(pl.angle, 90);
  EXPECT_FALSE(pl.mirror);
  EXPECT_EQ(kcore::property_value(sym, "Value"), std::nullopt);
  EXPECT_EQ(kcore::property_value(sym, "value"), std::nullopt);

  struct Hide { const char* prop; bool hidden; };
  const Hide hides[] = {
      {"(property \"A\" \"1\" (effects (hide yes)))", true}, {"(property \"A\" \"1\" (effects (hide)))", true},
      {"(property \"A\" \"1\" (effects hide))", true}, {"(property \"A\" \"1\" (effects (hide no)))", false},
      {"(property \"A\" \"1\" (effects (hide no) hide))", true}, {"(property \"A\" \"1\")", false},
  };
  for (const Hide& h : hides) EXPECT_EQ(kcore::property_hidden(snippet(h.prop)), h.hidden) << h.prop;
  EXPECT_EQ(kcore::property_json(snippet("(property \"Reference\" \"R1\" (at 1.00004 2 90) (effects hide))")),
            json({{"name", "Reference"}, {"value", "R1"}, {"at", {1.0, 2.0}}, {"angle", 90.0}, {"hidden", true}}));
  EXPECT_EQ(kcore::property_json(snippet("(property)"))["at"], json(nullptr));
}

TEST(SchSymbols, LookupsAndKeepFilters) {
  const auto sheet = load_fixture();
  const auto& root = sheet.doc.root;
  EXPECT_EQ(kcore::symbol_indices_by_reference(root, "U1").size(), 2u);
  EXPECT_EQ(kcore::symbol_index_by_reference(root, "U1"), kcore::symbol_indices_by_reference(root, "U1")[0]);
  EXPECT_EQ(kcore::symbol_indices_by_lib_name(root, "Device:R").size(), 3u);
  EXPECT_FALSE(kcore::require_symbols_by_reference(root, "r1"));
  EXPECT_EQ(kcore::lib_symbol_names(*kcore::sexpr_find_child(root, "lib_symbols")),
            (std::vector<std::string>{"Device:R", "Amp:LM358_DUAL"}));
  EXPECT_EQ(kcore::pin_entry_numbers(child(sheet, "R1")), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(kcore::is_placed_symbol(*kcore::find_lib_symbol(root, "Device:R")));
  EXPECT_FALSE(kcore::keep_unless_extends(snippet("(extends \"X\")")));
  EXPECT_TRUE(kcore::keep_unless_extends(snippet("(lib_name \"X\")")));
  EXPECT_FALSE(kcore::keep_unless_lib_name(snippet("(lib_name \"X\")")));
  EXPECT_FALSE(kcore::keep_unless_definition_named(snippet("(symbol \"N\")"), "N"));
  EXPECT_TRUE(kcore::keep_unless_definition_named(snippet("(symbol)"), "N"));
  const std::vector<std::string> wanted{"1", "3"};
  EXPECT_TRUE(kcore::keep_pin_entry_if_wanted(snippet("(pin \"3\")"), wanted));
  EXPECT_FALSE(kcore::keep_pin_entry_if_wanted(snippet("(pin \"2\")"), wanted));
  EXPECT_TRUE(kcore::keep_pin_entry_if_wanted(snippet("(pin)"), wanted));
  EXPECT_TRUE(kcore::keep_pin_entry_if_wanted(snippet("(uuid \"2\")"), wanted));
  EXPECT_EQ(kcore::sheet_names(snippet("(x (sheet (property \"Sheetname\" \"A\")) (sheet) (sheet (property "
                                       "\"Sheetname\" \"B\")))")),
            (std::vector<std::string>{"A", "B"}));
}

}  // namespace
