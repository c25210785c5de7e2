#include "kicad-core/project/design_rules.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

std::string rules_kind_of(std::string_view constraint) {
  static const std::map<std::string_view, std::string_view> kinds = {
      {"clearance", "Clearance"},          {"track_width", "Width"},
      {"via_diameter", "RoutingVias"},      {"hole_size", "HoleSize"},
      {"hole_clearance", "HoleClearance"},  {"edge_clearance", "EdgeClearance"},
      {"annular_width", "AnnularWidth"},    {"diff_pair_gap", "DiffPairs"},
      {"diff_pair_uncoupled", "DiffPairs"}, {"courtyard_clearance", "CourtyardClearance"},
      {"silk_clearance", "SilkClearance"},  {"text_height", "TextHeight"},
      {"text_thickness", "TextThickness"},  {"length", "Length"},
      {"skew", "Skew"},                     {"via_count", "ViaCount"},
      {"physical_clearance", "PhysicalClearance"}, {"thermal_relief_gap", "ThermalRelief"},
      {"thermal_spoke_width", "ThermalRelief"},    {"zone_connection", "ZoneConnection"},
      {"disallow", "Disallow"},
  };
  auto it = kinds.find(constraint);
  return it == kinds.end() ? std::string(constraint) : std::string(it->second);
}

struct RuleRow {
  json rule;
  int tier = 0;  // 0 custom, 1 net class, 2 board
  int order = 0;
};

json rules_limits(std::optional<double> min, std::optional<double> opt, std::optional<double> max) {
  auto v = [](std::optional<double> x) { return x ? json(*x) : json(); };
  return {{"min", v(min)}, {"opt", v(opt)}, {"max", v(max)}};
}

json rules_record(std::string name, std::string_view constraint, bool enabled, json scope1, json scope2, const json& limits,
                  std::string_view source) {
  json r = {{"name", std::move(name)},
            {"kind", rules_kind_of(constraint)},
            {"constraint", constraint},
            {"enabled", enabled},
            {"scope1", std::move(scope1)},
            {"scope2", std::move(scope2)},
            {"source", source}};
  r.update(limits);
  return r;
}

std::string_view rules_head(const SpanNode& node) {
  const SpanList kids = node.children();
  return kids.empty() ? std::string_view() : kids.front().text().value_or(std::string_view());
}

