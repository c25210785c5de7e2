#include "kicad-core/ipc/native_items.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {

namespace native_items_file {

using Refusal = std::variant<std::string, std::string>;  // bytes, or why not

Refusal refuse(std::string why) { return Refusal(std::in_place_index<1>, std::move(why)); }
Refusal bytes(std::string b) { return Refusal(std::in_place_index<0>, std::move(b)); }

Refusal point_nm(const SexprNode& node, std::string_view head) {
  const SexprNode* child = sexpr_find_child(node, head);
  if (!child) return refuse("(" + std::string(head) + " ..) missing");
  std::optional<double> x = sexpr_arg_f64(*child, 0);
  if (!x) return refuse("bad x");
  std::optional<double> y = sexpr_arg_f64(*child, 1);
  if (!y) return refuse("bad y");
  return bytes(pb::pb_encode_vector2(mm_to_nm(*x), mm_to_nm(*y)));
}

std::uint64_t line_style(const SexprNode& node) {
  const SexprNode* stroke = sexpr_find_child(node, "stroke");
  std::optional<std::string> type = stroke ? sexpr_child_value(*stroke, "type") : std::nullopt;
  if (!type) return 2;
  if (*type == "dash") return 3;
  if (*type == "dot") return 4;
  if (*type == "dash_dot") return 5;
  if (*type == "dash_dot_dot") return 6;
  if (*type == "default") return 1;
  return 2;
}

// The geometry field and its bytes.
std::variant<std::pair<std::uint32_t, std::string>, std::string> geometry(const SexprNode& node,
                                                                          std::string_view head) {
  using Out = std::variant<std::pair<std::uint32_t, std::string>, std::string>;
  std::vector<std::pair<std::uint32_t, std::string_view>> points;
  std::uint32_t field = 0;
  if (head == "gr_line") field = 4, points = {{1, "start"}, {2, "end"}};
  else if (head == "gr_rect") field = 5, points = {{1, "start"}, {2, "end"}};
  else if (head == "gr_arc") field = 6, points = {{1, "start"}, {2, "mid"}, {3, "end"}};
  else if (head == "gr_circle") field = 7, points = {{1, "center"}, {2, "end"}};
  if (field != 0) {
    std::string msg;
    for (auto [n, name] : points) {
      Refusal p = point_nm(node, name);
      if (p.index() == 1) return Out(std::in_place_index<1>, std::get<1>(p));
      pb::pb_write_bytes(msg, n, std::get<0>(p));
    }
    return Out(std::in_place_index<0>, field, std::move(msg));
  }
  if (head != "gr_poly") return Out(std::in_place_index<1>, std::string(head) + " is not a board graphic");
  const SexprNode* pts = sexpr_find_child(node, "pts");
  if (!pts) return Out(std::in_place_index<1>, "(pts ..) missing");
  std::string line;
  const auto& kids = sexpr_children(*pts);
  for (std::size_t i = 1; i < kids.size(); ++i) {
    const SexprNode& k = kids[i];
    std::optional<std::string_view> h = sexpr_head(k);
    std::string node_bytes;
    if (h && *h == "xy") {
      std::optional<double> x = sexpr_arg_f64(k, 0);
      if (!x) return Out(std::in_place_index<1>, "bad x");
      std::optional<double> y = sexpr_arg_f64(k, 1);
      if (!y) return Out(std::in_place_index<1>, "bad y");
      pb::pb_write_bytes(node_bytes, 1, pb::pb_encode_vector2(mm_to_nm(*x), mm_to_nm(*y)));
    } else if (h && *h == "arc") {
      std::string arc;
      std::uint32_t n = 1;
      for (std::string_view name : {"start", "mid", "end"}) {
        Refusal p = point_nm(k, name);
        if (p.index() == 1) return Out(std::in_place_index<1>, std::get<1>(p));
        pb::pb_write_bytes(arc, n++, std::get<0>(p));
      }
      pb::pb_write_bytes(node_bytes, 2, arc);
    } else {
      return Out(std::in_place_index<1>,
                 "unknown point node " + (h ? "Some(\"" + std::string(*h) + "\")" : std::string("None")));
    }
    pb::pb_write_bytes(line, 1, node_bytes);
  }
  pb::pb_write_varint_field(line, 2, 1);
  std::string polygon;
  pb::pb_write_bytes(polygon, 1, line);
  std::string set;
  pb::pb_write_bytes(set, 1, polygon);
  return Out(std::in_place_index<0>, 8u, std::move(set));
}

std::string fmt_4dp(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  if (s == "-0.0000") s = "0.0000";
  return s;
}

std::string child_arg_4dp(const SexprNode& node, std::string_view head, std::size_t i) {
  const SexprNode* c = sexpr_find_child(node, head);
  if (!c) return {};
  std::optional<double> v = sexpr_arg_f64(*c, i);
  return v ? fmt_4dp(*v) : std::string();
}

std::string pad_signature(const SexprNode& pad, double r0) {
  auto arg = [&](std::size_t i) { return sexpr_arg(pad, i).value_or(""); };
  const SexprNode* at = sexpr_find_child(pad, "at");
  double angle = at ? sexpr_arg_f64(*at, 2).value_or(0.0) : 0.0;
  const double rot = geo::wrap_360(angle - r0);
  std::string drill;
  if (const SexprNode* d = sexpr_find_child(pad, "drill"))
    drill = sexpr_arg(*d, 0).value_or("") + " " + sexpr_arg(*d, 1).value_or("");
  else
    drill = " ";
  std::string layers;
  if (const SexprNode* l = sexpr_find_child(pad, "layers")) {
    const auto& kids = sexpr_children(*l);
    bool first = true;
    for (std::size_t i = 1; i < kids.size() && i <= 8; ++i) {
      std::optional<std::string> a = sexpr_atom_unquoted(kids[i]);
      if (!a) continue;
      if (!first) layers += ",";
      layers += *a;
      first = false;
    }
  }
  std::string rr = arg(2) == "roundrect" && !sexpr_find_child(pad, "roundrect_rratio")
                       ? fmt_4dp(0.25)
                       : child_arg_4dp(pad, "roundrect_rratio", 0);
  return "pad " + arg(0) + " " + arg(1) + " " + arg(2) + " at " + child_arg_4dp(pad, "at", 0) + " " +
         child_arg_4dp(pad, "at", 1) + " rot " + fmt_4dp(rot) + " size " + child_arg_4dp(pad, "size", 0) + " " +
         child_arg_4dp(pad, "size", 1) + " drill " + drill + " layers " + layers + " rr " + rr;
}

}  // namespace native_items_file


