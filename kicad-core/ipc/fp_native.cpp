#include <cmath>
#include <map>
#include <variant>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/fp_transform.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore::ipc {

namespace fp_native_file {

using Built = std::variant<std::string, std::string>;  // bytes, or the refusal
Built refusal(std::string why) { return Built(std::in_place_index<1>, std::move(why)); }
Built built(std::string bytes) { return Built(std::in_place_index<0>, std::move(bytes)); }

struct Pose {
  double x = 0, y = 0, angle = 0;
};

std::string kiid(const std::optional<std::string>& id) {
  std::string out;
  pb::pb_write_bytes(out, 1, id ? *id : new_uuid());
  return out;
}

void write_double(std::string& out, std::uint32_t field, double v) { pb::pb_write_double_field(out, field, v); }

std::string angle_msg(double degrees) {
  std::string out;
  if (degrees != 0) write_double(out, 1, degrees);
  return out;
}

std::string board_vector(const Pose& pose, double dx, double dy) {
  const PcbPoint p = local_to_board({dx, dy}, pose.x, pose.y, pose.angle);
  return pb::pb_encode_vector2(mm_to_nm(p.x), mm_to_nm(p.y));
}

std::optional<double> child_arg_f64(const SexprNode& node, std::string_view head, std::size_t i) {
  const SexprNode* c = sexpr_find_child(node, head);
  return c ? sexpr_arg_f64(*c, i) : std::nullopt;
}

// `atom` holds no quote or backslash, so the token compares as written,
// bare or quoted, without decoding it.
bool has_atom(const SexprNode& list, std::string_view atom) {
  const auto& kids = sexpr_children(list);
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (kids[i].list) continue;
    std::string_view t = kids[i].token.view();
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    if (t == atom) return true;
  }
  return false;
}

std::string attributes(const SexprNode& fp) {
  std::string out;
  if (auto d = sexpr_child_value(fp, "descr")) pb::pb_write_bytes(out, 1, *d);
  if (auto t = sexpr_child_value(fp, "tags")) pb::pb_write_bytes(out, 2, *t);
  const SexprNode* attr = sexpr_find_child(fp, "attr");
  auto flag = [&](std::string_view atom, std::uint32_t field) {
    if (attr && has_atom(*attr, atom)) pb::pb_write_varint_field(out, field, 1);
  };
  flag("board_only", 3);
  flag("exclude_from_pos_files", 4);
  flag("exclude_from_bom", 5);
  flag("allow_missing_courtyard", 6);
  flag("dnp", 7);
  std::uint64_t mounting = 3;
  if (attr && has_atom(*attr, "smd")) mounting = 2;
  else if (attr && has_atom(*attr, "through_hole")) mounting = 1;
  pb::pb_write_varint_field(out, 8, mounting);
  flag("allow_soldermask_bridges", 9);
  return out;
}

