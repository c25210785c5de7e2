#include "kicad-core/schematic/wiring.h"

#include <algorithm>
#include <cmath>

#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

constexpr double kWireTol = 0.001;

SexprNode wire_list_of(std::string_view head, std::initializer_list<SexprNode> kids) {
  return sexpr_list(head, std::vector<SexprNode>(kids));
}

SexprNode number_list(std::string_view head, std::initializer_list<double> values) {
  std::vector<SexprNode> kids;
  for (double v : values) kids.push_back(sexpr_number(v));
  return sexpr_list(head, std::move(kids));
}

SexprNode uuid_node(const std::string& uuid) { return wire_list_of("uuid", {sexpr_quoted(uuid)}); }

SexprNode default_stroke() {
  return wire_list_of("stroke", {number_list("width", {0}), wire_list_of("type", {sexpr_atom("default")})});
}

std::optional<SchPoint> at_point(const SexprNode& item) {
  const auto xy = sexpr_at_xy(item);
  if (!xy) return std::nullopt;
  return SchPoint{xy->first, xy->second};
}

SchPoint rounded(SchPoint p) {
  const auto [x, y] = round_point4(p.x, p.y);
  return {x, y};
}

SchPoint unit_direction(SchPoint a, SchPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = std::hypot(dx, dy);
  if (len < kWireTol) return {0, 0};
  return {round4(dx / len), round4(dy / len)};
}

bool is_label_head(const SexprNode& c) {
  return sexpr_head_is(c, "label") || sexpr_head_is(c, "global_label") || sexpr_head_is(c, "hierarchical_label");
}

}  // namespace

bool same_point(SchPoint a, SchPoint b) { return std::fabs(a.x - b.x) < kWireTol && std::fabs(a.y - b.y) < kWireTol; }

std::string_view label_kind_head(LabelKind kind) {
  switch (kind) {
    case LabelKind::Global: return "global_label";
    case LabelKind::Hierarchical: return "hierarchical_label";
    case LabelKind::Local: break;
  }
  return "label";
}

std::optional<LabelKind> parse_label_kind(std::string_view text) {
  const std::string t = ascii_lower(trim_ws(text));
  if (t.empty() || t == "local" || t == "label" || t == "net") return LabelKind::Local;
  if (t == "global" || t == "global_label") return LabelKind::Global;
  if (t == "hierarchical" || t == "hier" || t == "hierarchical_label" || t == "sheet") return LabelKind::Hierarchical;
  return std::nullopt;
}

// ---- reading ----

std::optional<SegmentItem> read_wire(const SexprNode& item) {
  const SexprNode* pts = sexpr_find_child(item, "pts");
  if (pts == nullptr) return std::nullopt;
  std::vector<SchPoint> points;
  for (const SexprNode& c : sexpr_children(*pts)) {
    if (!sexpr_head_is(c, "xy")) continue;
    const auto x = sexpr_arg_f64(c, 0);
    const auto y = sexpr_arg_f64(c, 1);
    if (!x || !y) return std::nullopt;
    points.push_back({*x, *y});
    if (points.size() == 2) break;
  }
  if (points.size() < 2) return std::nullopt;
  return SegmentItem{node_uuid(item).value_or(""), points[0], points[1]};
}

std::vector<SegmentItem> collect_items_by_kind(const SexprNode& root, std::string_view kind) {
  std::vector<SegmentItem> out;
  for (const SexprNode& c : sexpr_children(root))
    if (sexpr_head_is(c, kind))
      if (auto w = read_wire(c)) out.push_back(std::move(*w));
  return out;
}

std::vector<SegmentItem> collect_wires(const SexprNode& root) { return collect_items_by_kind(root, "wire"); }

std::vector<PointItem> collect_point_items(const SexprNode& root, std::string_view kind) {
  std::vector<PointItem> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, kind)) continue;
    if (auto p = at_point(c)) out.push_back({node_uuid(c).value_or(""), *p});
  }
  return out;
}

std::optional<std::string> find_junction_at(const SexprNode& root, double x, double y) {
  for (const PointItem& j : collect_point_items(root, "junction"))
    if (same_point(j.position, {x, y})) return j.uuid;
  return std::nullopt;
}

ConnectionGeometry collect_connection_geometry(const SexprNode& root) {
  ConnectionGeometry g;
  g.wires = collect_wires(root);
  for (const SymbolPin& p : collect_symbol_pins(root)) g.pins.push_back({p.x, p.y});
  return g;
}

