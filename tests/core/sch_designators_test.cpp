// Designator order and the annotation helpers.
#include <algorithm>

#include <gtest/gtest.h>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  kcore::sort_designators(v);
  return v;
}

TEST(SchDesignators, KeysSplitIntoPrefixNumberAndRest) {
  struct Case { const char* text; const char* prefix; std::uint64_t number; const char* rest; };
  const Case cases[] = {
      {"R12", "R", 12, ""}, {"U3A", "U", 3, "A"}, {"#PWR01", "#PWR", 1, ""}, {"C?", "C?", 0, ""},
      {"R99999999999999999999", "R", 0, ""}, {" R1", " R", 1, ""}, {"123", "", 123, ""}, {"R1.2", "R", 1, ".2"},
  };
  for (const Case& c : cases) {
    const auto k = kcore::designator_sort_key(c.text);
    EXPECT_EQ(k.prefix, c.prefix) << c.text;
    EXPECT_EQ(k.number, c.number) << c.text;
    EXPECT_EQ(k.rest, c.rest) << c.text;
  }
}

TEST(SchDesignators, OrderIsNaturalAndStable) {
  EXPECT_EQ(sorted({"R10", "R2", "R1", "C3", "R2A", "R"}),
            (std::vector<std::string>{"C3", "R", "R1", "R2", "R2A", "R10"}));
  EXPECT_EQ(sorted({"R1", "R01"}), (std::vector<std::string>{"R1", "R01"}));
  EXPECT_EQ(sorted({"R01", "R1"}), (std::vector<std::string>{"R01", "R1"}));
  EXPECT_EQ(sorted({"R1", "R99999999999999999999", "R"}),
            (std::vector<std::string>{"R99999999999999999999", "R", "R1"}));
  EXPECT_EQ(sorted({"r1", "R1"}), (std::vector<std::string>{"R1", "r1"}));
  const auto up = [](const char* a, const char* b) {
    return kcore::designator_order(kcore::upper_designator_sort_key(a), kcore::upper_designator_sort_key(b));
  };
  EXPECT_FALSE(up("r10", "R10"));
  EXPECT_FALSE(up("R10", "r10"));
  EXPECT_TRUE(up("u2", "U10"));
  EXPECT_EQ(kcore::split_reference("é1a").prefix, "É");
  EXPECT_EQ(kcore::split_reference("é1a").rest, "a");
  EXPECT_TRUE(kcore::reference_pin_order("C3", "2", "R1", "1"));
  EXPECT_TRUE(kcore::reference_pin_order("R1", "1", "R1", "2"));
  EXPECT_TRUE(kcore::reference_pin_order("R1", "10", "R1", "2"));  // pins compare as bytes
}

TEST(SchDesignators, ReferencesSplitForNumbering) {
  struct Case { const char* text; const char* prefix; std::optional<std::uint32_t> number; };
  const Case cases[] = {
      {" C? ", "C", std::nullopt}, {"R??", "R?", std::nullopt}, {"U1?", "U1", std::nullopt},
      {"R12", "R", 12u},           {"#PWR03", "#PWR", 3u},        {"123", "", 123u},
      {"U1A", "U1A", std::nullopt}, {"R4294967296", "R", std::nullopt}, {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto p = kcore::split_reference_number(c.text);
    EXPECT_EQ(p.prefix, c.prefix) << c.text;
    EXPECT_EQ(p.number, c.number) << c.text;
  }
  kcore::UsedNumbers used{{"R", {1, 2, 5}}};
  EXPECT_EQ(kcore::next_free_reference_number("R", used), 3u);
  EXPECT_EQ(kcore::next_free_reference_number("R", used), 4u);
  EXPECT_EQ(kcore::next_free_reference_number("R", used), 6u);
  EXPECT_EQ(kcore::next_free_reference_number("J", used), 1u);
  EXPECT_EQ(kcore::next_free_reference_number("J", used), 2u);
  EXPECT_EQ(kcore::next_free_reference_number("j", used), 1u);
}

TEST(SchDesignators, UsedReferencesAndSymbolsWaitingForNumbers) {
  auto root = kcore::parse_sexpr_snippet(
      "(kicad_sch (symbol (lib_id \"D:R\") (at 5 6 0) (unit 2) (property \"Reference\" \"R?\") (property \"Value\" "
      "\"1k\") (instances (project \"p\" (path \"/a\" (reference \"R7\"))) (project \"q\" (path \"/b\" (reference "
      "\"R8\"))))) (symbol (lib_id \"D:R\") (property \"Reference\" \"R?1\")) (symbol (lib_id \"D:C\") (property "
      "\"Reference\" \" C? \")) (symbol (lib_id \"D:C\")) (sheet (property \"Reference\" \"X?\")))");
  ASSERT_TRUE(root);
  EXPECT_EQ(kcore::collect_used_references(*root), (std::vector<std::string>{"R?", "R7", "R8", "R?1", " C? "}));
  std::size_t cursor = 0;
  auto first = kcore::next_symbol_annotation(*root, cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 1u);
  EXPECT_EQ(first->prefix, "R");
  EXPECT_EQ(first->lib_id, "D:R");
  EXPECT_EQ(first->value, "1k");
  EXPECT_EQ(first->unit, 2u);
  EXPECT_EQ(first->x, 5);
  auto second = kcore::next_symbol_annotation(*root, cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 3u);
  EXPECT_EQ(second->prefix, "C");
  EXPECT_FALSE(kcore::next_symbol_annotation(*root, cursor));
}

}  // namespace
