#include "kicad-core/schematic/listings.h"

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"

namespace kcore {

using nlohmann::json;

namespace {

json uuid_or_null(const SexprNode& n) {
  const auto u = node_uuid(n);
  return u ? json(*u) : json(nullptr);
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json at_or_null(const SexprNode& n) { return optional_json_point(sexpr_at_xy(n)); }


}  // namespace

bool kind_selected(const std::optional<std::vector<std::string>>& kinds, std::string_view kind) {
  if (!kinds || kinds->empty()) return true;
  for (const std::string& k : *kinds)
    if (k == kind) return true;
  return false;
}

json segment_items_json(const SexprNode& root, std::string_view kind) {
  json out = json::array();
  for (const SegmentItem& s : collect_items_by_kind(root, kind))
    out.push_back({{"uuid", s.uuid}, {"from", json_point(s.start.x, s.start.y)}, {"to", json_point(s.end.x, s.end.y)}});
  return out;
}

json point_items_json(const SexprNode& root, std::string_view kind) {
  json out = json::array();
  for (const PointItem& p : collect_point_items(root, kind))
    out.push_back({{"uuid", p.uuid}, {"at", json_point(p.position.x, p.position.y)}});
  return out;
}

json labels_json(const SexprNode& root) {
  json out = json::array();
  for (const LabelRecord& l : collect_labels(root))
    out.push_back({{"kind", l.kind},
                   {"text", l.text},
                   {"at", json_point(l.x, l.y)},
                   {"rotation", l.angle},
                   {"shape", text_or_null(l.shape)},
                   {"uuid", l.uuid}});
  return out;
}

json bus_entries_json(const SexprNode& root) {
  json out = json::array();
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, "bus_entry")) continue;
    const auto at = sexpr_at_xy(c);
    if (!at) continue;
    double dx = 2.54, dy = 2.54;
    if (const SexprNode* size = sexpr_find_child(c, "size")) {
      dx = sexpr_arg_f64(*size, 0).value_or(0);
      dy = sexpr_arg_f64(*size, 1).value_or(0);
    }
    out.push_back({{"uuid", uuid_or_null(c)},
                   {"from", json_point(at->first, at->second)},
                   {"to", json_point(at->first + dx, at->second + dy)},
                   {"size", json_point(dx, dy)}});
  }
  return out;
}

json power_symbols_json(const SexprNode& root) {
  json out = json::array();
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    const auto lib_id = sexpr_child_value(c, "lib_id");
    bool power = lib_id && lib_id->rfind("power:", 0) == 0;
    if (!power) {
      const SexprNode* def = find_lib_symbol(root, symbol_lib_name(c));
      power = def != nullptr && sexpr_find_child(*def, "power") != nullptr;
    }
    if (!power) continue;
    out.push_back({{"reference", text_or_null(property_value(c, "Reference"))},
                   {"net", text_or_null(property_value(c, "Value"))},
                   {"libId", text_or_null(lib_id)},
                   {"at", at_or_null(c)},
                   {"uuid", uuid_or_null(c)}});
  }
  return out;
}

json texts_json(const SexprNode& root) {
  json out = json::array();
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, "text")) continue;
    const SexprNode* at = sexpr_find_child(c, "at");
    out.push_back({{"text", text_or_null(sexpr_arg(c, 0))},
                   {"at", at_or_null(c)},
                   {"rotation", at ? sexpr_arg_f64(*at, 2).value_or(0) : 0.0},
                   {"uuid", uuid_or_null(c)}});
  }
  return out;
}

json sheet_pins_json(const SexprNode& sheet) {
  json out = json::array();
  for (const SexprNode& p : sexpr_children(sheet)) {
    if (!sexpr_head_is(p, "pin")) continue;
    out.push_back({{"name", text_or_null(sexpr_arg(p, 0))},
                   {"shape", text_or_null(sexpr_arg(p, 1))},
                   {"at", at_or_null(p)},
                   {"uuid", uuid_or_null(p)}});
  }
  return out;
}

json sheets_json(const SexprNode& root) {
  json out = json::array();
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, "sheet")) continue;
    json size = nullptr;
    if (const SexprNode* s = sexpr_find_child(c, "size")) {
      const auto w = sexpr_arg_f64(*s, 0), h = sexpr_arg_f64(*s, 1);
      size = json::array({w ? json(*w) : json(nullptr), h ? json(*h) : json(nullptr)});
    }
    out.push_back({{"name", text_or_null(sheet_field_value(c, SheetField::Name))},
                   {"file", text_or_null(sheet_field_value(c, SheetField::File))},
                   {"at", at_or_null(c)},
                   {"size", size},
                   {"pins", sheet_pins_json(c)},
                   {"uuid", uuid_or_null(c)}});
  }
  return out;
}

json symbol_boxes_json(const SchReviewModel& review) {
  json out = json::array();
  for (const ReviewSymbol& s : review.symbols) {
    if (!s.has_body || s.power) continue;
    out.push_back({{"ref", s.reference}, {"box", json_box(s.body_min_x, s.body_min_y, s.body_max_x, s.body_max_y)}});
  }
  return out;
}

}  // namespace kcore
