// Placing symbols and embedding their library definitions, checked by
// kicad-cli 10 on the sheets we write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

kcore::SexprNode library_symbol(const std::string& lib, const std::string& name) {
  const fs::path file = kSymbols9 / (lib + ".kicad_sym");
  EXPECT_TRUE(fs::exists(file)) << "missing KiCad symbol library " << file << " (install kicad-symbols)";
  auto sym = kcore::load_symbol_flattened(read_file(file), name);
  EXPECT_TRUE(sym) << sym.error().message;
  return sym ? *sym : kcore::SexprNode{};
}

kcore::SchematicSheet blank_sheet() {
  auto s = kcore::parse_schematic(kcore::blank_sheet_text().first);
  EXPECT_TRUE(s);
  return std::move(*s);
}

const char* kTwoUnitDef =
    "(symbol \"Dual\" (property \"Reference\" \"U\") (property \"Value\" \"\") (property \"Sim.Pins\" \"1=a\") "
    "(property \"ki_keywords\" \"x\") (symbol \"Dual_1_1\" (pin passive line (at 0 0 0) (number \"1\")) (pin passive "
    "line (at 0 2 0) (number \"2\")) (pin passive line (at 0 4 0) (number \"3\"))) (symbol \"Dual_2_1\" (pin passive "
    "line (at 0 0 0) (number \"5\")) (pin passive line (at 0 2 0) (number \"6\")) (pin passive line (at 0 4 0) "
    "(number \"7\"))) (symbol \"Dual_0_1\" (pin power_in line (at 0 8 0) (number \"4\")) (pin power_in line (at 0 9 "
    "0) (number \"8\"))))";

TEST(SchPlacing, APlacedSymbolCarriesFieldsPinsAndItsInstance) {
  auto sheet = kcore::parse_schematic(
      "(kicad_sch\n\t(version 20250114)\n\t(uuid \"root-uuid\")\n\t(paper \"A4\")\n\t(title_block\n\t\t(title "
      "\"t\")\n\t)\n\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n");
  ASSERT_TRUE(sheet);
  sheet->projectName = "amp";
  const auto def = snippet("(symbol \"R\" (property \"Reference\" \"R\") (property \"Value\" \"\") "
                           "(property \"Datasheet\" \"ds\") (symbol \"R_1_1\" (pin passive line (at 0 3.81 270) "
                           "(number \"1\")) (pin passive line (at 0 -3.81 90) (number \"2\"))))");
  kcore::PlaceRequest req{"Device:R", "R1", 100, 50.00004, -90, std::nullopt, std::string("R_0603"), 1};
  auto info = kcore::place_symbol(*sheet, req, &def);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->libSymbolAdded);
  EXPECT_FALSE(info->isPower);
  EXPECT_EQ(info->pinNumbers, (std::vector<std::string>{"1", "2"}));
  const auto& root = sheet->doc.root;
  // The definition lands right after the title block, named by the full lib id.
  EXPECT_TRUE(kcore::sexpr_head_is(root.children[5], "lib_symbols"));
  EXPECT_EQ(kcore::sexpr_arg(root.children[5].children[1], 0), std::string("Device:R"));
  const auto idx = kcore::symbol_index_by_reference(root, "R1");
  ASSERT_TRUE(idx);
  EXPECT_TRUE(kcore::sexpr_head_is(root.children[*idx + 1], "sheet_instances"));
  std::string text = kcore::sexpr_compact_text(root.children[*idx]);
  text.replace(text.find(info->uuid), info->uuid.size(), "U");
  for (std::size_t at; (at = text.find("(pin \"")) != std::string::npos;) {
    const std::size_t end = text.find("))", at);
    text.replace(at, end + 2 - at, "(PIN)");
  }
  EXPECT_EQ(text,
            "(symbol (lib_id \"Device:R\") (at 100 50 270) (unit 1) (exclude_from_sim no) (in_bom yes) (on_board yes) "
            "(dnp no) (fields_autoplaced yes) (uuid \"U\") (property \"Reference\" \"R1\" (at 102.54 48.73 0) (effects "
            "(font (size 1.27 1.27)) (justify left))) (property \"Value\" \"R\" (at 102.54 51.27 0) (effects (font "
            "(size 1.27 1.27)) (justify left))) (property \"Footprint\" \"R_0603\" (at 100 50 0) (effects (font (size "
            "1.27 1.27)) (hide yes))) (property \"Datasheet\" \"ds\" (at 100 50 0) (effects (font (size 1.27 1.27)) "
            "(hide yes))) (property \"Description\" \"\" (at 100 50 0) (effects (font (size 1.27 1.27)) (hide yes))) "
            "(PIN) (PIN) (instances (project \"amp\" (path \"/root-uuid\" (reference \"R1\") (unit 1)))))");

  struct Bad { kcore::PlaceRequest req; const char* message; };
  const Bad bad[] = {
      {{"Device:R", " ", 0, 0, 0, {}, {}, 1}, "reference is required"},
      {{"Device:C", "R1", 0, 0, 0, {}, {}, 1}, "reference R1 is already placed on this sheet"},
      {{"Device:R", "R1", 0, 0, 0, {}, {}, 1}, "reference R1 unit 1 is already placed on this sheet"},
      {{"Device:R", "R2", 0, 0, 45, {}, {}, 1}, "rotation must be 0, 90, 180 or 270 (got 45)"},
      {{"Device:R", "R2", 0, 0, -45, {}, {}, 1}, "rotation must be 0, 90, 180 or 270 (got 315)"},
      {{"Device:L", "L1", 0, 0, 0, {}, {}, 1}, "no lib_symbols entry for Device:L in the sheet and no library block supplied"},
  };
  for (const Bad& b : bad) {
    auto r = kcore::place_symbol(*sheet, b.req, nullptr);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message, b.message);
  }
  // Unannotated references repeat; a trailing blank makes another reference.
  for (const char* ref : {"R?", "R?", "R1 "}) {
    kcore::PlaceRequest again{"Device:R", ref, 10, 10, 0, {}, {}, 1};
    EXPECT_TRUE(kcore::place_symbol(*sheet, again, nullptr)) << ref;
  }
  EXPECT_EQ(kcore::symbol_indices_by_reference(root, "R?").size(), 2u);
  const auto bad_block = snippet("(pin \"1\")");
  kcore::PlaceRequest l1{"Device:L", "L1", 0, 0, 0, {}, {}, 1};
  auto refused = kcore::place_symbol(*sheet, l1, &bad_block);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "library symbol block must be (symbol \"Name\" ...)");
}

