// The tour's featured part cut out of a small project built from KiCad's own
// STM32G431 symbol and LQFP-48 footprint: the library and footprint files
// that kicad-cli 9 and 10 plot, and where the part sits on sheet and board.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/demo/featured_part.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace kdemo = kcore::demo;

constexpr const char* kFeaturedSymbolLib = "/usr/share/kicad/symbols/MCU_ST_STM32G4.kicad_sym";
constexpr const char* kFeaturedFootprintMod = "/usr/share/kicad/footprints/Package_QFP.pretty/LQFP-48_7x7mm_P0.5mm.kicad_mod";
constexpr const char* kFeaturedSymbolId = "MCU_ST_STM32G4:STM32G431C_6-8-B_Tx";
constexpr const char* kFeaturedFootprintId = "Package_QFP:LQFP-48_7x7mm_P0.5mm";

std::string featured_fixture_replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A sheet whose lib_symbols holds the library's symbol and which places it
// as U5 at (x, y); `paper` is the paper list.
std::string mini_schematic(const std::string& paper, double x, double y) {
  const std::string lib = trelvo_test::read_file(kFeaturedSymbolLib);
  const std::size_t at = lib.find("(symbol \"STM32G431C_6-8-B_Tx\"");
  std::string symbol(kdemo::sexpr_block_extent(lib, at));
  symbol = featured_fixture_replaced(symbol, "(symbol \"STM32G431C_6-8-B_Tx\"", std::string("(symbol \"") + kFeaturedSymbolId + "\"");
  const std::string at_text = "(at " + std::to_string(x) + " " + std::to_string(y) + " 0)";
  return "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"0b5c3e49-8a3c-4b61-9d4e-0c1f2a3b4c5d\")\n\t" +
         paper + "\n\t(lib_symbols\n\t\t" + symbol + "\n\t)\n\t(symbol\n\t\t(lib_id \"" + kFeaturedSymbolId + "\")\n\t\t" +
         at_text + "\n\t\t(unit 1)\n\t\t(property \"Reference\" \"U5\"\n\t\t\t(at 0 0 0)\n\t\t)\n\t)\n)\n";
}

// A board holding the footprint as U5 at (at_x, at_y), with a net and a pin
// function on its first pad, inside a 100 x 60 mm outline at (50, 50).
std::string mini_board(double at_x, double at_y) {
  std::string fp = trelvo_test::read_file(kFeaturedFootprintMod);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = fp.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(fp.substr(from, nl - from));
  std::string body = "\t(footprint \"" + std::string(kFeaturedFootprintId) + "\"\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("\t(version") || line.starts_with("\t(generator")) continue;
    body += "\t" + line + "\n";
    if (line == "\t(layer \"F.Cu\")")
      body += "\t\t(uuid \"5e0b7c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b\")\n\t\t(at " + std::to_string(at_x) + " " +
              std::to_string(at_y) + ")\n";
    if (line.starts_with("\t(pad \"1\""))
      body += "\t\t\t(net 1 \"/PA0\")\n\t\t\t(pinfunction \"PA0\")\n\t\t\t(pintype \"bidirectional\")\n";
  }
  body = featured_fixture_replaced(body, "(property \"Reference\" \"REF**\"", "(property \"Reference\" \"U5\"");
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(net 0 \"\")\n\t(net 1 \"/PA0\")\n" + body +
         "\t(gr_rect\n\t\t(start 50 50)\n\t\t(end 150 110)\n\t\t(layer \"Edge.Cuts\")\n\t)\n)\n";
}

TEST(TourFeaturedPart, TextHelpers) {
  EXPECT_EQ(kdemo::sexpr_block_extent(R"x(x (a "b)" (c)) tail)x", 2), R"x((a "b)" (c)))x");
  EXPECT_EQ(kdemo::sexpr_block_extent("(a (b", 0), "(a (b");
  EXPECT_EQ(kdemo::read_point_after("(at 10.5 -3 90)", "(at "), std::make_pair(10.5, -3.0));
  EXPECT_FALSE(kdemo::read_point_after("(at 1)", "(at "));
  EXPECT_TRUE(kdemo::is_direct_child_line("\t\t(at 10 20 90)", "(at "));
  EXPECT_FALSE(kdemo::is_direct_child_line("\t\t\t(at 1 2)", "(at "));
  EXPECT_EQ(kdemo::set_property_value(R"(	(property "Value" "x" (at 0 0)))", "Value", "LQFP"),
            R"(	(property "Value" "LQFP" (at 0 0)))");
  EXPECT_EQ(kdemo::set_property_value("(at 0 0)", "Value", "LQFP"), "(at 0 0)");
}

