// The review_board tool: thirteen design-review rules over the board, the
// schematic's parts and the board's design rules, findings errors first.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace review_detail {

constexpr std::string_view kPlaceholders[] = {"comment", "value",     "*",    "?",       "n/a",
                                              "na",      "tbd",       "xxx",  "component", "designator",
                                              "part",    "unknown"};
constexpr std::string_view kCriticalLabels[] = {"clearance", "width", "hole size", "short circuit"};
constexpr const char* kReviewNoSheetParts = "no sheet parts: pass sheetParts";
constexpr const char* kNoRules = "no rules: pass read_rules as rules";
constexpr const char* kNoOutline = "the board has no outline";
constexpr const char* kHint =
    "Findings are errors first. skipped names the checks a missing companion stopped (pass sheetParts and rules for "
    "all of them); notImplemented names what this review does not judge, so silence there is not a clean board.";

bool is_placeholder(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), lower) != std::end(kPlaceholders);
}

bool is_critical(std::string_view label) {
  return std::find(std::begin(kCriticalLabels), std::end(kCriticalLabels), label) != std::end(kCriticalLabels);
}

std::string replace_chars(std::string_view text, char a, char b, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == a || c == b)
      out += with;
    else
      out += c;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Test points, fiducials, holes and logos need no datasheet or vendor number.
bool designator_needs_datasheet(std::string_view designator) {
  std::size_t n = 0;
  while (n < designator.size() && std::isalpha(static_cast<unsigned char>(designator[n]))) ++n;
  const std::string prefix = ascii_upper(designator.substr(0, n));
  for (std::string_view skip : {"TP", "FID", "MH", "H", "LOGO", "NET", "PWR", "GND"})
    if (prefix == skip) return false;
  return true;
}

std::vector<std::pair<std::string, std::string>> part_params(const json& part) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& row : array_at(part, "params")) {
    const std::optional<std::string> name = text_at(row, "name");
    if (!name || trim_space(*name).empty()) continue;
    out.emplace_back(ascii_lower(trim_space(*name)), trim_space(text_at(row, "value").value_or("")));
  }
  return out;
}

bool unsigned_integer(const json* v) {
  return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}

std::string before_paren(std::string_view d) {
  return trim_space(d.substr(0, std::min(d.find('('), d.size())));
}

// The label of what a design rule constrains, from whichever of its fields
// names it: "clearance", "width", "hole size", "short circuit" or another text.
std::string rule_kind_label(const json& row) {
  const json* kind = member(row, "kind");
  if (kind && kind->is_string()) {
    const std::string k = ascii_lower(kind->get<std::string>());
    const std::string spaced = replace_chars(k, '_', '-', " ");
    for (std::string_view label : kCriticalLabels) {
      if (contains(spaced, label)) return std::string(label);
      if (label == "hole size" && k == "hole") return "hole size";
      if (label == "short circuit" && k == "short") return "short circuit";
    }
    return k;
  }
  std::string d = ascii_lower(str_field(row, "descriptor"));
  std::replace(d.begin(), d.end(), '-', ' ');
  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"clearance constraint", "clearance"},
      {"width constraint", "width"},
      {"hole size constraint", "hole size"},
      {"short circuit constraint", "short circuit"}};
  for (const auto& [start, label] : kDescriptors)
    if (d.starts_with(start)) return std::string(label);
  if (unsigned_integer(kind)) {
    switch (kind->get<std::uint64_t>()) {
      case 0: return "clearance";
      case 2: return "width";
      case 15: return "short circuit";
      case 42: return "hole size";
      default: return before_paren(d);
    }
  }
  const std::string t = replace_chars(
      ascii_lower(str_field(row, "kindName") + " " + str_field(row, "name") + " " + d), '_', '-', " ");
  if (contains(t, "short circuit") || contains(t, "shortcircuit")) return "short circuit";
  if ((contains(t, "width") || contains(t, "minimum wire")) && !contains(t, "annular") && !contains(t, "conductor"))
    return "width";
  if (contains(t, "drill") || contains(t, "hole size") || contains(t, "holesize")) return "hole size";
  for (std::string_view word :
       {"silk", "mask", "paste", "edge", "board", "courtyard", "component", "hole to hole", "plane"})
    if (contains(t, word)) return before_paren(d);
  for (std::string_view word : {"clearance", "wire wire", "pad via", "pad pad"})
    if (contains(t, word)) return "clearance";
  return before_paren(d);
}

