// The structural checks every library write and library lint ask: each
// message on a small text that shows it, and silence on every symbol library
// and footprint KiCad ships.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/structure_checks.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

namespace fs = std::filesystem;

TEST(StructureChecks, EachFaultHasItsMessage) {
  struct Case {
    const char* what;
    std::string text;
    bool symbols;  // which file check
    std::optional<std::string> message;
  };
  const std::string second = "(footprint \"B\" (layer \"F.Cu\"))(footprint \"C\" (layer \"F.Cu\")) and more text";
  const Case cases[] = {
      {"empty", "", false, "no s-expression found"},
      {"words only", "  just words\n", false, "no s-expression found"},
      {"extra paren first", ")(footprint \"A\")", false, "unbalanced s-expression: extra ')' at offset 0"},
      {"never closes", "(footprint \"A\" (layer \"F.Cu\")", false,
       "unbalanced s-expression: the top-level list never closes"},
      {"open string, balanced parens", "(footprint \"A)", false, "unterminated quoted string"},
      {"escaped quote and paren in a value", "(footprint \"A\" (property \"D\" \"a \\\" ( b\"))", false, std::nullopt},
      {"newline after", "(footprint \"A\")\n", false, std::nullopt},
      {"second footprint after", second, false,
       "trailing content after the footprint's closing paren: (footprint \"C\" (layer \"F.Cu\")) and more "},
      {"old module head", "(module R (layer F.Cu))\n", false, std::nullopt},
      {"byte-order mark and a word before", "\xEF\xBB\xBF# note\n(footprint \"A\")", false, std::nullopt},
      {"sheet for a library", "(kicad_sch (version 20250114))", true, "not a symbol library (top-level list is 'kicad_sch')"},
      {"library", "(kicad_symbol_lib (version 20241209) (symbol \"R\"))\n", true, std::nullopt},
      {"library then text", "(kicad_symbol_lib (version 1))\tx", true,
       "trailing content after the library's closing paren: x"},
      // The tail's first 40 characters as they stand: a tab stays a tab, nothing is quoted.
      {"library then text with a tab", "(kicad_symbol_lib (version 1))\ngarbage\twith tab and 'quotes' \\ and more than forty", true,
       "trailing content after the library's closing paren: garbage\twith tab and 'quotes' \\ and more"},
      {"a property without a name", "(kicad_symbol_lib (version 1)\n (symbol \"R\" (property \"\" \"2\")))\n", true,
       "a property with an empty name on line 2"},
      {"a value that only mentions one", "(kicad_symbol_lib (symbol \"R\" (property \"D\" \"(property \\\"\\\" x\")))",
       true, std::nullopt},
      {"library unbalanced", "(kicad_symbol_lib (symbol \"R\")))", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> got =
        c.symbols ? kcore::check_symbol_library_text(c.text) : kcore::check_footprint_text(c.text);
    if (std::string_view(c.what) == "library unbalanced") {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "trailing content after the library's closing paren: )");
      continue;
    }
    EXPECT_EQ(got, c.message);
  }
  const auto span = kcore::check_sexpr_balance("  (a (b \")\") c) (d)");
  ASSERT_TRUE(std::holds_alternative<kcore::SexprSpan>(span));
  EXPECT_EQ(std::get<kcore::SexprSpan>(span).open, 2u);
  EXPECT_EQ(std::get<kcore::SexprSpan>(span).close, 14u);
  // The excerpt is cut on a character boundary: a 40-byte cut inside "é".
  const std::string long_tail = "(footprint \"A\")" + std::string(39, 'x') + "\xC3\xA9" + "yyy";
  EXPECT_EQ(kcore::check_footprint_text(long_tail),
            "trailing content after the footprint's closing paren: " + std::string(39, 'x'));
}

// The guard every library write passes through refuses such a text.
TEST(StructureChecks, LibraryWritesRefuseAMalformedText) {
  const auto refusal = kcore::kicad_text_refusal("(footprint \"A\" (layer \"F.Cu\")", kcore::KicadFileKind::Footprint);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code, "malformed_library_text");
  EXPECT_FALSE(kcore::kicad_text_refusal("(kicad_pcb (version 20241229)", kcore::KicadFileKind::Board).has_value())
      << "boards are judged by their own readers";
  EXPECT_FALSE(kcore::kicad_text_refusal("(kicad_symbol_lib (version 20241209))\n", kcore::KicadFileKind::SymbolLibrary));
}

// Silent on what KiCad itself ships: every stock symbol library and footprint,
// and the demos' own libraries, but for one demo footprint whose text really is
// cut: a pad's teardrop list lost its opening, so the footprint closes after
// its first pad and KiCad reads one pad of five.
TEST(StructureChecks, SilentOnEveryStockAndDemoLibraryButTheOneCutFootprint) {
  const std::string cut = "CONN-SMD_5P-P0.50_HCTL_HC-FPC-05-09-5RLTAG.kicad_mod";
  std::size_t symbols = 0, footprints = 0, cut_seen = 0;
  auto visit = [&](const fs::path& root) {
    if (!fs::exists(root)) return;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext != ".kicad_sym" && ext != ".kicad_mod") continue;
      const std::string text = trelvo_test::read_file(e.path());
      const auto why = ext == ".kicad_sym" ? kcore::check_symbol_library_text(text) : kcore::check_footprint_text(text);
      if (e.path().filename() == cut) {
        ++cut_seen;
        ASSERT_TRUE(why.has_value()) << e.path();
        EXPECT_TRUE(why->starts_with("trailing content after the footprint's closing paren: (pad \"2\"")) << *why;
        continue;
      }
      EXPECT_FALSE(why.has_value()) << e.path() << ": " << *why;
      ++(ext == ".kicad_sym" ? symbols : footprints);
    }
  };
  visit("/usr/share/kicad/symbols");
  visit("/usr/share/kicad/footprints");
  visit(trelvo_test::kDemos9);
  EXPECT_GT(symbols, 100u) << "KiCad's symbol libraries are needed: run scripts/install-deps.sh";
  EXPECT_GT(footprints, 5000u) << "KiCad's footprint libraries are needed: run scripts/install-deps.sh";
  EXPECT_GE(cut_seen, 1u) << "KiCad 9's royalblue54L_feather demo is needed: run scripts/install-deps.sh";
}

}  // namespace