TEST(TourFeaturedPart, FocusOnSheetAndBoard) {
  struct Case {
    const char* label;
    std::string paper;
    double x, y;
    double bx, by;
    std::pair<double, double> sheet;
    std::pair<double, double> board;
  };
  const Case cases[] = {
      {"portrait A4, centred", "(paper \"A4\" portrait)", 105, 148.5, 100, 80, {0.5, 0.5}, {0.5, 0.5}},
      {"landscape A4", "(paper \"A4\")", 105, 148.5, 60, 56, {0.354, 0.707}, {0.1, 0.1}},
      {"USLetter measured as A3", "(paper \"USLetter\")", 210, 148.5, 150, 110, {0.5, 0.5}, {1, 1}},
      {"outside the outline is clamped", "", 105, 105, 10, 200, {0.354, 0.5}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sch = mini_schematic(c.paper, c.x, c.y);
    const std::string pcb = mini_board(c.bx, c.by);
    const kdemo::FeaturedIds ids = kdemo::featured_part_ids(sch, pcb, "U5");
    EXPECT_EQ(ids.symbol, kFeaturedSymbolId);
    EXPECT_EQ(ids.footprint, kFeaturedFootprintId);
    const auto focus = kdemo::focus_points(sch, pcb, ids.symbol, "U5");
    ASSERT_TRUE(focus.count("schematic") && focus.count("board"));
    EXPECT_NEAR(focus.at("schematic").first, c.sheet.first, 1e-9);
    EXPECT_NEAR(focus.at("schematic").second, c.sheet.second, 1e-9);
    EXPECT_NEAR(focus.at("board").first, c.board.first, 1e-9);
    EXPECT_NEAR(focus.at("board").second, c.board.second, 1e-9);
  }
  // One circle as the outline: its centre and rim point share a y, so the box is flat.
  const std::string circle = "(kicad_pcb (footprint \"X\" (at 1 1) (property \"Reference\" \"U5\"))"
                             " (gr_circle (start 10 10) (end 20 10) (layer \"Edge.Cuts\")))";
  EXPECT_FALSE(kdemo::focus_points("", circle, std::nullopt, "U5").count("board"));
}

TEST(TourFeaturedPart, TheSameFootprintTwiceGivesTheFeaturedOne) {
  const std::string board = "(kicad_pcb\n\t(footprint \"P:F\"\n\t\t(at 1 2)\n\t\t(property \"Reference\" \"U1\")\n\t)\n"
                            "\t(footprint \"P:F\"\n\t\t(at 10 20 90)\n\t\t(property \"Reference\" \"U5\")\n"
                            "\t\t(pad \"1\" smd rect\n\t\t\t(at 0.5 0)\n\t\t)\n\t)\n)\n";
  const kdemo::PartCut cut = kdemo::featured_footprint_file(board, "P:F", "U5");
  ASSERT_TRUE(cut.text) << cut.message;
  EXPECT_EQ(*cut.text, "(footprint \"LQFP-48_STM32G431\"\n\t(version 20240108)\n\t(generator \"zelk-demo\")\n"
                       "\t\t(property \"Reference\" \"REF**\")\n\t\t(pad \"1\" smd rect\n\t\t\t(at 0.5 0)\n\t\t)\n\t)\n");
  EXPECT_EQ(kdemo::featured_footprint_file(board, "P:F", "U9").message, "P:F U9 not on the board");
  EXPECT_EQ(kdemo::featured_symbol_library("(kicad_sch)", "L:S").message, "no lib_symbols block in the schematic");
  EXPECT_EQ(kdemo::featured_symbol_library("(kicad_sch (lib_symbols))", "L:S").message, "L:S not in lib_symbols");
  const kdemo::PartCut bare = kdemo::featured_symbol_library("(kicad_sch (lib_symbols (symbol \"S\" (pin))))", "S");
  ASSERT_TRUE(bare.text);
  EXPECT_NE(bare.text->find("(symbol \"S\" (pin))"), std::string::npos) << "an id without ':' keeps its name";
}

TEST(TourFeaturedPart, ADerivedSymbolIsFlattenedWithItsParent) {
  const std::string sch = R"((kicad_sch (lib_symbols
  (symbol "L:Base" (property "Reference" "U") (property "Value" "Base")
    (symbol "Base_0_1" (rectangle (start 0 0) (end 1 1)))
    (symbol "Base_1_1" (pin input line (at 0 0 0) (length 1) (name "A") (number "1"))))
  (symbol "L:Child" (extends "Base") (property "Value" "Child") (property "Datasheet" "x.pdf"))
)))";
  const kdemo::PartCut cut = kdemo::featured_symbol_library(sch, "L:Child");
  ASSERT_TRUE(cut.text) << cut.message;
  const std::string& lib = *cut.text;
  EXPECT_EQ(lib.find("extends"), std::string::npos) << lib;
  EXPECT_NE(lib.find("(symbol \"Child\""), std::string::npos) << lib;
  EXPECT_NE(lib.find("(symbol \"Child_1_1\" (pin"), std::string::npos) << lib;
  EXPECT_NE(lib.find("(property \"Value\" \"Child\")"), std::string::npos) << lib;
  EXPECT_NE(lib.find("(property \"Datasheet\" \"x.pdf\")"), std::string::npos) << lib;
  EXPECT_EQ(lib.find("Base"), std::string::npos) << lib;
}