TEST(SchPlacing, UnitsPinEntriesPowerAndPaths) {
  auto sheet = kcore::parse_schematic(
      "(kicad_sch (uuid \"sub\") (symbol (lib_id \"X:Y\") (property \"Reference\" \"X1\") (instances (project "
      "\"demo\" (path \"/A/B\" (reference \"X1\"))))) (symbol (lib_id \"X:Y\") (property \"Reference\" "
      "\"#PWR01\")) (symbol (lib_id \"X:Y\") (property \"Reference\" \"#PWR3\")))");
  ASSERT_TRUE(sheet);
  const auto dual = snippet(kTwoUnitDef);
  kcore::PlaceRequest u1{"Lib:Dual", "U1", 0, 0, 0, {}, {}, 2};
  auto info = kcore::place_symbol(*sheet, u1, &dual);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->pinNumbers, (std::vector<std::string>{"5", "6", "7", "4", "8"}));
  u1.unit = 1;
  ASSERT_TRUE(kcore::place_symbol(*sheet, u1, nullptr));
  const auto& root = sheet->doc.root;
  const auto& placed = root.children[kcore::symbol_indices_by_reference(root, "U1")[0]];
  EXPECT_EQ(kcore::sexpr_compact_text(*kcore::sexpr_find_child(placed, "instances")),
            "(instances (project \"demo\" (path \"/A/B\" (reference \"U1\") (unit 2))))");
  EXPECT_EQ(kcore::property_value(placed, "Value"), std::string("Dual"));
  EXPECT_EQ(kcore::property_value(placed, "Sim.Pins"), std::string("1=a"));
  EXPECT_EQ(kcore::property_value(placed, "ki_keywords"), std::nullopt);
  EXPECT_EQ(kcore::next_power_reference(root), "#PWR02");

  const auto common_first = snippet(
      "(symbol \"Dual\" (symbol \"Dual_0_1\" (pin power_in line (at 0 8 0) (number \"4\")) (pin power_in line (at 0 "
      "9 0) (number \"8\"))) (symbol \"Dual_2_1\" (pin passive line (at 0 0 0) (number \"5\")) (pin passive line "
      "(at 0 2 0) (number \"6\")) (pin passive line (at 0 4 0) (number \"7\"))) (symbol \"Dual_2_2\" (pin passive "
      "line (at 0 0 0) (number \"5\"))))");
  EXPECT_EQ(kcore::lib_symbol_pin_numbers(common_first, "Dual", 2),
            (std::vector<std::string>{"4", "8", "5", "6", "7"}));

  auto blank = kcore::parse_schematic("(kicad_sch (lib_symbols))");
  ASSERT_TRUE(blank);
  EXPECT_EQ(kcore::next_power_reference(blank->doc.root), "#PWR01");
  kcore::PlaceRequest r1{"Lib:Dual", "U1", 0, 0, 0, {}, {}, 1};
  auto no_root_uuid = kcore::place_symbol(*blank, r1, &dual);
  ASSERT_FALSE(no_root_uuid);
  EXPECT_EQ(no_root_uuid.error().message,
            "the schematic has no (uuid ...) at the root; cannot build the symbol instances path");
}

