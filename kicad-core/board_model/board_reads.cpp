#include "kicad-core/board_model/board_reads.h"

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/base/frame.h"

namespace kcore {

using geo::Pt;
using nlohmann::json;

namespace {

struct Place {
  double x = 0, y = 0, rotation = 0;
};

std::optional<std::string> layer_of(const SexprNode& node) { return sexpr_child_value(node, "layer"); }

std::optional<Pt> child_xy(const SexprNode& node, std::string_view name) {
  const SexprNode* child = sexpr_find_child(node, name);
  if (child == nullptr) return std::nullopt;
  const auto x = sexpr_arg_f64(*child, 0);
  const auto y = sexpr_arg_f64(*child, 1);
  if (!x || !y) return std::nullopt;
  return Pt{*x, *y};
}

// (at x y r): each part 0 when missing or not a number.
Place placement_of(const SexprNode& node) {
  Place p;
  if (const SexprNode* at = sexpr_find_child(node, "at")) {
    p.x = sexpr_arg_f64(*at, 0).value_or(0);
    p.y = sexpr_arg_f64(*at, 1).value_or(0);
    p.rotation = sexpr_arg_f64(*at, 2).value_or(0);
  }
  return p;
}

json point(Pt p, bool standard) { return frame_point_json4(p.x, p.y, standard); }

json opt_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

const SexprNode* font_of(const SexprNode& node) {
  const SexprNode* effects = sexpr_find_child(node, "effects");
  return effects ? sexpr_find_child(*effects, "font") : nullptr;
}

std::optional<double> font_number(const SexprNode& node, std::string_view name, std::size_t i) {
  const SexprNode* font = font_of(node);
  const SexprNode* item = font ? sexpr_find_child(*font, name) : nullptr;
  return item ? sexpr_arg_f64(*item, i) : std::nullopt;
}

bool has_bare_atom(const SexprNode& node, std::string_view atom) {
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_atom() && sexpr_atom_text(node.children[i]) == atom) return true;
  return false;
}

bool field_shown(const SexprNode& field) {
  if (const SexprNode* hide = sexpr_find_child(field, "hide"); hide && sexpr_arg(*hide, 0) == "yes")
    return false;
  const SexprNode* effects = sexpr_find_child(field, "effects");
  if (effects && has_bare_atom(*effects, "hide")) return false;
  // Older boards wrote a bare hide straight into (fp_text …).
  return !has_bare_atom(field, "hide");
}

json field_json(const SexprNode& field, const Place& fp, bool standard) {
  std::optional<std::string> text = sexpr_arg(field, 1);
  if (!text) text = sexpr_arg(field, 0);
  Pt offset{0, 0};
  double rotation = 0;
  if (const SexprNode* at = sexpr_find_child(field, "at")) {
    offset.x = sexpr_arg_f64(*at, 0).value_or(0);
    offset.y = sexpr_arg_f64(*at, 1).value_or(0);
    rotation = sexpr_arg_f64(*at, 2).value_or(0);
  }
  return {{"text", opt_text(text)},
          {"id", opt_text(sexpr_uuid_child(field))},
          {"layer", opt_text(layer_of(field))},
          {"at", point(geo::local_to_board(offset, fp.x, fp.y, fp.rotation), standard)},
          {"rotation", rotation},
          {"heightMm", opt_number(font_number(field, "size", 0))},
          {"widthMm", opt_number(font_number(field, "size", 1))},
          {"thicknessMm", opt_number(font_number(field, "thickness", 0))},
          {"shown", field_shown(field)}};
}

json field_summary_json(const json& full) {
  return {{"text", full["text"]}, {"x", full["at"][0]},     {"y", full["at"][1]},
          {"size", full["heightMm"]}, {"rotation", full["rotation"]}, {"shown", full["shown"]}};
}

std::optional<double> stroke_width_of(const SexprNode& item) {
  if (const SexprNode* stroke = sexpr_find_child(item, "stroke"))
    if (const SexprNode* width = sexpr_find_child(*stroke, "width"))
      if (auto w = sexpr_arg_f64(*width, 0)) return w;
  return std::nullopt;
}

void append_line_records(const SexprNode& item, const std::vector<Pt>& pts, bool standard,
                         const char* raw, json& lines) {
  if (pts.size() < 2) return;
  const char* side = layer_of(item) == "B.SilkS" ? "bottom" : "top";
  std::optional<double> width = stroke_width_of(item);
  if (!width)
    if (const SexprNode* own = sexpr_find_child(item, "width")) width = sexpr_arg_f64(*own, 0);
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const json a = point(pts[i], standard);
    const json b = point(pts[i + 1], standard);
    lines.push_back({{"side", side}, {"x1", a[0]}, {"y1", a[1]}, {"x2", b[0]}, {"y2", b[1]},
                     {"width", opt_number(width)}, {"raw", raw}});
  }
}

