// The library lint: its rules on small records, doctored copies of KiCad's
// own parts (each fault gives exactly its rule), and a run over every stock
// footprint and symbol library with the findings counted per rule.
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/schematic/symbol_library.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/library_lint_records.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace library_lint_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kStockFootprints = "/usr/share/kicad/footprints";
const fs::path kStockSymbols = "/usr/share/kicad/symbols";

json lint(const json& library, const json& args = nullptr) {
  json input = {{"library", library}};
  if (!args.is_null()) input["args"] = args;
  return edachecks::engine::run("lint_library", input);
}

// "rule:detail" of every finding, in order.
std::vector<std::string> found(const json& reply) {
  std::vector<std::string> out;
  for (const json& f : reply["findings"]) out.push_back(f["rule"].get<std::string>() + ":" + f["detail"].get<std::string>());
  return out;
}

json pad(const std::string& number, double x, double y, double w = 1, double h = 1) {
  return {{"number", number}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// A footprint with every field read and filled: it raises nothing.
json clean_footprint(const std::string& name, json pads) {
  return {{"name", name}, {"pads", std::move(pads)}, {"courtyard", {-2, -2, 2, 2}},
          {"silk", {"F.SilkS line"}}, {"bodies", {"R.step"}}, {"description", "a part"}};
}

TEST(LibraryLint, RulesOnSmallRecords) {
  struct Case {
    const char* why;
    json library;
    std::vector<std::string> want;
  };
  const json two_pads = json::array({pad("1", -1, 0), pad("2", 1, 0)});
  auto fp_with = [&](json patch) {
    json fp = clean_footprint("F", two_pads);
    fp.merge_patch(patch);
    return json{{"footprints", {fp}}};
  };
  auto fp_set = [&](const char* key, json value) {
    json fp = clean_footprint("F", two_pads);
    fp[key] = std::move(value);
    return json{{"footprints", {fp}}};
  };
  auto fp_without = [&](const char* key) {
    json fp = clean_footprint("F", two_pads);
    fp.erase(key);
    return json{{"footprints", {fp}}};
  };
  const std::vector<Case> cases = {
      {"a clean footprint", fp_with(json::object()), {}},
      {"no pads key: reported although other absent fields are skipped", json{{"footprints", {{{"name", "F"}}}}},
       {"no_pads:the footprint has no pads"}},
      {"absent courtyard skips its rule", fp_without("courtyard"), {}},
      {"a null courtyard raises it", fp_set("courtyard", nullptr), {"no_courtyard:no courtyard"}},
      {"an empty text courtyard raises it", fp_with({{"courtyard", " "}}), {"no_courtyard:no courtyard"}},
      {"a courtyard of 0 is not empty", fp_with({{"courtyard", 0}}), {}},
      {"a drilled mounting hole is no zero-size pad",
       fp_with({{"pads", {{{"number", "MH"}, {"w", 0}, {"h", 0}, {"hole", 1.0}}}}}), {}},
      {"a zero-size pad", fp_with({{"pads", {pad("1", 0, 0), pad("2", 1, 0, 0, 0.5)}}}),
       {"zero_size_pad:pad 2 is 0 x 0.5 mm"}},
      {"an unnumbered NPTH raises nothing", fp_with({{"pads", {pad("1", 0, 0), {{"number", ""}, {"w", 1}, {"h", 1}, {"plated", false}}}}}),
       {}},
      {"an unnumbered plated pad", fp_with({{"pads", {pad("1", 0, 0), pad("", 1.5, -0.25)}}}),
       {"unnumbered_pad:a pad at (1.5, -0.25) has no number"}},
      {"three overlapping pads of one number are one land",
       fp_with({{"pads", {pad("1", 0, 0), pad("1", 0.5, 0), pad("1", 1.0, 0)}}}), {}},
      {"two pads 1 five mm apart", fp_with({{"pads", {pad("1", -1, 0), pad("1", 4, 0)}}}),
       {"duplicate_pad_number:pad number 1 is on 2 separate lands (2 pads)"}},
      {"pads within 0.01 mm touch", fp_with({{"pads", {pad("1", 0, 0), pad("1", 1.005, 0)}}}), {}},
      {"numbers reported in byte order",
       fp_with({{"pads", {pad("2", -1, 0), pad("2", 1.5, 0), pad("10", -1, 1.5), pad("10", 1.5, 1.5)}}}),
       {"duplicate_pad_number:pad number 10 is on 2 separate lands (2 pads)",
        "duplicate_pad_number:pad number 2 is on 2 separate lands (2 pads)"}},
      {"a part spanning x 2..4 has its origin off the part",
       fp_with({{"pads", {pad("1", 2.5, 0), pad("2", 3.5, 0)}}, {"courtyard", {2, -1, 4, 1}}}),
       {"origin_off_part:the origin is 1.000 mm outside the pads and courtyard (part spans x 2.000..4.000, y "
        "-1.000..1.000)"}},
      {"a span of x 0.9..4 keeps it", fp_with({{"pads", {pad("1", 1.4, 0), pad("2", 3.5, 0)}}, {"courtyard", {0.9, -1, 4, 1}}}),
       {}},
      {"a courtyard given as points", fp_with({{"pads", json::array()}, {"courtyard", {{3, 3}, {5, 6}}}}),
       {"no_pads:the footprint has no pads",
        "origin_off_part:the origin is 2.828 mm outside the pads and courtyard (part spans x 3.000..5.000, y "
        "3.000..6.000)"}},
      {"empty silkscreen, bodies and description",
       fp_with({{"silk", json::array()}, {"bodies", json::object()}, {"description", ""}}),
       {"no_silkscreen:no silkscreen", "no_3d_body:no 3D body", "no_description:no description"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = lint(c.library);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(found(r), c.want);
  }
  // Many pads of one number (a shield, a heat spreader) are grouped through
  // the bucket grid: the same lands as every pair compared here by hand.
  json cloud = json::array();
  std::vector<std::array<double, 4>> boxes;
  for (int i = 0; i < 300; ++i) {
    const double x = (i * 37 % 41) * 0.9, y = (i * 53 % 23) * 0.8, w = 0.4 + (i % 5) * 0.3, h = 0.4 + (i % 3) * 0.35;
    cloud.push_back(pad("SH", x, y, w, h));
    boxes.push_back({x - w / 2, y - h / 2, x + w / 2, y + h / 2});
  }
  std::vector<std::size_t> parent(boxes.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i];
    return i;
  };
  for (std::size_t a = 0; a < boxes.size(); ++a)
    for (std::size_t b = a + 1; b < boxes.size(); ++b)
      if (boxes[a][2] + 0.01 >= boxes[b][0] && boxes[b][2] + 0.01 >= boxes[a][0] && boxes[a][3] + 0.01 >= boxes[b][1] &&
          boxes[b][3] + 0.01 >= boxes[a][1])
        parent[root(a)] = root(b);
  std::size_t lands = 0;
  for (std::size_t i = 0; i < parent.size(); ++i) lands += root(i) == i;
  ASSERT_GT(lands, 1u);
  ASSERT_LT(lands, 300u) << "some pads touch";
  EXPECT_EQ(found(lint({{"footprints", {{{"name", "F"}, {"pads", cloud}}}}})),
            std::vector<std::string>{"duplicate_pad_number:pad number SH is on " + std::to_string(lands) +
                                     " separate lands (300 pads)"});
  json chain = json::array();
  for (int i = 0; i < 150; ++i) chain.push_back(pad("SH", i * 1.005, 0));
  EXPECT_TRUE(found(lint({{"footprints", {{{"name", "F"}, {"pads", chain}}}}})).empty()) << "a touching chain is one land";
}

TEST(LibraryLint, SymbolsAgainstTheirFootprints) {
  const json fp = clean_footprint("Resistor_SMD:R_0603", {pad("1", -1, 0), pad("2", 1, 0), pad("3", 0, 2)});
  auto symbol = [](json pins, json link) {
    json s = {{"name", "S"}, {"pins", std::move(pins)}, {"partNumber", "X1"}};
    if (!link.is_null()) s["footprint"] = std::move(link);
    return s;
  };
  const json pins12 = {{{"number", "1"}, {"name", "A"}}, {{"number", "2"}, {"name", "B"}}};
  struct Case {
    const char* why;
    json library;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pins 1 and 2 on pads 1, 2, 3: pad 3 has no pin",
       {{"footprints", {fp}}, {"symbols", {symbol(pins12, "Device:R_0603")}}},
       {"pad_without_pin:pad 3 has no pin on Device:R_0603"}},
      {"a link without a library finds Library:Name",
       {{"footprints", {fp}}, {"symbols", {symbol(pins12, "R_0603")}}},
       {"pad_without_pin:pad 3 has no pin on R_0603"}},
      {"pins with no pad",
       {{"footprints", {fp}},
        {"symbols", {symbol({{{"number", "1"}}, {{"number", "2"}}, {{"number", "3"}}, {{"number", "5"}}, {{"number", "6"}}},
                            "Lib:R_0603")}}},
       {"pin_without_pad:pins 5, 6 have no pad on Lib:R_0603"}},
      {"a link not found", {{"footprints", {fp}}, {"symbols", {symbol(pins12, {"Lib:SOIC-8", ""})}}},
       {"footprint_not_found:footprint Lib:SOIC-8 is not in the footprint libraries checked"}},
      {"no footprints array: links are not judged", {{"symbols", {symbol(pins12, "Lib:SOIC-8")}}}, {}},
      {"an empty link", {{"symbols", {symbol(pins12, "")}}}, {"no_footprint:no footprint is linked"}},
      {"no pins, an unnumbered pin, duplicates",
       {{"symbols",
         {{{"name", "A"}},
          symbol({{{"number", " "}, {"name", "EN"}}, {{"number", 3}}, {{"number", "3"}}, {{"number", 3}}}, "Lib:X")}}},
       {"no_pins:the symbol has no pins", "unnumbered_pin:pin EN has no number", "duplicate_pin_number:3 pins are numbered 3"}},
      {"mechanical pads are neither numbered nor compared",
       {{"footprints",
         {clean_footprint("MH", {pad("1", 0, 0), {{"number", "2"}, {"w", 3}, {"h", 3}, {"mechanical", true}}})}},
        {"symbols", {symbol({{{"number", "1"}}}, "MH")}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = lint(c.library);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(found(r), c.want);
  }
  // Severities come from the rule table; the caller's findings go first and count.
  const json r = lint({{"footprints", {fp}},
                       {"symbols", {symbol({{{"number", "1"}}, {{"number", "9"}}}, "R_0603")}},
                       {"findings", {{{"rule", "tool_refuses_file"}, {"severity", "error"}, {"name", "x.kicad_mod"}}}}});
  ASSERT_EQ(r["findings"].size(), 3u);
  EXPECT_EQ(r["findings"][0]["rule"], "tool_refuses_file");
  EXPECT_EQ(r["findings"][1]["severity"], "error");
  EXPECT_EQ(r["findings"][2]["severity"], "warning");
  EXPECT_EQ(r["errors"], 2);
  EXPECT_EQ(r["warnings"], 1);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["checked"], 2);
  EXPECT_EQ(r["rules"].size(), 18u);
  EXPECT_EQ(r["rules"][17], json::parse(R"({"kind":"library","rule":"tool_refuses_file","severity":"error"})"));
}

TEST(LibraryLint, FilterUnreadSkippedRulesAndBadInput) {
  const json library = {{"footprints", {clean_footprint("A", {pad("1", 0, 0)}), {{"name", "B"}, {"pads", {pad("1", 0, 0)}}}}},
                        {"findings", {{{"rule", "tool_refuses_file"}, {"severity", "error"}}}}};
  const json none = lint(library, {{"names", json::array()}});
  EXPECT_EQ(none["checked"], 0);
  EXPECT_EQ(none["findings"].size(), 1u) << "only the caller's findings remain";
  const json only_b = lint(library, {{"names", {"B"}}});
  EXPECT_EQ(only_b["checked"], 1);
  // B's record carries no courtyard, silkscreen, bodies or description: those
  // rules are listed as skipped, so no finding is not read as a pass.
  EXPECT_EQ(only_b["skipped"], json::parse(R"([
      {"kind":"footprint","rule":"no_courtyard","needs":"courtyard","parts":1},
      {"kind":"footprint","rule":"no_silkscreen","needs":"silk","parts":1},
      {"kind":"footprint","rule":"no_3d_body","needs":"bodies","parts":1},
      {"kind":"footprint","rule":"no_description","needs":"description","parts":1}])"));
  EXPECT_EQ(lint(library)["skipped"][0]["parts"], 1) << "A reads every field";

  const json unread = lint({{"unread", {"Broken.pretty/X.kicad_mod"}}});
  EXPECT_EQ(unread["ok"], false);
  EXPECT_TRUE(unread["findings"].empty());
  EXPECT_EQ(unread["unread"], json({"Broken.pretty/X.kicad_mod"}));
  EXPECT_EQ(lint(json::object())["ok"], true);

  const json bad = {{"success", false}, {"errorCode", "bad_args"},
                    {"error", "library is required: {footprints?, symbols?, unread?, findings?}"},
                    {"engine", "zelk-eda-checks 0.24.0"}};
  EXPECT_EQ(edachecks::engine::run("lint_library", json::object()), bad);
  EXPECT_EQ(lint(json::array()), bad);
  // A verb reply passed whole is unwrapped; a failed read is handed back, not linted as empty.
  EXPECT_EQ(lint({{"success", true}, {"data", {{"footprints", {{{"name", "Z"}}}}}}})["checked"], 1);
  const json failed = lint({{"success", false}, {"errorCode", "library_unreadable"}, {"error", "cannot read X"}});
  EXPECT_EQ(failed["errorCode"], "library_unreadable");
}

// ---- KiCad's own parts, doctored ----

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

json lint_footprint_text(const std::string& name, const std::string& text) {
  kcore::Result<json> record = kcore::read_footprint_file(text);
  EXPECT_TRUE(record) << name;
  if (!record) return nullptr;
  return lint({{"footprints", {trelvo_test::footprint_lint_record(name, *record)}}});
}

// Findings of `doctored` that `original` does not have.
std::vector<std::string> added_rules(const json& original, const json& doctored) {
  std::multiset<std::string> before;
  for (const json& f : original["findings"]) before.insert(f["rule"]);
  std::vector<std::string> out;
  for (const json& f : doctored["findings"]) {
    auto it = before.find(f["rule"]);
    if (it != before.end()) before.erase(it);
    else out.push_back(f["rule"]);
  }
  return out;
}

TEST(LibraryLint, DoctoredStockPartsGiveExactlyTheirRule) {
  const fs::path soic = kStockFootprints / "Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod";
  ASSERT_TRUE(fs::exists(soic)) << "KiCad's footprint library (kicad-footprints) is not installed";
  const std::string text = trelvo_test::read_file(soic);
  const json original = lint_footprint_text("SOIC-8", text);
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> want;
  };
  std::string no_courtyard;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t line = text.find("(fp_line", at);
    if (line == std::string::npos) {
      no_courtyard += text.substr(at);
      break;
    }
    const std::string item = trelvo_test::list_text_at(text, line);
    no_courtyard += text.substr(at, line - at);
    if (item.find("\"F.CrtYd\"") == std::string::npos) no_courtyard += item;
    at = line + item.size();
  }
  const std::vector<Case> cases = {
      {"two pads numbered 1", replace_once(text, "(pad \"2\"", "(pad \"1\""), {"duplicate_pad_number"}},
      {"an empty description", replace_once(text, "(descr \"", "(descr \"\")\n(zelk_dropped \""), {"no_description"}},
      {"the courtyard missing", no_courtyard, {"no_courtyard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(added_rules(original, lint_footprint_text("SOIC-8", c.text)), c.want);
  }

  // A symbol pin that its linked footprint has no pad for.
  const std::string lib = trelvo_test::read_file(kStockSymbols / "Timer.kicad_sym");
  ASSERT_FALSE(lib.empty()) << "KiCad's symbol library (kicad-symbols) is not installed";
  auto symbol_findings = [&](const std::string& lib_text) {
    kcore::Result<kcore::SexprNode> s = kcore::load_symbol_flattened(lib_text, "NE555D");
    EXPECT_TRUE(s);
    kcore::Result<json> fp = kcore::read_footprint_file(text);
    return lint({{"footprints", {trelvo_test::footprint_lint_record("Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", *fp)}},
                 {"symbols", {trelvo_test::symbol_lint_record("Timer:NE555D", *s)}}},
                {{"names", {"Timer:NE555D"}}});
  };
  const json before = symbol_findings(lib);
  EXPECT_EQ(found(before), std::vector<std::string>{"no_part_number:no manufacturer part number"});
  const std::size_t sym = lib.find("(symbol \"NE555D\"");
  const std::size_t number = lib.find("(number \"8\"", sym);
  const std::size_t pin = lib.rfind("(pin ", number);
  const std::string pin_text = trelvo_test::list_text_at(lib, pin);
  std::string doctored = lib;
  doctored.insert(pin + pin_text.size(), "\n" + replace_once(pin_text, "(number \"8\"", "(number \"9\""));
  const json after = symbol_findings(doctored);
  EXPECT_EQ(added_rules(before, after), std::vector<std::string>{"pin_without_pad"});
  EXPECT_EQ(after["findings"][0]["detail"], "pin 9 has no pad on Package_SO:SOIC-8_3.9x4.9mm_P1.27mm");
}

// ---- every stock library ----

std::string library_of(const std::string& name) { return name.substr(0, name.find(':')); }

// The numbered copper pads of a stock footprint read from its file, for a
// "Library:Name" link; none when the file is not there.
std::optional<std::set<std::string>> stock_pad_numbers(const std::string& link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const fs::path file = kStockFootprints / (link.substr(0, colon) + ".pretty") / (link.substr(colon + 1) + ".kicad_mod");
  if (!fs::exists(file)) return std::nullopt;
  kcore::Result<json> record = kcore::read_footprint_file(trelvo_test::read_file(file));
  if (!record) return std::nullopt;
  std::set<std::string> out;
  const json lint_record = trelvo_test::footprint_lint_record(link, *record);
  for (const json& pad : lint_record["pads"])
    if (pad["number"] != "" && !pad["mechanical"].get<bool>() && pad["plated"].get<bool>()) out.insert(pad["number"]);
  return out;
}

// Why an error finding on a stock part is there: a difference between the
// rule and KiCad's libraries that is named here, or a real defect of the
// libraries (each kind reproduced by a fixture of ours). Empty: unexplained.
std::string explain_error(const json& finding, const std::map<std::string, const json*>& symbols) {
  const std::string rule = finding["rule"], name = finding["name"], lib = library_of(name);
  if (rule == "no_pads") {
    static const std::set<std::string> kArtwork = {"Symbol", "Calibration_Scale", "Heatsink", "Panelization"};
    if (kArtwork.count(lib) || name == "Battery:Battery_CR1225")
      return "difference: artwork, scales, heatsink and cell outlines, panel parts carry no land by design";
    return {};
  }
  if (rule == "no_pins") {
    if (lib == "Graphic" || lib == "Mechanical" || lib == "Auxiliary_Items")
      return "difference: artwork and mechanical symbols have no electrical pin";
    return {};
  }
  const auto sym = symbols.find(name);
  if (sym == symbols.end()) return {};
  const json& link = (*sym->second)["footprint"];
  if (rule == "footprint_not_found") {
    // Confirmed on disk, not through the lint's own index.
    if (!stock_pad_numbers(link)) return "defect: the symbol links a footprint kicad-footprints does not ship";
    return {};
  }
  if (rule == "pin_without_pad") {
    const std::optional<std::set<std::string>> pads = stock_pad_numbers(link);
    if (!pads) return {};
    bool missing = false, only_unconnected = true;
    for (const json& pin : (*sym->second)["pins"]) {
      if (pads->count(pin["number"])) continue;
      missing = true;
      if (pin["type"] != "no_connect") only_unconnected = false;
    }
    if (!missing) return {};
    if (only_unconnected) return "difference: not-connected pins drawn on the symbol that the package does not have";
    return "defect: a symbol pin its linked package has no pad for (tab numbering, another package's pin numbers)";
  }
  return {};
}

TEST(LibraryLint, EveryStockLibraryRunsToTheEndAndEachErrorIsExplained) {
  ASSERT_TRUE(fs::exists(kStockFootprints)) << "KiCad's footprint library (kicad-footprints) is not installed";
  ASSERT_TRUE(fs::exists(kStockSymbols)) << "KiCad's symbol library (kicad-symbols) is not installed";
  trelvo_test::LibraryRecords records;
  for (const fs::path& lib : trelvo_test::library_entries(kStockFootprints, ".pretty"))
    trelvo_test::add_footprint_library(lib, records);
  for (const fs::path& lib : trelvo_test::library_entries(kStockSymbols, ".kicad_sym"))
    trelvo_test::add_symbol_library(lib, records);
  EXPECT_EQ(records.unread, json::array()) << "every stock part reads";
  const std::size_t stock_parts = records.footprints.size() + records.symbols.size();
  ASSERT_GT(records.footprints.size(), 10000u);
  ASSERT_GT(records.symbols.size(), 10000u);
  // Our fixtures, one per kind of fault, linted alongside.
  const fs::path fixtures = trelvo_test::fixtures_dir() / "library_lint";
  trelvo_test::add_footprint_library(fixtures / "Artwork.pretty", records);
  trelvo_test::add_symbol_library(fixtures / "Faults.kicad_sym", records);
  const std::size_t parts = records.footprints.size() + records.symbols.size();
  json input = {{"library", {{"footprints", std::move(records.footprints)}, {"symbols", std::move(records.symbols)}}}};
  std::map<std::string, const json*> symbols;
  for (const json& s : input["library"]["symbols"]) symbols[s["name"]] = &s;
  const json r = edachecks::engine::run("lint_library", input);
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["checked"], parts);

  std::map<std::string, std::size_t> per_rule, per_reason;
  std::map<std::string, std::vector<std::string>> fixture_errors;
  for (const json& f : r["findings"]) {
    const std::string name = f["name"];
    if (name.starts_with("Artwork:") || name.starts_with("Faults:")) {
      if (f["severity"] == "error") fixture_errors[name].push_back(f["rule"]);
      continue;
    }
    ++per_rule[f["rule"]];
    if (f["severity"] != "error") continue;
    const std::string why = explain_error(f, symbols);
    if (why.empty()) ADD_FAILURE() << "an unexplained error: " << f.dump();
    else ++per_reason[f["rule"].get<std::string>() + " - " + why];
  }
  std::cout << stock_parts << " stock parts; findings per rule:\n";
  for (const auto& [rule, n] : per_rule) std::cout << "  " << rule << " " << n << "\n";
  std::cout << "error findings by reason:\n";
  for (const auto& [reason, n] : per_reason) std::cout << "  " << n << "  " << reason << "\n";
  EXPECT_EQ(per_rule.count("zero_size_pad"), 0u) << "KiCad's libraries have no pad without area or hole";

  // Each fixture raises exactly the error it stands for.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Artwork:Logo_Only", {"no_pads"}},
      {"Faults:Artwork_Only", {"no_pins"}},
      {"Faults:Stale_Link", {"footprint_not_found"}},
      {"Faults:Tab_As_Pin_4", {"pin_without_pad"}},
      {"Faults:Absent_NC_Pin", {"pin_without_pad"}},
  };
  EXPECT_EQ(fixture_errors, want);
  json nc = nullptr, tab = nullptr;
  for (const json& f : r["findings"]) {
    if (f["name"] == "Faults:Absent_NC_Pin" && f["severity"] == "error") nc = f;
    if (f["name"] == "Faults:Tab_As_Pin_4" && f["severity"] == "error") tab = f;
  }
  ASSERT_FALSE(nc.is_null());

  ASSERT_FALSE(tab.is_null());
  EXPECT_EQ(explain_error(nc, symbols).rfind("difference: not-connected", 0), 0u);
  EXPECT_EQ(explain_error(tab, symbols).rfind("defect:", 0), 0u);
  EXPECT_EQ(tab["detail"], "pin 4 has no pad on Package_TO_SOT_SMD:SOT-223-3_TabPin2");
}

// The fixtures are libraries KiCad itself reads.
TEST(LibraryLint, FixturesLoadInKicad) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << trelvo_test::kCli10 << " is missing: scripts/install-deps.sh installs KiCad 10";
  trelvo_test::TempDir tmp("zelk-lint-fixtures-");
  const fs::path fixtures = trelvo_test::fixtures_dir() / "library_lint";
  const kplat::ChildRun sym = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"sym", "upgrade", "--force", "-o", (tmp.path / "Faults.kicad_sym").string(),
                            (fixtures / "Faults.kicad_sym").string()});
  EXPECT_EQ(sym.exit_code, 0) << sym.stderr_text;
  const kplat::ChildRun fp = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"fp", "upgrade", "--force", "-o", (tmp.path / "Artwork.pretty").string(),
                            (fixtures / "Artwork.pretty").string()});
  EXPECT_EQ(fp.exit_code, 0) << fp.stderr_text;
  EXPECT_TRUE(fs::exists(tmp.path / "Artwork.pretty" / "Logo_Only.kicad_mod"));
  kcore::Result<kcore::SexprDoc> saved = kcore::parse_sexpr_file(trelvo_test::read_file(tmp.path / "Faults.kicad_sym"));
  ASSERT_TRUE(saved);
  std::size_t count = 0;
  for (const kcore::SexprNode& c : kcore::sexpr_children(saved->root)) count += kcore::sexpr_head_is(c, "symbol");
  EXPECT_EQ(count, 4u) << "KiCad keeps every fixture symbol";
}

}  // namespace library_lint_test