TEST(TourFeaturedPart, TheCutOutFilesPlotInKicadCli9And10) {
  const std::string sch = mini_schematic("(paper \"A4\" portrait)", 105, 148.5);
  const std::string pcb = mini_board(100, 80);
  const kdemo::PartCut symbol = kdemo::featured_symbol_library(sch, kFeaturedSymbolId);
  const kdemo::PartCut footprint = kdemo::featured_footprint_file(pcb, kFeaturedFootprintId, "U5");
  ASSERT_TRUE(symbol.text) << symbol.message;
  ASSERT_TRUE(footprint.text) << footprint.message;
  for (const char* gone : {"(net ", "(pinfunction", "(pintype", "5e0b7c1a", "\"U5\""})
    EXPECT_EQ(footprint.text->find(gone), std::string::npos) << gone;
  EXPECT_NE(footprint.text->find("(property \"Reference\" \"REF**\""), std::string::npos);
  EXPECT_NE(footprint.text->find("(property \"Value\" \"LQFP-48_STM32G431\""), std::string::npos);

  const trelvo_test::TempDir dir("zelk-featured-");
  const fs::path lib = dir.path / "Zelk.kicad_sym";
  const fs::path pretty = dir.path / "Zelk.pretty";
  fs::create_directories(pretty);
  trelvo_test::write_file(lib, *symbol.text);
  trelvo_test::write_file(pretty / "LQFP-48_STM32G431.kicad_mod", *footprint.text);
  for (const char* cli : {trelvo_test::kKicad9, trelvo_test::kKicad10}) {
    SCOPED_TRACE(cli);
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing (scripts/install-deps.sh installs it)";
    const fs::path out = dir.path / (std::string("svg-") + (cli == trelvo_test::kKicad9 ? "9" : "10"));
    for (const char* sub : {"sym", "fp", "bare"}) fs::create_directories(out / sub);
    const auto sym = trelvo_test::run_argv({cli, "sym", "export", "svg", "-o", (out / "sym").string(), lib.string()});
    EXPECT_EQ(sym.exit_code, 0) << sym.out << sym.err;
    const auto fp = trelvo_test::run_argv({cli, "fp", "export", "svg", "-o", (out / "fp").string(), pretty.string()});
    EXPECT_EQ(fp.exit_code, 0) << fp.out << fp.err;
    std::vector<std::string> svgs;
    for (const auto& e : fs::recursive_directory_iterator(out)) svgs.push_back(e.path().filename().string());
    std::sort(svgs.begin(), svgs.end());
    EXPECT_NE(std::find(svgs.begin(), svgs.end(), "LQFP-48_STM32G431.svg"), svgs.end()) << ::testing::PrintToString(svgs);
    EXPECT_TRUE(std::any_of(svgs.begin(), svgs.end(), [](const std::string& n) { return n.starts_with("STM32G431C_6-8-B_Tx"); }))
        << ::testing::PrintToString(svgs);
    const auto bare = trelvo_test::run_argv(
        {cli, "fp", "export", "svg", "-o", (out / "bare").string(), (pretty / "LQFP-48_STM32G431.kicad_mod").string()});
    EXPECT_EQ(bare.exit_code, 3) << "kicad-cli takes the .pretty folder, not a footprint file";
  }
}

}  // namespace
