#include "zelk-eda-checks/input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"
#include "zelk-eda-checks/engine.h"

namespace edachecks {

using nlohmann::json;

namespace {

using kcore::geo::kDeg;
// Boards have at most a few dozen copper layers; a larger count is bad input.
constexpr std::uint64_t kMaxCopperLayers = 64;

std::optional<json> list_companion(const json& input, std::string_view key,
                                   std::string_view inner) {
  const json* list = companion_list_view(input, key, inner);
  if (!list) return std::nullopt;
  return *list;
}

std::vector<json> as_rows(const std::optional<json>& list) {
  std::vector<json> rows;
  if (!list) return rows;
  for (const json& r : *list) rows.push_back(r);
  return rows;
}

void widen(Box& b, const Box& o) {
  b.min_x = std::fmin(b.min_x, o.min_x);
  b.min_y = std::fmin(b.min_y, o.min_y);
  b.max_x = std::fmax(b.max_x, o.max_x);
  b.max_y = std::fmax(b.max_y, o.max_y);
}

Box empty_box() {
  const double inf = std::numeric_limits<double>::infinity();
  return {inf, inf, -inf, -inf};
}

// The leading run of digits and '.' of `text` read as a decimal number (no
// sign, no exponent, no blanks); the text after the run in `rest`.
std::optional<double> leading_decimal(std::string_view text, std::string_view* rest) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + end, v, std::chars_format::fixed);
  if (end == 0 || ec != std::errc() || p != text.data() + end) return std::nullopt;
  if (rest) *rest = text.substr(end);
  return v;
}

}  // namespace

std::optional<std::uint32_t> inner_layer_number(std::string_view layer) {
  if (!layer.starts_with("In") || !layer.ends_with(".Cu") || layer.size() < 5) return std::nullopt;
  std::string_view mid = layer.substr(2, layer.size() - 5);
  if (mid.starts_with("+")) mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), n);
  if (ec != std::errc() || p != mid.data() + mid.size()) return std::nullopt;
  return n;
}

const json* companion_list_view(const json& input, std::string_view key, std::string_view inner) {
  const json* payload = member(input, key);
  if (!payload || payload->is_null()) return nullptr;
  if (payload->is_object())
    if (const json* data = member(*payload, "data"); data && data->is_object()) payload = data;
  if (payload->is_object() && payload->contains(inner)) {
    const json* list = member(*payload, inner);
    return list->is_array() ? list : nullptr;
  }
  return payload->is_array() ? payload : nullptr;
}

const json* arg_payload_view(const json& input, std::string_view key) {
  const json* v = member(input, key);
  if (!v || v->is_null()) return nullptr;
  if (v->is_object()) {
    auto it = v->find("data");
    if (it != v->end() && it->is_object()) return &*it;
  }
  return v;
}

