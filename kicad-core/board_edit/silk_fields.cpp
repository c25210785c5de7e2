#include "kicad-core/board_edit/silk_fields.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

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

Result<std::string> place_designator_label(std::string_view footprint_text, const DesignatorLabel& label) {
  auto failed = [](std::string message) { return core_error("edit_failed", std::move(message)); };
  Result<SpanDoc> fp = parse_span_tree(footprint_text);
  if (!fp) return failed(fp.error().message);
  const SpanList c = fp->children();
  const std::vector<const SpanNode*> holders = footprint_field_nodes(c, "Reference");
  if (holders.empty()) return failed("the footprint has no Reference field");
  const SpanNode& field = *holders.back();
  const SpanList kids = field.children();
  if (kids.size() < 3 || kids[2].is_list()) return failed("the Reference field holds no text");

  const auto [fx, fy, fr] = span_at(c);
  const double theta = fr * 0.017453292519943295;
  const double dx = label.x - fx, dy = label.y - fy;
  const double lx = dx * std::cos(theta) - dy * std::sin(theta);
  const double ly = dx * std::sin(theta) + dy * std::cos(theta);
  const double s = label.size;
  const double t = std::round(s * 0.15 * 1000) / 1000;
  const std::string size = "(size " + fmt_mm(s) + " " + fmt_mm(s) + ")", thickness = "(thickness " + fmt_mm(t) + ")";
  const std::string layer = "(layer " + sexpr_quote_simple(label.back ? "B.SilkS" : "F.SilkS") + ")";

  std::vector<TextEdit> edits;
  const std::size_t after_value = kids[2].end;
  const std::string at_list = at_sexpr(lx, ly, label.rotation);
  if (const SpanNode* at = span_find_child(kids, "at")) edits.push_back({at->start, at->end, at_list});
  else push_insert_edit(edits, after_value, " " + at_list);
  if (const SpanNode* old = span_find_child(kids, "layer")) edits.push_back({old->start, old->end, layer});
  else push_insert_edit(edits, after_value, " " + layer);
  // Shown: a (hide ...) list, and the bare hide that boards before KiCad 8
  // write in the field itself.
  for (std::size_t i = 3; i < kids.size(); ++i)
    if ((kids[i].is_list() && span_head_is("hide", kids[i].children())) ||
        (!kids[i].is_list() && !kids[i].quoted() && kids[i].text() == std::optional<std::string_view>("hide")))
      push_delete_edit(edits, footprint_text, kids[i].start, kids[i].end);
  if (const SpanNode* effects = span_find_child(kids, "effects")) {
    const SpanList e = effects->children();
    if (const SpanNode* font = span_find_child(e, "font")) {
      const SpanList f = font->children();
      const SpanNode* old_size = span_find_child(f, "size");
      const SpanNode* old_thickness = span_find_child(f, "thickness");
      if (old_size) edits.push_back({old_size->start, old_size->end, size});
      else push_insert_edit(edits, f[0].end, " " + size);
      if (old_thickness) edits.push_back({old_thickness->start, old_thickness->end, thickness});
      else push_insert_edit(edits, f[0].end, " " + thickness);
    } else {
      push_insert_edit(edits, e[0].end, " (font " + size + " " + thickness + ")");
    }
    for (std::size_t i = 1; i < e.size(); ++i)
      if (!e[i].is_list() && !e[i].quoted() && e[i].text() == std::optional<std::string_view>("hide")) {
        push_delete_edit(edits, footprint_text, e[i].start, e[i].end);
        break;
      }
  } else {
    push_insert_edit(edits, field.end - 1, " (effects (font " + size + " " + thickness + "))");
  }
  Result<std::string> out = apply_text_edits(footprint_text, std::move(edits));
  if (!out) return failed(out.error().message);
  return out;
}

}  // namespace kcore