json body_box(const std::vector<Pt>& pts, bool standard) {
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const Pt& p : pts) {
    if (!std::isnan(p.x)) {
      min_x = std::fmin(min_x, p.x);
      max_x = std::fmax(max_x, p.x);
    }
    if (!std::isnan(p.y)) {
      min_y = std::fmin(min_y, p.y);
      max_y = std::fmax(max_y, p.y);
    }
  }
  if (!(max_x >= min_x)) return nullptr;
  const json p1 = point({min_x, min_y}, standard);
  const json p2 = point({max_x, max_y}, standard);
  const double y1 = p1[1].get<double>(), y2 = p2[1].get<double>();
  return json::array({p1[0], std::fmin(y1, y2), p2[0], std::fmax(y1, y2)});
}

std::string_view kind_of(std::string_view head) {
  if (head.starts_with("fp_")) head.remove_prefix(3);
  if (head.starts_with("gr_")) head.remove_prefix(3);
  return head;
}

}  // namespace

bool is_silk_item(const SexprNode& node) {
  const auto layer = layer_of(node);
  return layer == "F.SilkS" || layer == "B.SilkS";
}

const SexprNode* find_fp_field(const SexprNode& footprint, std::string_view name) {
  const SexprNode* found = nullptr;  // the last holder (footprint_child_field)
  for (const SexprNode& child : sexpr_children(footprint)) {
    if (!sexpr_head_is(child, "property") && !sexpr_head_is(child, "fp_text")) continue;
    const std::optional<std::string> first = sexpr_arg(child, 0);
    const std::string_view head = sexpr_head_is(child, "property") ? "property" : "fp_text";
    if (footprint_child_field(head, first ? std::optional<std::string_view>(*first) : std::nullopt) == name)
      found = &child;
  }
  return found;
}

std::vector<Pt> shape_points(const SexprNode& item) {
  std::vector<Pt> pts;
  for (const char* name : {"start", "mid", "end", "center"})
    if (auto p = child_xy(item, name)) pts.push_back(*p);
  if (const SexprNode* list = sexpr_find_child(item, "pts"))
    for (const SexprNode& xy : sexpr_children(*list))
      if (sexpr_head_is(xy, "xy")) {
        const auto x = sexpr_arg_f64(xy, 0);
        const auto y = sexpr_arg_f64(xy, 1);
        if (x && y) pts.push_back({*x, *y});
      }
  return pts;
}

std::vector<Pt> footprint_layer_points(const SexprNode& footprint, std::string_view layer) {
  const Place fp = placement_of(footprint);
  std::vector<Pt> out;
  for (const SexprNode& child : sexpr_children(footprint)) {
    const auto head = sexpr_head(child);
    if (!head || !head->starts_with("fp_") || *head == "fp_text" || layer_of(child) != layer) continue;
    std::vector<Pt> pts;
    if (head->ends_with("circle")) {
      const auto c = child_xy(child, "center");
      const auto e = child_xy(child, "end");
      if (c && e) {
        const double r = std::hypot(e->x - c->x, e->y - c->y);
        pts = {{c->x - r, c->y - r}, {c->x + r, c->y + r}, {c->x - r, c->y + r}, {c->x + r, c->y - r}};
      }
    } else {
      pts = shape_points(child);
    }
    for (const Pt& p : pts) out.push_back(geo::local_to_board(p, fp.x, fp.y, fp.rotation));
  }
  return out;
}