struct Review {
  Review(const json& b, const json& a) : board(b), args(a) {}

  const json& board;
  const json& args;
  std::optional<std::vector<json>> sheet_parts;
  std::vector<json> rules;
  double grid = 0, edge = 0.5;
  std::vector<const json*> parts;  // components that some pad names
  std::map<std::string, std::vector<Point>> pad_centres;  // by the pads' ref text
  Polygon outline;

  std::optional<std::set<std::string>> filter;
  json findings = json::array();
  json checks = json::array();
  json skipped = json::object();

  void run(const char* name, std::optional<const char*> skip, const std::function<void()>& body) {
    if (filter && !filter->count(name)) return;
    if (skip) {
      skipped[name] = *skip;
      return;
    }
    checks.push_back(name);
    body();
  }

  void add(const char* check, const char* severity, std::string message, const char* subject_key,
           const std::string& subject) {
    json f = {{"check", check}, {"severity", severity}, {"message", std::move(message)}};
    if (!subject.empty()) f[subject_key] = subject;
    findings.push_back(std::move(f));
  }

  std::vector<Point> pads_of(const std::string& ref) const {
    auto it = pad_centres.find(ref);
    return it == pad_centres.end() ? std::vector<Point>() : it->second;
  }

  void placeholder_values() {
    for (const json* c : parts) {
      const json* v = member(*c, "value") ? member(*c, "value") : member(*c, "comment");
      const std::string text = trim_space(v && v->is_string() ? v->get<std::string>() : std::string());
      if (is_placeholder(text))
        add("placeholder_values", "error",
            str_field(*c, "ref") + " has the placeholder value " + text + ": it will reach the BOM as is.",
            "designator", str_field(*c, "ref"));
    }
  }

  void single_pin_nets() {
    std::map<std::string, std::size_t> count;
    for (const json& p : array_at(board, "pads"))
      if (std::optional<std::string> net = text_at(p, "net"); net && !net->empty()) ++count[*net];
    for (const auto& [net, n] : count)
      if (n == 1)
        add("single_pin_nets", "warning", "Net " + net + " has a single pad: it connects to nothing.", "net", net);
  }

  void off_grid_components() {
    auto off = [&](double v) {
      const double q = v / grid;
      return std::fabs(q - std::round(q)) * grid > 0.001;
    };
    for (const json* c : parts) {
      const double x = num_at(*c, "x"), y = num_at(*c, "y");
      if (off(x) || off(y))
        add("off_grid_components", "info",
            str_field(*c, "ref") + " sits at (" + shortest_number(x) + ", " + shortest_number(y) + ") mm, off the " +
                shortest_number(grid) + " mm grid.",
            "designator", str_field(*c, "ref"));
    }
  }

  void duplicates(const std::vector<std::string>& refs, const char* where) {
    std::map<std::string, std::size_t> count;
    for (const std::string& r : refs)
      if (!r.empty()) ++count[r];
    for (const auto& [ref, n] : count)
      if (n > 1)
        add("duplicate_designators", "error",
            "Designator " + ref + " occurs " + std::to_string(n) + " times on the " + where + ".", "designator", ref);
  }

  void duplicate_designators() {
    std::vector<std::string> board_refs;
    for (const json& c : array_at(board, "components")) board_refs.push_back(str_field(c, "ref"));
    duplicates(board_refs, "board");
    if (!sheet_parts) return;
    // One entry per placed symbol (a unit repeats its symbol's id), and none
    // for multi-unit symbols, whose units share one designator by design.
    std::set<std::string> seen, multi_unit;
    std::vector<std::string> refs;
    for (const json& part : *sheet_parts) {
      const std::string key = str_field(part, "uniqueId") + member_or_null(part, "partId").dump();
      if (seen.insert(key).second) refs.push_back(str_field(part, "designator"));
      const json* units = member(part, "partCount");
      if (unsigned_integer(units) && units->get<std::uint64_t>() > 1) multi_unit.insert(str_field(part, "designator"));
    }
    std::erase_if(refs, [&](const std::string& r) { return multi_unit.count(r) > 0; });
    duplicates(refs, "sheets");
  }

  void components_outside_board_outline() {
    for (const json* c : parts) {
      const std::string ref = str_field(*c, "ref");
      const std::vector<Point> pads = pads_of(ref);
      std::size_t outside = 0;
      for (const Point& p : pads)
        if (!point_in_polygon(p, outline)) ++outside;
      if (outside > 0)
        add("components_outside_board_outline", "error",
            ref + " has " + std::to_string(outside) + " of " + std::to_string(pads.size()) +
                " pad(s) outside the board outline.",
            "designator", ref);
    }
  }

