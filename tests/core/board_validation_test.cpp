#include "kicad-core/board_model/text_validation.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

using trelvo_test::read_file;

std::string damaged_at(int line) {
  return "the board's parentheses close the kicad_pcb list at line " + std::to_string(line) +
         ", before the end of the file: the file is damaged (open and save it in KiCad, or "
         "restore a backup)";
}

const char* const kCutShort =
    "the board's kicad_pcb list never closes: the file is cut short or damaged (open it in KiCad, or restore a "
    "backup)";

// The text of the first (filter_ratio ...) found anywhere under node.
std::optional<std::string> filter_ratio_in(kcore::TokenTree node) {
  if (kcore::token_tree_has_head(node, "filter_ratio"))
    return std::string(kcore::token_tree_atom_at(node, 1).value_or(""));
  for (kcore::TokenTree c : node.children())
    if (auto v = filter_ratio_in(c)) return v;
  return std::nullopt;
}

}  // namespace

TEST(BoardValidation, RepairsKicad9FilterRatioFaultInMemory) {
  const std::string text =
      read_file(trelvo_test::fixtures_dir() / "pcb/teardrop_fault.kicad_pcb");
  ASSERT_TRUE(kcore::find_early_root_close(text)) << "the fixture must show the fault";
  auto r = kcore::validate_board_text(text);
  ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(r)) << std::get<std::string>(r);
  const auto& board = std::get<kcore::ValidatedBoard>(r);
  EXPECT_EQ(board.repairs, 2u);
  // The value now sits in its own list inside the teardrop block of a pad.
  const kcore::TokenTree fp = kcore::token_tree_find(board.root(), "footprint");
  const kcore::TokenTree pad = kcore::token_tree_find(fp, "pad");
  const kcore::TokenTree drops = kcore::token_tree_find(pad, "teardrops");
  EXPECT_EQ(filter_ratio_in(drops), "0.9");
  EXPECT_TRUE(kcore::token_tree_find(board.root(), "gr_rect"));  // nothing lost after it

  // One fault, one repair.
  const std::string once =
      "(kicad_pcb\n (teardrops (curved_edges no)filter_ratio 0.9)\n )\n (gr_rect)\n)\n";
  auto one = kcore::validate_board_text(once);
  ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(one));
  EXPECT_EQ(std::get<kcore::ValidatedBoard>(one).repairs, 1u);

  // The typed reader reads the mended text too: the outline after the fault survives.
  const kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "t.kicad_pcb");
  ASSERT_TRUE(pcb.ok());
  ASSERT_TRUE(pcb->outline);
  EXPECT_EQ(pcb->outline->width, 20);
  EXPECT_EQ(pcb->footprints.at(0).pads.size(), 2u);
}

TEST(BoardValidation, SoundTextsPassUnrepaired) {
  struct Case { const char* text; const char* why; };
  const Case cases[] = {
      {"(kicad_pcb (version 1))\n\n\n  \t\r\n", "trailing blank lines"},
      {"(kicad_pcb (gr_text \"a)filter_ratio b\" (at 0 0)))",
       "the fault string inside a quoted string of a sound board"},
      {"(kicad_pcb (gr_text \"((( )))\n))\" (at 0 0))\n)", "parentheses in strings"},
      {"(kicad_pcb (gr_text \"say \\\"hi) there\\\"\" (at 0 0)))", "escaped quotes"},
      {"  \n(kicad_pcb)", "leading white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(kcore::find_early_root_close(c.text));
    auto r = kcore::validate_board_text(c.text);
    ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<kcore::ValidatedBoard>(r).repairs, 0u);
  }
  // The quoted fault string stays as written.
  auto r = kcore::validate_board_text(cases[1].text);
  const kcore::TokenTree t =
      kcore::token_tree_find(std::get<kcore::ValidatedBoard>(r).root(), "gr_text");
  EXPECT_EQ(kcore::token_tree_atom_at(t, 1), "a)filter_ratio b");
}

TEST(BoardValidation, FailuresWithExactMessages) {
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {"(kicad_pcb\n (a))\n (b)\n)\n", damaged_at(2)},
      {"(kicad_pcb\n (a)\n)\n(kicad_pcb)\n", damaged_at(3)},
      // Line feeds inside strings still count.
      {"(kicad_pcb (t \"x\ny\nz\"))) (more)", damaged_at(3)},
      // A fault string that does not mend the board: reported after the repair.
      {"(kicad_pcb (a)filter_ratio 1)\n))\n(x)", damaged_at(2)},
      {"", "empty board text"},
      {" \n\t", "empty board text"},
      {"(kicad_sch (version 20250114))", "not a .kicad_pcb (no kicad_pcb root)"},
      {"kicad_pcb", "not a .kicad_pcb (no kicad_pcb root)"},
      {"()", "not a .kicad_pcb (no kicad_pcb root)"},
      {"((kicad_pcb))", "not a .kicad_pcb (no kicad_pcb root)"},
      {std::string(100000, '('), "the board's lists nest deeper than 400 levels: the file is damaged"},
      // Cut short: KiCad refuses both, so neither reads as a smaller sound board.
      {"(kicad_pcb (version 1) (net 0 \"\")", kCutShort},
      {"(kicad_pcb (version 1) (gr_text \"a (b) c", kCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = kcore::validate_board_text(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), c.message);
  }
  const auto at = kcore::find_early_root_close("(kicad_pcb\n (a))\n (b)\n)\n");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->line, 2u);
  EXPECT_EQ(at->end_index, 16u);  // just after "(a))"
}

TEST(BoardValidation, RealKicad9DemoWithTheFault) {
  const std::filesystem::path demo =
      "/usr/share/kicad/demos/royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb";
  ASSERT_TRUE(std::filesystem::exists(demo)) << "install kicad-demos from bookworm-backports";
  auto r = kcore::validate_board_text(read_file(demo));
  ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<kcore::ValidatedBoard>(r).repairs, 349u);
}
