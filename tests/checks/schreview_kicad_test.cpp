// The schematic review on real designs: KiCad 9's demo projects through
// kicad-cli 10's netlist and our sheet reader, against kicad-cli 10's own
// ERC (matched on the violation's type and what it names), on the demos as
// shipped and on copies doctored with one fault each; and the part checks on
// a small sheet built from KiCad's own symbols.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kicad-core/schematic/review_input.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/wiring.h"
#include "tests/support/doctored_sheets.h"
#include "tests/support/engine_inputs.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#define REVIEW_REQUIRE_PEER(path)                                                                   \
  do {                                                                                              \
    if (!fs::exists(path)) FAIL() << "missing KiCad peer " << (path) << " (run scripts/install-deps.sh)"; \
  } while (0)

// One violation of kicad-cli's ERC report: its type, the file of its sheet,
// and per item the symbol and pin or label it names and its place in mm.
struct ErcItem {
  std::string description, symbol, pin, label;
  double x = 0, y = 0;
};
struct ErcViolation {
  std::string type, sheet_file;
  std::vector<ErcItem> items;
};

// The ERC types that say what each of these findings says.
const std::map<std::string, std::set<std::string>> kErcTypesOf = {
    {"unconnected_pin", {"pin_not_connected", "power_pin_not_driven"}},
    {"outputs_together", {"pin_to_pin"}},
    {"no_connect_connected", {"no_connect_connected"}},
    {"shorted_nets", {"multiple_net_names"}},
    {"dangling_wire_end", {"unconnected_wire_endpoint", "wire_dangling"}},
    {"floating_label", {"label_dangling", "isolated_pin_label"}},
};

// kicad-cli 10's ERC of a design. A project may tell ERC to ignore a check
// (interf_u ignores dangling wire ends, royalblue54L outputs on one net):
// the ERC runs on a copy whose project sets those checks back to warnings.
std::vector<ErcViolation> kicad_erc(const fs::path& root) {
  trelvo_test::TempDir t("zelk-review-erc-");
  const fs::path copy = t.path / root.parent_path().filename();
  trelvo_test::copy_project(root.parent_path(), copy);
  fs::path pro = copy / root.filename();
  pro.replace_extension(".kicad_pro");
  if (fs::exists(pro)) {
    json project = json::parse(trelvo_test::read_file(pro), nullptr, false);
    if (project.is_object())
      for (const auto& [check, types] : kErcTypesOf)
        for (const std::string& type : types) project["erc"]["rule_severities"][type] = "warning";
    trelvo_test::write_file(pro, project.dump(2));
  }
  const fs::path out = t.path / "erc.json";
  const auto run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"sch", "erc", "--format", "json", "--severity-all", "-o", out.string(), (copy / root.filename()).string()});
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.stderr_text;  // 5: violations found
  const json report = json::parse(trelvo_test::read_file(out), nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << "no ERC report for " << root;
  auto tree = kcore::load_sheet_tree(root);
  std::map<std::string, std::string> file_of_path;  // ERC's sheet path -> file name
  if (tree)
    for (const kcore::SheetEntry& e : tree->entries) file_of_path[e.sheet_path] = e.file.filename().string();
  static const std::regex pin_re(R"(^Symbol (\S+) .*?Pin (\S+))");
  static const std::regex label_re(R"(Label '(.*)'$)");
  std::vector<ErcViolation> out_list;
  if (report.is_discarded()) return out_list;
  for (const json& sheet : report["sheets"])
    for (const json& v : sheet["violations"]) {
      ErcViolation e{v["type"], file_of_path[sheet.value("path", "")], {}};
      for (const json& item : v["items"]) {
        ErcItem i;
        i.description = item.value("description", "");
        std::smatch m;
        if (std::regex_search(i.description, m, pin_re)) i.symbol = m[1], i.pin = m[2];
        if (std::regex_search(i.description, m, label_re)) i.label = m[1];
        // The report says mm but writes mm / 100 (both versions).
        i.x = item["pos"].value("x", 0.0) * 100;
        i.y = item["pos"].value("y", 0.0) * 100;
        e.items.push_back(std::move(i));
      }
      out_list.push_back(std::move(e));
    }
  return out_list;
}


bool near_point(const json& at, const ErcItem& i) {
  return std::hypot(at[0].get<double>() - i.x, at[1].get<double>() - i.y) <= 0.011;
}

// The places ERC may give for a dangling wire end: it names the wire by its
// first point, so both ends of every wire of the sheet that ends there.
std::vector<json> wire_places(const json& drawing, const json& finding) {
  std::vector<json> out = {finding["at"]};
  for (const json& sheet : drawing) {
    if (sheet["sheet"] != finding["sheet"]) continue;
    for (const json& w : sheet["wires"])
      for (const char* end : {"a", "b"}) {
        const json& p = w[end];
        if (std::hypot(p[0].get<double>() - finding["at"][0].get<double>(),
                       p[1].get<double>() - finding["at"][1].get<double>()) <= 0.01)
          out.insert(out.end(), {w["a"], w["b"]});
      }
  }
  return out;
}