// A footprint graphic as the board graphic it stands for on the board: the
// bytes encode_board_graphic gives for that board graphic's text, built
// without the text (big footprints carry hundreds of thousands of them).
Built graphic(const SexprNode& g, std::string_view head, const Pose& pose) {
  auto at = [&](double x, double y) {
    const PcbPoint p = local_to_board({x, y}, pose.x, pose.y, pose.angle);
    return pb::pb_encode_vector2(mm_to_nm(p.x), mm_to_nm(p.y));
  };
  auto pt = [&](const SexprNode& n, std::string_view name) -> std::optional<std::string> {
    const SexprNode* c = sexpr_find_child(n, name);
    if (!c) return std::nullopt;
    std::optional<double> x = sexpr_arg_f64(*c, 0), y = sexpr_arg_f64(*c, 1);
    if (!x || !y) return std::nullopt;
    return at(*x, *y);
  };
  std::uint32_t field = 0;
  std::string geometry;
  if (head == "fp_line" || head == "fp_circle" || head == "fp_arc") {
    std::vector<std::string_view> names;
    if (head == "fp_line") field = 4, names = {"start", "end"};
    else if (head == "fp_circle") field = 7, names = {"center", "end"};
    else field = 6, names = {"start", "mid", "end"};
    std::uint32_t n = 1;
    for (std::string_view name : names) {
      std::optional<std::string> p = pt(g, name);
      if (!p) return refusal(std::string(name));
      pb::pb_write_bytes(geometry, n++, *p);
    }
  } else if (head == "fp_rect" || head == "fp_poly") {
    std::string line;
    auto node_point = [&](const std::string& v) {
      std::string node;
      pb::pb_write_bytes(node, 1, v);
      pb::pb_write_bytes(line, 1, node);
    };
    if (head == "fp_rect") {
      const SexprNode* s = sexpr_find_child(g, "start");
      const SexprNode* e = sexpr_find_child(g, "end");
      if (!s || !sexpr_arg_f64(*s, 0) || !sexpr_arg_f64(*s, 1)) return refusal("start");
      if (!e || !sexpr_arg_f64(*e, 0) || !sexpr_arg_f64(*e, 1)) return refusal("end");
      const double sx = *sexpr_arg_f64(*s, 0), sy = *sexpr_arg_f64(*s, 1);
      const double ex = *sexpr_arg_f64(*e, 0), ey = *sexpr_arg_f64(*e, 1);
      double r = std::fmod(pose.angle, 90.0);
      if (r < 0) r += 90.0;
      if (r < 1e-9) {
        field = 5;
        pb::pb_write_bytes(geometry, 1, at(sx, sy));
        pb::pb_write_bytes(geometry, 2, at(ex, ey));
      } else {
        for (auto [x, y] : {std::pair{sx, sy}, std::pair{ex, sy}, std::pair{ex, ey}, std::pair{sx, ey}}) node_point(at(x, y));
      }
    } else {
      const SexprNode* pts = sexpr_find_child(g, "pts");
      if (!pts) return refusal("pts");
      const auto& kids = sexpr_children(*pts);
      for (std::size_t i = 1; i < kids.size(); ++i) {
        const SexprNode& k = kids[i];
        if (sexpr_head_is(k, "xy")) {
          node_point(at(sexpr_arg_f64(k, 0).value_or(0), sexpr_arg_f64(k, 1).value_or(0)));
        } else if (sexpr_head_is(k, "arc")) {
          std::string arc;
          std::uint32_t n = 1;
          for (std::string_view name : {"start", "mid", "end"}) {
            std::optional<std::string> p = pt(k, name);
            if (!p) return refusal("bad x");
            pb::pb_write_bytes(arc, n++, *p);
          }
          std::string node;
          pb::pb_write_bytes(node, 2, arc);
          pb::pb_write_bytes(line, 1, node);
        }
      }
    }
    if (field == 0) {
      field = 8;
      pb::pb_write_varint_field(line, 2, 1);
      std::string polygon;
      pb::pb_write_bytes(polygon, 1, line);
      pb::pb_write_bytes(geometry, 1, polygon);
    }
  } else {
    return refusal(std::string(head) + " cannot be encoded");
  }
  const std::string layer_name = sexpr_child_value(g, "layer").value_or("");
  std::optional<std::int32_t> layer = board_layer_of_name(layer_name);
  if (!layer) return refusal("KiCad has no layer named " + layer_name);
  std::string shape;
  pb::pb_write_bytes(shape, 3, graphic_attributes(g));
  pb::pb_write_bytes(shape, field, geometry);
  std::string out;
  pb::pb_write_bytes(out, 1, shape);
  pb::pb_write_varint_field(out, 2, static_cast<std::uint64_t>(*layer));
  if (std::optional<std::string> uuid = sexpr_uuid_child(g)) {
    std::string id;
    pb::pb_write_bytes(id, 1, *uuid);
    pb::pb_write_bytes(out, 4, id);
  }
  pb::pb_write_varint_field(out, 5, 1);
  return built(std::move(out));
}

