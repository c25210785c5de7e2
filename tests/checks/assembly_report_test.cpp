#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/assembly.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;
namespace fs = std::filesystem;

json board_of_size(double w, double h) {
  json b;
  b["outline"] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  b["components"] = json::array();
  b["pads"] = json::array();
  return b;
}

void add_part(json& b, const std::string& ref, const std::string& pattern, std::vector<std::pair<double, double>> pads,
              double drill = 0, const std::string& side = "top") {
  b["components"].push_back({{"ref", ref}, {"pattern", pattern}, {"side", side}});
  int n = 1;
  for (auto [x, y] : pads) b["pads"].push_back({{"ref", ref}, {"name", std::to_string(n++)}, {"x", x}, {"y", y}, {"drill", drill}});
}

const json& rule(const json& r, const char* tier, std::size_t i) { return r[tier]["rules"][i]; }

json check(const json& board, const json& args = json::object(), const json& extra = json::object()) {
  json input = {{"board", board}, {"args", args}};
  input.update(extra);
  return run("assembly_check", input);
}

constexpr edachecks::TierAdvice kTestAdvice{.panelTool = "the panel tool",
                                            .unreadStack = "",
                                            .addFiducials = "add some",
                                            .lcscNotChecked = "not read"};

json tiers(std::string_view tier, const json& measures, const edachecks::TierInputs& in) {
  return edachecks::assembly_tier(tier, measures, in, kTestAdvice);
}

const json* tier_rule_named(const json& verdict, std::string_view prefix) {
  for (const json& r : verdict["rules"])
    if (r["rule"].get<std::string>().starts_with(prefix)) return &r;
  return nullptr;
}

TEST(AssemblyCheck, SizeAndPanelRules) {
  json r = check(board_of_size(60, 40));
  EXPECT_EQ(rule(r, "economic", 0)["ok"], true);
  EXPECT_EQ(rule(r, "economic", 0)["rule"], "board 10 x 10 to 470 x 500 mm");
  EXPECT_EQ(rule(r, "standard", 0)["ok"], false);
  EXPECT_EQ(rule(r, "standard", 0)["detail"], "60 x 40 mm: a panel (panelize) can bring it to 70 x 70");
  for (const json& panel : {json{100}, json{100, 50, 1}}) {
    r = check(board_of_size(60, 40), {{"panelMm", panel}});
    EXPECT_EQ(rule(r, "economic", 0)["rule"], "board 10 x 10 to 470 x 500 mm");
  }
  r = check(board_of_size(60, 40), {{"panelMm", {"a", 50}}});
  EXPECT_EQ(rule(r, "economic", 0)["rule"], "panel 10 x 10 to 250 x 250 mm");
  EXPECT_EQ(rule(r, "economic", 0)["ok"], false);
  EXPECT_EQ(rule(r, "standard", 0)["ok"], false);
  EXPECT_EQ(rule(r, "standard", 0)["detail"], "0 x 50 mm");
  EXPECT_EQ(check(json::object())["errorCode"], "no_outline");
  EXPECT_EQ(check(json::object(), {{"panelMm", {100, 100}}})["error"], "the board has no outline");
}

TEST(AssemblyCheck, StackRulesAndService) {
  struct Case { json stack; json thick_ok; std::string thick; json layers_ok; };
  const std::vector<Case> cases = {
      {{{"totalUm", 1600}, {"copperLayers", 2}}, true, "1.6 mm", true},
      {{{"totalUm", 1601.5}, {"copperLayers", 8}}, false, "1.602 mm", false},
      {nullptr, nullptr, "thickness not read: pass the stack", nullptr},
  };
  for (const Case& c : cases) {
    json extra = json::object();
    if (!c.stack.is_null()) extra["stack"] = c.stack;
    const json r = check(board_of_size(100, 100), {{"lcscMissing", json::array()}}, extra);
    EXPECT_EQ(rule(r, "economic", 1)["ok"], c.thick_ok);
    EXPECT_EQ(rule(r, "economic", 1)["detail"], c.thick);
    EXPECT_EQ(rule(r, "economic", 2)["ok"], c.layers_ok);
    if (c.stack.is_null()) {
      EXPECT_EQ(r["service"], "economic");  // null rules never fail a tier
      EXPECT_EQ(r["linesWithoutLcsc"], json::array());
    }
  }
}

