// Net class patterns read the way KiCad reads them: the wildcard reading, the
// regular reading, and both against KiCad 9's own answers.
#include "kicad-core/project/net_patterns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WildcardMatch, StarsAndQuestionMarksAnchoredAtBothEnds) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* why;
  };
  static constexpr Case kCases[] = {
      {"USB_*", "USB_D+", true, "a star takes the rest"},
      {"USB_*", "USB_", true, "a star takes the empty run"},
      {"USB_*", "/USB_D+", false, "anchored at the start"},
      {"USB_*", "usb_d+", false, "letter case counts"},
      {"D?", "D1", true, "a question mark takes one character"},
      {"D?", "D", false, "...never none"},
      {"D?", "D10", false, "...never two"},
      {"*", "", true, "a lone star takes the empty name"},
      {"*", "anything/at all", true, "...and any name"},
      {"A*", "A*B", true, "a star meeting a star in the name is still a star (KiCad's answer)"},
      {"*x*y", "axbxcy", true, "a later star backs up past an earlier partial match"},
      {"a*b*c", "abcbc", true, "backtracking to the last star"},
      {"a*b*c", "abcbd", false, "...and failing when nothing fits"},
      {"+5V", "+5V", true, "regex characters stand for themselves"},
      {"/DDR4-PS.DQ0", "/DDR4-PSxDQ0", false, "a dot is a dot"},
      {"?\xC3\xA9", "a\xC3\xA9", true, "characters, not bytes: one ? and one two-byte letter"},
      {"??", "\xC3\xA9", false, "a two-byte letter is one character"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kcore::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(IsRegexPattern, MarksPatternsMeantAsRegularExpressions) {
  for (const char* yes : {"^USB.*", "N$1", "in\\d+", "(a|b)", "[0-9]", "x{2}", ".*out"}) EXPECT_TRUE(kcore::is_regex_pattern(yes)) << yes;
  for (const char* no : {"USB_*", "+5V", "D?", "/DDR4-PS.DQ0", "a+b"}) EXPECT_FALSE(kcore::is_regex_pattern(no)) << no;
}

TEST(NetPattern, RegularReadingFollowsKicadsAnchoring) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* why;
  };
  static constexpr Case kCases[] = {
      {"in\\d+", "in12", true, "digits"},
      {"in\\d+", "in", false, "at least one digit"},
      {".*out\\d+", "SDI{slash}out0", true, "the tiny_tapeout demo's own pattern"},
      {"GN|XYZ", "GND", true, "KiCad puts ^ before the first branch only: GN needs no end"},
      {"xx|CC", "VCC", false, "...and $ after the last: CC must end the name but also start it"},
      {"(?i)gnd", "GND", true, "(?i) ignores letter case"},
      {"gnd", "GND", false, "letter case counts otherwise"},
      {"V(CC|EE)", "VEE", true, "groups and alternatives"},
      {"/ampli_(h|v)[a-z]*/PIEZO_IN", "/ampli_vert/PIEZO_IN", true, "classes with ranges"},
      {"Net-\\(D30[0-9]-A\\)", "Net-(D303-A)", true, "escaped parentheses"},
      {"[[:upper:]]+", "GND", true, "named classes"},
      {"[^0-9]+", "A1", false, "a negated class"},
      {"\\w+", "a_1", true, "word characters"},
      {"\\+12V", "+12V", true, "an escaped plus"},
      {"VC{2}", "VCC", false, "a brace is a literal: KiCad never counts with {n}"},
      {"N\\$", "N$12", true, "a pattern ending in $ (here an escaped one) gets no $ of KiCad's: a prefix is enough"},
      {"H?T", "T", true, "the regular reading of ? (the wildcard reading needs two characters)"},
      {"usb_d*", "usb_", true, "the regular reading of a trailing star"},
      {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false,
       "no blow-up: nested stars on a long name answer at once"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const kcore::NetPattern p(c.pattern);
    EXPECT_TRUE(p.has_regex()) << c.pattern;
    EXPECT_EQ(p.matches(c.name), c.match) << c.pattern << " vs " << c.name;
  }
  // Patterns KiCad cannot compile keep only their wildcard reading.
  for (const char* void_regex : {"+12V", "*CC", "+?V?", "HT)", "(x", "[ab", "a**", "in(?=0)0", "\\bx"}) {
    SCOPED_TRACE(void_regex);
    EXPECT_FALSE(kcore::NetPattern(void_regex).has_regex());
  }
  // Groups nest as deep as KiCad's compiler takes them; a pattern nested a
  // hundred thousand deep (a class pattern an agent sent) voids the regular
  // reading instead of ending the server on the parser's stack.
  const auto nested = [](std::size_t levels) { return std::string(levels, '(') + "GND" + std::string(levels, ')'); };
  EXPECT_TRUE(kcore::NetPattern(nested(250)).matches("GND"));
  for (const std::size_t levels : {251u, 100000u}) {
    const kcore::NetPattern deep(nested(levels));
    EXPECT_FALSE(deep.has_regex()) << levels;
    EXPECT_FALSE(deep.matches("GND")) << levels;
  }
  EXPECT_TRUE(kcore::NetPattern("*VMEPX.*").matches("/vme/VMEPX.A1")) << "the wildcard reading of a regex-looking pattern";
  EXPECT_TRUE(kcore::NetPattern("+?V?").matches("+3V3"));
}

// Classes named P0, P1, ... each with one pattern, over a copy of a KiCad 9
// demo; KiCad joins the names of all classes that apply to a net.
std::set<std::string> kicad_members(const json& classes_by_net, std::size_t index) {
  std::set<std::string> out;
  const std::string want = "P" + std::to_string(index);
  for (const auto& [net, name] : classes_by_net.items()) {
    std::string all = name.get<std::string>() + ",";
    for (std::size_t at = 0, comma; (comma = all.find(',', at)) != std::string::npos; at = comma + 1)
      if (all.substr(at, comma - at) == want) out.insert(net);
  }
  return out;
}

TEST(NetPatternsOnKicad, EveryNetAgreesWithPcbnew) {
  ASSERT_TRUE(fs::exists("/usr/lib/python3/dist-packages/pcbnew.py"))
      << "KiCad 9's python3 pcbnew module is missing: install kicad from bookworm-backports";
  struct Board {
    const char* demo;
    std::vector<std::string> patterns;
    // Where KiCad's answer and ours part, each for a named reason; the test
    // keeps them apart so a change on either side shows.
    std::vector<std::string> differ = {};
  };
  const std::vector<Board> boards = {
      {"complex_hierarchy/complex_hierarchy",
       {"GN|XYZ", "xx|CC", "G.D", "(?i)gnd", "gnd", "V(CC|EE)", "H?T", "HT*", "\\+12V", ".+12.+", "^GND", "GND$",
        "/ampli_ht_(horizontal|vertical)/PIEZO_IN", "Net-\\(D30[0-9]-A\\)", "[[:upper:]]+", "\\w+", "VC{2}", "*CC",
        "+12V", "HT)", "[GH]", "*/PIEZO_*", "unconnected-(U102-?" "?-Pad6)", "-VAA", "/12Vext", "*ampli*OUT*"}},
      {"tiny_tapeout/tinytapeout-demo",
       {"in[0-3]", "in\\d", "in[[:digit:]]", "u?io\\d", "(in|out)[0-2]", "IN0", "(?i)IN0", "in0|in1", "osc*", "*clk",
        "+?V?", "~?ctrl_*", "usb_d*", "ctrl_*", "HK_*", "[^a-z]+"},
       // A look-ahead: KiCad's regular expressions have them, ours do not.
       // A name holding KiCad's escape {slash}: KiCad 9 gives such a
       // pattern's class to every "{slash}out" net of the demo but not as
       // any reading of the pattern would; ours matches the name itself.
       {"in(?=0)0", "SDI{slash}out0"}},
  };
  trelvo_test::TempDir tmp;
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/netclass_pcbnew.py").string(),
                                   (tmp.path / "oracle.json").string()};
  for (const Board& b : boards) {
    const fs::path from = trelvo_test::kDemos9 / b.demo;
    const fs::path to = tmp.path / fs::path(b.demo).filename();
    fs::copy_file(from.string() + ".kicad_pcb", to.string() + ".kicad_pcb");
    json project = json::parse(trelvo_test::read_file(from.string() + ".kicad_pro"));
    json& settings = project["net_settings"];
    const json base = settings["classes"][0];
    settings["classes"] = json::array({base});
    settings["netclass_patterns"] = json::array();
    std::vector<std::string> all = b.patterns;
    all.insert(all.end(), b.differ.begin(), b.differ.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
      json cls = base;
      cls["name"] = "P" + std::to_string(i);
      cls["priority"] = i;
      settings["classes"].push_back(cls);
      settings["netclass_patterns"].push_back({{"netclass", cls["name"]}, {"pattern", all[i]}});
    }
    trelvo_test::write_file(to.string() + ".kicad_pro", project.dump(2));
    argv.push_back(to.string() + ".kicad_pcb");
  }
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {"HOME=" + tmp.path.string()}, 240);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json oracle = json::parse(trelvo_test::read_file(tmp.path / "oracle.json"));
  for (const Board& b : boards) {
    const json& by_net = oracle.at((tmp.path / fs::path(b.demo).filename()).string() + ".kicad_pcb").at("classes");
    for (std::size_t i = 0; i < b.patterns.size() + b.differ.size(); ++i) {
      const bool agree = i < b.patterns.size();
      const std::string& text = agree ? b.patterns[i] : b.differ[i - b.patterns.size()];
      SCOPED_TRACE(text);
      const kcore::NetPattern pattern(text);
      std::set<std::string> ours;
      for (const auto& [net, name] : by_net.items())
        if (!net.empty() && pattern.matches(net)) ours.insert(net);
      if (agree)
        EXPECT_EQ(ours, kicad_members(by_net, i));
      else
        EXPECT_NE(ours, kicad_members(by_net, i)) << "KiCad now agrees: move the pattern to the agreeing list";
    }
  }
}

}  // namespace
