// The KiCad 9 rewrite of KiCad 10 library texts, item by item (the real
// peers' view of whole files is in tests/server/library_install_format_test).
#include "kicad-core/kicad_env/library_install_format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using kcore::LibraryFormat;

const std::string kFmtSym10Head = "(kicad_symbol_lib (version 20251024) (generator \"kicad_symbol_editor\") (generator_version \"10.0\")\n";

std::string fmt_sym10(const std::string& inside) {
  return kFmtSym10Head + "  (symbol \"S\" (in_bom yes)" + inside + " (property \"Value\" \"S\"))\n)\n";
}

TEST(LibraryInstallFormatText, SymbolItemsAreDroppedOrRefused) {
  struct Case {
    std::string inside;
    bool refused;
  };
  const std::vector<Case> cases = {
      {" (in_pos_files yes) (duplicate_pin_numbers_are_jumpers no) (body_styles demorgan)", false},
      {" (in_pos_files no)", true},
      {" (duplicate_pin_numbers_are_jumpers yes)", true},
      {" (jumper_pin_groups (\"1\" \"2\"))", true},
      {" (body_styles \"A\" \"B\")", true},
      {" (symbol \"S_1_1\" (pin passive line (name \"~\") (number \"1\")))", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside);
    const kcore::Result<std::string> out = kcore::symbol_library_in_format(LibraryFormat::Kicad9, fmt_sym10(c.inside));
    ASSERT_EQ(!out, c.refused);
    if (c.refused) {
      EXPECT_EQ(out.error().code, "kicad9_cannot_express");
      EXPECT_EQ(out.error().detail_or_empty()["constructs"].size(), 1u);
      EXPECT_NE(out.error().message.find("symbol \"S"), std::string::npos) << out.error().message;
      continue;
    }
    EXPECT_EQ(*out, "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\") (generator_version \"9.0\")\n"
                    "  (symbol \"S\" (in_bom yes) (property \"Value\" \"S\"))\n)\n");
  }
}

TEST(LibraryInstallFormatText, OnlyKicadTenTextForKicadNineChanges) {
  const std::string ten = fmt_sym10(" (in_pos_files no)");
  // KiCad 10 keeps everything; a KiCad 9 text (a lone "~" is its empty text) and a text that is no library stay.
  EXPECT_EQ(*kcore::symbol_library_in_format(LibraryFormat::Kicad10, ten), ten);
  const std::string nine = "(kicad_symbol_lib (version 20241209) (symbol \"S\" (property \"Datasheet\" \"~\")))\n";
  EXPECT_EQ(*kcore::symbol_library_in_format(LibraryFormat::Kicad9, nine), nine);
  EXPECT_EQ(*kcore::symbol_library_in_format(LibraryFormat::Kicad9, "(version 20251024) (x"), "(version 20251024) (x");

  const std::string fp = "(footprint \"F\" (version 20260206) (generator_version \"10.0\") (layer \"F.Cu\")\n"
                         "  (duplicate_pad_numbers_are_jumpers no)\n  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\")))\n";
  EXPECT_EQ(*kcore::footprint_in_format(LibraryFormat::Kicad9, fp),
            "(footprint \"F\" (version 20241229) (generator_version \"9.0\") (layer \"F.Cu\")\n"
            "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\")))\n");

  EXPECT_EQ(kcore::library_format_for("9.0.8"), LibraryFormat::Kicad9);
  EXPECT_EQ(kcore::library_format_for("8.0"), LibraryFormat::Kicad9);
  EXPECT_EQ(kcore::library_format_for("10.0.6"), LibraryFormat::Kicad10);
  EXPECT_EQ(kcore::library_format_for(""), LibraryFormat::Kicad10);
}

}  // namespace