TEST(AssemblyCheck, PartsPitchesAndFiducials) {
  json b = board_of_size(100, 100);
  add_part(b, "R2", "R_0402", {{10, 10}, {11, 10}});
  add_part(b, "R1", "R_0402", {{20, 10}, {21, 10}});
  add_part(b, "C1", "C_0201_0603Metric", {{30, 10}, {30.5, 10}});
  add_part(b, "U1", "QFN", {{40, 10}, {40.4, 10}, {40.8, 10}});
  add_part(b, "U2", "QFN", {{50, 10}, {50.35, 10}, {50.7, 10}}, 0, "bottom");
  add_part(b, "X1", "Stack", {{60, 10}, {60.005, 10}});
  add_part(b, "FID1", "Fiducial", {{70, 10}});
  add_part(b, "J1", "Conn", {{80, 10}, {82.54, 10}}, 1.0);
  json r = check(b, {{"lcscMissing", 3}});
  const json& m = r["board"];
  EXPECT_EQ(m["parts"], 8);
  EXPECT_EQ(m["smallestChip"], (json{{"padCentresMm", 0.5}, {"ref", "C1"}}));
  EXPECT_EQ(m["finestPitch"], (json{{"mm", 0.35}, {"ref", "U2"}}));
  EXPECT_EQ(m["tinyFootprints"], json::parse(R"([{"footprint":"C_0201_0603Metric","ref":"C1"}])"));
  EXPECT_EQ(m["bottomSideParts"], json::array({"U2"}));
  EXPECT_EQ(m["fiducials"], 1);
  EXPECT_EQ(m["throughHoleParts"], json::array({"J1"}));
  EXPECT_EQ(rule(r, "economic", 4)["ok"], false);
  EXPECT_EQ(rule(r, "economic", 4)["detail"],
            "smallest two-pad part C1 (pad centres 0.5 mm); footprints named under 0402: "
            "[{\"footprint\":\"C_0201_0603Metric\",\"ref\":\"C1\"}]");
  EXPECT_EQ(rule(r, "standard", 1)["ok"], true);
  EXPECT_EQ(rule(r, "standard", 2)["ok"], true);
  EXPECT_EQ(rule(r, "standard", 3)["detail"].get<std::string>().rfind("1 fiducial(s) on the board", 0), 0u);
  EXPECT_EQ(rule(r, "standard", 4)["ok"], false);
  EXPECT_EQ(rule(r, "standard", 4)["detail"], "3 line(s) without one: find them (zelk-parts-search, zelk-jlcpcb) or consign them");
  EXPECT_EQ(r["linesWithoutLcsc"], nullptr);
  EXPECT_EQ(r["service"], nullptr);
  EXPECT_EQ(check(b, {{"panelMm", {100, 100}}})["standard"]["rules"][3]["ok"], true);
  for (const json& bad : {json(-1), json("3")}) EXPECT_EQ(rule(check(b, {{"lcscMissing", bad}}), "standard", 4)["ok"], nullptr);

  json empty = board_of_size(100, 100);
  r = check(empty);
  EXPECT_EQ(rule(r, "economic", 4)["detail"], "smallest two-pad part - (pad centres 0 mm)");
  EXPECT_EQ(rule(r, "economic", 5)["detail"], "finest 0 mm on -");
  EXPECT_EQ(rule(r, "economic", 4)["ok"], true);
}

json report(json input) {
  if (!input.contains("args")) input["args"] = json::object();
  input["args"]["date"] = "2026-12-12 19:30:05 UTC";
  return run("board_report", input);
}

