// Position-file CSV handling: KiCad's CSV fields and JLCPCB's placement layout.
#include <gtest/gtest.h>

#include "kicad-trelvo/shared/kicad_cli/cli_exports.h"

TEST(PosFile, CsvFieldsSplitOutsideQuotesAndAreTrimmed) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a,b , c", {"a", "b", "c"}},
      {"\"Conn, 2 pin\",x", {"Conn, 2 pin", "x"}},
      {",,", {"", "", ""}},
      {"\"a\"\"b\"", {"ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(trelvo::split_csv_line(c.line), c.fields) << c.line;
  EXPECT_EQ(trelvo::csv_column_index({"Ref", "posx"}, "PosX"), 1u);
  EXPECT_FALSE(trelvo::csv_column_index({"Ref"}, "Rot"));
}

TEST(PosFile, JlcpcbLayoutTurnsRotationsIntoZeroTo360) {
  const std::string header = "Ref,Val,Package,PosX,PosY,Rot,Side\n";
  struct Case {
    const char* row;
    const char* line;  // empty: the row is skipped
  };
  const Case cases[] = {
      {"R1,10k,R_0603,12.5,-3.25,-90,bottom", "R1,12.5mm,-3.25mm,Bottom,270"},
      {"R2,1k,R,1,2,450,top", "R2,1mm,2mm,Top,90"},
      {"R3,1k,R,1,2,359.9999999,top", "R3,1mm,2mm,Top,360"},
      {"R4,1k,R,1,2,abc,TOP", "R4,1mm,2mm,Top,0"},
      {"R5,1k,R,1,2,-0.0000001,BOTTOM", "R5,1mm,2mm,Bottom,360"},
      {"\"J1\",\"Conn, 2 pin\",P,3,4,12.25,top", "J1,3mm,4mm,Top,12.25"},
      {"short,row", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string out = trelvo::jlcpcb_cpl(header + c.row + "\n", "mm");
    const std::string expected = std::string("Designator,Mid X,Mid Y,Layer,Rotation\n") +
                                 (*c.line ? std::string(c.line) + "\n" : "");
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(trelvo::jlcpcb_cpl("", "mm"), "Designator,Mid X,Mid Y,Layer,Rotation\n");
  EXPECT_EQ(trelvo::jlcpcb_cpl("Ref,PosX\nR1,2\n", "in"), "Designator,Mid X,Mid Y,Layer,Rotation\n");
}