// The BoardLayer values of a pad's (layers ..) in order, without repeats, or
// the first name KiCad has no layer for. "*.Cu" is every copper layer.
std::variant<std::vector<std::int32_t>, std::string> pad_layer_values(const SexprNode& layers) {
  static const std::vector<std::int32_t> kAllCopper = [] {
    std::vector<std::int32_t> v{*board_layer_of_name("F.Cu")};
    for (int n = 1; n <= 30; ++n) v.push_back(*board_layer_of_name("In" + std::to_string(n) + ".Cu"));
    v.push_back(*board_layer_of_name("B.Cu"));
    return v;
  }();
  std::vector<std::int32_t> out;
  auto add = [&](std::int32_t v) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  auto add_named = [&](const std::string& name) -> bool {
    std::optional<std::int32_t> v = board_layer_of_name(name);
    if (v) add(*v);
    return v.has_value();
  };
  const auto& kids = sexpr_children(layers);
  for (std::size_t i = 1; i < kids.size(); ++i) {
    std::optional<std::string> name = sexpr_atom_unquoted(kids[i]);
    if (!name) continue;
    if (*name == "*.Cu") {
      for (std::int32_t v : kAllCopper) add(v);
    } else if (*name == "F&B.Cu") {
      add_named("F.Cu");
      add_named("B.Cu");
    } else if (name->starts_with("*.")) {
      for (const std::string side : {"F.", "B."})
        if (!add_named(side + name->substr(2))) return side + name->substr(2);
    } else if (!add_named(*name)) {
      return *name;
    }
  }
  return out;
}