std::vector<Pt> graphic_outline_points(const SexprNode& item) {
  const auto head = sexpr_head(item);
  if (!head) return {};
  const std::string_view kind = kind_of(*head);
  std::vector<Pt> pts;
  // An arc by its start, mid and end (a drawn arc, or one in a polygon's pts).
  const auto arc_run = [](const SexprNode& arc) {
    std::vector<Pt> out;
    const auto s = child_xy(arc, "start");
    const auto m = child_xy(arc, "mid");
    const auto e = child_xy(arc, "end");
    if (s && m && e) {
      // Chords of about 15 degrees: three points alone cut the bulge off,
      // and a label planned there lands on the stroke.
      const std::vector<Pt> fine = geo::arc_points_3pt(*s, *m, *e);
      const std::size_t chords = std::max<std::size_t>(2, (fine.size() + 6) / 7);
      if (fine.size() <= chords + 1) return fine;
      for (std::size_t i = 0; i <= chords; ++i) out.push_back(fine[i * (fine.size() - 1) / chords]);
      return out;
    }
    for (const auto& p : {s, m, e})
      if (p) out.push_back(*p);
    return out;
  };
  if (kind == "arc") {
    return arc_run(item);
  } else if (kind == "line") {
    for (const char* name : {"start", "end"})
      if (auto p = child_xy(item, name)) pts.push_back(*p);
  } else if (kind == "rect") {
    const auto s = child_xy(item, "start");
    const auto e = child_xy(item, "end");
    if (s && e) pts = {*s, {e->x, s->y}, *e, {s->x, e->y}, *s};
  } else if (kind == "circle") {
    const auto c = child_xy(item, "center");
    const auto e = child_xy(item, "end");
    if (c && e) {
      const double r = std::hypot(e->x - c->x, e->y - c->y);
      for (int i = 0; i <= 16; ++i) {
        const double a = i * std::numbers::pi / 8;
        pts.push_back({c->x + r * std::cos(a), c->y + r * std::sin(a)});
      }
    }
  } else if (kind == "poly") {
    if (const SexprNode* list = sexpr_find_child(item, "pts")) {
      for (const SexprNode& xy : sexpr_children(*list)) {
        if (sexpr_head_is(xy, "arc")) {  // an arc corner keeps its bulge
          const std::vector<Pt> run = arc_run(xy);
          pts.insert(pts.end(), run.begin(), run.end());
          continue;
        }
        if (!sexpr_head_is(xy, "xy")) continue;
        const auto x = sexpr_arg_f64(xy, 0);
        const auto y = sexpr_arg_f64(xy, 1);
        if (x && y) pts.push_back({*x, *y});
      }
      if (!pts.empty()) pts.push_back(pts.front());
    }
  }
  return pts;
}

