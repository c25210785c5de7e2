// The part project's names, numbers and geometry, from small texts.
#include <string>

#include <gtest/gtest.h>

#include "kicad-core/library_views/part_project.h"

namespace {

TEST(PartProjectTexts, NamesAndNumbersReadAsTheyShould) {
  const std::pair<const char*, const char*> names[] = {
      {"IN S42/ATR", "in-s42-atr-demo"}, {"LM358 DR", "lm358-dr-demo"}, {"--X--", "x-demo"},
      {"+*/", "-demo"},                  {"a--b", "a--b-demo"},         {"Ω Ref", "ref-demo"}};
  for (const auto& [part, project] : names) EXPECT_EQ(kcore::part_project_name(part), project) << part;
  EXPECT_EQ(kcore::coord_text(127), "127.0");
  EXPECT_EQ(kcore::coord_text(72.5), "72.5");
  EXPECT_EQ(kcore::coord_text(-2.54), "-2.54");
  EXPECT_EQ(kcore::coord_text(-0.0), "0.0");
  EXPECT_EQ(kcore::part_project_uuid(201), "00000000-0000-4000-8000-000000000201");
}

TEST(PartProjectTexts, StubsLeadAwayFromPinsAndPadsToTheOutline) {
  const std::string symbol =
      "(symbol \"P\" (property \"Reference\" \"  \" (at 0 0 0)) (property \"Reference\" \"R\" (at 0 0 0))\n"
      "  (symbol \"P_1_1\" (pin passive line (at -5.08 2.54 0) (length 2.54) (number \"1\"))\n"
      "    (pin passive line (at -5.08 2.54 90) (length 2.54) (number \"2\"))\n"
      "    (pin passive line (at 9 9 0) (length 2.54) (number \"3\"))))";
  const std::string footprint =
      "(footprint \"Two\" (layer \"F.Cu\") (property \"Reference\" \"REF**\" (at 0 0 0) (layer \"F.SilkS\"))\n"
      "  (pad \"1\" smd rect (at -0.8 0) (size 0.5 0.5) (layers \"F.Cu\"))\n"
      "  (pad \"2\" smd rect (at 0.8 0) (size 0.5 0.5) (layers \"F.Cu\")))";
  kcore::Result<kcore::PartProjectTexts> texts = kcore::part_project_texts(symbol, footprint, "P", "Two", "p-demo");
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(texts->reference, "U1") << "the first Reference decides, even when blank";
  EXPECT_NE(texts->schematic.find("(xy 121.92 77.46) (xy 115.92 77.46)"), std::string::npos) << texts->schematic;
  EXPECT_NE(texts->schematic.find("(xy 121.92 77.46) (xy 121.92 83.46)"), std::string::npos);
  EXPECT_EQ(texts->schematic.find("000000000302"), std::string::npos) << "two stubs at most";
  EXPECT_NE(texts->schematic.find("(symbol \"Zelk:P\""), std::string::npos);
  EXPECT_NE(texts->board.find("(gr_line (start 105.0 65.0) (end 111.0 65.0)"), std::string::npos) << texts->board;
  EXPECT_NE(texts->board.find("(segment (start 107.2 68.0) (end 105.8 68.0)"), std::string::npos);
  EXPECT_NE(texts->board.find("(segment (start 108.8 68.0) (end 110.2 68.0)"), std::string::npos);
  EXPECT_NE(texts->board.find("(property \"Reference\" \"U1\""), std::string::npos);

  // Pads on two rows get no copper stubs.
  std::string skew = footprint;
  skew.replace(skew.find("(at 0.8 0)"), 10, "(at 0.8 0.5)");
  kcore::Result<kcore::PartProjectTexts> off = kcore::part_project_texts(symbol, skew, "P", "Two", "p-demo");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->board.find("(segment"), std::string::npos);
}

}  // namespace