Built pad(const SexprNode& p, const Pose& pose) {
  const std::string number = sexpr_arg(p, 0).value_or("");
  // One pass over the pad for what the API cannot build, in this order.
  static constexpr std::string_view kUnbuilt[] = {"primitives", "solder_mask_margin", "solder_paste_margin",
                                                  "solder_paste_margin_ratio", "thermal_width", "thermal_gap",
                                                  "thermal_bridge_width", "padstack", "teardrops"};
  std::size_t unbuilt = std::size(kUnbuilt);
  for (const SexprNode& c : sexpr_children(p))
    if (std::optional<std::string_view> h = sexpr_head(c))
      for (std::size_t k = 0; k < unbuilt; ++k)
        if (*h == kUnbuilt[k]) unbuilt = k;
  if (unbuilt < std::size(kUnbuilt)) return refusal("pad " + number + " carries " + std::string(kUnbuilt[unbuilt]));
  const SexprNode* at = sexpr_find_child(p, "at");
  if (!at) return refusal("pad without (at ..)");
  const std::string type_text = sexpr_arg(p, 1).value_or("");
  static const std::map<std::string, std::uint64_t> kTypes = {
      {"thru_hole", 1}, {"smd", 2}, {"connect", 3}, {"np_thru_hole", 4}};
  auto type = kTypes.find(type_text);
  if (type == kTypes.end()) return refusal("pad type " + type_text);
  std::string stack;
  pb::pb_write_varint_field(stack, 1, 1);
  std::vector<std::int32_t> layer_values;
  if (const SexprNode* layers = sexpr_find_child(p, "layers")) {
    auto values = pad_layer_values(*layers);
    if (values.index() == 1) return refusal("unknown pad layer " + std::get<1>(values));
    layer_values = std::get<0>(std::move(values));
  }
  for (std::int32_t v : layer_values) pb::pb_write_varint_field(stack, 2, static_cast<std::uint64_t>(v));
  const std::string shape_text = sexpr_arg(p, 2).value_or("");
  std::uint64_t shape = 0;
  const bool chamfer = sexpr_find_child(p, "chamfer") != nullptr;
  if (shape_text == "circle") shape = 1;
  else if (shape_text == "rect") shape = 2;
  else if (shape_text == "oval") shape = 3;
  else if (shape_text == "trapezoid") shape = 4;
  else if (shape_text == "roundrect") shape = chamfer ? 6 : 5;
  else return refusal("pad shape " + shape_text);

  std::string drill;
  pb::pb_write_varint_field(drill, 1, 3);
  pb::pb_write_varint_field(drill, 2, 34);
  const SexprNode* d = sexpr_find_child(p, "drill");
  std::int64_t dw = 0, dh = 0;
  std::uint64_t drill_shape = 1;
  if (d) {
    if (sexpr_arg(*d, 0) == std::optional<std::string>("oval")) {
      drill_shape = 2;
      dw = mm_to_nm(sexpr_arg_f64(*d, 1).value_or(0));
      dh = sexpr_arg_f64(*d, 2) ? mm_to_nm(*sexpr_arg_f64(*d, 2)) : dw;
    } else {
      dw = dh = mm_to_nm(sexpr_arg_f64(*d, 0).value_or(0));
    }
  }
  pb::pb_write_bytes(drill, 3, pb::pb_encode_vector2(dw, dh));
  pb::pb_write_varint_field(drill, 4, drill_shape);
  pb::pb_write_bytes(stack, 3, drill);
  pb::pb_write_varint_field(stack, 4, 1);

  std::string layer;
  pb::pb_write_varint_field(layer, 1, 3);
  pb::pb_write_varint_field(layer, 2, shape);
  pb::pb_write_bytes(layer, 3, pb::pb_encode_vector2(mm_to_nm(child_arg_f64(p, "size", 0).value_or(0)),
                                                     mm_to_nm(child_arg_f64(p, "size", 1).value_or(0))));
  write_double(layer, 4, child_arg_f64(p, "roundrect_rratio", 0).value_or(0.25));
  write_double(layer, 5, child_arg_f64(p, "chamfer_ratio", 0).value_or(0.2));
  if (const SexprNode* c = sexpr_find_child(p, "chamfer")) {
    std::string corners;
    std::uint32_t n = 1;
    for (const char* corner : {"top_left", "top_right", "bottom_left", "bottom_right"}) {
      if (has_atom(*c, corner)) pb::pb_write_varint_field(corners, n, 1);
      ++n;
    }
    pb::pb_write_bytes(layer, 6, corners);
  }
  pb::pb_write_varint_field(layer, 8, 1);
  if (const SexprNode* delta = sexpr_find_child(p, "rect_delta"))
    pb::pb_write_bytes(layer, 10, pb::pb_encode_vector2(mm_to_nm(sexpr_arg_f64(*delta, 0).value_or(0)),
                                                        mm_to_nm(sexpr_arg_f64(*delta, 1).value_or(0))));
  std::int64_t ox = 0, oy = 0;
  if (d)
    if (const SexprNode* off = sexpr_find_child(*d, "offset"))
      ox = mm_to_nm(sexpr_arg_f64(*off, 0).value_or(0)), oy = mm_to_nm(sexpr_arg_f64(*off, 1).value_or(0));
  pb::pb_write_bytes(layer, 11, pb::pb_encode_vector2(ox, oy));
  pb::pb_write_bytes(stack, 5, layer);
  pb::pb_write_bytes(stack, 6, angle_msg(sexpr_arg_f64(*at, 2).value_or(0)));

  std::string zone;
  std::uint64_t connection = 1;
  if (std::optional<double> z = child_arg_f64(p, "zone_connect", 0)) {
    const double t = std::trunc(*z);
    if (t >= 0 && t <= 3) connection = static_cast<std::uint64_t>(t) + 2;
  }
  pb::pb_write_varint_field(zone, 1, connection);
  std::string spokes;
  const double spoke_angle = child_arg_f64(p, "thermal_bridge_angle", 0)
                                 .value_or(shape_text == "circle" || shape_text == "oval" ? 45.0 : 90.0);
  pb::pb_write_bytes(spokes, 2, angle_msg(spoke_angle));
  pb::pb_write_bytes(zone, 2, spokes);
  pb::pb_write_bytes(stack, 9, zone);

  std::string out;
  pb::pb_write_bytes(out, 1, kiid(sexpr_uuid_child(p)));
  pb::pb_write_varint_field(out, 2, 1);
  pb::pb_write_bytes(out, 3, number);
  if (const SexprNode* net = sexpr_find_child(p, "net")) {
    std::string name = sexpr_arg(*net, 1).value_or(sexpr_arg(*net, 0).value_or(""));
    if (is_net_number(name)) name.clear();
    std::string net_msg;
    if (!name.empty()) pb::pb_write_bytes(net_msg, 2, name);
    pb::pb_write_bytes(out, 4, net_msg);
  }
  pb::pb_write_varint_field(out, 5, type->second);
  pb::pb_write_bytes(out, 6, stack);
  pb::pb_write_bytes(out, 7, board_vector(pose, sexpr_arg_f64(*at, 0).value_or(0), sexpr_arg_f64(*at, 1).value_or(0)));
  if (std::optional<double> c = child_arg_f64(p, "clearance", 0)) pb::pb_write_bytes(out, 8, pb::pb_encode_distance(mm_to_nm(*c)));
  pb::pb_write_bytes(out, 9, pb::pb_encode_distance(mm_to_nm(child_arg_f64(p, "die_length", 0).value_or(0))));
  std::string pin;
  if (auto f = sexpr_child_value(p, "pinfunction"); f && !f->empty()) pb::pb_write_bytes(pin, 1, *f);
  pb::pb_write_bytes(out, 10, pin);
  return built(std::move(out));
}

