// The board report's page: verdict badges, escaping of every outside text,
// the picture only as PNG data, and long details cut on a character boundary.
#include "kicad-core/fab/report_page.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardReportPage, DetailsPastTheLimitAreCutOnACharacterBoundary) {
  const std::string note = "\n... (truncated: run the verb for all of it)";
  struct Case {
    const char* why;
    std::string detail;
    std::string shown;
  };
  std::string euro_at_cut(39'999, 'a');
  euro_at_cut += "\xE2\x82\xAC" + std::string(10'000, 'b');  // the euro sign spans bytes 39,999 to 40,001
  const Case cases[] = {
      {"exactly the limit stays whole", std::string(40'000, 'x'), std::string(40'000, 'x')},
      {"one byte more is cut with the note", std::string(40'001, 'x'), std::string(40'000, 'x') + note},
      {"a 50,000-byte detail", std::string(50'000, 'y'), std::string(40'000, 'y') + note},
      {"a character across the cut is left out whole", euro_at_cut, std::string(39'999, 'a') + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kcore::report_detail_text(c.detail), c.shown);
  }
}

TEST(BoardReportPage, SectionsCarryVerdictsAndEscapedTexts) {
  const std::vector<kcore::ReportSection> sections = {
      {"Design rules (KiCad DRC)", "kicad_run_drc", true, "0 error(s)", "{}"},
      {"A & B", "kicad_fab_check", false, "\"x\" <y>", "{\n  \"value\": \"<script>alert('v')</script>\"\n}"},
      {"Impedance widths", "kicad_impedance", std::nullopt, "50 ohm: ", "null"},
  };
  const std::string page = kcore::board_report_page("C:/p/it's <b>.kicad_pcb", std::nullopt, sections);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_NE(page.find("<title>it's &lt;b&gt;.kicad_pcb board report</title>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge ok\">pass</span><h2>Design rules (KiCad DRC)</h2>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge bad\">needs work</span><h2>A &amp; B</h2></div><p>&quot;x&quot; &lt;y&gt;</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge info\">info</span>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert('v')&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Without a picture a line break stands where it would be.
  EXPECT_NE(page.find("board report</p>\n\n<section>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</section>\n</body></html>\n"));

  const std::string pictured = kcore::board_report_page("b.kicad_pcb", std::string("iVBORw0KGgo="), {});
  EXPECT_NE(pictured.find("<img alt=\"the board, top side\" src=\"data:image/png;base64,iVBORw0KGgo=\">\n</body>"),
            std::string::npos);
  EXPECT_TRUE(kcore::is_png_bytes("\x89PNG\r\n\x1a\n....."));
  EXPECT_FALSE(kcore::is_png_bytes("GIF89a"));
}

}  // namespace
