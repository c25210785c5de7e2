// A planned designator written into its footprint's Reference field in place:
// the field's (at) relative to the footprint, its layer and its font's size and
// thickness change, a hide goes, and every other item stays as it was.
#include <string>

#include <gtest/gtest.h>

#include "kicad-core/board_edit/silk_fields.h"

namespace {

TEST(DesignatorLabel, TheReferenceFieldIsEditedInPlace) {
  struct Case {
    const char* why;
    const char* footprint;
    kcore::DesignatorLabel label;
    const char* want;  // the edited text, or the refusal's message
  };
  const Case cases[] = {
      {"a footprint turned 90 degrees: (12, 10) from (10, 10) is (0, 2) in its own frame",
       R"((footprint "x" (layer "F.Cu") (at 10 10 90) (property "Reference" "R1" (at 0 -1 90) (layer "F.SilkS") (uuid "u") (effects (font (size 1 1) (thickness 0.15)) (justify left)))))",
       {12, 10, 1.0, false},
       R"((footprint "x" (layer "F.Cu") (at 10 10 90) (property "Reference" "R1" (at 0 2) (layer "F.SilkS") (uuid "u") (effects (font (size 1 1) (thickness 0.15)) (justify left)))))"},
      {"a label the planner turned keeps its turn, on the board",
       R"((footprint "x" (at 10 10 90) (property "Reference" "R1" (at 0 -1 180) (layer "F.SilkS"))))",
       {12, 10, 1.0, false, 90},
       R"((footprint "x" (at 10 10 90) (property "Reference" "R1" (at 0 2 90) (layer "F.SilkS") (effects (font (size 1 1) (thickness 0.15))))))"},
      {"a (hide yes) and a bare hide in the effects both go; the back takes B.SilkS",
       R"((footprint "x" (at 0 0) (property "Reference" "R1" (at 1 1) (layer "F.Fab") (hide yes) (uuid "u") (effects (font (size 1 1) (thickness 0.15)) hide))))",
       {2, 3, 0.8, true},
       R"((footprint "x" (at 0 0) (property "Reference" "R1" (at 2 3) (layer "B.SilkS") (uuid "u") (effects (font (size 0.8 0.8) (thickness 0.12))))))"},
      {"a board before KiCad 8: the fp_text reference is the field, its bare hide goes",
       R"((footprint "x" (at 5 5) (fp_text reference "R1" (at 0 -1) (layer "F.SilkS") hide (effects (font (size 1.27 1.27) (thickness 0.15))) (tstamp 1234))))",
       {6, 5, 1.0, false},
       R"((footprint "x" (at 5 5) (fp_text reference "R1" (at 1 0) (layer "F.SilkS") (effects (font (size 1 1) (thickness 0.15))) (tstamp 1234))))"},
      {"no (at), (layer) or (effects): each is added", R"((footprint "x" (property "Reference" "R1")))",
       {1, 2, 1.0, false},
       R"((footprint "x" (property "Reference" "R1" (at 1 2) (layer "F.SilkS") (effects (font (size 1 1) (thickness 0.15))))))"},
      {"effects without a font get one after their word",
       R"((footprint "x" (property "Reference" "R1" (at 0 0) (layer "F.SilkS") (effects (justify left)))))",
       {1, 2, 1.0, false},
       R"((footprint "x" (property "Reference" "R1" (at 1 2) (layer "F.SilkS") (effects (font (size 1 1) (thickness 0.15)) (justify left)))))"},
      {"a font without thickness gets one after its word; bold stays",
       R"((footprint "x" (property "Reference" "R1" (at 0 0) (layer "F.SilkS") (effects (font (size 2 2) bold)))))",
       {0, 0, 1.0, false},
       R"((footprint "x" (property "Reference" "R1" (at 0 0) (layer "F.SilkS") (effects (font (thickness 0.15) (size 1 1) bold)))))"},
      {"of two Reference fields the later is the one KiCad reads; a missing layer goes right after the text",
       R"((footprint "x" (property "Reference" "R0" (at 0 0)) (property "Reference" "R1" (at 0 0))))", {1, 1, 1.0, false},
       R"((footprint "x" (property "Reference" "R0" (at 0 0)) (property "Reference" "R1" (layer "F.SilkS") (at 1 1) (effects (font (size 1 1) (thickness 0.15))))))"},
      {"no Reference at all", R"((footprint "x" (at 0 0) (property "Value" "1k" (at 0 0))))", {1, 1, 1.0, false},
       "the footprint has no Reference field"},
      {"a Reference without its text", R"((footprint "x" (property "Reference")))", {1, 1, 1.0, false},
       "the Reference field holds no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::Result<std::string> out = kcore::place_designator_label(c.footprint, c.label);
    if (out) {
      EXPECT_EQ(*out, c.want);
    } else {
      EXPECT_EQ(out.error().code, "edit_failed");
      EXPECT_EQ(out.error().message, c.want);
    }
  }
}

}  // namespace