TEST(SchPlacing, PinEntriesFollowTheDefinition) {
  auto sym = snippet(
      "(symbol (lib_id \"a:b\") (pin \"1\" (uuid \"p1\")) (pin \"2\" (uuid \"p2\")) (pin \"3\" (uuid \"p3\")) "
      "(instances))");
  const auto [added, removed] = kcore::sync_symbol_pins(sym, {"1", "3", "4"});
  EXPECT_EQ(added, (std::vector<std::string>{"4"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"2"}));
  EXPECT_EQ(kcore::pin_entry_numbers(sym), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_TRUE(kcore::sexpr_head_is(sym.children.back(), "instances"));

  auto root = snippet("(kicad_sch (uuid \"r\") (lib_symbols (symbol \"a:b\" (power))))");
  const auto other = snippet("(symbol \"b\" (property \"Value\" \"other\"))");
  auto again = kcore::ensure_lib_symbol(root, "a:b", other);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(kcore::sexpr_compact_text(root), "(kicad_sch (uuid \"r\") (lib_symbols (symbol \"a:b\" (power))))");
  EXPECT_TRUE(kcore::check_rotation(-90).ok());
  EXPECT_EQ(*kcore::check_rotation(-90), 270);
  EXPECT_EQ(*kcore::check_rotation(450), 90);
  EXPECT_EQ(kcore::check_rotation(12.5).error().message, "rotation must be 0, 90, 180 or 270 (got 12.5)");
  EXPECT_EQ(kcore::check_rotation(std::nan("")).error().message, "rotation must be 0, 90, 180 or 270 (got NaN)");
}

TEST(SchPlacing, LibrarySymbolsFlattenTheirAncestors) {
  const auto lm358 = library_symbol("Amplifier_Operational", "LM358");
  EXPECT_EQ(kcore::sexpr_child_value(lm358, "extends"), std::nullopt);
  EXPECT_EQ(kcore::property_value(lm358, "Value"), std::string("LM358"));
  EXPECT_EQ(kcore::lib_symbol_unit_count(lm358, "LM358"), 3u);
  EXPECT_FALSE(kcore::lib_symbol_pins(lm358, "LM358", 1, 1).empty());
  auto missing = kcore::load_symbol_flattened("(kicad_symbol_lib (symbol \"A\") (symbol \"B\"))", "C");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "symbol C not found in the library (2 symbols)");
  auto not_lib = kcore::load_symbol_flattened("(kicad_sch)", "C");
  ASSERT_FALSE(not_lib);
  EXPECT_EQ(not_lib.error().message, "not a symbol library: the root list is (kicad_sch)");
}

// The pins of an ERC report's pin_not_connected violations, as "Ref pin n" texts.
std::vector<std::string> unconnected_pins(const json& report) {
  std::vector<std::string> out;
  for (const json& sheet : report.value("sheets", json::array()))
    for (const json& v : sheet.value("violations", json::array())) {
      if (v.value("type", "") != "pin_not_connected") continue;
      for (const json& item : v.value("items", json::array())) out.push_back(item.value("description", ""));
    }
  return out;
}