std::string vector3d(const SexprNode& model, std::string_view head, double dflt) {
  double v[3] = {dflt, dflt, dflt};
  if (const SexprNode* c = sexpr_find_child(model, head))
    if (const SexprNode* xyz = sexpr_find_child(*c, "xyz"))
      for (std::size_t i = 0; i < 3; ++i) v[i] = sexpr_arg_f64(*xyz, i).value_or(dflt);
  std::string out;
  for (std::uint32_t i = 0; i < 3; ++i)
    if (v[i] != 0) write_double(out, i + 1, v[i]);
  return out;
}

std::string model(const SexprNode& m) {
  std::string out;
  pb::pb_write_bytes(out, 1, sexpr_arg(m, 0).value_or(""));
  pb::pb_write_bytes(out, 2, vector3d(m, "scale", 1.0));
  pb::pb_write_bytes(out, 3, vector3d(m, "rotate", 0.0));
  pb::pb_write_bytes(out, 4, vector3d(m, "offset", 0.0));
  pb::pb_write_varint_field(out, 5, sexpr_child_value(m, "hide") == std::optional<std::string>("yes") ? 0 : 1);
  write_double(out, 6, child_arg_f64(m, "opacity", 0).value_or(1.0));
  return out;
}

std::string any_bytes(std::string_view type, std::string value) {
  return encode_any({any_type_url(type), std::move(value)});
}

}  // namespace fp_native_file

