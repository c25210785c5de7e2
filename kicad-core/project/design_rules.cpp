#include "kicad-core/project/design_rules.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"

namespace kcore {
using nlohmann::json;

namespace {

const json& rules_member(const json& object, std::string_view pointer) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const json::json_pointer ptr{std::string(pointer)};
  return object.contains(ptr) ? object.at(ptr) : kNull;
}

// One row per constraint of the custom rules, the last rule first (in KiCad a
// later rule overrides an earlier one). Custom rows keep the bounds as
// written (min "12mil") and add them in mm (minMm) where KiCad reads a length.
void rules_from_custom(std::string_view text, json& rows, json& problems) {
  CustomRulesRead read = parse_custom_rules(text);
  if (!read.file) {
    problems = read.problems;
    return;
  }
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  for (auto rule = read.file->rules.rbegin(); rule != read.file->rules.rend(); ++rule)
    for (const json& c : *rule->constraints) {
      const json* given = arg_ptr(c, "type");
      const std::string type = given && given->is_string() ? given->get<std::string>() : std::string();
      json row = {{"name", rule->name},
                  {"kind", constraint_kind(type)},
                  {"constraint", type},
                  {"enabled", true},
                  {"source", "custom"},
                  {"scope1", rule->condition ? json(*rule->condition) : json("All")},
                  {"scope2", "All"},
                  {"layer", opt(rule->layer)},
                  {"severity", opt(rule->severity)},
                  {"args", c.contains("args") ? c["args"] : json(nullptr)},
                  {"comment", "KiCad custom rule (.kicad_dru)"}};
      for (const char* key : {"min", "opt", "max"}) {
        row[key] = c.contains(key) ? c[key] : json(nullptr);
        if (!c.contains(key) || !c[key].is_string()) continue;
        const std::variant<double, std::string> mm = custom_rule_bound(type, c[key].get<std::string>());
        if (const double* v = std::get_if<double>(&mm)) row[std::string(key) + "Mm"] = *v;
      }
      rows.push_back(std::move(row));
    }
}

std::optional<double> rules_number(const json& object, const char* key) {
  const json* v = arg_ptr(object, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

void rules_from_classes(const json& project, json& rows) {
  static const std::pair<const char*, const char*> kValues[] = {
      {"clearance", "clearance"},         {"trackWidth", "track_width"},         {"viaDiameter", "via_diameter"},
      {"viaDrill", "via_drill"},          {"diffPairWidth", "diff_pair_width"}, {"diffPairGap", "diff_pair_gap"},
  };
  for (const json& c : netclasses_by_priority(netclass_list(project))) {
    if (!c.is_object()) continue;
    const json* given = arg_ptr(c, "name");
    const std::string name = given && given->is_string() ? given->get<std::string>() : "";
    for (const auto& [label, key] : kValues)
      if (std::optional<double> v = rules_number(c, key))
        rows.push_back({{"name", name + " netclass " + label},
                        {"kind", constraint_kind(label)},
                        {"constraint", key},
                        {"enabled", true},
                        {"source", "netclass"},
                        {"scope1", name == "Default" ? std::string("All") : "NetClass == '" + name + "'"},
                        {"scope2", "All"},
                        {"opt", *v},
                        {"comment", "KiCad net class " + name}});
  }
}

void rules_from_board(const json& project, json& rows) {
  const json report = board_settings_report(project);
  const json* constraints = arg_ptr(report, "constraints");
  if (!constraints || !constraints->is_object()) return;
  for (const BoardConstraintKey& k : board_constraint_keys()) {
    const json* v = arg_ptr(*constraints, k.arg);
    if (!v || !v->is_number()) continue;
    rows.push_back({{"name", "Board Setup " + std::string(k.arg)},
                    {"kind", constraint_kind(k.arg)},
                    {"constraint", k.stored},
                    {"enabled", true},
                    {"source", "board"},
                    {"scope1", "All"},
                    {"scope2", "All"},
                    {"min", *v},
                    {"comment", "KiCad Board Setup > Constraints"}});
  }
}

}  // namespace

std::string capitalize_first(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string constraint_kind(std::string_view key) {
  // One row per key: lists held as initializer_list members would point at
  // arrays gone once the table is built.
  static constexpr std::pair<std::string_view, std::string_view> kKeyKinds[] = {
      {"clearance", "Clearance"}, {"min_clearance", "Clearance"}, {"minClearance", "Clearance"},
      {"track_width", "Width"}, {"min_track_width", "Width"}, {"minTrackWidth", "Width"}, {"trackWidth", "Width"},
      {"connection_width", "Width"}, {"minConnection", "Width"},
      {"via_diameter", "RoutingVias"}, {"annular_width", "RoutingVias"}, {"minViaDiameter", "RoutingVias"},
      {"minViaAnnularWidth", "RoutingVias"}, {"viaDiameter", "RoutingVias"}, {"minMicroviaDiameter", "RoutingVias"},
      {"minMicroviaDrill", "RoutingVias"},
      {"hole_size", "HoleSize"}, {"minThroughHoleDiameter", "HoleSize"}, {"viaDrill", "HoleSize"},
      {"hole_clearance", "HoleClearance"}, {"minHoleClearance", "HoleClearance"},
      {"hole_to_hole", "HoleToHoleClearance"}, {"minHoleToHole", "HoleToHoleClearance"},
      {"edge_clearance", "BoardOutlineClearance"}, {"minCopperEdgeClearance", "BoardOutlineClearance"},
      {"silk_clearance", "SilkToSilkClearance"}, {"minSilkClearance", "SilkToSilkClearance"},
      {"text_height", "SilkscreenText"}, {"text_thickness", "SilkscreenText"}, {"minTextHeight", "SilkscreenText"},
      {"minTextThickness", "SilkscreenText"},
      {"diff_pair_gap", "DiffPairsRouting"}, {"diff_pair_uncoupled", "DiffPairsRouting"},
      {"diffPairWidth", "DiffPairsRouting"}, {"diffPairGap", "DiffPairsRouting"},
      {"length", "Length"},
      {"skew", "MatchedLengths"},
      {"courtyard_clearance", "ComponentClearance"},
      {"physical_clearance", "PhysicalClearance"}, {"physical_hole_clearance", "PhysicalClearance"},
      {"disallow", "RoutingDisallow"},
      {"solderMaskToCopperClearance", "SolderMaskExpansion"}, {"solder_mask_expansion", "SolderMaskExpansion"},
      {"solder_paste_abs_margin", "PasteMaskExpansion"}, {"solder_paste_rel_margin", "PasteMaskExpansion"},
      {"zone_connection", "PolygonConnect"}, {"thermal_relief_gap", "PolygonConnect"},
      {"thermal_spoke_width", "PolygonConnect"}, {"min_resolved_spokes", "PolygonConnect"},
  };
  static const std::map<std::string_view, std::string_view> kinds(std::begin(kKeyKinds), std::end(kKeyKinds));
  if (auto it = kinds.find(key); it != kinds.end()) return std::string(it->second);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t cut = key.find('_', from);
    out += capitalize_first(key.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return out;
}

json rules_by_kind(const json& project, const std::optional<std::string>& custom_rules) {
  json rows = json::array();
  json problems = json::array();
  if (custom_rules) rules_from_custom(*custom_rules, rows, problems);
  rules_from_classes(project, rows);
  rules_from_board(project, rows);
  json by_kind = json::object();
  for (json& row : rows) {
    json& list = by_kind[row["kind"].get<std::string>()];
    if (list.is_null()) list = json::array();
    row["priority"] = list.size() + 1;
    list.push_back(std::move(row));
  }
  json out = {{"rulesByKind", std::move(by_kind)}, {"count", rows.size()}, {"problems", problems}};
  // The first problem alone, as callers that only need a reason read it.
  if (!problems.empty()) out["customRulesError"] = problems[0];
  return out;
}

json project_beside_board(const std::filesystem::path& board) {
  std::filesystem::path file = board;
  file.replace_extension(".kicad_pro");
  const std::optional<std::string> text = kplat::read_file(file);
  if (!text) return nullptr;
  json project = kplat::outside_json_or_discarded(*text);
  return project.is_discarded() || !project.is_object() ? json(nullptr) : project;
}

std::optional<json> default_netclass(const json& project) {
  const json classes = netclass_list(project);
  if (const json* found = find_netclass(classes, "Default")) return *found;
  return std::nullopt;
}

json project_clearances(const json& project) {
  json rows = json::array();
  for (const json& c : netclass_list(project)) {
    const std::optional<double> v = rules_number(c, "clearance");
    if (!c.is_object() || !v) continue;
    const json* name = arg_ptr(c, "name");
    const std::string shown = name && name->is_string() ? name->get<std::string>() : "?";
    json row = {{"kind", "clearance"}, {"name", "net class " + shown}, {"clearanceMm", *v}};
    if (shown != "Default") row["scope1"] = shown;
    rows.push_back(std::move(row));
  }
  if (std::optional<double> v = rules_number(rules_member(project, "/board/design_settings/rules"), "min_clearance"))
    rows.push_back({{"kind", "clearance"}, {"name", "Board Setup minimum clearance"}, {"clearanceMm", *v}});
  return rows;
}

}  // namespace kcore

