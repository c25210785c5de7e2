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
  fs::copy(root.parent_path(), copy, fs::copy_options::recursive);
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

json pin_nets(const json& netlist) {
  json out = json::object();
  for (const auto& [net, members] : netlist["nets"].items())
    for (const json& m : members)
      if (m.is_string()) out[m.get<std::string>()] = net;
  return out;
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
    const json nets_of_pins = pin_nets(input["netlist"]);
    std::set<std::string> unmatched;
    for (const auto& [what, f] : erc_kind_findings(report))
      if (!erc_matches(f, erc, nets_of_pins, input["sheetDrawing"])) unmatched.insert(what);
    const auto named = kNotErc.find(rel.string());
    EXPECT_EQ(unmatched, named == kNotErc.end() ? std::set<std::string>{} : named->second);
  }
}

// ---- one fault each, on copies of a demo sheet ----

struct SheetPinAt {
  std::string ref, number, type, power_net;
  kcore::SchPoint at;
  std::size_t wires = 0, labels = 0, flags = 0, junctions = 0;
  std::vector<std::string> wire_uuids;
};

bool same_place(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by) < 1e-3; }

// The placed pins of a sheet with what ends on each of them.
std::vector<SheetPinAt> pins_with_wiring(const kcore::SchReviewModel& m) {
  std::vector<SheetPinAt> out;
  for (const kcore::ReviewPin& p : m.pins) {
    if (p.hidden && !p.of_power_symbol) continue;
    SheetPinAt s{p.reference, p.number, p.electrical_type, p.power_net.value_or(""), {p.x, p.y}, 0, 0, 0, 0, {}};
    for (const kcore::ReviewWire& w : m.wires)
      if (same_place(w.x1, w.y1, p.x, p.y) || same_place(w.x2, w.y2, p.x, p.y)) {
        ++s.wires;
        s.wire_uuids.push_back(w.uuid);
      }
    for (const kcore::ReviewLabel& l : m.labels) s.labels += same_place(l.x, l.y, p.x, p.y);
    for (const kcore::ReviewPoint& n : m.no_connects) s.flags += same_place(n.x, n.y, p.x, p.y);
    for (const kcore::ReviewPoint& j : m.junctions) s.junctions += same_place(j.x, j.y, p.x, p.y);
    out.push_back(std::move(s));
  }
  return out;
}

// A place right of everything on the sheet, on the 1.27 mm grid.
kcore::SchPoint free_place(const kcore::SchReviewModel& m) {
  double x = 0, y = 1e9;
  for (const kcore::ReviewWire& w : m.wires) {
    x = std::max({x, w.x1, w.x2});
    y = std::min({y, w.y1, w.y2});
  }
  for (const kcore::ReviewPin& p : m.pins) x = std::max(x, p.x);
  return {std::ceil(x / 1.27) * 1.27 + 25.4, std::ceil(y / 1.27) * 1.27};
}

struct Doctored {
  std::string why;
  std::string check;     // the finding the fault must give
  std::string erc_type;  // the ERC violation that must name the same
  fs::path demo;         // the demo's folder and root sheet
  // Edits the sheet and answers what the finding must name (a pin "U1.3",
  // a place [x, y], or a list of names); an empty answer fails the case.
  std::function<json(kcore::SchematicSheet&, const kcore::SchReviewModel&)> doctor;
};

// Whether a finding of the review names the target of the fault.
bool names_target(const json& f, const json& target, const json& nets_of_pins) {
  if (target.is_string()) return f.value("pin", "") == target.get<std::string>();
  if (target.is_array() && target.size() == 2 && target[0].is_number()) return f.contains("at") && near_point(f["at"], {"", "", "", "", target[0], target[1]});
  if (target.is_object() && target.contains("pins")) {  // outputs on one net
    for (const json& p : target["pins"])
      if (!nets_of_pins.contains(p.get<std::string>()) || nets_of_pins[p.get<std::string>()] != f.value("net", "")) return false;
    return true;
  }
  if (target.is_object() && target.contains("names")) {
    for (const json& n : target["names"])
      if (std::find(f["names"].begin(), f["names"].end(), n) == f["names"].end()) return false;
    return true;
  }
  return false;
}

