// The .kicad_dru reader, rule writer and splices: every problem of a broken
// file named at once, KiCad's demo rules read with none, splices that keep
// every other byte, and a writer that never writes a bare length.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/project/custom_rules.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

using nlohmann::json;

std::vector<std::string> dru_problems(const std::string& text) { return kcore::parse_custom_rules(text).problems; }

TEST(CustomRulesReader, BrokenFilesNameEveryProblem) {
  struct Case {
    const char* text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"(version 1)\n(rule a (constraint clearence (min 1mm)))\n", {"rule a: unknown constraint type 'clearence'"}},
      {"(rule a (constraint clearance (min 1mm)))\n(rule b (constraint x))",
       {"rule b: unknown constraint type 'x'", "missing (version 1) at the top"}},
      {"(version 1)\n(rule a (constraint clearance (min 1mm))\n", {"unbalanced parentheses: the list opened at byte 12 is never closed"}},
      {"(version 1))\n", {"unexpected ')' at byte 11"}},
      {"(version 1)\n(rule \"a\n", {"unterminated string starting at byte 18"}},
      {"(version 1)\n(rule a (constraint clearance (min 1mm)))\n(rule a (constraint track_width (min 1mm)))",
       {"rule name 'a' appears twice"}},
      {"(version one)\n(rule a stray (condition A.x) (colour red) () (constraint hole_size (min fast)))\n(rule)\nx\n(foo)",
       {"(version N) needs an integer", "rule a: stray atom", "rule a: condition must be a quoted expression",
        "rule a: unknown clause (colour ...)", "rule a: a clause without a keyword",
        "rule a: (min fast) is not a number with a unit", "a rule at byte 95 has no name",
        "a top-level atom outside any list", "unknown top-level (foo ...)", "missing (version 1) at the top"}},
      {"(version 1)\n(rule a (layer outer))", {"rule a: no (constraint ...)"}},
      // KiCad refuses these, and with them every rule of the file.
      {"(version 1)\n(rule a (constraint clearance (min 1)) (constraint track_width (max 200um)) (constraint via_count (max 2mm)))",
       {"rule a: (min 1): Missing units for '1' (must be mm, in, or mil); KiCad drops the whole file for it",
        "rule a: (max 200um): Unknown units 'um' in '200um' (must be mm, in, or mil); KiCad drops the whole file for it",
        "rule a: (max 2mm): '2mm' is a count and takes no unit; KiCad drops the whole file for it"}},
      {"(version 1)\n(rule a (layer \"F.Cu) (x\") (severity fatal) (constraint clearance (min 1e2mm)))",
       {"rule a: unknown layer 'F.Cu) (x' (KiCad's layer names such as F.Cu, In1.Cu or User.1, a pattern such as *.Cu, "
        "or outer or inner unquoted); KiCad drops the whole file for it",
        "rule a: unknown severity 'fatal' (error, warning, ignore or exclusion); KiCad drops the whole file for it",
        "rule a: (min 1e2mm): '1e2mm' has an exponent, which KiCad's rules cannot read: write the number in plain "
        "decimals; KiCad drops the whole file for it"}},
      {"(version 1)\n(rule a (layer) (constraint clearance (min .5mm)) (constraint track_angle (min 45deg)))",
       {"rule a: (layer ...) takes exactly one value; KiCad drops the whole file for it",
        "rule a: (min .5mm): cannot read '.5mm' as a number; KiCad drops the whole file for it",
        "rule a: (min 45deg): '45deg': KiCad reads track_angle in degrees without a unit; KiCad drops the whole file "
        "for it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dru_problems(c.text), c.problems);
  }
}

TEST(CustomRulesReader, ReadsStringsCommentsAndBoundsAsKicadWritesThem) {
  const std::string text =
      "# header\n(version 1)\n# a comment line\n(rule \"a\\\"b\" (layer outer)\n"
      "  (condition \"A.NetClass == 'x\\nb'\")\n  (constraint clearance (min 0.2 mm) (max 8mil))\n"
      "  (constraint disallow track via))\n";
  const kcore::CustomRulesRead read = kcore::parse_custom_rules(text);
  ASSERT_TRUE(read.file) << testing::PrintToString(read.problems);
  EXPECT_EQ(read.file->version, 1);
  ASSERT_EQ(read.file->rules.size(), 1u);
  const kcore::CustomRule& r = read.file->rules[0];
  EXPECT_EQ(r.name, "a\"b");
  EXPECT_EQ(r.condition, "A.NetClass == 'xnb'");  // a backslash takes the next letter as it is
  EXPECT_EQ(r.layer, "outer");
  EXPECT_EQ(text.substr(r.start, r.end - r.start), r.text);
  EXPECT_EQ(*r.constraints, json::parse(R"([{"type":"clearance","min":"0.2 mm","max":"8mil"},
                                             {"type":"disallow","args":["track","via"]}])"));
  // Empty and comment-only texts read as a file with no version and no rules.
  for (const char* empty : {"", "  \n", "# only\n"}) {
    const kcore::CustomRulesRead e = kcore::parse_custom_rules(empty);
    ASSERT_TRUE(e.file);
    EXPECT_FALSE(e.file->version);
  }
  // After the rule's name a # is an atom: two stray atoms.
  EXPECT_EQ(dru_problems("(version 1)\n(rule a # note (constraint clearance (min 1mm)))"),
            (std::vector<std::string>{"rule a: stray atom", "rule a: stray atom"}));
  for (const char* good : {"0.2", "8mil", "0.2 mm", "45deg", "-1.5in"}) EXPECT_TRUE(kcore::is_number_with_unit(good)) << good;
  for (const char* bad : {"mm", "0.1MM", "2 x", ""}) EXPECT_FALSE(kcore::is_number_with_unit(bad)) << bad;
}

TEST(CustomRulesReader, KicadDemoRulesReadAndSplicesKeepEveryOtherByte) {
  const std::string demo = trelvo_test::read_file(trelvo_test::kDemos10 / "vme-wren" / "vme-wren.kicad_dru");
  ASSERT_FALSE(demo.empty()) << "KiCad 10's vme-wren demo is missing";
  const kcore::CustomRulesRead read = kcore::parse_custom_rules(demo);
  ASSERT_TRUE(read.file) << testing::PrintToString(read.problems);
  ASSERT_GE(read.file->rules.size(), 3u);
  const kcore::CustomRule& middle = read.file->rules[1];

  const std::string rule = "(rule \"new\"\n\t(constraint track_width (min 0.3mm)))";
  auto added = kcore::insert_custom_rule(demo, rule, false);
  ASSERT_TRUE(added);
  std::size_t keep = demo.find_last_not_of(" \t\r\n") + 1;
  EXPECT_EQ(*added, demo.substr(0, keep) + "\n" + rule + "\n");

  const std::string swapped = "(rule " + kcore::quote_dru_string(middle.name) + " (constraint clearance (min 1mm)))";
  EXPECT_EQ(kcore::insert_custom_rule(demo, swapped, false).error().code, "rule_exists");
  auto replaced = kcore::insert_custom_rule(demo, swapped, true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, demo.substr(0, middle.start) + swapped + demo.substr(middle.end));

  auto removed = kcore::remove_custom_rules(demo, {middle.name, "absent"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->second, std::vector<std::string>{middle.name});
  std::size_t after = middle.end + (demo.compare(middle.end, 2, "\r\n") == 0 ? 2 : demo[middle.end] == '\n' ? 1 : 0);
  EXPECT_EQ(removed->first, demo.substr(0, middle.start) + demo.substr(after));

  // Into a blank file: the version form, the rule, a line end.
  EXPECT_EQ(*kcore::insert_custom_rule(" \n", rule, false), "(version 1)\n" + rule + "\n");
  // A broken base is refused, not rewritten.
  auto broken = kcore::insert_custom_rule("(version 1)\n(rule a (constraint clearance (min 1mm))))", rule, false);
  EXPECT_EQ(broken.error().code, "dru_invalid");
  EXPECT_EQ(kcore::remove_custom_rules("(version 1)\n(rule", {"a"}).error().code, "dru_invalid");
}

TEST(CustomRulesWriter, WritesTheRuleLayoutAndRefusesWhatKicadWouldMisread) {
  auto text = kcore::format_custom_rule(json::parse(R"({"name":"HV","layer":"outer","condition":"A.Type == 'Pad'",
      "severity":"error","constraints":[{"type":"clearance","min":0.2},{"type":"clearance","max":"8mil"},
      {"type":"via_count","max":3},{"type":"track_angle","min":45},{"type":"disallow","args":["track","via"]}]})"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "(rule \"HV\"\n\t(layer outer)\n\t(condition \"A.Type == 'Pad'\")\n\t(severity error)\n"
            "\t(constraint clearance (min 0.2mm))\n\t(constraint clearance (max 8mil))\n\t(constraint via_count (max 3))\n"
            "\t(constraint track_angle (min 45))\n\t(constraint disallow track via))");
  auto pair = kcore::format_custom_rule(
      json::parse(R"({"name":"p","netclassPair":["A","B"],"constraints":[{"type":"clearance","min":1}]})"));
  EXPECT_EQ(*pair,
            "(rule \"p\"\n\t(condition \"(A.NetClass == 'A' && B.NetClass == 'B') || (A.NetClass == 'B' && B.NetClass == "
            "'A')\")\n\t(constraint clearance (min 1mm)))");

  struct Refusal {
    const char* spec;
    const char* code;
    const char* message;  // the start of it
  };
  const Refusal refusals[] = {
      {R"({"constraints":[{"type":"clearance","min":1}]})", "invalid_rule", "a rule needs a name"},
      {R"({"name":"a","constraints":[]})", "invalid_rule", "constraints lists at least one"},
      {R"({"name":"a","constraints":[{"min":1}]})", "invalid_rule", "each constraint needs a type"},
      {R"({"name":"a","constraints":[{"type":"clearence"}]})", "invalid_rule", "unknown constraint type clearence"},
      {R"({"name":"a","severity":"fatal","constraints":[{"type":"clearance"}]})", "invalid_rule", "severity is"},
      {R"({"name":"a","netclassPair":[1],"constraints":[{"type":"clearance"}]})", "invalid_rule", "netclassPair is"},
      // A bare length: KiCad does not read it as millimetres.
      {R"({"name":"a","constraints":[{"type":"clearance","min":"0.2"}]})", "invalid_rule", "min must be a number in mm"},
      {R"({"name":"a","constraints":[{"type":"clearance","min":"fast"}]})", "invalid_rule", "min must be a number in mm"},
      {R"({"name":"a","constraints":[{"type":"clearance","max":"200um"}]})", "invalid_rule", "max must be a number in mm"},
      {R"({"name":"a","constraints":[{"type":"clearance","min":true}]})", "invalid_rule", "min must be a number in mm"},
      // Numbers KiCad cannot read, or lengths past the board range.
      {R"({"name":"a","constraints":[{"type":"clearance","min":1e300}]})", "invalid_rule", "min of clearance must be within 2000 mm"},
      {R"({"name":"a","constraints":[{"type":"clearance","min":"-2000.1mm"}]})", "invalid_rule", "min of clearance must be within"},
      {R"({"name":"a","constraints":[{"type":"length","max":"1e3mm"}]})", "invalid_rule", "max must be a number in mm"},
      {R"({"name":"a","constraints":[{"type":"via_count","max":"2) (x"}]})", "invalid_rule", "max must be a number without a unit"},
      {R"({"name":"a","constraints":[{"type":"via_count","max":-1}]})", "invalid_rule", "max of via_count must be a whole"},
      {R"({"name":"a","constraints":[{"type":"track_angle","min":"45deg"}]})", "invalid_rule", "min must be a number without"},
      {R"({"name":"a'b","constraints":[{"type":"clearance","min":1}]})", "invalid_value", "the rule name"},
      {R"({"name":"a","netclassPair":["a'b","x"],"constraints":[{"type":"clearance","min":1}]})", "invalid_value", "the net class name"},
      {R"({"name":"a","netclassPair":["a\\b"],"constraints":[{"type":"clearance","min":1}]})", "invalid_value", "the net class name"},
      {R"({"name":"a","netclassPair":["a\nb"],"constraints":[{"type":"clearance","min":1}]})", "invalid_value", "the net class name"},
      {R"({"name":"a","condition":"A.NetName == \"x\"","constraints":[{"type":"clearance","min":1}]})", "invalid_value", "the condition"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.spec);
    auto refused = kcore::format_custom_rule(json::parse(r.spec));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, r.code);
    EXPECT_EQ(refused.error().message.rfind(r.message, 0), 0u) << refused.error().message;
  }
  // Layers KiCad knows, by name, by pattern or as outer/inner: read as written.
  for (const char* layer : {"F.Cu", "\"In30.Cu\"", "\"*.Cu\"", "User.45", "F.?ilkS", "outer", "inner", "Edge.Cuts"})
    EXPECT_TRUE(kcore::insert_custom_rule("", std::string("(rule a (layer ") + layer +
                                                  ") (constraint clearance (min 2000mm) (max 50.mm)))",
                                          false))
        << layer;
  // A whole rule text whose name KiCad's expressions cannot hold is refused at the splice.
  EXPECT_EQ(kcore::insert_custom_rule("", "(rule \"a'b\" (constraint clearance (min 1mm)))", false).error().code,
            "invalid_value");
  EXPECT_EQ(kcore::insert_custom_rule("", "(rule a (constraint clearance (min 1mm))", false).error().code,
            "invalid_rule");
}

// Twenty thousand rules read in one pass; a reader that rescans the text per
// rule would not finish within the suite's time.
TEST(CustomRulesReader, ReadsTwentyThousandRules) {
  std::string text = "(version 1)\n";
  for (int i = 0; i < 20000; ++i)
    text += "(rule \"r" + std::to_string(i) + "\"\n\t(condition \"A.NetName == 'n" + std::to_string(i) +
            "'\")\n\t(constraint clearance (min 0.2mm)))\n";
  const kcore::CustomRulesRead read = kcore::parse_custom_rules(text);
  ASSERT_TRUE(read.file);
  EXPECT_EQ(read.file->rules.size(), 20000u);
  EXPECT_EQ(read.file->rules.back().name, "r19999");
  auto removed = kcore::remove_custom_rules(text, {"r0", "r19999"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->second.size(), 2u);
}

}  // namespace

namespace {

// Which quoted texts of a condition stand for a net, each row on a two-copy
// panel; a rule that names no net stays as written.
TEST(CustomRulesPerCopy, RulesNamingNetsAreRepeatedWithEachCopysNets) {
  const auto panel_name = [](std::uint64_t copy, std::string_view net) {
    return "B" + std::to_string(copy) + "-" + std::string(net);
  };
  struct Case {
    const char* why;
    std::string condition;
    std::vector<std::string> copies;  // the condition in copy 1, 2; empty: the rule stays
  };
  const Case cases[] = {
      {"a NetName equal to a name", "A.NetName == '/HV'", {"A.NetName == 'B1-/HV'", "A.NetName == 'B2-/HV'"}},
      {"the name on the left, not-equal, a pattern", "'USB*' != B.NetName",
       {"'B1-USB*' != B.NetName", "'B2-USB*' != B.NetName"}},
      {"both sides of a pair, and a class kept", "A.NetName == 'X' && B.netname=='Y' && A.NetClass == 'X'",
       {"A.NetName == 'B1-X' && B.netname=='B1-Y' && A.NetClass == 'X'",
        "A.NetName == 'B2-X' && B.netname=='B2-Y' && A.NetClass == 'X'"}},
      {"a differential pair's base name", "A.inDiffPair( '/CLK' )", {"A.inDiffPair( 'B1-/CLK' )", "A.inDiffPair( 'B2-/CLK' )"}},
      {"no net at all", "A.Type == 'via' && A.NetClass == 'Power'", {}},
      {"the empty net is no copy's", "A.NetName == ''", {}},
      {"a layer test", "A.existsOnLayer('F.Cu')", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string head = "(version 1)\n(rule keep (constraint clearance (min 0.3mm)))\n";
    const std::string rule = "(rule \"r 1\" (constraint clearance (min 1mm)) (condition " +
                             kcore::quote_dru_string(c.condition) + "))";
    const kcore::Result<std::string> out = kcore::repeat_net_rules_per_copy(head + rule + "\n", 2, panel_name);
    ASSERT_TRUE(out) << out.error().message;
    std::string want = head + rule + "\n";
    if (!c.copies.empty())
      want = head + "(rule \"B1-r 1\" (constraint clearance (min 1mm)) (condition " +
             kcore::quote_dru_string(c.copies[0]) + "))\n(rule \"B2-r 1\" (constraint clearance (min 1mm)) (condition " +
             kcore::quote_dru_string(c.copies[1]) + "))\n";
    EXPECT_EQ(*out, want);
  }
  EXPECT_EQ(kcore::repeat_net_rules_per_copy("(version 1)\n(rule", 2, panel_name).error().code, "dru_invalid");
}

}  // namespace
