// Component classes and rooms: listing, removal, and the room's rule text.

#include "kicad-core/board_edit/component_classes.h"

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {

using json = nlohmann::json;

namespace {

constexpr std::string_view kRoomPrefix = "Zelk room ";

// The class names of one footprint's (component_classes ...) entries.
std::vector<std::pair<const SpanNode*, std::string>> class_entries(const SpanNode* list) {
  std::vector<std::pair<const SpanNode*, std::string>> out;
  if (!list) return out;
  for (const SpanNode* c : span_children_named(list->children(), "class"))
    if (std::optional<std::string_view> name = span_text_at(c->children(), 1)) out.emplace_back(c, std::string(*name));
  return out;
}

double classes_round4(double v) { return v == 0 ? 0.0 : round4(v); }

}  // namespace

std::string room_zone_name(std::string_view name) { return std::string(kRoomPrefix) + std::string(name); }

Result<json> component_classes(std::string_view board, bool standard_frame) {
  json out = {{"classes", json::array()}, {"rooms", json::array()}};
  Result<SpanDoc> doc = parse_span_tree(board);
  if (!doc) return core_error("board_unparsable", doc.error().message);
  std::map<std::string, std::vector<std::string>> members;  // byte order of names
  for (const SpanNode& item : doc->children()) {
    if (span_head(item.children()) == "footprint") {
      const std::string ref(span_reference(item.children()).value_or(""));
      for (const auto& [node, name] : class_entries(span_find_child(item.children(), "component_classes")))
        members[name].push_back(ref);
    } else if (span_head(item.children()) == "zone") {
      const std::optional<std::string_view> name = span_child_value(item.children(), "name");
      if (!name || !name->starts_with(kRoomPrefix)) continue;
      double x0 = std::numeric_limits<double>::max(), y0 = x0, x1 = std::numeric_limits<double>::lowest(), y1 = x1;
      span_walk_lists(item, [&](const SpanNode& list) {
        if (span_head(list.children()) != "xy") return;
        const std::optional<double> x = span_f64_at(list.children(), 1), y = span_f64_at(list.children(), 2);
        if (!x || !y) return;
        x0 = std::min(x0, *x), x1 = std::max(x1, *x), y0 = std::min(y0, *y), y1 = std::max(y1, *y);
      });
      json rect = standard_frame ? json::array({classes_round4(x0), classes_round4(-y1), classes_round4(x1), classes_round4(-y0)})
                                 : json::array({classes_round4(x0), classes_round4(y0), classes_round4(x1), classes_round4(y1)});
      if (x0 > x1) rect = nullptr;  // a room without a point has no box
      out["rooms"].push_back({{"class", std::string(name->substr(kRoomPrefix.size()))}, {"rect", std::move(rect)}});
    }
  }
  for (auto& [name, refs] : members) {
    std::stable_sort(refs.begin(), refs.end(), designator_less);
    out["classes"].push_back({{"name", name}, {"members", refs}});
  }
  return out;
}

Result<std::string> remove_component_class(std::string_view board, std::string_view name) {
  Result<SpanDoc> doc = parse_span_tree(board);
  if (!doc) return core_error("board_unparsable", doc.error().message);
  std::vector<TextEdit> edits;
  for (const SpanNode& item : doc->children()) {
    if (span_head(item.children()) != "footprint") continue;
    const SpanNode* list = span_find_child(item.children(), "component_classes");
    const auto entries = class_entries(list);
    const std::size_t matching =
        std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.second == name; });
    if (matching == 0) continue;
    if (matching == span_children_named(list->children(), "class").size()) {
      push_delete_edit(edits, board, list->start, list->end);
      continue;
    }
    for (const auto& [node, entry] : entries)
      if (entry == name) push_delete_edit(edits, board, node->start, node->end);
  }
  if (edits.empty()) return std::string(board);
  Result<std::string> out = apply_text_edits(board, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Result<std::string> remove_room_zones(std::string_view board, std::string_view name) {
  Result<SpanDoc> doc = parse_span_tree(board);
  if (!doc) return core_error("board_unparsable", doc.error().message);
  const std::string room = room_zone_name(name);
  std::vector<TextEdit> edits;
  for (const SpanNode& item : doc->children())
    if (span_head(item.children()) == "zone" && span_child_value(item.children(), "name") == room)
      push_delete_edit(edits, board, item.start, item.end);
  if (edits.empty()) return std::string(board);
  Result<std::string> out = apply_text_edits(board, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Status check_rule_class_name(std::string_view name) { return check_rule_name(name, "the class name"); }

// The rule's strings are s-expression strings (a backslash escaped); the
// class inside them sits in the expression's single quotes, which take it as
// it stands once the string is read.
Result<std::string> room_rule_text(std::string_view name) {
  if (Status ok = check_rule_class_name(name); !ok) return ok.error();
  const std::string room = room_zone_name(name);
  return "(rule " + sexpr_quote_simple(room) + "\n\t(condition " +
         sexpr_quote_simple("A.Type == 'Footprint' && A.hasComponentClass('" + std::string(name) + "')") +
         ")\n\t(constraint assertion " + sexpr_quote_simple("A.enclosedByArea('" + room + "')") + "))";
}

Result<std::optional<std::string>> remove_custom_rule(std::string_view rules, std::string_view rule_name) {
  auto cut = remove_custom_rules(rules, {std::string(rule_name)});
  if (!cut) return core_error("edit_failed", "the rules file does not read: " + cut.error().message);
  if (cut->second.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(cut->first));
}

}  // namespace kcore