  void components_near_board_edge() {
    for (const json* c : parts) {
      const std::string ref = str_field(*c, "ref");
      const std::vector<Point> pads = pads_of(ref);
      if (pads.empty()) continue;
      if (std::any_of(pads.begin(), pads.end(), [&](const Point& p) { return !point_in_polygon(p, outline); }))
        continue;  // the outside rule reports it
      double d = std::numeric_limits<double>::infinity();
      for (const Point& p : pads)
        for (std::size_t i = 0; i < outline.size(); ++i)
          d = std::min(d, point_segment_distance(p, outline[i], outline[(i + 1) % outline.size()]));
      if (d < edge)
        add("components_near_board_edge", "warning",
            ref + " has a pad centre " + fixed_text(d, 3) + " mm from the board edge (under " + shortest_number(edge) +
                " mm).",
            "designator", ref);
    }
  }

  void vendor_part_numbers() {
    static const std::pair<const char*, std::vector<std::string_view>> kVendors[] = {
        {"Mouser", {"mouser"}}, {"DigiKey", {"digikey", "digi-key", "digi key"}}, {"LCSC", {"lcsc", "jlcpcb"}}};
    for (const json& part : *sheet_parts) {
      const std::string designator = str_field(part, "designator");
      if (!designator_needs_datasheet(designator)) continue;
      std::string text;
      for (const auto& [name, value] : part_params(part)) text += (text.empty() ? "" : " ") + name + " " + value;
      text = ascii_lower(text);
      json missing = json::array();
      std::string names;
      for (const auto& [vendor, words] : kVendors) {
        if (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); })) continue;
        missing.push_back(vendor);
        names += (names.empty() ? "" : " / ") + std::string(vendor);
      }
      if (missing.empty()) continue;
      add("vendor_part_numbers", "warning",
          designator + " has no " + names + " part number (house rule: Mouser preferred, all three required).",
          "designator", designator);
      findings.back()["missing"] = std::move(missing);
    }
  }

  void missing_datasheets() {
    for (const json& part : *sheet_parts) {
      const std::string designator = str_field(part, "designator");
      if (!designator_needs_datasheet(designator)) continue;
      const auto params = part_params(part);
      if (std::any_of(params.begin(), params.end(),
                      [](const auto& p) { return contains(p.first, "datasheet") || p.first == "helpurl"; }))
        continue;
      add("missing_datasheets", "info", designator + " has no Datasheet parameter.", "designator", designator);
    }
  }

  void schematic_placeholder_values() {
    for (const json& part : *sheet_parts) {
      const std::string comment = trim_space(str_field(part, "comment"));
      if (is_placeholder(comment))
        add("schematic_placeholder_values", "error",
            str_field(part, "designator") + " on the sheet has the placeholder Comment " + comment + ".", "designator",
            str_field(part, "designator"));
    }
  }

  void disabled_design_rules() {
    for (const json& row : rules) {
      const json* enabled = member(row, "enabled");
      if (!enabled || !enabled->is_boolean() || enabled->get<bool>()) continue;
      const std::string label = rule_kind_label(row);
      add("disabled_design_rules", is_critical(label) ? "error" : "warning",
          "Design rule " + str_field(row, "name") + " (" + label + ") is disabled: DRC passes without ever applying it.",
          "rule", str_field(row, "name"));
    }
  }

  void missing_critical_rules() {
    std::set<std::string> present;
    for (const json& row : rules)
      if (rule_enabled(row)) present.insert(rule_kind_label(row));
    for (const json& v : array_at(args, "alwaysChecked"))
      if (v.is_string()) present.insert(replace_chars(ascii_lower(v.get<std::string>()), '_', '-', " "));
    for (std::string_view label : kCriticalLabels)
      if (!present.count(std::string(label)))
        add("missing_critical_rules", "error", "No enabled " + std::string(label) + " rule on this board.", "rule",
            std::string(label));
  }

  void duplicate_rule_priority() {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    for (const json& row : rules) {
      const json* priority = member(row, "priority");
      if (!rule_enabled(row) || !priority || priority->is_null()) continue;
      groups[{rule_kind_label(row), priority->dump()}].push_back(str_field(row, "name"));
    }
    for (auto& [key, names] : groups) {
      if (names.size() < 2) continue;
      std::sort(names.begin(), names.end());
      std::string joined;
      for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
      add("duplicate_rule_priority", "info",
          std::to_string(names.size()) + " enabled " + key.first + " rules share priority " + key.second + " (" +
              joined + "): which one wins is not readable from the board.",
          "rule", joined);
    }
  }

  void components_without_footprint() {
    for (const json* c : parts)
      if (trim_space(str_field(*c, "pattern")).empty())
        add("components_without_footprint", "warning",
            str_field(*c, "ref") + " has no footprint pattern name: it cannot be matched back to a library.",
            "designator", str_field(*c, "ref"));
  }
};

}  // namespace review_detail