TEST(BoardReport, OnlyABoardGivesNotRunSections) {
  json r = report({{"board", board_of_size(100, 100)}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const json& s = r["sections"];
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0]["summary"], "not run: pass the tool's DRC reply (run_drc) as drc");
  EXPECT_EQ(s[1]["title"], "Fab limits");
  EXPECT_EQ(s[1]["summary"], "not run: pass a pcb-design-rules record as fab");
  EXPECT_EQ(s[2]["title"], "JLCPCB assembly");
  EXPECT_EQ(s[2]["ok"], true);  // an empty 100 mm board passes the economic tier
  EXPECT_EQ(s[3]["summary"], "not run: pass the sheets' parts as sheetParts");
  EXPECT_EQ(s[5]["title"], "Controlled impedance");
  EXPECT_EQ(s[5]["summary"], "not run: pass the stack-up as stack");
  EXPECT_EQ(s[7]["summary"], "not run: pass the stack-up as stack");
  EXPECT_EQ(s[8]["summary"], "not run: pass the 3D bodies as bodies");
  // The review runs on a board alone: an empty board has nothing to find.
  EXPECT_EQ(s[9]["title"], "Design review");
  EXPECT_EQ(s[9]["summary"], "0 errors, 0 warnings, 0 notes");
  EXPECT_EQ(s[9]["ok"], true);
  EXPECT_EQ(r["pass"], 2);
  EXPECT_EQ(r["needsWork"], 0);
  EXPECT_EQ(r["picture"], false);
  const std::string text = r["text"];
  EXPECT_TRUE(text.starts_with("<!doctype html><html lang=\"en\">"));
  EXPECT_NE(text.find("board</h1><p class=\"meta\">2026-12-12 19:30:05 UTC &middot; 2 pass, 0 need work &middot; zelk-eda-checks 0.24.0</p>"),
            std::string::npos);
  EXPECT_EQ(text.find("<img"), std::string::npos);
  // Only &, <, > and the double quote are escaped: the single quote stays.
  EXPECT_NE(text.find("<section><h2>Design rules (the tool's DRC) <span class=\"b info\">info</span></h2>"
                      "<p class=\"sum\">not run: pass the tool's DRC reply (run_drc) as drc</p></section>"),
            std::string::npos);
  EXPECT_EQ(text.find("&#39;"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</main></body></html>"));
  r = report({{"board", board_of_size(100, 100)}, {"sheetParts", json::array()}});
  EXPECT_EQ(r["sections"][3]["summary"], "not run: pass the compiled netlist as netlist");
  r = report({{"board", json::object()}});
  EXPECT_EQ(r["sections"][2]["summary"], "not run: the board has no outline");
  EXPECT_EQ(run("board_report", json::object())["errorCode"], "bad_args");
}

TEST(BoardReport, DrcVerdictsAndTitles) {
  struct Case { json drc; json ok; std::string summary; std::size_t rows; };
  json many = {{"violationCount", 45}, {"violations", json::array()}};
  for (int i = 0; i < 45; ++i) many["violations"].push_back({{"rule", "clearance"}, {"objects", {"a", "", "b"}}});
  const std::vector<Case> cases = {
      {{{"errors", 0}, {"unconnected", 0}}, true, "0 violations, 0 unconnected", 0},
      {{{"errors", 0}}, nullptr, "0 violations, ? unconnected", 0},
      {many, false, "45 violations, ? unconnected", 30},
      {{{"success", false}, {"error", "kicad-cli failed"}}, nullptr, "not run: kicad-cli failed", 0},
  };
  for (const Case& c : cases) {
    const json r = report({{"board", board_of_size(100, 100)}, {"drc", c.drc}});
    EXPECT_EQ(r["sections"][0]["ok"], c.ok);
    EXPECT_EQ(r["sections"][0]["summary"], c.summary);
    const std::string text = r["text"];
    std::size_t rows = 0;
    const std::size_t start = text.find("<section>"), end = text.find("</section>");
    for (std::size_t p = text.find("<tr>", start); p != std::string::npos && p < end; p = text.find("<tr>", p + 1)) ++rows;
    EXPECT_EQ(rows, c.rows);
  }
  EXPECT_NE(report({{"board", board_of_size(100, 100)}, {"drc", many}})["text"].get<std::string>().find("<td>a, b</td>"), std::string::npos);
}

// A page built from hostile names must parse as HTML with no script, handler or
// markup that came from the data.
TEST(BoardReport, HostileTextCannotInjectMarkup) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : trelvo_test::find_program("python3");
  ASSERT_FALSE(python.empty()) << "python3 is needed";
  const std::string evil = "<script>alert(1)</script>\"><img src=x onerror=alert(2)>&amp;";
  json drc = {{"errors", 1}, {"unconnected", 0}, {"violations", {{{"rule", evil}, {"objects", evil}}}}};
  json input = {{"board", board_of_size(100, 100)}, {"drc", drc}, {"picture", "iVBOR\" onload=\"alert(3)"}};
  input["args"] = {{"title", "A & B <x>"}, {"date", evil}};
  json r = run("board_report", input);
  EXPECT_EQ(r["picture"], false);  // not Base64: never embedded
  EXPECT_EQ(r["sections"][0]["title"], "Design rules (the tool's DRC)");
  const std::string text = r["text"];
  EXPECT_NE(text.find("A &amp; B &lt;x&gt;</h1>"), std::string::npos);
  input["picture"] = "iVBORw0KGgo=";
  EXPECT_NE(run("board_report", input)["text"].get<std::string>().find("src=\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos);

  const fs::path dir = trelvo_test::make_temp_dir("zelk-report-");
  const fs::path page = dir / "report.html";
  std::ofstream(page) << text;
  const std::string script =
      "import sys\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "    def __init__(s):\n"
      "        super().__init__(); s.tags = {}; s.handlers = 0\n"
      "    def handle_starttag(s, tag, attrs):\n"
      "        s.tags[tag] = s.tags.get(tag, 0) + 1\n"
      "        s.handlers += sum(1 for k, v in attrs if k.startswith('on'))\n"
      "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read()); p.close()\n"
      "print('script', p.tags.get('script', 0), 'img', p.tags.get('img', 0), 'handlers', p.handlers,\n"
      "      'sections', p.tags.get('section', 0))\n";
  const auto res = trelvo_test::run_argv({python, "-c", script, page.string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "script 0 img 0 handlers 0 sections 10\n");
  fs::remove_all(dir);
}

TEST(AssemblyTiers, RulesOfBothTiers) {
  const json clean = {{"bottomSideParts", json::array()}, {"tinyFootprints", json::array()},
                      {"smallestChip", {{"padCentresMm", 1.0}, {"ref", "C1"}}},
                      {"finestPitch", {{"mm", 0.5}, {"ref", "U1"}}}, {"fiducials", 3}};
  struct Case {
    const char* name;
    double w, h;
    bool panel;
    json board_patch;
    std::optional<double> thickness;
    std::optional<std::int64_t> layers;
    bool economic_ok, standard_ok;
    const char* failing_rule;  // the rule whose verdict the case is about
  };
  const Case cases[] = {
      {"50x30 board", 50, 30, false, json::object(), 1.6, 2, true, false, "board"},
      {"465 board", 465, 465, false, json::object(), 1.6, 2, true, false, "board"},
      {"465 panel", 465, 465, true, json::object(), 1.6, 2, false, false, "panel"},
      {"100 panel", 100, 100, true, json::object(), 1.6, 2, true, true, "panel"},
      {"510x300", 510, 300, false, json::object(), 1.6, 2, false, false, "board"},
      {"480x300", 480, 300, false, json::object(), 1.6, 2, true, true, "board"},
      {"pitch 0.349999", 100, 100, false, {{"finestPitch", {{"mm", 0.349999}, {"ref", "U1"}}}}, 1.6, 2, false,
       true, "IC pin"},
      {"pitch 0.34", 100, 100, false, {{"finestPitch", {{"mm", 0.34}, {"ref", "U1"}}}}, 1.6, 2, false, false,
       "IC pin"},
      {"thick 1.62", 100, 100, false, json::object(), 1.62, 2, false, true, "board 0.8"},
      {"no stack-up", 100, 100, false, json::object(), std::nullopt, std::nullopt, true, true, "board 0.8"},
      {"8 layers", 100, 100, false, json::object(), 1.6, 8, false, true, "2, 4"},
      {"bottom part", 100, 100, false, {{"bottomSideParts", {"U2"}}}, 1.6, 2, false, true, "parts on one"},
      {"chip 0.5", 100, 100, false, {{"smallestChip", {{"padCentresMm", 0.5}, {"ref", "C9"}}}}, 1.6, 2, false,
       true, "smallest"},
      {"one fiducial", 100, 100, false, {{"fiducials", 1}}, 1.6, 2, true, false, "fiducials"},
  };
  for (const Case& c : cases) {
    json board = clean;
    board.merge_patch(c.board_patch);
    const edachecks::TierInputs in{.widthMm = c.w, .heightMm = c.h,
                                   .panel = c.panel, .thicknessMm = c.thickness, .copperLayers = c.layers};
    const json eco = tiers("economic", board, in);
    const json std_ = tiers("standard", board, in);
    EXPECT_EQ(eco["ok"], c.economic_ok) << c.name << eco.dump();
    EXPECT_EQ(std_["ok"], c.standard_ok) << c.name << std_.dump();
    EXPECT_TRUE(tier_rule_named(eco, c.failing_rule) || tier_rule_named(std_, c.failing_rule)) << c.name;
  }
  const edachecks::TierInputs small{.widthMm = 50, .heightMm = 30, .thicknessMm = 1.6, .copperLayers = 2};
  const json std_small = tiers("standard", clean, small);
  EXPECT_EQ(std_small["rules"][0],
            json({{"rule", "board 70 x 70 to 460 x 500 mm"},
                  {"ok", false},
                  {"detail", "50 x 30 mm: a panel (the panel tool) can bring it to 70 x 70"}}));
  const json eco_small = tiers("economic", clean, small);
  EXPECT_EQ(tier_rule_named(eco_small, "IC pin")->at("rule"), "IC pin pitch 0.4 mm or more (BGA 0.5 mm)");
  // No schematic read: the LCSC rule is not judged and stops no tier.
  const json* lcsc = tier_rule_named(eco_small, "every purchased");
  ASSERT_TRUE(lcsc);
  EXPECT_TRUE(lcsc->at("ok").is_null());
  edachecks::TierInputs missing = small;
  missing.linesWithoutLcsc = 2;
  EXPECT_EQ(tiers("economic", clean, missing)["ok"], false);
  const json no_stack = tiers("economic", clean, edachecks::TierInputs{.widthMm = 50, .heightMm = 30});
  EXPECT_TRUE(tier_rule_named(no_stack, "board 0.8")->at("ok").is_null());
  EXPECT_EQ(no_stack["ok"], true);
}

// The engine's tool sees every part drawn (and loose fiducial pads); the
// order verbs see only the parts an assembler places. Both test the
// footprint's name (the pattern), and the advice names the caller's tools.
TEST(AssemblyTiers, ScopeAndAdvice) {
  json b = board_of_size(100, 100);
  add_part(b, "C1", "Capacitor_SMD:C_0201_0603Metric", {{30, 10}, {30.5, 10}});
  b["components"].push_back({{"ref", "FID9"}, {"pattern", "Logo_0201"}, {"side", "top"}});
  b["pads"].push_back({{"ref", ""}, {"name", "FID1"}, {"x", 5}, {"y", 5}, {"drill", 0}});
  const json placed = edachecks::measure_assembly(b, edachecks::AssemblyScope::Placed,
                                                  edachecks::TinyFootprintText::Pattern);
  const json drawn = edachecks::measure_assembly(b, edachecks::AssemblyScope::Drawn,
                                                 edachecks::TinyFootprintText::Pattern);
  EXPECT_EQ(placed["fiducials"], 0);
  EXPECT_EQ(placed["tinyFootprints"], json::parse(R"([{"footprint":"Capacitor_SMD:C_0201_0603Metric","ref":"C1"}])"));
  EXPECT_EQ(drawn["fiducials"], 2);
  EXPECT_EQ(drawn["tinyFootprints"].size(), 2u);
  EXPECT_EQ(placed["parts"], drawn["parts"]);
  // The order verb lists the footprint member as it stands: the library id.
  b["components"][0]["footprint"] = "Capacitor_SMD:C_0201_0603Metric";
  b["components"][0]["pattern"] = "C_0201_0603Metric";
  EXPECT_EQ(edachecks::measure_assembly(b, edachecks::AssemblyScope::Placed,
                                        edachecks::TinyFootprintText::Footprint)["tinyFootprints"][0]["footprint"],
            "Capacitor_SMD:C_0201_0603Metric");

  const edachecks::TierInputs in{.widthMm = 50, .heightMm = 30};
  const json std_ = tiers("standard", placed, in);
  EXPECT_EQ(tier_rule_named(std_, "fiducials")->at("detail"), "0 fiducial(s) on the board: add some");
  EXPECT_EQ(tier_rule_named(std_, "every purchased")->at("detail"), "not read");
  EXPECT_EQ(tier_rule_named(tiers("economic", placed, in), "board 0.8")->at("detail"), "thickness not read");
  const json tool = check(b);
  EXPECT_EQ(rule(tool, "economic", 1)["detail"], "thickness not read: pass the stack");
  EXPECT_EQ(rule(tool, "standard", 3)["detail"],
            "2 fiducial(s) on the board: add 3 (board_features fiducials) or ship it in a panel with rails");
}

}  // namespace