TEST(SchPlacing, KicadSeesPlacedSymbolsWiredTogether) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-sch-place-");
  auto sheet = blank_sheet();
  auto& root = sheet.doc.root;
  const auto lm358 = library_symbol("Amplifier_Operational", "LM358");
  const auto r = library_symbol("Device", "R");
  const auto gnd = library_symbol("power", "GND");
  ASSERT_TRUE(kcore::place_symbol(sheet, {"Amplifier_Operational:LM358", "U1", 101.6, 101.6, 0, {}, {}, 1}, &lm358));
  ASSERT_TRUE(kcore::place_symbol(sheet, {"Amplifier_Operational:LM358", "U1", 101.6, 152.4, 0, {}, {}, 3}, nullptr));
  ASSERT_TRUE(kcore::place_symbol(sheet, {"Device:R", "R1", 139.7, 101.6, 90, {}, {}, 1}, &r));
  const std::string pwr = kcore::next_power_reference(root);
  auto g = kcore::place_symbol(sheet, {"power:GND", pwr, 76.2, 127, 0, {}, {}, 1}, &gnd);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->isPower);
  auto pin = [&](const char* a) {
    auto p = kcore::find_symbol_pin(root, a);
    EXPECT_TRUE(p) << a << ": " << (p ? "" : p.error().message);
    return p ? kcore::SchPoint{p->x, p->y} : kcore::SchPoint{};
  };
  // U1 output to R1, U1's inverting input down to ground, ground also to U1's V- pin.
  const auto out = pin("U1.1"), r1 = pin("R1.1"), inv = pin("U1.2"), gp = pin(std::string(pwr + ".1").c_str()),
             vminus = pin("U1.4");
  ASSERT_TRUE(kcore::add_wires(root, {out, {r1.x, out.y}, r1}));
  ASSERT_TRUE(kcore::add_wires(root, {inv, {gp.x, inv.y}, gp}));
  ASSERT_TRUE(kcore::add_wires(root, {vminus, {gp.x, vminus.y}, gp}));
  ASSERT_TRUE(kcore::add_label(root, "OUT", kcore::LabelKind::Local, (out.x + r1.x) / 2, out.y, 0));
  const fs::path file = t.path / "wired.kicad_sch";
  write_file(file, kcore::sexpr_to_text(sheet.doc));
  auto reread = kcore::read_schematic(file);
  ASSERT_TRUE(reread) << reread.error().message;

  const fs::path report = t.path / "erc.json";
  auto run = run_kicad_cli(kCli10, {"sch", "erc", "--format", "json", "-o", report.string(), file.string()});
  ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.stderr_text << run.stdout_text;
  const json erc = json::parse(read_file(report));
  // Exactly the pins left open are reported; every wired pin is connected.
  std::vector<std::string> loose;
  for (const std::string& d : unconnected_pins(erc)) loose.push_back(d.substr(0, d.find(" [")));
  std::sort(loose.begin(), loose.end());
  EXPECT_EQ(loose, (std::vector<std::string>{"Symbol R1 Pin 2", "Symbol U1 Pin 3", "Symbol U1 Pin 8"}));
  const auto svg = run_kicad_cli(kCli10, {"sch", "export", "svg", "-o", (t.path / "svg").string(), file.string()});
  EXPECT_EQ(svg.exit_code, 0) << svg.stderr_text;
}

}  // namespace

namespace {

TEST(SchPlacing, LibrarySymbolsResolveThroughTheProjectTable) {
  trelvo_test::TempDir t("zelk-sch-place-");
  write_file(t.path / "sym-lib-table",
       "(sym_lib_table (version 7)\n"
       "  (lib (name \"Dev\")(type \"KiCad\")(uri \"" + (kSymbols9 / "Device.kicad_sym").string() + "\")(options \"\")(descr \"\"))\n"
       "  (lib (name \"Mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/mine.kicad_sym\")(options \"\")(descr \"\")))\n");
  write_file(t.path / "mine.kicad_sym", "(kicad_symbol_lib (symbol \"A:B\" (property \"Value\" \"colon\")))");
  kcore::KicadPaths paths;  // no KiCad settings folder: only the project table counts
  auto r = kcore::load_library_symbol("Dev:R", paths, t.path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(kcore::sexpr_arg(*r, 0), std::string("R"));
  auto colon = kcore::load_library_symbol("Mine:A:B", paths, t.path);  // item names may hold ':'
  ASSERT_TRUE(colon) << colon.error().message;
  EXPECT_EQ(kcore::property_value(*colon, "Value"), std::string("colon"));
  struct Bad { const char* id; const char* code; };
  const Bad bad[] = {{"R", "bad_arg"}, {"Nope:R", "library_not_found"}, {"Dev:NoSuchPart", "symbol_not_found"}};
  for (const Bad& b : bad) {
    auto e = kcore::load_library_symbol(b.id, paths, t.path);
    ASSERT_FALSE(e) << b.id;
    EXPECT_EQ(e.error().code, b.code) << b.id << ": " << e.error().message;
  }
}

}  // namespace