Result<json> read_silk_state(std::string_view board_text, bool standard) {
  Result<SexprDoc> doc = read_board_sexpr(board_text);
  if (!doc) return doc.error();

  json components = json::array(), parts = json::array(), texts = json::array(),
       graphics = json::array(), lines = json::array();
  const auto& top = sexpr_children(doc->root);
  for (std::size_t i = 1; i < top.size(); ++i) {
    const SexprNode& fp = top[i];
    if (!sexpr_head_is(fp, "footprint") && !sexpr_head_is(fp, "module")) continue;  // KiCad 5: module
    const Place place = placement_of(fp);
    const bool bottom = layer_of(fp).value_or("").starts_with("B");
    const char* side = bottom ? "bottom" : "top";

    std::vector<Pt> body = footprint_layer_points(fp, bottom ? "B.Fab" : "F.Fab");
    const char* body_from = "fab";
    if (body.empty()) {
      body = footprint_layer_points(fp, bottom ? "B.CrtYd" : "F.CrtYd");
      body_from = "courtyard";
    }
    const json box = body_box(body, standard);

    for (const SexprNode& child : sexpr_children(fp)) {
      const auto head = sexpr_head(child);
      if (!head || !head->starts_with("fp_") || *head == "fp_text" || !is_silk_item(child)) continue;
      std::vector<Pt> pts = graphic_outline_points(child);
      for (Pt& p : pts) p = geo::local_to_board(p, place.x, place.y, place.rotation);
      append_line_records(child, pts, standard, "footprint", lines);
    }

    const SexprNode* ref_field = find_fp_field(fp, "Reference");
    const SexprNode* value_field = find_fp_field(fp, "Value");
    const json designator = ref_field ? field_json(*ref_field, place, standard) : json(nullptr);
    const json comment = value_field ? field_json(*value_field, place, standard) : json(nullptr);
    const json ref = ref_field ? opt_text(sexpr_arg(*ref_field, 1)) : json(nullptr);
    const json at = point({place.x, place.y}, standard);

    components.push_back({{"ref", ref},
                          {"pattern", opt_text(sexpr_arg(fp, 0))},
                          {"x", at[0]},
                          {"y", at[1]},
                          {"rotation", place.rotation},
                          {"side", side},
                          {"body", box},
                          {"name", designator.is_null() ? json(nullptr) : field_summary_json(designator)},
                          {"comment", comment.is_null() ? json(nullptr) : field_summary_json(comment)}});
    parts.push_back({{"ref", ref},
                     {"side", side},
                     {"at", at},
                     {"rotation", place.rotation},
                     {"bodyBox", box},
                     {"bodyFrom", box.is_null() ? json(nullptr) : json(body_from)},
                     {"designator", designator},
                     {"comment", comment}});
  }

  for (std::size_t i = 1; i < top.size(); ++i) {
    const SexprNode& item = top[i];
    if (!is_silk_item(item)) continue;
    const auto head = sexpr_head(item);
    if (!head) continue;
    const std::string layer = layer_of(item).value_or("");
    if (*head == "gr_text") {
      const Place at = placement_of(item);
      const SexprNode* at_node = sexpr_find_child(item, "at");
      const bool both = at_node && sexpr_arg_f64(*at_node, 0) && sexpr_arg_f64(*at_node, 1);
      const json p = point(both ? Pt{at.x, at.y} : Pt{0, 0}, standard);
      const json size = opt_number(font_number(item, "size", 0));
      texts.push_back({{"id", opt_text(sexpr_uuid_child(item))},
                       {"text", opt_text(sexpr_arg(item, 0))},
                       {"layer", layer},
                       {"at", p},
                       {"x", p[0]},
                       {"y", p[1]},
                       {"rotation", at.rotation},
                       {"heightMm", size},
                       {"size", size},
                       {"side", layer == "B.SilkS" ? "bottom" : "top"}});
    } else if (head->starts_with("gr_")) {
      append_line_records(item, graphic_outline_points(item), standard, "board", lines);
      json points = json::array();
      for (const Pt& p : shape_points(item)) points.push_back(point(p, standard));
      graphics.push_back({{"id", opt_text(sexpr_uuid_child(item))},
                          {"kind", std::string(head->substr(3))},
                          {"layer", layer},
                          {"points", std::move(points)},
                          {"widthMm", opt_number(stroke_width_of(item))}});
    }
  }

  json reply;
  reply["frame"] = standard ? "standard" : "kicad";
  reply["counts"] = {{"parts", parts.size()}, {"texts", texts.size()}, {"graphics", graphics.size()},
                     {"lines", lines.size()}};
  reply["components"] = std::move(components);
  reply["parts"] = std::move(parts);
  reply["texts"] = std::move(texts);
  reply["graphics"] = std::move(graphics);
  reply["lines"] = std::move(lines);
  return reply;
}

}  // namespace kcore
