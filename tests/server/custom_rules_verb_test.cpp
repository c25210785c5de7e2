// kicad_custom_rules over real HTTP on loopback, on copies of KiCad demos:
// every constraint kind the writer produces is applied by kicad-cli 10's DRC
// to the items it names, beside a canary rule that must keep firing (KiCad
// drops a whole rules file it cannot read and still exits 0); refusals leave
// the file as it was; edits keep every other byte and leave a backup.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using CustomRulesVerb = SharedServerTest<>;

const fs::path kRulesDemo = kDemos9 / "ecc83";

struct RulesDrc {
  std::map<std::string, int> types;              // violation type -> count
  std::map<std::string, std::vector<json>> by_rule;  // rule name -> its violations
};

// kicad-cli 10's DRC of the board, with each violation filed under the rule
// its description names ("(rule 'x' ...").
RulesDrc rules_drc(const fs::path& board) {
  const fs::path report = board.parent_path() / "drc.json";
  const kplat::ChildRun run =
      run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  const json parsed = json::parse(read_file(report), nullptr, false);
  RulesDrc out;
  if (!parsed.is_object()) {
    ADD_FAILURE() << "kicad-cli 10 wrote no DRC report";
    return out;
  }
  for (const json& v : parsed.value("violations", json::array())) {
    ++out.types[v.value("type", "")];
    const std::string d = v.value("description", "");
    const std::size_t at = d.find("(rule '");
    if (at == std::string::npos) continue;
    const std::size_t from = at + 7;
    out.by_rule[d.substr(from, d.find('\'', from) - from)].push_back(v);
  }
  return out;
}

// A copy of the demo as amp.*, with one via on a track end so that the via
// rules have something to check.
fs::path rules_demo_copy(const fs::path& dir) {
  std::string board = read_file(kRulesDemo / "ecc83-pp.kicad_pcb");
  board.insert(board.rfind(')'), "\t(via (at 139.573 99.695) (size 0.8) (drill 0.4) (layers \"F.Cu\" \"B.Cu\") (net 2) "
                                 "(uuid \"7a1c0d9e-0000-4000-8000-000000000001\"))\n");
  write_file(dir / "amp.kicad_pcb", board);
  fs::copy_file(kRulesDemo / "ecc83-pp.kicad_pro", dir / "amp.kicad_pro");
  return dir / "amp.kicad_pcb";
}

const json kCanary = json::parse(R"({"name":"canary","condition":"A.Reference == 'R1'",
    "constraints":[{"type":"courtyard_clearance","min":30}]})");