std::optional<json> arg_payload(const json& input, std::string_view key) {
  const json* v = arg_payload_view(input, key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<json> failed_companion(const json& input, std::string_view key) {
  std::optional<json> payload = arg_payload(input, key);
  if (payload && is_failed_reply(*payload)) return payload;
  return std::nullopt;
}

std::vector<json> rule_rows(const json& input) { return as_rows(list_companion(input, "rules", "rules")); }

bool rule_enabled(const json& row) {
  const json* e = member(row, "enabled");
  return !(e && e->is_boolean() && !e->get<bool>());
}

std::optional<std::string> first_rule_descriptor(const std::vector<json>& rows, std::string_view prefix) {
  std::vector<json> matching;
  for (const json& r : rows) {
    const std::optional<std::string> d = text_at(r, "descriptor");
    if (rule_enabled(r) && d && d->starts_with(prefix)) matching.push_back(r);
  }
  if (matching.empty()) return std::nullopt;
  std::stable_sort(matching.begin(), matching.end(), rule_priority_less);
  return str_field(matching.front(), "descriptor");
}

std::vector<json> pours_of(const json& input) { return as_rows(list_companion(input, "pours", "zones")); }

std::optional<std::vector<json>> sheet_components(const json& input) {
  std::optional<json> list = list_companion(input, "sheetParts", "components");
  if (!list) return std::nullopt;
  return as_rows(list);
}

std::optional<std::vector<json>> required_sheet_components(const json& input, std::string_view missing, json& failure) {
  if (std::optional<json> failed = failed_companion(input, "sheetParts")) {
    failure = std::move(*failed);
    return std::nullopt;
  }
  std::optional<std::vector<json>> parts = sheet_components(input);
  if (!parts) failure = fail("bad_args", missing);
  return parts;
}

std::optional<json> stack_of(const json& input) { return arg_payload(input, "stack"); }

std::optional<ViaSize> via_size_from_rules(const std::vector<json>& rows) {
  for (const json& r : rows) {
    if (!rule_enabled(r)) continue;
    const std::optional<std::string> kind = text_at(r, "kind");
    const json* size = member(r, "sizeMm");
    const json* drill = member(r, "drillMm");
    if (kind && equals_ignore_ascii_case(*kind, "via") && size && size->is_number() && drill &&
        drill->is_number())
      return ViaSize{as_f64_or_zero(*size), as_f64_or_zero(*drill)};
  }
  const std::optional<std::string> routing = first_rule_descriptor(rows, "Routing Via");
  if (!routing) return std::nullopt;
  const std::string& d = *routing;
  const std::optional<double> d1 = descriptor_value_mm(d, "PreferedWidth");
  const std::optional<double> d2 = descriptor_value_mm(d, "PreferredWidth");
  if (!d1 && !d2) return std::nullopt;
  const std::optional<double> h = descriptor_value_mm(d, "PreferredHoleWidth");
  if (!h) return std::nullopt;
  return ViaSize{d1 ? *d1 : *d2, *h};
}

std::optional<double> rules_clearance_mm(const std::vector<json>& rows) {
  const std::vector<std::pair<double, bool>> pairs = rule_clearance_values(rows);
  if (pairs.empty()) return std::nullopt;
  std::optional<double> all;
  for (const auto& [v, everything] : pairs)
    if (everything) all = all ? std::fmax(*all, v) : v;
  double value = 0;
  if (all) {
    value = *all;
  } else {
    value = pairs.front().first;
    for (const auto& p : pairs) value = std::fmin(value, p.first);
  }
  return round3(value);
}

std::optional<double> min_rule_clearance(const std::vector<json>& rows) {
  std::optional<double> least;
  for (const auto& [v, everything] : rule_clearance_values(rows))
    if (!least || v < *least) least = v;
  if (!least) return std::nullopt;
  return round3(*least);
}

std::vector<CopperLayerRole> copper_layer_roles(const json& stack) {
  std::vector<CopperLayerRole> roles;
  const json& layers = array_at(stack, "layers");
  const std::size_t n = layers.size();
  for (std::size_t i = 0; i < n; ++i) {
    const json& e = layers[i];
    CopperLayerRole r;
    if (std::optional<std::string> name = text_at(e, "layer")) {
      r.name = *name;
    } else if (i == 0) {
      r.name = "F.Cu";
    } else if (i == n - 1) {
      r.name = "B.Cu";
    } else {
      r.name = "In" + std::to_string(i) + ".Cu";
    }
    r.plane = text_at(e, "kind") == "plane";
    if (r.plane) r.net = str_field(e, "net");
    roles.push_back(std::move(r));
  }
  return roles;
}

std::vector<std::string> copper_by_layer(const json& board, const json& input) {
  if (std::optional<json> stack = stack_of(input)) {
    const json* cl = member(*stack, "copperLayers");
    if (cl && (cl->is_number_unsigned() || cl->is_number_integer())) {
      const std::int64_t n = cl->get<std::int64_t>();
      if (n > 1 && static_cast<std::uint64_t>(n) <= kMaxCopperLayers) {
        std::vector<std::string> out{"F.Cu"};
        for (std::int64_t k = 1; k <= n - 2; ++k) out.push_back("In" + std::to_string(k) + ".Cu");
        out.push_back("B.Cu");
        return out;
      }
    }
  }
  std::set<std::uint32_t> inner;
  for (const char* coll : {"tracks", "arcs", "pads", "polygons"}) {
    for (const json& item : array_at(board, coll)) {
      const std::optional<std::string> layer = text_at(item, "layer");
      if (!layer) continue;
      if (std::optional<std::uint32_t> k = inner_layer_number(*layer)) inner.insert(*k);
    }
  }
  std::vector<std::string> out{"F.Cu"};
  for (std::uint32_t k : inner) out.push_back("In" + std::to_string(k) + ".Cu");
  out.push_back("B.Cu");
  return out;
}

std::optional<std::vector<BodyBox>> body_boxes(const json& input) {
  std::optional<json> list = list_companion(input, "bodies", "bodies");
  if (!list) return std::nullopt;
  std::vector<BodyBox> out;
  for (const json& e : *list) {
    std::optional<std::string> ref = text_at(e, "ref");
    if (!ref || ref->empty()) continue;
    BodyBox b;
    b.ref = *ref;
    const json& corners = array_at(e, "corners");
    const json* cx = member(e, "cx");
    const json* w = member(e, "w");
    const json* h = member(e, "h");
    if (corners.size() == 4) {
      b.corners.emplace();
      for (const json& c : corners) b.corners->push_back(xy_pair(c));
    } else if (cx && cx->is_number() && w && w->is_number() && h && h->is_number()) {
      const double cxv = as_f64_or_zero(*cx), cyv = num_at(e, "cy");
      const double wv = as_f64_or_zero(*w), hv = as_f64_or_zero(*h);
      const double a = num_at(e, "rotation") * kDeg;
      const double c = std::cos(a), s = std::sin(a);
      b.corners.emplace();
      const Point local[4] = {{-wv / 2, -hv / 2}, {wv / 2, -hv / 2}, {wv / 2, hv / 2}, {-wv / 2, hv / 2}};
      for (const Point& p : local) b.corners->push_back({cxv + p.x * c - p.y * s, cyv + p.x * s + p.y * c});
    }
    if (b.corners) {
      b.box = empty_box();
      for (const Point& p : *b.corners) widen(b.box, {p.x, p.y, p.x, p.y});
    } else {
      const double x0 = num_at(e, "x0"), x1 = num_at(e, "x1");
      const double y0 = num_at(e, "y0"), y1 = num_at(e, "y1");
      b.box = {std::fmin(x0, x1), std::fmin(y0, y1), std::fmax(x0, x1), std::fmax(y0, y1)};
    }
    b.z0 = num_at(e, "z0");
    b.z1 = num_at(e, "z1");
    b.top = text_at(e, "side") != "bottom";
    out.push_back(std::move(b));
  }
  return out;
}

namespace outline_read {

// An outline arc's points from its start on: its angles count y up, so in a
// y-down frame the arc is their mirror. The reading whose ends meet the
// edge's ends is the arc, drawn from its start so a ring does not cross itself.
std::vector<Point> edge_arc(const json& edge) {
  const Point c = xy_pair(member(edge, "center") ? *member(edge, "center") : json());
  const double a1 = num_at(edge, "angle1"), a2 = num_at(edge, "angle2"), r = num_at(edge, "radius");
  if (!std::isfinite(a1) || !std::isfinite(a2) || !std::isfinite(r)) return {};
  // Arcs beyond one turn would ask for points without end; one turn draws them.
  const double sweep = std::min(kcore::geo::rising_sweep(a1, a2), 360.0);
  if (!std::isfinite(sweep)) return {};
  const std::size_t steps = kcore::geo::arc_steps(sweep, 2, 4);
  std::vector<Point> arc = kcore::geo::sample_arc(c, r, a1, sweep, steps);
  const json* from = member(edge, "start");
  const json* to = member(edge, "end");
  if (from && to && !arc.empty()) {
    const Point s = xy_pair(*from), e = xy_pair(*to);
    const auto miss = [&](const std::vector<Point>& pts) {
      return std::min(std::hypot(pts.front().x - s.x, pts.front().y - s.y) +
                          std::hypot(pts.back().x - e.x, pts.back().y - e.y),
                      std::hypot(pts.front().x - e.x, pts.front().y - e.y) +
                          std::hypot(pts.back().x - s.x, pts.back().y - s.y));
    };
    std::vector<Point> mirrored = kcore::geo::sample_arc(c, r, -a2, sweep, steps);
    if (!mirrored.empty() && miss(mirrored) < miss(arc)) arc = std::move(mirrored);
    if (std::hypot(arc.front().x - s.x, arc.front().y - s.y) > std::hypot(arc.back().x - s.x, arc.back().y - s.y))
      std::reverse(arc.begin(), arc.end());
  }
  return arc;
}

}  // namespace outline_read

Polygon outline_polygon(const json& board) {
  Polygon out;
  for (const json& edge : array_at(board, "outlineEdges")) {
    if (text_at(edge, "kind") != "arc") {
      out.push_back(xy_pair(member(edge, "start") ? *member(edge, "start") : json()));
      continue;
    }
    const std::vector<Point> arc = outline_read::edge_arc(edge);
    out.insert(out.end(), arc.begin(), arc.end());
  }
  if (out.empty())
    for (const json& p : array_at(board, "outline")) out.push_back(xy_pair(p));
  return out;
}

std::optional<Box> outline_bbox(const json& board) {
  std::optional<Box> out;
  const auto take = [&out](const Box& b) {
    if (!out) out = b;
    else widen(*out, b);
  };
  for (const json& p : array_at(board, "outline")) {
    const Point q = xy_pair(p);
    take({q.x, q.y, q.x, q.y});
  }
  // An arc covers its true sweep, read as the ring reads it.
  for (const json& edge : array_at(board, "outlineEdges")) {
    if (text_at(edge, "kind") != "arc") continue;
    // Two halves, so a whole circle (its ends met) keeps its extent.
    const std::vector<Point> arc = outline_read::edge_arc(edge);
    if (arc.size() < 5) continue;
    const std::size_t mid = arc.size() / 2;
    take(kcore::geo::arc_extent(arc.front(), arc[mid / 2], arc[mid]));
    take(kcore::geo::arc_extent(arc[mid], arc[(mid + arc.size() - 1) / 2], arc.back()));
  }
  return out;
}

Box pad_box(const json& pad) {
  return kcore::geo::rotated_rect_bbox(num_at(pad, "x"), num_at(pad, "y"), num_at(pad, "sizeX"), num_at(pad, "sizeY"),
                                       num_at(pad, "rotation"));
}

std::map<std::string, PartBox> part_shapes(const json& board, const std::map<std::string, Box>& extra) {
  std::map<std::string, bool> bottom;
  for (const json& c : array_at(board, "components"))
    if (std::optional<std::string> ref = text_at(c, "ref")) bottom[*ref] = text_at(c, "side") == "bottom";
  std::map<std::string, PartBox> out;
  for (const json& pad : array_at(board, "pads")) {
    std::optional<std::string> ref = text_at(pad, "ref");
    if (!ref || ref->empty()) continue;
    const Box b = pad_box(pad);
    auto it = out.find(*ref);
    if (it == out.end()) {
      auto side = bottom.find(*ref);
      out.emplace(*ref, PartBox{side != bottom.end() && side->second, b});
    } else {
      widen(it->second.box, b);
    }
  }
  for (const auto& [ref, box] : extra) {
    auto it = out.find(ref);
    if (it != out.end()) widen(it->second.box, box);
  }
  return out;
}

std::vector<Box> pad_boxes_of(const json& pads, std::string_view ref) {
  std::vector<Box> out;
  if (!pads.is_array()) return out;
  for (const json& pad : pads) {
    const std::optional<std::string> r = text_at(pad, "ref");
    if (r && *r == ref) out.push_back(pad_box(pad));
  }
  return out;
}

StackPads stack_pads_of(const json& pads, std::string_view ref) {
  StackPads out;
  if (!pads.is_array()) return out;
  for (const json& pad : pads) {
    const json* r = member(pad, "ref");
    if (!r || !r->is_string() || r->get_ref<const std::string&>() != ref) continue;
    out.boxes.push_back(pad_box(pad));
    if (num_at(pad, "drill") > 0) out.drilled = true;
  }
  return out;
}

bool parts_stacked(const StackPads& pa, const StackPads& pb, const std::vector<BodyBox>& bodies,
                   std::string_view ref_a, std::string_view ref_b, double e) {
  if (pa.boxes.empty() || pb.boxes.empty()) return false;
  for (const Box& a : pa.boxes)
    for (const Box& b : pb.boxes)
      if (a.max_x + e > b.min_x - e && b.max_x + e > a.min_x - e && a.max_y + e > b.min_y - e &&
          b.max_y + e > a.min_y - e)
        return false;
  // A test point without a body of its own is a flat pad on the surface.
  auto bodies_of = [&](std::string_view ref, const StackPads& pads) {
    std::vector<BodyBox> out;
    for (const BodyBox& b : bodies)
      if (b.ref == ref) out.push_back(b);
    if (!out.empty() || kcore::names::reference_letters(ref) != "TP" || pads.drilled) return out;
    BodyBox flat;
    flat.ref = std::string(ref);
    flat.box = empty_box();
    for (const Box& b : pads.boxes) widen(flat.box, b);
    out.push_back(flat);
    return out;
  };
  const std::vector<BodyBox> ba = bodies_of(ref_a, pa);
  const std::vector<BodyBox> bb = bodies_of(ref_b, pb);
  if (ba.empty() || bb.empty()) return false;
  for (const BodyBox& a : ba) {
    for (const BodyBox& b : bb) {
      const auto [overlap, gap] = shape_gap(a, b);
      if (!overlap && !(2 * e > gap)) continue;
      if (std::min(a.z1, b.z1) > std::max(a.z0, b.z0)) return false;
      if (a.z1 == a.z0 && !(b.z0 > a.z0)) return false;
      if (b.z1 == b.z0 && !(b.z0 < a.z0)) return false;
    }
  }
  return true;
}

bool parts_stacked(const json& pads, const std::vector<BodyBox>& bodies, std::string_view ref_a,
                   std::string_view ref_b, double margin) {
  return parts_stacked(stack_pads_of(pads, ref_a), stack_pads_of(pads, ref_b), bodies, ref_a, ref_b, margin);
}

// ---- Planner services ----

std::optional<DescriptorValue> descriptor_value(std::string_view text, std::string_view name) {
  const std::string key = "(" + std::string(name) + "=";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  // The unit is the run of letters at the end; the rest must read whole, so
  // "0.5 mm" (a space before the unit) does not read.
  const std::string_view value = text.substr(from, close - from);
  std::size_t end = value.size();
  while (end > 0 && std::isalpha(static_cast<unsigned char>(value[end - 1]))) --end;
  double v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + end, v);
  if (end == 0 || ec != std::errc() || p != value.data() + end) return std::nullopt;
  return DescriptorValue{v, std::string(value.substr(end)), std::string(value)};
}

std::optional<double> descriptor_value_mm(std::string_view text, std::string_view name) {
  const std::optional<DescriptorValue> v = descriptor_value(text, name);
  if (!v) return std::nullopt;
  return ascii_lower(v->unit) == "mil" ? v->number * 0.0254 : v->number;
}

namespace {

// "8 mil", "0.2mm", "200 um": millimetres; a bare number or another unit reads nothing.
std::optional<double> value_with_unit(std::string_view text) {
  const std::string trimmed = trim_space(text);
  std::string_view rest;
  const std::optional<double> v = leading_decimal(trimmed, &rest);
  if (!v) return std::nullopt;
  const std::string unit = ascii_lower(trim_space(rest));
  if (unit == "mm") return *v;
  if (unit == "mil" || unit == "mils" || unit == "th") return *v * 0.0254;
  if (unit == "in" || unit == "inch") return *v * 25.4;
  if (unit == "um" || unit == "\xc2\xb5m") return *v / 1000;
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<double, bool>> rule_clearance_values(const std::vector<json>& rows) {
  static constexpr std::string_view kExcluded[] = {
      "dimension", "edge",    "board",  "mask",      "silk",     "paste",
      "hole",      "restrict", "keepout", "keep-out", "courtyard", "component",
      "body",      "plane",   "same net", "samenet", "same-net"};
  std::vector<std::pair<double, bool>> out;
  for (const json& r : rows) {
    const json* kind = member(r, "kind");
    const std::string kind_text = ascii_lower(str_field(r, "kind"));
    const std::string name = ascii_lower(str_field(r, "name"));
    const std::optional<std::string> kind_name = text_at(r, "kindName");
    const bool counts = (kind && kind->is_number_integer() && kind->get<std::int64_t>() == 0) ||
                        kind_text.find("clearance") != std::string::npos ||
                        kind_name == "Clearance" || name.find("clearance") != std::string::npos;
    if (!counts) continue;
    const std::string kn = ascii_lower(kind_name.value_or(""));
    bool excluded = false;
    for (std::string_view word : kExcluded)
      if (kind_text.find(word) != std::string::npos || name.find(word) != std::string::npos ||
          kn.find(word) != std::string::npos)
        excluded = true;
    if (excluded) continue;
    const json* enabled = member(r, "enabled");
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    std::optional<double> value;
    for (const char* k : {"clearanceMm", "gapMm", "minMm"}) {
      const json* v = member(r, k);
      if (v && v->is_number()) {
        value = as_f64_or_zero(*v);
        break;
      }
    }
    if (!value)
      if (std::optional<std::string> t = text_at(r, "value")) value = value_with_unit(*t);
    if (!value) {
      const std::string d = str_field(r, "descriptor");
      const std::size_t at = d.find("Gap=");
      if (at != std::string::npos) {
        std::string_view rest;
        if (std::optional<double> v = leading_decimal(std::string_view(d).substr(at + 4), &rest))
          value = rest.starts_with("mil") ? *v * 0.0254 : *v;
      }
    }
    if (!value) continue;
    bool everything = true;
    for (const char* k : {"scope1", "scope2", "scope"}) {
      const std::optional<std::string> s = text_at(r, k);
      if (s && !s->empty() && ascii_lower(*s) != "all") everything = false;
    }
    out.emplace_back(*value, everything);
  }
  return out;
}

namespace {

std::vector<Point> corners_or_box(const BodyBox& b) {
  if (b.corners) return *b.corners;
  return {{b.box.min_x, b.box.min_y}, {b.box.max_x, b.box.min_y}, {b.box.max_x, b.box.max_y},
          {b.box.min_x, b.box.max_y}};
}

}  // namespace

std::pair<bool, double> shape_gap(const BodyBox& a, const BodyBox& b) {
  if (!a.corners && !b.corners) {
    const double gx = std::max(a.box.min_x - b.box.max_x, b.box.min_x - a.box.max_x);
    const double gy = std::max(a.box.min_y - b.box.max_y, b.box.min_y - a.box.max_y);
    if (gx < 0 && gy < 0) return {true, -std::max(gx, gy)};
    return {false, std::sqrt(std::pow(std::max(gx, 0.0), 2) + std::pow(std::max(gy, 0.0), 2))};
  }
  const std::vector<Point> pa = corners_or_box(a), pb = corners_or_box(b);
  double best = -std::numeric_limits<double>::infinity();
  for (const std::vector<Point>* poly : {&pa, &pb}) {
    for (std::size_t i = 0; i < poly->size(); ++i) {
      const Point p = (*poly)[i], q = (*poly)[(i + 1) % poly->size()];
      const double len = std::hypot(q.x - p.x, q.y - p.y);
      if (len < 1e-12) continue;
      const Point axis{-(q.y - p.y) / len, (q.x - p.x) / len};
      auto project = [&](const std::vector<Point>& pts) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const Point& v : pts) {
          const double d = v.x * axis.x + v.y * axis.y;
          lo = std::min(lo, d);
          hi = std::max(hi, d);
        }
        return std::pair{lo, hi};
      };
      const auto [alo, ahi] = project(pa);
      const auto [blo, bhi] = project(pb);
      best = std::max(best, std::max(blo - ahi, alo - bhi));
    }
  }
  if (best < 0) return {true, -best};
  double gap = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<Point>& from = pass == 0 ? pa : pb;
    const std::vector<Point>& to = pass == 0 ? pb : pa;
    for (const Point& v : from)
      for (std::size_t i = 0; i < to.size(); ++i)
        gap = std::min(gap, point_segment_distance(v, to[i], to[(i + 1) % to.size()]));
  }
  return {false, gap};
}

}  // namespace edachecks