void rules_from_custom(std::string_view text, std::vector<RuleRow>& rows, json& error) {
  // A rules file is a run of top-level lists: read it as one list of them.
  const std::string wrapped = "(" + std::string(text) + "\n)";
  Result<SpanDoc> doc = parse_span_tree(std::string_view(wrapped));
  if (!doc) {
    error = doc.error().message;
    return;
  }
  std::vector<RuleRow> found;
  int order = 0;
  for (const SpanNode& rule : doc->root().children()) {
    if (!rule.is_list() || rules_head(rule) != "rule") continue;
    const SpanList kids = rule.children();
    const std::string name = kids.size() > 1 ? std::string(kids[1].text().value_or("")) : "";
    json condition = nullptr;
    json layer = nullptr;
    for (const SpanNode& part : kids)
      if (part.is_list() && part.children().size() > 1) {
        if (rules_head(part) == "condition") condition = std::string(part.children()[1].text().value_or(""));
        if (rules_head(part) == "layer") layer = std::string(part.children()[1].text().value_or(""));
      }
    ++order;
    for (const SpanNode& part : kids) {
      if (!part.is_list() || rules_head(part) != "constraint" || part.children().size() < 2) continue;
      const std::string constraint(part.children()[1].text().value_or(""));
      std::optional<double> min, opt, max;
      for (const SpanNode& limit : part.children()) {
        const std::string_view head = limit.is_list() ? rules_head(limit) : std::string_view();
        if ((head != "min" && head != "opt" && head != "max") || limit.children().size() < 2) continue;
        // KiCad reads everything up to the closing parenthesis: "(min 1 mm)".
        std::string given;
        for (std::size_t k = 1; k < limit.children().size(); ++k)
          given += (k > 1 ? " " : "") + std::string(limit.children()[k].text().value_or(""));
        std::variant<double, std::string> value = custom_rule_bound(constraint, given);
        if (std::string* wrong = std::get_if<std::string>(&value)) {
          // KiCad applies none of the file's rules then, so neither do we.
          error = "rule '" + name + "': " + *wrong;
          return;
        }
        (head == "min" ? min : head == "opt" ? opt : max) = std::get<double>(value);
      }
      found.push_back({rules_record(name, constraint, true, condition, layer, rules_limits(min, opt, max), "custom"),
                       0, -order});  // later rules override earlier ones
    }
  }
  rows.insert(rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

std::optional<double> rules_number(const json& object, const char* key) {
  const json* v = arg_ptr(object, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

void rules_from_classes(const json& project, std::vector<RuleRow>& rows) {
  int rank = 0;
  for (const json& c : netclasses_by_priority(netclass_list(project))) {
    if (!c.is_object()) continue;
    const json* given = arg_ptr(c, "name");
    const std::string name = given && given->is_string() ? given->get<std::string>() : "";
    const json scope = "netclass '" + name + "'";
    ++rank;
    auto add = [&](std::string_view constraint, json limits) {
      rows.push_back({rules_record("netclass " + name, constraint, true, scope, nullptr, limits, "netclass"), 1, rank});
    };
    if (auto v = rules_number(c, "clearance")) add("clearance", rules_limits(v, std::nullopt, std::nullopt));
    if (auto v = rules_number(c, "track_width")) add("track_width", rules_limits(std::nullopt, v, std::nullopt));
    if (auto v = rules_number(c, "via_diameter")) add("via_diameter", rules_limits(std::nullopt, v, std::nullopt));
    if (auto v = rules_number(c, "via_drill")) add("hole_size", rules_limits(std::nullopt, v, std::nullopt));
    if (auto v = rules_number(c, "diff_pair_gap")) add("diff_pair_gap", rules_limits(std::nullopt, v, std::nullopt));
  }
}

void rules_from_board(const json& project, std::vector<RuleRow>& rows) {
  const json& board = rules_member(project, "/board/design_settings/rules");
  if (!board.is_object()) return;
  static const std::pair<const char*, std::string_view> kMinimums[] = {
      {"min_clearance", "clearance"},          {"min_track_width", "track_width"},
      {"min_via_diameter", "via_diameter"},    {"min_through_hole_diameter", "hole_size"},
      {"min_hole_clearance", "hole_clearance"}, {"min_copper_edge_clearance", "edge_clearance"},
      {"min_via_annular_width", "annular_width"}, {"min_silk_clearance", "silk_clearance"},
      {"min_text_height", "text_height"},       {"min_text_thickness", "text_thickness"},
  };
  int order = 0;
  for (const auto& [key, constraint] : kMinimums)
    if (auto v = rules_number(board, key))
      rows.push_back({rules_record(std::string("board ") + key, constraint, true, "All", nullptr,
                                   rules_limits(v, std::nullopt, std::nullopt), "board"),
                      2, order++});
}

}  // namespace

json rules_by_kind(const json& project, const std::optional<std::string>& custom_rules) {
  std::vector<RuleRow> rows;
  json custom_error = nullptr;
  if (custom_rules) rules_from_custom(*custom_rules, rows, custom_error);
  rules_from_classes(project, rows);
  rules_from_board(project, rows);
  std::stable_sort(rows.begin(), rows.end(), [](const RuleRow& a, const RuleRow& b) {
    return a.tier != b.tier ? a.tier < b.tier : a.order < b.order;
  });
  json by_kind = json::object();
  for (RuleRow& row : rows) {
    json& list = by_kind[row.rule["kind"].get<std::string>()];
    if (list.is_null()) list = json::array();
    row.rule["priority"] = list.size() + 1;
    list.push_back(std::move(row.rule));
  }
  json out = {{"rulesByKind", std::move(by_kind)}};
  if (!custom_error.is_null()) out["customRulesError"] = custom_error;
  return out;
}

json project_beside_board(const std::filesystem::path& board) {
  std::filesystem::path file = board;
  file.replace_extension(".kicad_pro");
  const std::optional<std::string> text = kplat::read_file(file);
  if (!text) return nullptr;
  json project = json::parse(*text, nullptr, false);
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