TEST(SchReviewAgainstErc, EachDoctoredFaultIsNamedAsErcNamesIt) {
  REVIEW_REQUIRE_PEER(trelvo_test::kCli10);
  REVIEW_REQUIRE_PEER(trelvo_test::kDemos9 / "interf_u");
  const fs::path kInterf = "interf_u/interf_u.kicad_sch";
  auto first_pin = [](const kcore::SchReviewModel& m, auto&& wanted) -> std::optional<SheetPinAt> {
    for (SheetPinAt& p : pins_with_wiring(m))
      if (!p.ref.starts_with("#") && wanted(p)) return p;
    return std::nullopt;
  };
  auto cut_off = [&](const char* type) {
    return [=](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
      // A pin that also stands in another unit stays wired there.
      std::map<std::string, int> uses;
      for (const kcore::ReviewPin& p : m.pins) ++uses[p.reference + "." + p.number];
      auto p = first_pin(m, [&](const SheetPinAt& p) {
        return p.type == type && p.wires == 1 && p.labels == 0 && p.flags == 0 && p.junctions == 0 &&
               uses[p.ref + "." + p.number] == 1;
      });
      if (!p || !kcore::remove_item_by_uuid(sheet.doc.root, "wire", p->wire_uuids[0])) return nullptr;
      return p->ref + "." + p->number;
    };
  };
  auto label_two = [&](const char* text, auto&& wanted) {
    return [=](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
      std::vector<SheetPinAt> picked;
      for (SheetPinAt& p : pins_with_wiring(m))
        if (picked.size() < 2 && wanted(p, picked)) picked.push_back(p);
      if (picked.size() < 2) return nullptr;
      for (const SheetPinAt& p : picked)
        if (!kcore::add_label(sheet.doc.root, text, kcore::LabelKind::Local, p.at.x, p.at.y, 0)) return nullptr;
      json pins = json::array();
      for (const SheetPinAt& p : picked) pins.push_back(p.ref + "." + p.number);
      json names = json::array();
      for (const SheetPinAt& p : picked)
        if (!p.power_net.empty()) names.push_back(p.power_net);
      return names.empty() ? json{{"pins", pins}} : json{{"names", names}};
    };
  };
  const std::vector<Doctored> cases = {
      {"an input pin cut off its wire", "unconnected_pin", "pin_not_connected", kInterf, cut_off("input")},
      {"a power input cut off its wire", "unconnected_pin", "power_pin_not_driven", "pic_programmer/pic_programmer.kicad_sch", cut_off("power_in")},
      {"two outputs joined by a label", "outputs_together", "pin_to_pin", kInterf,
       label_two("DOCTOR_OUTS", [](const SheetPinAt& p, const std::vector<SheetPinAt>& got) {
         return p.type == "output" && p.flags == 0 && (got.empty() || got[0].ref + got[0].number != p.ref + p.number);
       })},
      {"a no-connect flag on a wired pin", "no_connect_connected", "no_connect_connected", kInterf,
       [&](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         // A pin wired straight to another part's pin: ERC counts the pins
         // the flag's own wiring reaches, not those of the whole net.
         std::vector<SheetPinAt> pins = pins_with_wiring(m);
         auto wired = first_pin(m, [&](const SheetPinAt& p) {
           if (p.type != "passive" || p.wires != 1 || p.flags || p.labels || p.junctions) return false;
           for (const kcore::ReviewWire& w : m.wires) {
             if (w.uuid != p.wire_uuids[0]) continue;
             const kcore::SchPoint far = same_place(w.x1, w.y1, p.at.x, p.at.y) ? kcore::SchPoint{w.x2, w.y2} : kcore::SchPoint{w.x1, w.y1};
             for (const SheetPinAt& q : pins)
               if (!q.ref.starts_with("#") && q.ref != p.ref && same_place(q.at.x, q.at.y, far.x, far.y)) return true;
           }
           return false;
         });
         if (!wired || !kcore::add_no_connects(sheet.doc.root, {{std::nullopt, wired->at}})) return nullptr;
         return wired->ref + "." + wired->number;
       }},
      {"two power names on one wire", "shorted_nets", "multiple_net_names", kInterf,
       label_two("DOCTOR_PWR", [](const SheetPinAt& p, const std::vector<SheetPinAt>& got) {
         return !p.power_net.empty() && (got.empty() || got[0].power_net != p.power_net);
       })},
      {"a dangling wire", "dangling_wire_end", "wire_dangling", kInterf,
       [&](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         const kcore::SchPoint a = free_place(m), b{a.x + 10.16, a.y};
         if (!kcore::add_wires(sheet.doc.root, {a, b})) return nullptr;
         return json::array({a.x, a.y});
       }},
      {"a floating label", "floating_label", "label_dangling", kInterf,
       [&](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         const kcore::SchPoint a = free_place(m);
         if (!kcore::add_label(sheet.doc.root, "DOCTOR_FLOAT", kcore::LabelKind::Local, a.x, a.y + 12.7, 0)) return nullptr;
         return json::array({a.x, a.y + 12.7});
       }},
  };
  std::vector<std::future<std::string>> runs;
  auto run_case = [&](const Doctored& c) -> std::string {
    trelvo_test::TempDir t("zelk-review-doctor-");
    const fs::path dir = t.path / c.demo.parent_path();
    fs::copy(trelvo_test::kDemos9 / c.demo.parent_path(), dir, fs::copy_options::recursive);
    const fs::path root = t.path / c.demo;
    json target;
    auto edited = kcore::edit_schematic_file(root, [&](kcore::SchematicSheet& sheet) {
      target = c.doctor(sheet, kcore::read_review_model(sheet.doc.root));
      return kcore::ok_status();
    });
    if (!edited) return "the edit failed: " + edited.error().message;
    if (target.is_null()) return "no place for the fault on the sheet";
    const json input = trelvo_test::review_input(trelvo_test::kCli10, root, kcore::MergedNames::AllLabels);
    if (!input.is_object()) return "no review input";
    const json report = edachecks::engine::run("schematic_review", input);
    std::vector<ErcViolation> erc = kicad_erc(root);
    std::erase_if(erc, [&](const ErcViolation& v) { return v.type != c.erc_type; });
    const json nets_of_pins = pin_nets(input["netlist"]);
    std::size_t named = 0;
    std::string problems;
    for (const char* list : {"errors", "warnings"})
      for (const json& f : report[list]) {
        if (f["check"] != c.check || !names_target(f, target, nets_of_pins)) continue;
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
