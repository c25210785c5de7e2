#include "kicad-core/board_edit/silk_fields.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {
namespace silk_fields_file {

CoreError refused(const std::string& message) {
  return with_detail(core_error("silk_field_refused", message), "mutated", false);
}

bool is_field_pose_child(const SexprNode& node) {
  return !(sexpr_head_is(node, "at") || sexpr_head_is(node, "layer") || sexpr_head_is(node, "effects") ||
           sexpr_head_is(node, "hide"));
}

}  // namespace silk_fields_file

Result<FieldPlanning> plan_field_updates(std::string_view board_text, const std::vector<FieldRow>& rows) {
  using silk_fields_file::refused;
  Result<SexprDoc> doc = parse_sexpr_file(board_text);
  if (!doc) return refused(doc.error().message);
  FieldPlanning out;
  std::vector<std::string> seen;
  for (const FieldRow& row : rows) {
    if (!row.id) return refused("field UUID is required");
    const std::string& id = *row.id;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return refused("duplicate field UUID");
    seen.push_back(id);
    if (row.hasText) return refused("reference/value content is preserved; text is not editable here");
    if (row.visibleInvalid) return refused("visible must be boolean");
    SexprNode* footprint = nullptr;
    SexprNode* property = nullptr;
    for (SexprNode& child : root_children_mut(*doc)) {
      if (!sexpr_head_is(child, "footprint")) continue;
      for (SexprNode& p : child.children)
        if (sexpr_head_is(p, "property") && sexpr_uuid_child(p) == id) {
          footprint = &child, property = &p;
          break;
        }
      if (property) break;
    }
    if (!property) return refused("UUID is not a footprint reference/value property");
    if (sexpr_is_locked(*footprint)) return refused("footprint is locked");
    const std::optional<std::string> footprint_id = sexpr_uuid_child(*footprint);
    if (!footprint_id) return refused("footprint has no UUID");
    const SexprNode* at = sexpr_find_child(*footprint, "at");
    if (!at) return refused("footprint has no pose");
    const std::optional<double> fx = sexpr_arg_f64(*at, 0);
    if (!fx) return refused("invalid footprint x");
    const std::optional<double> fy = sexpr_arg_f64(*at, 1);
    if (!fy) return refused("invalid footprint y");
    const double theta = sexpr_arg_f64(*at, 2).value_or(0) * std::numbers::pi / 180.0;
    const std::optional<std::string> name = sexpr_arg(*property, 0);
    if ((name != "Reference" && name != "Value") || sexpr_is_locked(*property))
      return refused("only unlocked Reference/Value fields are supported");
    const std::optional<std::string> text = sexpr_arg(*property, 1);
    if (!text) return refused("field has no text");
    if (row.geometryRefusal) return *row.geometryRefusal;
    if (text->empty() || text->size() > 4096)
      return with_detail(core_error("silk_text_refused", "text must contain 1..4096 bytes"), "mutated", false);

    FieldPlan plan;
    plan.fieldId = id;
    plan.footprintId = *footprint_id;
    plan.propertyName = *name;
    plan.text = *text;
    plan.geometry = row.geometry;
    plan.geometry.id = id;
    plan.geometry.text = *text;
    plan.visible = row.visible.value_or(true);

    const double dx = plan.geometry.x - *fx, dy = plan.geometry.y - *fy;
    const double lx = dx * std::cos(theta) - dy * std::sin(theta);
    const double ly = dx * std::sin(theta) + dy * std::cos(theta);
    std::vector<SexprNode> kept;
    for (SexprNode& c : property->children)
      if (!c.is_list() || silk_fields_file::is_field_pose_child(c)) kept.push_back(std::move(c));
    property->children = std::move(kept);
    Result<SexprNode> text_node = parse_sexpr_snippet(gr_text_sexpr(plan.geometry));
    if (!text_node) return refused(text_node.error().message);
    std::vector<std::string> added = {"(at " + shortest_decimal(lx) + " " + shortest_decimal(ly) + " " +
                                      shortest_decimal(plan.geometry.rotation) + ")"};
    for (const char* head : {"layer", "effects"})
      if (const SexprNode* c = sexpr_find_child(*text_node, head)) added.push_back(sexpr_compact_text(*c));
    if (!plan.visible) added.push_back("(hide yes)");
    for (const std::string& t : added) {
      Result<SexprNode> node = parse_sexpr_snippet(t);
      if (!node) return refused(node.error().message);
      node->leading = SexprText(" ");
      property->children.push_back(std::move(*node));
    }
    out.plans.push_back(std::move(plan));
  }
  out.candidate = sexpr_to_text(*doc);
  return out;
}

}  // namespace kcore
