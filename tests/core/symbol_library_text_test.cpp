// Symbol library text: the structural check and its messages, the salvage
// split, the name reader and the flattening of derived symbols, on small
// libraries of our own and on every library KiCad ships; the footprint name
// rewrite on KiCad's own footprints.
#include "kicad-core/schematic/symbol_library_text.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/library_census.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using kcore::SymbolBlock;

namespace {

const fs::path kShippedSymbols = "/usr/share/kicad/symbols";

std::vector<fs::path> shipped_symbol_libraries() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(kShippedSymbols, ec))
    if (e.path().extension() == ".kicad_sym") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> block_names(const std::vector<SymbolBlock>& blocks) {
  std::vector<std::string> names;
  for (const SymbolBlock& b : blocks) names.push_back(b.name);
  return names;
}

// A small symbol with one unit drawing.
std::string small_symbol(const std::string& name, const std::string& extra = "") {
  return "  (symbol \"" + name + "\" (in_bom yes)\n    (property \"Reference\" \"U\" (at 0 0 0))\n" + extra +
         "    (symbol \"" + name + "_1_1\" (rectangle (start -1 -1) (end 1 1)))\n  )\n";
}

std::string library_of(const std::string& symbols) {
  return "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"zelk-test\")\n" + symbols + ")\n";
}

}  // namespace

TEST(SymbolLibraryText, StructuralCheckAndItsMessages) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: passes
    std::vector<std::string> names;
    const char* why;
  };
  const std::string good = library_of(small_symbol("R") + small_symbol("C"));
  const Case kCases[] = {
      {good, nullptr, {"R", "C"}, "version and generator are no symbols, units are not top-level"},
      {library_of("  (symbol \"Q\" (property \"Value\" \"a \\\"quoted\\\" (value\"))\n"), nullptr, {"Q"},
       "an escaped quote and a paren inside a string"},
      {"(kicad_symbol_lib)", nullptr, {}, "a keyword written against its paren"},
      {"; a note\n(kicad_symbol_lib)\n\n", nullptr, {}, "text before the library and white space after it"},
      {library_of("  (symbol \"R\" (property \"Value\" \"R)\n"), "unterminated quoted string",
       {}, "a file that ends inside a string, whatever its parens"},
      {good.substr(0, good.size() - 6), "unbalanced s-expression: the top-level list never closes", {},
       "the last symbol lost its closing parens"},
      {")(kicad_symbol_lib)", "unbalanced s-expression: extra ')' at offset 0", {}, "a paren before the library"},
      {"\"open (kicad_symbol_lib)", "unterminated quoted string", {}, "a quote before the library"},
      {"", "no s-expression found", {}, "nothing"},
      {"(kicad_sch (version 20231120))", "not a symbol library (top-level list is 'kicad_sch')", {}, "a schematic"},
      {good + "stray words, then more than forty characters of them\n",
       "trailing content after the library's closing paren: stray words, then more than forty charac", {},
       "content after the library's end"},
      {good + ")", "trailing content after the library's closing paren: )", {}, "one paren too many"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto blocks = kcore::validate_symbol_library_text(c.text);
    if (c.error) {
      ASSERT_FALSE(blocks);
      EXPECT_EQ(blocks.error().message, c.error);
      EXPECT_EQ(blocks.error().code, "symbol_library_invalid");
      continue;
    }
    ASSERT_TRUE(blocks) << blocks.error().message;
    EXPECT_EQ(block_names(*blocks), c.names);
    for (const SymbolBlock& b : *blocks) EXPECT_EQ(c.text.substr(b.offset, b.text.size()), b.text);
  }
}