json review_board(const json& input) {
  using namespace review_detail;
  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json& args = args_of(input);
  Review r(*view.board, args);
  r.sheet_parts = sheet_components(input);
  r.rules = rule_rows(input);
  r.grid = number_or(args, "gridMm", 0);
  r.edge = number_or(args, "edgeMm", 0.5);
  std::set<json> pad_refs;
  for (const json& p : array_at(r.board, "pads")) {
    pad_refs.insert(member_or_null(p, "ref"));
    if (std::optional<std::string> ref = text_at(p, "ref")) r.pad_centres[*ref].push_back(xy_of(p));
  }
  for (const json& c : array_at(r.board, "components"))
    if (pad_refs.count(member_or_null(c, "ref"))) r.parts.push_back(&c);
  r.outline = outline_polygon(r.board);
  if (const json* checks = member(args, "checks"); checks && checks->is_array()) {
    r.filter.emplace();
    for (const json& v : *checks)
      if (v.is_string()) r.filter->insert(v.get<std::string>());
  }

  const bool has_outline = r.outline.size() >= 3;
  const std::optional<const char*> none;
  const std::optional<const char*> no_sheets = r.sheet_parts ? none : std::optional(kReviewNoSheetParts);
  const std::optional<const char*> no_rules = r.rules.empty() ? std::optional(kNoRules) : none;
  const std::optional<const char*> no_outline = has_outline ? none : std::optional(kNoOutline);
  r.run("placeholder_values", none, [&] { r.placeholder_values(); });
  r.run("single_pin_nets", none, [&] { r.single_pin_nets(); });
  r.run("off_grid_components", r.grid > 0 ? none : std::optional("no placement grid: pass gridMm (a 5 mil grid is 0.127)"),
        [&] { r.off_grid_components(); });
  r.run("duplicate_designators", none, [&] { r.duplicate_designators(); });
  r.run("components_outside_board_outline", no_outline, [&] { r.components_outside_board_outline(); });
  r.run("components_near_board_edge", no_outline, [&] { r.components_near_board_edge(); });
  r.run("vendor_part_numbers", no_sheets, [&] { r.vendor_part_numbers(); });
  r.run("missing_datasheets", no_sheets, [&] { r.missing_datasheets(); });
  r.run("schematic_placeholder_values", no_sheets, [&] { r.schematic_placeholder_values(); });
  r.run("disabled_design_rules", no_rules, [&] { r.disabled_design_rules(); });
  r.run("missing_critical_rules", no_rules, [&] { r.missing_critical_rules(); });
  r.run("duplicate_rule_priority", no_rules, [&] { r.duplicate_rule_priority(); });
  r.run("components_without_footprint", none, [&] { r.components_without_footprint(); });

  std::vector<json> findings(r.findings.begin(), r.findings.end());
  std::stable_sort(findings.begin(), findings.end(), review_finding_less);
  json counts = {{"error", 0}, {"warning", 0}, {"info", 0}};
  for (const json& f : findings) {
    const std::string severity = str_field(f, "severity");
    counts[severity] = counts.value(severity, 0) + 1;
  }
  return {{"success", true},
          {"findings", findings},
          {"counts", std::move(counts)},
          {"checks", std::move(r.checks)},
          {"skipped", std::move(r.skipped)},
          {"notImplemented",
           {{"unused_mechanical_layers", "the board model carries no mechanical layers"},
            {"unrouted_connections", "needs the ratsnest: routing_drc or the tool's DRC"},
            {"silkscreen_over_pad", "silk_designators reports labels on pads (onPadsBefore)"},
            {"missing_decoupling", "schematic_review checks each IC supply for a capacitor to ground"}}},
          {"_hint", kHint}};
}

}  // namespace edachecks