// Whether one of the violations says what the finding says: same type, and
// the same symbol and pin, the same net, the same names or the same place.
bool erc_matches(const json& finding, const std::vector<ErcViolation>& erc, const json& nets_of_pins,
                 const json& drawing) {
  const std::string check = finding["check"];
  const auto types = kErcTypesOf.find(check);
  if (types == kErcTypesOf.end()) return false;
  for (const ErcViolation& v : erc) {
    if (!types->second.count(v.type)) continue;
    for (const ErcItem& i : v.items) {
      if (check == "unconnected_pin") {
        if (finding["pin"] == i.symbol + "." + i.pin) return true;
      } else if (check == "no_connect_connected") {
        // ERC may name another pin of the flagged wiring: the same net.
        const std::string pin = finding["pin"], other = i.symbol + "." + i.pin;
        if (pin == other || (nets_of_pins.contains(pin) && nets_of_pins.contains(other) && nets_of_pins[pin] == nets_of_pins[other]))
          return true;
      } else if (check == "outputs_together") {
        const json* net = nets_of_pins.contains(i.symbol + "." + i.pin) ? &nets_of_pins[i.symbol + "." + i.pin] : nullptr;
        if (net && *net == finding["net"]) return true;
      } else if (check == "shorted_nets") {
        for (const json& n : finding["names"])
          if (i.label == n || i.description.find(n.get<std::string>()) != std::string::npos) return true;
      } else if (v.sheet_file == finding["sheet"]) {
        const std::vector<json> places = check == "dangling_wire_end" ? wire_places(drawing, finding) : std::vector<json>{finding["at"]};
        for (const json& p : places)
          if (near_point(p, i)) return true;
      }
    }
  }
  return false;
}

// The findings of the review that ERC should also see, as "check what".
std::vector<std::pair<std::string, json>> erc_kind_findings(const json& report) {
  std::vector<std::pair<std::string, json>> out;
  for (const char* list : {"errors", "warnings"})
    for (const json& f : report[list]) {
      const std::string check = f["check"];
      if (!kErcTypesOf.count(check)) continue;
      std::string what = check + " ";
      if (f.contains("pin")) what += f["pin"].get<std::string>();
      else if (f.contains("at")) what += f["sheet"].get<std::string>() + " " + f["at"].dump();
      else if (f.contains("net")) what += f["net"].get<std::string>();
      else what += f["names"].dump();
      out.emplace_back(what, f);
    }
  return out;
}

TEST(SchReviewAgainstErc, UntouchedDemosFindNothingErcDoesNotSee) {
  REVIEW_REQUIRE_PEER(trelvo_test::kCli10);
  REVIEW_REQUIRE_PEER(trelvo_test::kDemos9);
  // What the review finds on a demo as shipped that ERC does not, and why.
  const std::map<std::string, std::set<std::string>> kNotErc = {
      // The root sheet wires the sheet pin SHPHLD of Connectors to the sheet
      // pin SHPLD of nPM1300 (a typo in the demo): KiCad names the net after
      // one of them, and its multiple_net_names compares labels, never sheet pins.
      {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch", {"shorted_nets [\"SHPHLD\",\"SHPLD\"]"}},
  };
  const std::vector<fs::path> demos = {
      "complex_hierarchy/complex_hierarchy.kicad_sch", "flat_hierarchy/flat_hierarchy.kicad_sch",
      "multichannel/multichannel_mixer.kicad_sch",     "pic_programmer/pic_programmer.kicad_sch",
      "ecc83/ecc83-pp.kicad_sch",                      "interf_u/interf_u.kicad_sch",
      "royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch", "stickhub/StickHub.kicad_sch",
  };
  for (const fs::path& rel : demos) {
    SCOPED_TRACE(rel.string());
    const fs::path root = trelvo_test::kDemos9 / rel;
    const json input = trelvo_test::review_input(trelvo_test::kCli10, root);
    ASSERT_TRUE(input.is_object());
    const json report = edachecks::engine::run("schematic_review", input);
    ASSERT_EQ(report["success"], true) << report.dump();
    EXPECT_EQ(report["drawingChecked"], true);
    const std::vector<ErcViolation> erc = kicad_erc(root);
    const json nets_of_pins = trelvo_test::pin_nets(input["netlist"]);
    std::set<std::string> unmatched;
    for (const auto& [what, f] : erc_kind_findings(report))
      if (!erc_matches(f, erc, nets_of_pins, input["sheetDrawing"])) unmatched.insert(what);
    const auto named = kNotErc.find(rel.string());
    EXPECT_EQ(unmatched, named == kNotErc.end() ? std::set<std::string>{} : named->second);
  }
}

// ---- one fault each, on copies of a demo sheet ----