TEST(SymbolLibraryText, DerivedSymbolsNeedTheirParentsWithinEightSteps) {
  std::string chain;
  for (int i = 0; i < 10; ++i)
    chain += i == 9 ? small_symbol("S9") : "  (symbol \"S" + std::to_string(i) + "\" (extends \"S" +
                                               std::to_string(i + 1) + "\"))\n";
  std::string eight;
  for (int i = 0; i < 9; ++i)
    eight += i == 8 ? small_symbol("E8") : "  (symbol \"E" + std::to_string(i) + "\" (extends \"E" +
                                                std::to_string(i + 1) + "\"))\n";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case kCases[] = {
      {library_of(small_symbol("R") + "  (symbol \"R_Small\" (extends \"R\"))\n"), nullptr},
      {library_of(eight), nullptr},
      {library_of("  (symbol \"Orphan\" (extends \"Gone\"))\n"),
       "symbol Orphan extends Gone, which is not in the library"},
      {library_of(chain), "symbol S0: extends chain deeper than 8"},
      {library_of("  (symbol \"A\" (extends \"B\"))\n  (symbol \"B\" (extends \"A\"))\n"),
       "symbol A: extends chain deeper than 8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error ? c.error : "passes");
    auto checked = kcore::check_symbol_library(c.text);
    ASSERT_EQ(static_cast<bool>(checked), c.error == nullptr) << (checked ? "" : checked.error().message);
    if (c.error) {
      EXPECT_EQ(checked.error().message, c.error);
    }
  }

  // The flattener agrees: the same chains fail with its own messages.
  auto blocks = kcore::validate_symbol_library_text(library_of(chain));
  ASSERT_TRUE(blocks);
  auto deep = kcore::flatten_extends(*blocks, "S0");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "symbol S0: extends chain deeper than 8");
  EXPECT_TRUE(kcore::flatten_extends(*blocks, "S1")) << "eight ancestors are fine";
  auto orphan = kcore::validate_symbol_library_text(library_of("  (symbol \"Orphan\" (extends \"Gone\"))\n"));
  ASSERT_TRUE(orphan);
  auto missing = kcore::flatten_extends(*orphan, "Orphan");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "symbol Gone not found in the library (1 symbols)");
  EXPECT_EQ(kcore::flatten_extends(*orphan, "Nope").error().message,
            "symbol Nope not found in the library (1 symbols)");
}

TEST(SymbolLibraryText, FlatteningGivesADerivedSymbolItsParentsBody) {
  const std::string text = library_of(
      "  (symbol \"R\" (in_bom yes)\n    (property \"Reference\" \"R\" (at 0 0 0))\n"
      "    (property \"Value\" \"R\" (at 0 1 0))\n    (property \"Footprint\" \"\" (at 0 2 0))\n"
      "    (symbol \"R_0_1\" (rectangle (start -1 -1) (end 1 1)))\n"
      "    (symbol \"R_1_1\" (pin passive line (at 0 3 270) (length 1) (name \"~\") (number \"1\")))\n  )\n"
      "  (symbol \"R_Big\" (extends \"R\")\n    (property \"Value\" \"R_Big\" (at 0 1 0))\n  )\n");
  auto blocks = kcore::validate_symbol_library_text(text);
  ASSERT_TRUE(blocks);
  auto flat = kcore::flatten_extends(*blocks, "R_Big");
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(kcore::sexpr_arg(*flat, 0), "R_Big");
  EXPECT_EQ(kcore::sexpr_find_child(*flat, "extends"), nullptr);
  std::vector<std::string> items;
  for (const kcore::SexprNode& c : kcore::sexpr_children(*flat)) {
    if (!c.is_list()) continue;
    items.push_back(std::string(kcore::sexpr_head(c).value_or("")) + " " + kcore::sexpr_arg(c, 0).value_or(""));
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"in_bom yes", "property Footprint", "property Reference",
                                             "property Value", "symbol R_Big_0_1", "symbol R_Big_1_1"}));
  for (const kcore::SexprNode& c : kcore::sexpr_children(*flat)) {
    if (c.is_list() && kcore::sexpr_arg(c, 0) == "Value") {
      EXPECT_EQ(kcore::sexpr_arg(c, 1), "R_Big");
    }
  }
}

TEST(SymbolLibraryText, SalvageSplitTakesWholeSymbolsAfterTheEnd) {
  const std::string lib = library_of(small_symbol("LM358") + small_symbol("R"));
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> notes;
    const char* why;
  };
  const Case kCases[] = {
      {lib, {"LM358", "R"}, {}, "a whole library"},
      {lib + small_symbol("C") + small_symbol("L"), {"LM358", "R", "C", "L"}, {}, "two symbols appended"},
      {lib + "(version 5)\n" + small_symbol("C"), {"LM358", "R", "C"}, {}, "an appended non-symbol is skipped"},
      {lib + "(symbol \"B\" (property \"x\" \"y\")) junk)\n" + small_symbol("C"), {"LM358", "R", "B", "C"}, {},
       "an appended symbol ends at its own close; stray text after it is skipped"},
      {lib + small_symbol("C").substr(0, 30), {"LM358", "R"}, {"C"}, "an appended symbol that never closes"},
      {lib + "(((", {"LM358", "R"}, {"<unnamed block>"}, "an unnamed open list"},
      {lib + small_symbol("lm358"), {"LM358", "R"}, {"<1 duplicate copies skipped>"}, "letter case is one name"},
      {"(kicad_sch (symbol \"A\"))\n" + small_symbol("C"), {"C"}, {},
       "a head that fails its check gives nothing; what follows it still counts"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const kcore::SymbolLibrarySplit split = kcore::split_symbol_library_text(c.text);
    EXPECT_EQ(block_names(split.blocks), c.names);
    EXPECT_EQ(split.notes, c.notes);
  }
  EXPECT_EQ(kcore::top_level_symbol_name("  ( symbol \"a\\\"b\" x)"), "a\"b");
  EXPECT_EQ(kcore::top_level_symbol_name("(symbolic \"a\")"), std::nullopt);
  EXPECT_EQ(kcore::top_level_symbol_name("(symbol \"unterminated"), std::nullopt);
  EXPECT_EQ(kcore::find_list_close("x (a \")\" (b)) (c)"), 12u);
  EXPECT_EQ(kcore::find_list_close("(a (b)"), std::nullopt);
}