std::vector<LabelRecord> collect_labels(const SexprNode& root) {
  std::vector<LabelRecord> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_label_head(c)) continue;
    LabelRecord r;
    r.kind = std::string(*sexpr_head(c));
    r.text = sexpr_arg(c, 0).value_or("");
    if (const SexprNode* at = sexpr_find_child(c, "at")) {
      r.x = sexpr_arg_f64(*at, 0).value_or(0);
      r.y = sexpr_arg_f64(*at, 1).value_or(0);
      r.angle = sexpr_arg_f64(*at, 2).value_or(0);
    }
    r.uuid = node_uuid(c).value_or("");
    r.shape = sexpr_child_value(c, "shape");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::size_t> label_indices(const SexprNode& root, const std::optional<std::string>& uuid,
                                       const std::optional<std::string>& text, const std::optional<SchPoint>& at) {
  std::vector<std::size_t> out;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const SexprNode& c = kids[i];
    if (!is_label_head(c)) continue;
    if (uuid) {
      const auto u = node_uuid(c);
      if (!u || *u != *uuid) continue;
    }
    if (text) {
      const auto t = sexpr_arg(c, 0);
      if (!t || *t != *text) continue;
    }
    if (at) {
      const auto p = at_point(c);
      if (!p || !same_point(*p, *at)) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> item_indices_at_points(const SexprNode& root, const std::vector<std::string>& kinds,
                                                const std::vector<SchPoint>& points) {
  std::vector<std::size_t> out;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const auto head = sexpr_head(kids[i]);
    if (!head || std::find(kinds.begin(), kinds.end(), *head) == kinds.end()) continue;
    const auto p = at_point(kids[i]);
    if (p && points_contain(points, *p)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> wire_indices(const SexprNode& root) {
  std::vector<std::size_t> out;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (sexpr_head_is(kids[i], "wire")) out.push_back(i);
  return out;
}

std::vector<SegmentItem> wires_through_point(const SexprNode& root, SchPoint p, const std::optional<std::string>& uuid) {
  std::vector<SegmentItem> out;
  for (SegmentItem& w : collect_wires(root)) {
    if (uuid && w.uuid != *uuid) continue;
    if (point_inside_segment(p, w.start, w.end)) out.push_back(std::move(w));
  }
  return out;
}

std::string pin_address_text(std::string_view reference, std::string_view pin) {
  return std::string(reference) + "." + std::string(pin);
}

// ---- geometry ----

bool point_on_segment(SchPoint p, SchPoint a, SchPoint b) {
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  if (len < kWireTol) return same_point(p, a);
  const double dist = std::fabs((p.x - a.x) * (b.y - a.y) - (p.y - a.y) * (b.x - a.x)) / len;
  if (dist > kWireTol) return false;
  const double t = ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) / len;
  return -kWireTol < t && t < len + kWireTol;
}

bool point_inside_segment(SchPoint p, SchPoint a, SchPoint b) {
  if (same_point(p, a) || same_point(p, b)) return false;
  return point_on_segment(p, a, b);
}

bool point_within_corners(SchPoint p, SchPoint c1, SchPoint c2) {
  return std::min(c1.x, c2.x) - kWireTol < p.x && p.x < std::max(c1.x, c2.x) + kWireTol &&
         std::min(c1.y, c2.y) - kWireTol < p.y && p.y < std::max(c1.y, c2.y) + kWireTol;
}

bool points_contain(const std::vector<SchPoint>& points, SchPoint p) {
  return std::any_of(points.begin(), points.end(), [&](SchPoint q) { return same_point(q, p); });
}

// ---- writing ----

SexprNode xy_node(double x, double y) { return number_list("xy", {x, y}); }

Result<std::vector<std::string>> add_segments(SexprNode& root, std::string_view kind,
                                              const std::vector<SchPoint>& points) {
  if (points.size() < 2) return core_error("bad_arg", "a " + std::string(kind) + " needs at least two points");
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (same_point(points[i], points[i + 1])) continue;
    const SchPoint a = rounded(points[i]);
    const SchPoint b = rounded(points[i + 1]);
    std::string uuid = new_uuid();
    insert_schematic_item(root, wire_list_of(kind, {wire_list_of("pts", {xy_node(a.x, a.y), xy_node(b.x, b.y)}),
                                               default_stroke(), uuid_node(uuid)}));
    uuids.push_back(std::move(uuid));
  }
  if (uuids.empty()) return core_error("bad_arg", "all points are the same; nothing to draw");
  return uuids;
}

bool needs_junction(const ConnectionGeometry& geometry, double x, double y) {
  const SchPoint p{x, y};
  std::vector<SchPoint> dirs;
  bool on_wire = false;
  auto add_dir = [&](SchPoint d) {
    if (!points_contain(dirs, d)) dirs.push_back(d);
  };
  for (const SegmentItem& w : geometry.wires) {
    if (same_point(p, w.start)) {
      add_dir(unit_direction(w.start, w.end));
      on_wire = true;
    } else if (same_point(p, w.end)) {
      add_dir(unit_direction(w.end, w.start));
      on_wire = true;
    } else if (point_inside_segment(p, w.start, w.end)) {
      add_dir(unit_direction(p, w.start));
      add_dir(unit_direction(p, w.end));
      on_wire = true;
    }
  }
  std::size_t pins = 0;
  for (const SchPoint& q : geometry.pins)
    if (same_point(q, p)) ++pins;
  return on_wire && dirs.size() + pins >= 3;
}

std::string add_junction(SexprNode& root, double x, double y) {
  const SchPoint p = rounded({x, y});
  std::string uuid = new_uuid();
  insert_schematic_item(root, wire_list_of("junction", {number_list("at", {p.x, p.y}), number_list("diameter", {0}),
                                                   number_list("color", {0, 0, 0, 0}), uuid_node(uuid)}));
  return uuid;
}

std::vector<AddedJunction> add_needed_junctions(SexprNode& root, const std::vector<SchPoint>& points) {
  const ConnectionGeometry geometry = collect_connection_geometry(root);
  std::vector<SchPoint> seen;
  std::vector<AddedJunction> added;
  for (const SchPoint& p : points) {
    if (points_contain(seen, p)) continue;
    seen.push_back(p);
    if (find_junction_at(root, p.x, p.y) || !needs_junction(geometry, p.x, p.y)) continue;
    std::string uuid = add_junction(root, p.x, p.y);
    added.push_back({std::move(uuid), rounded(p)});
  }
  return added;
}

Result<AddedWires> add_wires(SexprNode& root, const std::vector<SchPoint>& points) {
  auto uuids = add_segments(root, "wire", points);
  if (!uuids) return uuids.error();
  std::vector<SegmentItem> fresh, old;
  for (SegmentItem& w : collect_wires(root)) {
    if (std::find(uuids->begin(), uuids->end(), w.uuid) != uuids->end()) fresh.push_back(std::move(w));
    else old.push_back(std::move(w));
  }
  auto inside_new = [&](SchPoint p) {
    return std::any_of(fresh.begin(), fresh.end(), [&](const SegmentItem& w) {
      return point_inside_segment(p, w.start, w.end);
    });
  };
  std::vector<SchPoint> candidates;
  for (const SegmentItem& w : fresh) {
    candidates.push_back(w.start);
    candidates.push_back(w.end);
  }
  for (const SegmentItem& w : old)
    for (SchPoint e : {w.start, w.end})
      if (inside_new(e)) candidates.push_back(e);
  for (const SymbolPin& pin : collect_symbol_pins(root))
    if (inside_new({pin.x, pin.y})) candidates.push_back({pin.x, pin.y});
  AddedWires out;
  out.junctions = add_needed_junctions(root, candidates);
  out.uuids = std::move(*uuids);
  return out;
}

Result<std::string> add_bus_entry(SexprNode& root, double x, double y, double dx, double dy) {
  if (std::fabs(dx) < kWireTol || std::fabs(dy) < kWireTol)
    return core_error("bad_arg", "a bus entry needs a non-zero size in both x and y (e.g. [2.54, -2.54])");
  const SchPoint p = rounded({x, y});
  const SchPoint s = rounded({dx, dy});
  std::string uuid = new_uuid();
  insert_schematic_item(root, wire_list_of("bus_entry", {number_list("at", {p.x, p.y}), number_list("size", {s.x, s.y}),
                                                    default_stroke(), uuid_node(uuid)}));
  return uuid;
}

Result<std::string> add_label(SexprNode& root, std::string_view text, LabelKind kind, double x, double y,
                              double angle, const std::optional<std::string>& shape) {
  if (trim_ws(text).empty()) return core_error("bad_arg", "label text is required");
  auto a = check_rotation(angle);
  if (!a) return a.error();
  const char* side = (*a == 180 || *a == 270) ? "right" : "left";
  std::string shape_word;
  if (kind != LabelKind::Local) {
    shape_word = shape ? ascii_lower(trim_ws(*shape)) : (kind == LabelKind::Global ? "bidirectional" : "input");
    static const char* const kShapes[] = {"input", "output", "bidirectional", "tri_state", "passive"};
    if (std::none_of(std::begin(kShapes), std::end(kShapes), [&](const char* s) { return shape_word == s; }))
      return core_error("bad_arg",
                        "shape must be input, output, bidirectional, tri_state or passive (got " + shape_word + ")");
  }
  const SchPoint p = rounded({x, y});
  std::string uuid = new_uuid();
  std::vector<SexprNode> kids;
  kids.push_back(sexpr_quoted(text));
  if (kind != LabelKind::Local) kids.push_back(wire_list_of("shape", {sexpr_atom(shape_word)}));
  kids.push_back(number_list("at", {p.x, p.y, *a}));
  if (kind != LabelKind::Local) kids.push_back(wire_list_of("fields_autoplaced", {sexpr_atom("yes")}));
  SexprNode justify = kind == LabelKind::Local ? wire_list_of("justify", {sexpr_atom(side), sexpr_atom("bottom")})
                                               : wire_list_of("justify", {sexpr_atom(side)});
  kids.push_back(wire_list_of("effects", {default_font_node(), std::move(justify)}));
  kids.push_back(uuid_node(uuid));
  if (kind == LabelKind::Global)
    kids.push_back(property_node("Intersheetrefs", "${INTERSHEET_REFS}", p.x, p.y, std::nullopt, true));
  insert_schematic_item(root, sexpr_list(label_kind_head(kind), std::move(kids)));
  return uuid;
}

void set_wire_end(SexprNode& wire, int which, double x, double y) {
  SexprNode* pts = sexpr_find_child(wire, "pts");
  if (pts == nullptr) return;
  int skip = which == 1 ? 1 : 0;
  for (SexprNode& c : pts->children) {
    if (!sexpr_head_is(c, "xy")) continue;
    if (skip-- > 0) continue;
    const SchPoint p = rounded({x, y});
    sexpr_set_child(c, 0, sexpr_number(p.x));
    sexpr_set_child(c, 1, sexpr_number(p.y));
    return;
  }
}

void translate_item(SexprNode& item, double dx, double dy) {
  for (std::size_t i = 1; i < item.children.size(); ++i) {
    SexprNode& c = item.children[i];
    if (!c.is_list()) continue;
    const auto head = sexpr_head(c);
    if (!head) {
      translate_item(c, dx, dy);
      continue;
    }
    if (*head == "at" || *head == "xy" || *head == "start" || *head == "end" || *head == "center" ||
        *head == "mid") {
      const auto x = sexpr_arg_f64(c, 0);
      const auto y = sexpr_arg_f64(c, 1);
      if (x && y) {
        sexpr_set_child(c, 0, sexpr_number(round4(*x + dx)));
        sexpr_set_child(c, 1, sexpr_number(round4(*y + dy)));
      }
      continue;
    }
    if (*head == "effects" || *head == "stroke" || *head == "instances" || *head == "size") continue;
    translate_item(c, dx, dy);
  }
}

Status remove_item_by_uuid(SexprNode& root, std::string_view kind, std::string_view uuid) {
  const auto idx = child_index_by_uuid(root, uuid);
  if (!idx) return core_error("not_found", "no item with uuid " + std::string(uuid) + " on this sheet");
  const auto head = sexpr_head(root.children[*idx]);
  if (!head || *head != kind)
    return core_error("wrong_kind", std::string(uuid) + " is a " + std::string(head.value_or("item")) + ", not a " +
                                        std::string(kind));
  root.children.erase(root.children.begin() + static_cast<std::ptrdiff_t>(*idx));
  return ok_status();
}

std::vector<std::string> remove_point_items_at(SexprNode& root, std::string_view kind, double x, double y) {
  // Removed by position in the root, so an item without a uuid goes too.
  std::vector<std::size_t> hits;
  std::vector<std::string> uuids;
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    const SexprNode& c = root.children[i];
    if (!sexpr_head_is(c, kind)) continue;
    const auto p = at_point(c);
    if (!p || !same_point(*p, {x, y})) continue;
    hits.push_back(i);
    uuids.push_back(node_uuid(c).value_or(""));
  }
  for (auto it = hits.rbegin(); it != hits.rend(); ++it)
    root.children.erase(root.children.begin() + static_cast<std::ptrdiff_t>(*it));
  return uuids;
}

}  // namespace kcore