TEST(SchReviewAgainstErc, EachDoctoredFaultIsNamedAsErcNamesIt) {
  REVIEW_REQUIRE_PEER(trelvo_test::kCli10);
  REVIEW_REQUIRE_PEER(trelvo_test::kDemos9 / "interf_u");
  const std::vector<trelvo_test::DoctoredFault>& cases = trelvo_test::doctored_faults();
  auto run_case = [&](const trelvo_test::DoctoredFault& c) -> std::string {
    trelvo_test::TempDir t("zelk-review-doctor-");
    const fs::path root = t.path / c.demo;
    json target;
    if (std::string failed = trelvo_test::doctor_copy(c, t.path, target); !failed.empty()) return failed;
    const json input = trelvo_test::review_input(trelvo_test::kCli10, root, kcore::MergedNames::AllLabels);
    if (!input.is_object()) return "no review input";
    const json report = edachecks::engine::run("schematic_review", input);
    std::vector<ErcViolation> erc = kicad_erc(root);
    std::erase_if(erc, [&](const ErcViolation& v) { return v.type != c.erc_type; });
    const json nets_of_pins = trelvo_test::pin_nets(input["netlist"]);
    std::size_t named = 0;
    std::string problems;
    for (const char* list : {"errors", "warnings"})
      for (const json& f : report[list]) {
        if (f["check"] != c.check || !trelvo_test::names_target(f, target, nets_of_pins)) continue;
        ++named;
        if (!erc_matches(f, erc, nets_of_pins, input["sheetDrawing"])) {
          problems += "ERC does not name " + f.dump() + "; ";
          for (const ErcViolation& v : erc)
            if (v.type != "footprint_link_issues")
              for (const ErcItem& i : v.items) problems += " ERC " + v.type + ": " + i.description + " @" + std::to_string(i.x) + "," + std::to_string(i.y);
        }
      }
    if (named == 0) {
      problems += "no " + c.check + " names " + target.dump() + " in " + report.dump();
      for (const json& part : input["sheetParts"]["components"])
        for (const json& pin : part["pins"])
          if (target.is_string() && part["designator"].get<std::string>() + "." + pin["number"].get<std::string>() == target)
            problems += " PIN " + pin.dump() + " NET " + nets_of_pins.value(target.get<std::string>(), "-");
    }
    return problems;
  };
  // kicad-cli starts slowly: two cases run at once.
  for (std::size_t start = 0; start < cases.size(); start += 2) {
    std::vector<std::future<std::string>> pair;
    for (std::size_t i = start; i < std::min(start + 2, cases.size()); ++i)
      pair.push_back(std::async(std::launch::async, run_case, std::cref(cases[i])));
    for (std::size_t i = start; i < std::min(start + 2, cases.size()); ++i)
      EXPECT_EQ(pair[i - start].get(), "") << cases[i].why;
  }
}

// ---- the part checks on a sheet of KiCad's own symbols ----

// Findings as "check" and what they name (pin, net, or refs and nets).
std::vector<std::string> named_findings(const json& report, const char* list) {
  std::vector<std::string> out;
  for (const json& f : report[list]) {
    std::string s = f["check"].get<std::string>();
    if (f.contains("pin")) s += " " + f["pin"].get<std::string>();
    else if (f.contains("net")) s += " " + f["net"].get<std::string>();
    else s += " " + f["refs"].dump() + f["nets"].dump();
    out.push_back(s);
  }
  return out;
}

TEST(SchReviewOnASheet, KicadSymbolsGiveExactlyTheirFaults) {
  REVIEW_REQUIRE_PEER(trelvo_test::kCli10);
  const fs::path symbols = "/usr/share/kicad/symbols";
  REVIEW_REQUIRE_PEER(symbols / "Device.kicad_sym");
  trelvo_test::TempDir t("zelk-review-sheet-");
  const fs::path file = trelvo_test::write_review_parts_sheet(t.path);
  ASSERT_FALSE(file.empty());

  // The parts as the sheet places them (two symbols R1), the nets from
  // KiCad's netlist, the drawing from the sheet.
  json input = trelvo_test::review_input(trelvo_test::kCli10, file);
  ASSERT_TRUE(input.is_object());
  input["sheetParts"] = trelvo_test::sheet_parts_from_sheets(file);
  const json report = edachecks::engine::run("schematic_review", input);
  ASSERT_EQ(report["success"], true) << report.dump();
  using Lines = std::vector<std::string>;
  EXPECT_EQ(named_findings(report, "errors"), (Lines{"reset_enable U2.3", "annotation [\"R1\"][]"})) << report["errors"].dump(1);
  EXPECT_EQ(named_findings(report, "warnings"),
            (Lines{"i2c_pullups [\"J2\",\"U1\"][\"SCL\"]", "i2c_pullups [\"J2\",\"U1\"][\"SDA\"]",
                   "led_resistor [\"D1\"][\"GND\",\"+5V\"]", "regulator_caps [\"U2\"][\"+3V3\"]", "no_decoupling +5V"}))
      << report["warnings"].dump(1);
  EXPECT_EQ(named_findings(report, "infos"), (Lines{"bulk_capacitance [][\"+5V\"]"})) << report["infos"].dump(1);
  EXPECT_EQ(report["warnings"][3]["message"], "Regulator U2 output +3V3 has only 100n of capacitance");
  EXPECT_EQ(report["errors"][0]["message"], "U2.3 EN is floating");
  EXPECT_EQ(report["errors"][1]["message"], "Reference R1 is used by 2 different symbols");
  EXPECT_EQ(report["drawingChecked"], true);
}

}  // namespace