TEST(SymbolLibraryText, EveryShippedLibraryPassesAndJoinsBackByteForByte) {
  const std::vector<fs::path> libraries = shipped_symbol_libraries();
  ASSERT_GE(libraries.size(), 200u) << "the Debian kicad-symbols package is missing (" << kShippedSymbols << ")";
  std::size_t symbols = 0;
  for (const fs::path& file : libraries) {
    SCOPED_TRACE(file.string());
    const std::string text = trelvo_test::read_file(file);
    auto blocks = kcore::check_symbol_library(text);
    ASSERT_TRUE(blocks) << blocks.error().message;
    const kcore::Result<std::vector<std::string>> names = kcore::library_symbol_names(text);
    ASSERT_TRUE(names);
    EXPECT_EQ(block_names(*blocks), *names) << "the blocks are the library's top-level symbols";
    // The text between the blocks and the blocks themselves give the file back.
    std::string joined;
    std::size_t at = 0;
    for (const SymbolBlock& b : *blocks) {
      ASSERT_GE(b.offset, at);
      joined += text.substr(at, b.offset - at) + b.text;
      at = b.offset + b.text.size();
    }
    joined += text.substr(at);
    EXPECT_EQ(joined, text);
    const kcore::SymbolLibrarySplit split = kcore::split_symbol_library_text(text);
    EXPECT_TRUE(split.notes.empty());
    EXPECT_EQ(split.blocks.size(), blocks->size());
    symbols += blocks->size();
  }
  EXPECT_GT(symbols, 20000u);
}

TEST(SymbolLibraryText, NamesOfUnreadableAndBrokenFiles) {
  trelvo_test::TempDir tmp("zelk-symnames-");
  const fs::path broken = tmp.path / "broken.kicad_sym";
  trelvo_test::write_file(broken, library_of(small_symbol("R")) + small_symbol("Appended") + "(symbol \"Open\" (");
  // Symbols after the library's end are not the library's: KiCad never loads them.
  EXPECT_EQ(kcore::read_library_symbol_names(broken), (std::vector<std::string>{"R"}));
  const fs::path unbalanced = tmp.path / "unbalanced.kicad_sym";
  trelvo_test::write_file(unbalanced, "(kicad_symbol_lib\n" + small_symbol("R") + small_symbol("C").substr(0, 20));
  EXPECT_TRUE(kcore::read_library_symbol_names(unbalanced).empty()) << "a library that never closes holds nothing";
  EXPECT_TRUE(kcore::read_library_symbol_names(tmp.path / "missing.kicad_sym").empty());
  EXPECT_TRUE(kcore::read_library_symbol_names(tmp.path).empty()) << "a folder";
}

TEST(FootprintRename, KeepsEveryOtherByte) {
  const fs::path file = "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod";
  ASSERT_TRUE(fs::is_regular_file(file)) << "the Debian kicad-footprints package is missing";
  const std::string text = trelvo_test::read_file(file);
  auto renamed = kcore::rename_footprint_text(text, "R \"fine\" 0603");
  ASSERT_TRUE(renamed) << renamed.error().message;
  const std::string old_name = "(footprint \"R_0603_1608Metric\"";
  ASSERT_EQ(text.find(old_name), 0u);
  EXPECT_EQ(*renamed, "(footprint \"R \\\"fine\\\" 0603\"" + text.substr(old_name.size()));

  struct Refusal {
    const char* text;
    const char* message;
  };
  const Refusal kRefusals[] = {
      {"(module R (layer F.Cu))", "not a footprint file (the top-level list is not footprint)"},
      {"(footprint (layer F.Cu))", "the footprint has no name to replace"},
  };
  for (const Refusal& r : kRefusals) {
    auto refused = kcore::rename_footprint_text(r.text, "X");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, r.message);
  }
  EXPECT_FALSE(kcore::rename_footprint_text("(footprint \"x\"", "X"));
}