std::string build_board_text(const SexprNode& node, const std::string& text, double x_mm, double y_mm, double angle,
                             std::int32_t layer) {
  std::string attrs;
  const SexprNode* effects = sexpr_find_child(node, "effects");
  const SexprNode* font = effects ? sexpr_find_child(*effects, "font") : nullptr;
  std::uint64_t h = 2, v = 2;
  bool mirrored = false;
  if (effects)
    if (const SexprNode* j = sexpr_find_child(*effects, "justify")) {
      if (fp_native_file::has_atom(*j, "left")) h = 1;
      else if (fp_native_file::has_atom(*j, "right")) h = 3;
      if (fp_native_file::has_atom(*j, "top")) v = 1;
      else if (fp_native_file::has_atom(*j, "bottom")) v = 3;
      mirrored = fp_native_file::has_atom(*j, "mirror");
    }
  pb::pb_write_varint_field(attrs, 2, h);
  pb::pb_write_varint_field(attrs, 3, v);
  pb::pb_write_bytes(attrs, 4, fp_native_file::angle_msg(angle));
  fp_native_file::write_double(attrs, 5, 1.0);
  const double thickness = font ? fp_native_file::child_arg_f64(*font, "thickness", 0).value_or(0.15) : 0.15;
  pb::pb_write_bytes(attrs, 6, pb::pb_encode_distance(mm_to_nm(thickness)));
  if (font && sexpr_child_value(*font, "italic") == std::optional<std::string>("yes")) pb::pb_write_varint_field(attrs, 7, 1);
  if (font && sexpr_child_value(*font, "bold") == std::optional<std::string>("yes")) pb::pb_write_varint_field(attrs, 8, 1);
  pb::pb_write_varint_field(attrs, 10, 1);
  if (mirrored) pb::pb_write_varint_field(attrs, 11, 1);
  pb::pb_write_varint_field(attrs, 12, 1);
  pb::pb_write_varint_field(attrs, 13, 1);
  const double hgt = font ? fp_native_file::child_arg_f64(*font, "size", 0).value_or(1.0) : 1.0;
  const double wid = font ? fp_native_file::child_arg_f64(*font, "size", 1).value_or(1.0) : 1.0;
  pb::pb_write_bytes(attrs, 14, pb::pb_encode_vector2(mm_to_nm(wid), mm_to_nm(hgt)));

  std::string t;
  pb::pb_write_bytes(t, 2, pb::pb_encode_vector2(mm_to_nm(x_mm), mm_to_nm(y_mm)));
  pb::pb_write_bytes(t, 3, attrs);
  pb::pb_write_bytes(t, 5, text);
  std::string out;
  pb::pb_write_bytes(out, 1, fp_native_file::kiid(sexpr_uuid_child(node)));
  pb::pb_write_bytes(out, 2, t);
  pb::pb_write_varint_field(out, 3, static_cast<std::uint64_t>(layer));
  if (const SexprNode* l = sexpr_find_child(node, "layer"); l && fp_native_file::has_atom(*l, "knockout"))
    pb::pb_write_varint_field(out, 4, 1);
  pb::pb_write_varint_field(out, 5, 1);
  return out;
}