std::int64_t mm_to_nm(double mm) {
  if (std::isnan(mm)) return 0;
  return round_i64(mm * 1e6);
}

std::optional<std::int32_t> board_layer_of_name(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  // A whole number (an optional "+", leading zeros allowed) is the value itself.
  std::string_view digits = name.front() == '+' ? name.substr(1) : name;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 2) return std::nullopt;
    int v = std::stoi(std::string(digits));
    return v <= 98 ? std::optional<std::int32_t>(v) : std::nullopt;
  }
  // Built once: every footprint's pads look their layers up here.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  static const std::unordered_map<std::string, std::int32_t, NameHash, std::equal_to<>> kByName = [] {
    std::unordered_map<std::string, std::int32_t, NameHash, std::equal_to<>> m;
    for (std::int32_t v = 0; v <= 98; ++v) {
      const std::string enum_name = board_layer_name(v);
      m.emplace(enum_name, v);
      std::string file_name = enum_name.substr(3);
      std::replace(file_name.begin(), file_name.end(), '_', '.');
      m.emplace(file_name, v);
    }
    return m;
  }();
  auto it = kByName.find(name);
  if (it == kByName.end()) return std::nullopt;
  return it->second;
}

bool is_net_number(std::string_view s) {
  // A whole number in the signed 64-bit range; a longer run of digits is a name.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

double stroke_width_mm(const SexprNode& node) {
  if (const SexprNode* stroke = sexpr_find_child(node, "stroke"))
    if (const SexprNode* w = sexpr_find_child(*stroke, "width"))
      if (std::optional<double> v = sexpr_arg_f64(*w, 0)) return *v;
  if (const SexprNode* w = sexpr_find_child(node, "width"))
    if (std::optional<double> v = sexpr_arg_f64(*w, 0)) return *v;
  return 0;
}

bool fill_is_solid(const SexprNode& node) {
  std::optional<std::string> fill = sexpr_child_value(node, "fill");
  return fill && (*fill == "yes" || *fill == "solid");
}

std::string graphic_attributes(const SexprNode& node) {
  std::string stroke;
  pb::pb_write_bytes(stroke, 1, pb::pb_encode_distance(mm_to_nm(stroke_width_mm(node))));
  pb::pb_write_varint_field(stroke, 2, native_items_file::line_style(node));
  std::string fill;
  pb::pb_write_varint_field(fill, 1, fill_is_solid(node) ? 2 : 1);
  std::string attributes;
  pb::pb_write_bytes(attributes, 1, stroke);
  pb::pb_write_bytes(attributes, 2, fill);
  return attributes;
}

std::variant<std::string, std::string> encode_board_graphic(const SexprNode& node) {
  std::string shape;
  pb::pb_write_bytes(shape, 3, graphic_attributes(node));

  const std::string head(sexpr_head(node).value_or(""));
  auto geo = native_items_file::geometry(node, head);
  if (geo.index() == 1) return native_items_file::refuse(std::get<1>(geo));
  auto& [field, geo_bytes] = std::get<0>(geo);
  pb::pb_write_bytes(shape, field, geo_bytes);

  std::optional<std::string> layer_name = sexpr_child_value(node, "layer");
  if (!layer_name) return native_items_file::refuse("(layer ..) missing");
  std::optional<std::int32_t> layer = board_layer_of_name(*layer_name);
  if (!layer) return native_items_file::refuse("KiCad has no layer named " + *layer_name);

  std::string out;
  pb::pb_write_bytes(out, 1, shape);
  pb::pb_write_varint_field(out, 2, static_cast<std::uint64_t>(*layer));
  if (const SexprNode* net = sexpr_find_child(node, "net")) {
    std::string name = sexpr_arg(*net, 1).value_or(sexpr_arg(*net, 0).value_or(""));
    if (!is_net_number(name) && !name.empty()) {
      std::string net_msg;
      pb::pb_write_bytes(net_msg, 2, name);
      pb::pb_write_bytes(out, 3, net_msg);
    }
  }
  if (std::optional<std::string> uuid = sexpr_uuid_child(node)) {
    std::string kiid;
    pb::pb_write_bytes(kiid, 1, *uuid);
    pb::pb_write_bytes(out, 4, kiid);
  }
  std::optional<std::string> locked = sexpr_child_value(node, "locked");
  pb::pb_write_varint_field(out, 5, locked && *locked == "yes" ? 2 : 1);
  return native_items_file::bytes(std::move(out));
}

std::vector<std::string> footprint_signature(const SexprNode& footprint) {
  double r0 = 0;
  if (const SexprNode* at = sexpr_find_child(footprint, "at")) r0 = sexpr_arg_f64(*at, 2).value_or(0.0);
  std::vector<std::string> out;
  for (const SexprNode& child : sexpr_children(footprint)) {
    std::optional<std::string_view> head = sexpr_head(child);
    if (!head) continue;
    if (*head == "pad") {
      out.push_back(native_items_file::pad_signature(child, r0));
    } else if (*head == "fp_line" || *head == "fp_arc" || *head == "fp_circle" || *head == "fp_rect" ||
               *head == "fp_poly" || *head == "fp_curve" || *head == "fp_text" || *head == "fp_text_box") {
      out.push_back(std::string(*head) + " " + sexpr_child_value(child, "layer").value_or(""));
    } else if (*head == "model") {
      out.push_back("model " + sexpr_arg(child, 0).value_or(""));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::pair<std::string, std::string>> split_lib_id(std::string_view lib_id) {
  const std::size_t colon = lib_id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= lib_id.size()) return std::nullopt;
  return std::make_pair(std::string(lib_id.substr(0, colon)), std::string(lib_id.substr(colon + 1)));
}

}  // namespace kcore::ipc