TEST_F(CustomRulesVerb, EveryConstraintKindIsAppliedByKicadAndRemovalRestoresTheBaseline) {
  ASSERT_TRUE(fs::exists(kRulesDemo / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  ASSERT_TRUE(fs::exists(kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  TempDir tmp("custom-rules-");
  const fs::path board = rules_demo_copy(tmp.path), rules = tmp.path / "amp.kicad_dru";

  json reply = call("kicad_custom_rules", {{"filePath", board.string()}, {"add", kCanary}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["created"], true);
  EXPECT_FALSE(reply.contains("backup"));
  const std::string canary_only = read_file(rules);
  RulesDrc baseline = rules_drc(board);
  ASSERT_FALSE(baseline.by_rule["canary"].empty()) << "KiCad did not apply the canary rule";

  struct Kind {
    json spec;
    const char* type;  // the violation KiCad reports
    const char* item;  // what every flagged item list names
  };
  const Kind kinds[] = {
      {json::parse(R"({"name":"cl","condition":"A.NetName == 'Net-(P3-P1)' && B.NetName == 'GND'",
          "constraints":[{"type":"clearance","min":5}]})"), "clearance", "[Net-(P3-P1)]"},
      {json::parse(R"({"name":"tw","condition":"A.NetName == 'Net-(P3-P1)'",
          "constraints":[{"type":"track_width","min":"80mil"}]})"), "track_width", "Track [Net-(P3-P1)]"},
      {json::parse(R"({"name":"vd","condition":"A.Type == 'Via'","constraints":[{"type":"via_diameter","min":2}]})"),
       "via_diameter", "Via ["},
      {json::parse(R"({"name":"hs","condition":"A.Reference == 'U1'","constraints":[{"type":"hole_size","min":3}]})"),
       "drill_out_of_range", "of U1"},
      {json::parse(R"({"name":"aw","condition":"A.Type == 'Via'","constraints":[{"type":"annular_width","min":"0.04in"}]})"),
       "annular_width", "Via ["},
      {json::parse(R"({"name":"ec","condition":"A.NetName == 'GND'","constraints":[{"type":"edge_clearance","min":10}]})"),
       "copper_edge_clearance", "[GND]"},
      {json::parse(R"({"name":"hh","condition":"A.Reference == 'P1' || B.Reference == 'P1'",
          "constraints":[{"type":"hole_to_hole","min":20}]})"), "hole_to_hole", "of P1"},
      {json::parse(R"({"name":"dis","condition":"A.NetName == 'Net-(U1B-K)'",
          "constraints":[{"type":"disallow","args":["track"]}]})"), "items_not_allowed", "Track [Net-(U1B-K)]"},
      {json::parse(R"({"name":"as","condition":"A.Reference == 'C2'",
          "constraints":[{"type":"assertion","args":["\"A.Reference == 'none'\""]}]})"), "assertion_failure", "C2"},
  };
  json specs = json::array(), names = json::array();
  for (const Kind& k : kinds) {
    specs.push_back(k.spec);
    names.push_back(k.spec["name"]);
  }
  reply = call("kicad_custom_rules", {{"projectPath", (tmp.path / "amp.kicad_pro").string()}, {"add", specs}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["created"], false);
  EXPECT_EQ(reply["backup"], rules.string() + ".zelk-bak");
  EXPECT_EQ(read_file(fs::path(rules.string() + ".zelk-bak")), canary_only);
  EXPECT_EQ(reply["changes"].size(), std::size(kinds));

  RulesDrc applied = rules_drc(board);
  EXPECT_EQ(applied.by_rule["canary"].size(), baseline.by_rule["canary"].size()) << "the canary still fires";
  for (const Kind& k : kinds) {
    const std::string name = k.spec["name"];
    SCOPED_TRACE(name);
    EXPECT_FALSE(applied.by_rule[name].empty()) << "KiCad did not apply " << name;
    for (const json& v : applied.by_rule[name]) {
      EXPECT_EQ(v["type"], k.type) << v.dump();
      if (v["items"].empty()) continue;  // KiCad names no item for some assertion failures
      bool named = false;
      for (const json& item : v["items"]) named = named || item.value("description", "").find(k.item) != std::string::npos;
      EXPECT_TRUE(named) << v.dump();
    }
  }

  reply = call("kicad_custom_rules", {{"rulesPath", rules.string()}, {"remove", names}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(read_file(rules), canary_only) << "removal gives back the file byte for byte";
  EXPECT_EQ(rules_drc(board).types, baseline.types);
}

TEST_F(CustomRulesVerb, RefusalsLeaveTheFileAsItWas) {
  TempDir tmp("custom-rules-refused-");
  const fs::path board = tmp.path / "b.kicad_pcb", rules = tmp.path / "b.kicad_dru";
  write_file(tmp.path / "b.kicad_pro", "{}");
  const std::string good = "(version 1)\n(rule \"keep\"\n\t(constraint clearance (min 1mm)))\n";
  write_file(rules, good);
  struct Case {
    json args;
    const char* code;
  };
  const json clearance = json::array({{{"type", "clearance"}, {"min", 1}}});
  const Case cases[] = {
      {{{"add", {{"name", "x"}, {"netclassPair", {"a'b"}}, {"constraints", clearance}}}}, "invalid_value"},
      {{{"add", {{"name", "x"}, {"netclassPair", {"a\\b", "c"}}, {"constraints", clearance}}}}, "invalid_value"},
      {{{"add", {{"name", "x"}, {"netclassPair", {"a\nb"}}, {"constraints", clearance}}}}, "invalid_value"},
      {{{"add", {{"name", "it's"}, {"constraints", clearance}}}}, "invalid_value"},
      {{{"add", {{"name", "bare"}, {"constraints", {{{"type", "clearance"}, {"min", "0.2"}}}}}}}, "invalid_rule"},
      {{{"add", {{"text", "(rule \"keep\" (constraint clearance (min 2mm)))"}}}}, "rule_exists"},
      {{{"add", {{"text", "(rule \"x\" (constraint clearance (min 2mm))"}}}}, "invalid_rule"},
      {{{"remove", {"keep", "gone"}}}, "unknown_rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["filePath"] = board.string();
    const json reply = call("kicad_custom_rules", args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_TRUE(reply["_hint"].is_string());
    EXPECT_EQ(read_file(rules), good);
  }
  json reply = call("kicad_custom_rules", {{"filePath", board.string()}, {"remove", {"keep", "gone", "a\"b"}}});
  EXPECT_EQ(reply["error"], "no rule named [\"gone\", \"a\\\"b\"]");

  // A stray ")" or bytes that are not UTF-8: refused, never rewritten.
  const std::string stray = good + ")\n", latin = "(version 1)\n# caf\xe9\n";
  for (const std::string& broken : {stray, latin}) {
    write_file(rules, broken);
    const json add = {{"filePath", board.string()}, {"add", kCanary}};
    reply = call("kicad_custom_rules", add);
    EXPECT_EQ(reply["errorCode"], broken == stray ? "dru_invalid" : "rules_unreadable") << reply.dump(1);
    EXPECT_EQ(read_file(rules), broken);
    reply = call("kicad_custom_rules", {{"filePath", board.string()}});
    if (broken == stray) {
      EXPECT_EQ(reply["valid"], false);
      EXPECT_EQ(reply["problems"], json::array({"unexpected ')' at byte 60"}));
    } else {
      EXPECT_EQ(reply["errorCode"], "rules_unreadable");
    }
  }
  EXPECT_FALSE(fs::exists(rules.string() + ".zelk-bak"));
  EXPECT_EQ(call("kicad_custom_rules", {{"rulesPath", (tmp.path / "b.kicad_pcb").string()}, {"add", kCanary}})["errorCode"],
            "invalid_value");
  EXPECT_EQ(call("kicad_custom_rules", {{"projectPath", "  "}})["errorCode"], "missing_arg");
  EXPECT_EQ(call("kicad_custom_rules", {{"filePath", (tmp.path / "other.kicad_pcb").string()}})["errorCode"],
            "project_not_found");
}

// Rules KiCad 10 would drop, and with them every rule of the file: refused
// before the write, naming what is wrong; a good rule beside them applies.
TEST_F(CustomRulesVerb, RulesKicadWouldDropAreRefusedAndGoodOnesApply) {
  ASSERT_TRUE(fs::exists(kRulesDemo / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  ASSERT_TRUE(fs::exists(kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  TempDir tmp("custom-rules-dropped-");
  const fs::path board = rules_demo_copy(tmp.path), rules = tmp.path / "amp.kicad_dru";
  ASSERT_EQ(call("kicad_custom_rules", {{"filePath", board.string()}, {"add", kCanary}})["success"], true);
  const std::string before = read_file(rules);

  struct Case {
    json add;
    const char* named;  // what the message names
  };
  const auto text = [](const std::string& rule) { return json{{"text", rule}}; };
  const auto structured = [](const json& extra, const json& constraint) {
    json spec = {{"name", "c"}, {"constraints", json::array({constraint})}};
    if (extra.is_object()) spec.update(extra);
    return spec;
  };
  const json wide = {{"type", "clearance"}, {"min", 50}};
  const Case cases[] = {
      {text("(rule c (constraint clearance (min 1e300mm)))"), "exponent"},
      {text("(rule c (constraint clearance (min 5e2mm)))"), "exponent"},
      {text("(rule c (constraint clearance (min .5mm)))"), "'.5mm'"},
      {text("(rule c (constraint clearance (min 3000mm)))"), "board range"},
      {text("(rule c (constraint via_count (max -1)))"), "whole number"},
      {text("(rule c (constraint track_angle (min 45deg)))"), "without a unit"},
      {text("(rule c (constraint track_angle (min 400)))"), "360 degrees"},
      {text("(rule c (layer \"F.Cu) (x\") (constraint clearance (min 50mm)))"), "unknown layer 'F.Cu) (x'"},
      {text("(rule c (layer \"f.cu\") (constraint clearance (min 50mm)))"), "unknown layer 'f.cu'"},
      {text("(rule c (layer \"outer\") (constraint clearance (min 50mm)))"), "unknown layer 'outer'"},
      {text("(rule c (layer User.46) (constraint clearance (min 50mm)))"), "unknown layer 'User.46'"},
      {text("(rule c (layer F.Cu B.Cu) (constraint clearance (min 50mm)))"), "exactly one value"},
      {text("(rule c (severity bogus) (constraint clearance (min 50mm)))"), "unknown severity 'bogus'"},
      {structured({{"layer", "F.Cu) (x"}}, wide), "unknown layer 'F.Cu) (x'"},
      {structured({{"layer", "Nope.Cu"}}, wide), "unknown layer 'Nope.Cu'"},
      {structured({}, {{"type", "clearance"}, {"min", 1e300}}), "board range"},
      {structured({}, {{"type", "clearance"}, {"max", -3000}}), "board range"},
      {structured({}, {{"type", "clearance"}, {"min", "1e300mm"}}), "exponent"},
      {structured({}, {{"type", "via_count"}, {"max", "3) (x"}}), "'3) (x'"},
      {structured({}, {{"type", "via_count"}, {"max", 2.5}}), "whole number"},
      {structured({}, {{"type", "track_angle"}, {"min", 400}}), "360 degrees"},
      {structured({}, {{"type", "disallow"}, {"args", {"track) (x"}}}), "KiCad would not read the rule"},
      // Conditions KiCad 10 does not compile.
      {text("(rule c (condition \"A.NetName == \") (constraint clearance (min 50mm)))"), "not the end at character 14"},
      {text("(rule c (condition \"((A.NetName\") (constraint clearance (min 50mm)))"), "a ')' should close"},
      {text("(rule c (condition \"(A.NetName == 'x'))\") (constraint clearance (min 50mm)))"), "should end"},
      {text("(rule c (condition \"A.NetName === 'x'\") (constraint clearance (min 50mm)))"), "'=' is no part"},
      {text("(rule c (condition \"A.NetName = 'x'\") (constraint clearance (min 50mm)))"), "'='"},
      {text("(rule c (condition \"A.NetName ~= 'x'\") (constraint clearance (min 50mm)))"), "'~'"},
      {text("(rule c (condition \"A.NetName == 'x';\") (constraint clearance (min 50mm)))"), "';'"},
      {text("(rule c (condition \"A.NetName == 'x' 'y'\") (constraint clearance (min 50mm)))"), "should end"},
      {text("(rule c (condition \"A.nofunc('x')\") (constraint clearance (min 50mm)))"), "unknown function 'nofunc'"},
      {text("(rule c (condition \"A.isPlated\") (constraint clearance (min 50mm)))"), "isPlated is a function"},
      {text("(rule c (condition \"A.existsOnLayer()\") (constraint clearance (min 50mm)))"), "needs 1 argument"},
      {text("(rule c (condition \"A.fromTo('x')\") (constraint clearance (min 50mm)))"), "needs 2 arguments"},
      {text("(rule c (condition \"A.existsOnLayer('F.Cu',)\") (constraint clearance (min 50mm)))"), "a value"},
      {text("(rule c (condition \"A.existsOnLayer(F.Cu)\") (constraint clearance (min 50mm)))"), "'F.' names no item"},
      {text("(rule c (condition \"A.getField('x').y\") (constraint clearance (min 50mm)))"), "one property"},
      {text("(rule c (condition \"A.B.C\") (constraint clearance (min 50mm)))"), "one property"},
      {text("(rule c (condition \"a.NetName == 'x'\") (constraint clearance (min 50mm)))"), "'a.' names no item"},
      {text("(rule c (condition \"Z == 1\") (constraint clearance (min 50mm)))"), "unknown name 'Z'"},
      {text("(rule c (condition \"true\") (constraint clearance (min 50mm)))"), "unknown name 'true'"},
      {text("(rule c (condition \"()\") (constraint clearance (min 50mm)))"), "a value"},
      {text("(rule c (condition \"A.Width > 1e3\") (constraint clearance (min 50mm)))"), "'1e3'"},
      {text("(rule c (condition \"A.Width > 1um\") (constraint clearance (min 50mm)))"), "'1um'"},
      {text("(rule c (condition \"A.Width > .5mm\") (constraint clearance (min 50mm)))"), "'.'"},
      {text("(rule c (condition \"A.NetName == 'x' | B.NetName == 'y'\") (constraint clearance (min 50mm)))"),
       "'|'"},
      {structured({{"condition", "A.NetName == 'x' &&"}}, wide), "not the end"},
      {structured({{"condition", "A.insideCourtyard("}}, wide), "a value"},
      {text("(rule c (layer In63.Cu) (constraint clearance (min 50mm)))"), "unknown layer 'In63.Cu'"},
      // Properties KiCad 10 does not have, a lone number without a unit,
      // chained comparisons.
      {structured({{"condition", "A.Bogus == 1"}}, wide), "unknown property 'Bogus'"},
      {structured({{"condition", "A.Net_Name == 'GND'"}}, wide), "unknown property 'Net_Name'"},
      {structured({{"condition", "A.Hole_Size > 1mm"}}, wide), "unknown property 'Hole_Size'"},
      {structured({{"condition", "L.NetName == 'x'"}}, wide), "only A and B have it"},
      {structured({{"condition", "A.isPlated() == 0"}}, wide), "the number 0 has no unit"},
      {structured({{"condition", "A.Locked == 1"}}, wide), "the number 1 has no unit"},
      {structured({{"condition", "A.hasNetclass(1)"}}, wide), "the number 1 has no unit"},
      {structured({{"condition", "1"}}, wide), "the number 1 has no unit"},
      {structured({{"condition", "A.Width > +1"}}, wide), "the number 1 has no unit"},
      {structured({{"condition", "A.NetName == 'x' && 1"}}, wide), "has no unit"},
      {structured({{"condition", "A.NetName == 'x' == 'y'"}}, wide), "two values at a time"},
      {structured({{"condition", "A.Width > 1mm == 'x'"}}, wide), "two values at a time"},
      // Constraint words and clauses KiCad refuses.
      {structured({}, {{"type", "disallow"}, {"args", {"bogus"}}}), "(constraint disallow bogus)"},
      {structured({}, {{"type", "disallow"}, {"args", {"Track"}}}), "(constraint disallow Track)"},
      {structured({}, {{"type", "zone_connection"}, {"args", {"bogus"}}}), "one of solid, thermal_reliefs or none"},
      {structured({}, {{"type", "zone_connection"}}), "one of solid, thermal_reliefs or none"},
      {structured({}, {{"type", "min_resolved_spokes"}, {"args", {"x"}}}), "one number of spokes"},
      {structured({}, {{"type", "min_resolved_spokes"}, {"args", {"4"}}, {"min", 1}}), "takes no (min ...) bound"},
      {structured({}, {{"type", "clearance"}, {"args", {"bogus"}}, {"min", 1}}), "takes no words"},
      {structured({}, {{"type", "disallow"}, {"args", {"track"}}, {"min", 1}}), "takes no (min ...) bound"},
      {text("(rule c (constraint assertion))"), "one quoted expression"},
      {text("(rule c (constraint clearance (bogus 1mm)))"), "is no bound"},
      {text("(rule c (constraint length (min 1mm) (within_diff_pairs)))"), "skew constraint alone"},
      {text("(rule c (layer F.Cu) (layer B.Cu) (constraint clearance (min 50mm)))"), "a second (layer ...)"},
      {text("(rule c (constraint clearance (min 1mm)) (constraint clearance (min 2mm)))"),
       "a second (constraint clearance ...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add.dump());
    const json reply = call("kicad_custom_rules", {{"filePath", board.string()}, {"add", c.add}});
    EXPECT_EQ(reply["errorCode"], "invalid_rule") << reply.dump(1);
    EXPECT_NE(reply.value("error", "").find(c.named), std::string::npos) << reply.dump(1);
    EXPECT_EQ(read_file(rules), before);
  }

  // Beside the canary, a structured rule on a back layer and a text rule on
  // a pattern of layers both apply.
  // Conditions and layers KiCad 10 reads, each in a rule of its own: the
  // canary shows the file was kept.
  const char* readable_conditions[] = {
      "", "A.insideCourtyard('U1')", "A.insideArea('x')", "A.memberOf('x')", "A.isCoupledDiffPair()",
      "A.fromTo('R1-1','R2-1')", "A.NetClass == 'x' || !A.isPlated()", "A.Type == 'Pad' && B.Type != 'Via'",
      "A.Net_Class == 'x'", "A.netname == 'x'", "A.Width > 1 mm", "A.Width > 0.5mm + 10mil", "L == 'F.Cu'",
      "A.existsOnLayer('F.Cu', 'B.Cu')", "A.isPlated('x')", "A.getField('Value') == '10k'", "'x' == 'y'",
      "-1 < 2", "+1 < 2", "A.Width * 2 > 1mm", "A", "B", "A.NetName == 'x", "A.Width > 1in", "A.Width > 1deg",
      "A.Width > 1ps", "A.Width > 1.mm", "A.Width > --1mm", "!!A.isPlated()", "A . NetName == 'x'",
      "A.NetName=='x'&&B.NetName=='y'", "A.IsPlated()", "A.EXISTSONLAYER('F.Cu')",
      "A.intersectsCourtyard('U1') && !A.memberOfFootprint('U1')", "A.Width / 2 > 1mm - 1mil",
      // KiCad's own property names, in any case, and numbers it takes.
      "A.Hole_Size_X > 1mm", "A.Pad_Type == 'SMD'", "A.Via_Type == 'Blind'", "A.width > 1mm", "A.LOCKED",
      "A.Soldermask_Margin_Override == null", "A.Do_not_Populate", "A.Locked == 1mm", "A.Width > 1 + 1",
      "A.Width > -1", "(A.NetName == 'x') == 'y'", "A.Width > 1mm && A.Width > 2", "AB.isCoupledDiffPair()",
      "A.Fabrication_Property == 'Heatsink pad'", "A.Line_Width == 1.0mm", "B.Reference == 'C*'"};
  json good = json::array(
      {structured({{"name", "back"}, {"layer", "B.Cu"}}, wide),
       text("(rule front (layer \"F.*\") (constraint clearance (min 40mm)))")});
  int n = 0;
  for (const char* condition : readable_conditions)
    good.push_back(structured({{"name", "readable" + std::to_string(n++)}, {"condition", condition}},
                              {{"type", "track_width"}, {"min", 0.01}}));
  for (const char* layer : {"In31.Cu", "In62.Cu", "F.Courtyard", "F.Silkscreen", "User.Drawings", "User.Eco1",
                            "F.Adhesive", "User.45"})
    good.push_back(structured({{"name", "readable" + std::to_string(n++)}, {"layer", layer}},
                              {{"type", "track_width"}, {"min", 0.01}}));
  // Constraint words KiCad 10 reads (no clearance: a later rule would take
  // the place of back and front).
  for (const char* rule : {"(constraint disallow track via through_via blind_via buried_via micro_via pad zone text "
                           "graphic hole footprint) (condition \"A.NetName == 'none'\")",
                           "(constraint zone_connection thermal_reliefs)", "(constraint zone_connection \"none\")",
                           "(constraint min_resolved_spokes 5)", "(constraint skew (max 1mm) (within_diff_pairs))",
                           "(constraint disallow)", "(constraint via_dangling) (constraint bridged_mask)",
                           "(constraint hole_size (min 0.01mm)) (constraint track_width (min 0.01mm))",
                           "(condition \"A.NetName == 'x'\") (condition \"A.NetName == 'y'\") "
                           "(constraint track_width (min 0.01mm))"})
    good.push_back(text("(rule readable" + std::to_string(n++) + " " + rule + ")"));
  const json reply = call("kicad_custom_rules", {{"filePath", board.string()}, {"add", good}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  RulesDrc drc = rules_drc(board);
  EXPECT_FALSE(drc.by_rule["canary"].empty()) << "KiCad dropped the file";
  for (const char* name : {"back", "front"}) {
    EXPECT_GT(drc.by_rule[name].size(), 50u) << name;
    for (const json& v : drc.by_rule[name]) EXPECT_EQ(v["type"], "clearance") << v.dump();
  }
}

TEST_F(CustomRulesVerb, ListsValidatesAndPlansEditsOnKicadsDemoRules) {
  TempDir tmp("custom-rules-demo-");
  const fs::path rules = tmp.path / "w.kicad_dru";
  const std::string demo = read_file(kDemos10 / "vme-wren" / "vme-wren.kicad_dru");
  ASSERT_FALSE(demo.empty()) << "KiCad 10's vme-wren demo is missing";
  write_file(rules, demo);

  json reply = call("kicad_custom_rules", {{"rulesPath", rules.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["problems"], json::array());
  EXPECT_EQ(reply["version"], 1);
  EXPECT_EQ(reply["ruleCount"], reply["rules"].size());
  const std::string first = reply["rules"][0]["name"];

  reply = call("kicad_custom_rules", {{"validate", ""}});
  EXPECT_EQ(reply["valid"], true);
  EXPECT_EQ(reply["version"], nullptr);
  reply = call("kicad_custom_rules", {{"validate", "(rule a (constraint clearance (min 1mm)))"}});
  EXPECT_EQ(reply["valid"], false);
  EXPECT_EQ(reply["problems"], json::array({"missing (version 1) at the top"}));

  // Remove then add under the same name, as a dry run: appended at the end, nothing written.
  const json swap = {{"rulesPath", rules.string()},
                     {"remove", first},
                     {"add", {{"name", first}, {"constraints", {{{"type", "clearance"}, {"min", 0.5}}}}}},
                     {"dryRun", true}};
  reply = call("kicad_custom_rules", swap);
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["mutated"], false);
  EXPECT_EQ(reply["changes"][0], json({{"removed", first}}));
  EXPECT_EQ(reply["changes"][1]["added"], first);
  const std::string text = reply["text"];
  EXPECT_NE(text.find("(constraint clearance (min 0.5mm)))\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - reply["changes"][1]["text"].get<std::string>().size() - 1),
            reply["changes"][1]["text"].get<std::string>() + "\n");
  EXPECT_EQ(read_file(rules), demo);

  // dryRun as a string is refused and writes nothing, and so is replace as 1.
  json loose = swap;
  loose["dryRun"] = "true";
  reply = call("kicad_custom_rules", loose);
  EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
  EXPECT_EQ(reply["argument"], "dryRun");
  EXPECT_EQ(read_file(rules), demo);
  // replace is taken only as a boolean: 1 (or "true") read as false would append a second rule of the name.
  reply = call("kicad_custom_rules", {{"rulesPath", rules.string()},
                                      {"add", {{"name", first}, {"constraints", {{{"type", "clearance"}, {"min", 1}}}}}},
                                      {"replace", 1}});
  EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
  EXPECT_EQ(reply["argument"], "replace");
  EXPECT_EQ(read_file(rules), demo);
  // A lock file KiCad left on another machine: the write still lands (KiCad reads the file at DRC time) and says so.
  write_file(tmp.path / "~w.kicad_pro.lck", json{{"hostname", "another-host"}, {"username", "someone"}}.dump());
  reply = call("kicad_custom_rules", {{"rulesPath", rules.string()},
                                      {"add", {{"name", first}, {"constraints", {{{"type", "clearance"}, {"min", 1}}}}}},
                                      {"replace", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["kicadOpen"], true);
  // An edit key holding null is a read.
  EXPECT_EQ(call("kicad_custom_rules", {{"rulesPath", rules.string()}, {"add", nullptr}})["_hint"],
            "Read only. add / remove edit the file.");
  EXPECT_NE(read_file(rules).find("(constraint clearance (min 1mm)))\n"), std::string::npos);
}

}  // namespace
}  // namespace trelvo_test

namespace trelvo_test {
namespace {

// Every row of a kind's list under that kind, numbered 1, 2, ... in order.
void expect_kinds_numbered(const json& by_kind) {
  for (const auto& [kind, rows] : by_kind.items())
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["kind"], kind);
      EXPECT_EQ(rows[i]["priority"], i + 1);
    }
}

TEST_F(CustomRulesVerb, RulesByKindListsTheDemoRulesInKicadsOrderAndCapsEachKind) {
  TempDir tmp("rules-by-kind-");
  const fs::path demo = kDemos10 / "vme-wren";
  ASSERT_TRUE(fs::exists(demo / "vme-wren.kicad_dru")) << "KiCad 10's vme-wren demo is missing";
  for (const char* ext : {".kicad_pro", ".kicad_dru"})
    fs::copy_file(demo / (std::string("vme-wren") + ext), tmp.path / (std::string("w") + ext));
  json reply = call("kicad_rules_by_kind", {{"projectPath", (tmp.path / "w.kicad_pro").string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["problems"], json::array());
  const json& kinds = reply["rulesByKind"];
  expect_kinds_numbered(kinds);
  std::map<std::string, int> custom;
  for (const auto& [kind, rows] : kinds.items())
    for (const json& r : rows)
      if (r["source"] == "custom") ++custom[r["constraint"].get<std::string>()];
  // The demo's 18 constraints, each under its kind.
  EXPECT_EQ(custom, (std::map<std::string, int>{{"clearance", 1}, {"diff_pair_gap", 2}, {"diff_pair_uncoupled", 2},
                                                {"hole_size", 1}, {"length", 6}, {"track_width", 4}, {"via_diameter", 1}}));
  EXPECT_EQ(kinds["Length"].size(), 6u);
  // Custom before net classes before Board Setup; Default reads as everything.
  const json& clearance = kinds["Clearance"];
  EXPECT_EQ(clearance.front()["source"], "custom");
  EXPECT_EQ(clearance.back(), json({{"name", "Board Setup minClearance"}, {"kind", "Clearance"},
                                    {"constraint", "min_clearance"}, {"enabled", true}, {"source", "board"},
                                    {"scope1", "All"}, {"scope2", "All"}, {"min", 0.125},
                                    {"comment", "KiCad Board Setup > Constraints"}, {"priority", clearance.size()}}));
  EXPECT_EQ(clearance[clearance.size() - 2]["scope1"], "All");  // Default, the last class
  EXPECT_EQ(clearance[1]["scope1"], "NetClass == 'DDR4_BYTE0'");
  EXPECT_EQ(kinds["MinGrooveWidth"][0]["name"], "Board Setup minGrooveWidth");

  // A generated file past the cap: each kind is cut to 2000 after counting.
  std::string many = "(version 1)\n";
  for (int i = 0; i < 2100; ++i)
    many += "(rule r" + std::to_string(i) + " (constraint clearance (min 0.2mm)) (constraint via_count (max 2)))\n";
  write_file(tmp.path / "w.kicad_dru", many);
  reply = call("kicad_rules_by_kind", {{"filePath", (tmp.path / "w.kicad_pcb").string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 2000);
  EXPECT_EQ(reply["rulesByKind"]["Clearance"].size(), 2000u);
  EXPECT_EQ(reply["rulesByKind"]["Clearance"][0]["name"], "r2099") << "the later rule wins";
  EXPECT_EQ(reply["rulesByKind"]["ViaCount"].size(), 2000u);
  EXPECT_GT(reply["count"].get<int>(), 4200);
}

}  // namespace
}  // namespace trelvo_test