std::variant<std::string, std::string> footprint_to_native(const SexprNode& fp) {
  using namespace fp_native_file;
  const SexprNode* at = sexpr_find_child(fp, "at");
  if (!at) return refusal("(at ..) missing");
  std::optional<double> x = sexpr_arg_f64(*at, 0);
  if (!x) return refusal("bad x");
  std::optional<double> y = sexpr_arg_f64(*at, 1);
  if (!y) return refusal("bad y");
  const Pose pose{*x, *y, sexpr_arg_f64(*at, 2).value_or(0.0)};
  auto lib = split_lib_id(sexpr_arg(fp, 0).value_or(""));
  if (!lib) return refusal("the footprint names no library footprint");
  const std::string layer_name = sexpr_child_value(fp, "layer").value_or("F.Cu");
  std::optional<std::int32_t> layer = board_layer_of_name(layer_name);
  if (!layer) return refusal("unknown side " + layer_name);

  std::map<std::uint32_t, std::string> fields;
  std::string items;
  for (const SexprNode& child : sexpr_children(fp)) {
    std::optional<std::string_view> head_view = sexpr_head(child);
    if (!head_view) continue;
    const std::string head(*head_view);
    if (head == "property") {
      const std::string name = sexpr_arg(child, 0).value_or("");
      if (name == "Footprint") continue;
      std::optional<std::int32_t> l = board_layer_of_name(sexpr_child_value(child, "layer").value_or("F.Fab"));
      if (!l) return refusal("unknown field layer");
      const SexprNode* pat = sexpr_find_child(child, "at");
      const PcbPoint p = local_to_board({pat ? sexpr_arg_f64(*pat, 0).value_or(0) : 0, pat ? sexpr_arg_f64(*pat, 1).value_or(0) : 0},
                                        pose.x, pose.y, pose.angle);
      static const std::map<std::string, std::pair<std::int32_t, std::uint32_t>> kIds = {
          {"Reference", {1, 7}}, {"Value", {2, 8}}, {"Datasheet", {4, 9}}, {"Description", {5, 10}}};
      auto known = kIds.find(name);
      std::string field_id;
      if (known != kIds.end()) pb::pb_write_varint_field(field_id, 1, static_cast<std::uint64_t>(known->second.first));
      std::string field;
      pb::pb_write_bytes(field, 1, field_id);
      pb::pb_write_bytes(field, 2, name);
      pb::pb_write_bytes(field, 3, build_board_text(child, sexpr_arg(child, 1).value_or(""), p.x, p.y,
                                                    pat ? sexpr_arg_f64(*pat, 2).value_or(0) : 0, *l));
      pb::pb_write_varint_field(field, 4, sexpr_child_value(child, "hide") == std::optional<std::string>("yes") ? 0 : 1);
      if (known != kIds.end()) fields[known->second.second] = field;
      else pb::pb_write_bytes(items, 11, any_bytes("kiapi.board.types.Field", field));
    } else if (head == "pad") {
      Built b = pad(child, pose);
      if (b.index() == 1) return b;
      pb::pb_write_bytes(items, 11, any_bytes("kiapi.board.types.Pad", std::get<0>(std::move(b))));
    } else if (head == "fp_text") {
      std::optional<std::string> lname = sexpr_child_value(child, "layer");
      std::optional<std::int32_t> l = lname ? board_layer_of_name(*lname) : std::nullopt;
      if (!l) return refusal("unknown text layer");
      const SexprNode* tat = sexpr_find_child(child, "at");
      const PcbPoint p = local_to_board({tat ? sexpr_arg_f64(*tat, 0).value_or(0) : 0, tat ? sexpr_arg_f64(*tat, 1).value_or(0) : 0},
                                        pose.x, pose.y, pose.angle);
      pb::pb_write_bytes(items, 11,
                         any_bytes("kiapi.board.types.BoardText",
                                   build_board_text(child, sexpr_arg(child, 1).value_or(""), p.x, p.y,
                                                    tat ? sexpr_arg_f64(*tat, 2).value_or(0) : 0, *l)));
    } else if (head == "model") {
      pb::pb_write_bytes(items, 11, any_bytes("kiapi.board.types.Footprint3DModel", model(child)));
    } else if (head == "zone" || head == "group" || head == "fp_text_box" || head == "dimension" ||
               head == "net_tie_pad_groups" || head == "private_layers" || head == "embedded_files" ||
               head == "component_classes") {
      return refusal("the footprint carries a " + head + " the bridge cannot build through KiCad's API yet");
    } else if (head.starts_with("fp_")) {
      Built b = graphic(child, head, pose);
      if (b.index() == 1) return b;
      pb::pb_write_bytes(items, 11, any_bytes("kiapi.board.types.BoardGraphicShape", std::get<0>(std::move(b))));
    }
  }
  std::string lib_id;
  pb::pb_write_bytes(lib_id, 1, lib->first);
  pb::pb_write_bytes(lib_id, 2, lib->second);
  const std::string attrs = attributes(fp);
  std::string definition;
  pb::pb_write_bytes(definition, 1, lib_id);
  pb::pb_write_bytes(definition, 3, attrs);
  definition += items;
  std::string out;
  pb::pb_write_bytes(out, 1, kiid(sexpr_uuid_child(fp)));
  pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(mm_to_nm(pose.x), mm_to_nm(pose.y)));
  pb::pb_write_bytes(out, 3, angle_msg(pose.angle));
  pb::pb_write_varint_field(out, 4, static_cast<std::uint64_t>(*layer));
  pb::pb_write_varint_field(out, 5, sexpr_find_child(fp, "locked") ? 2 : 1);
  pb::pb_write_bytes(out, 6, definition);
  for (const auto& [number, field] : fields) pb::pb_write_bytes(out, number, field);
  pb::pb_write_bytes(out, 11, attrs);
  return built(std::move(out));
}

}  // namespace kcore::ipc
