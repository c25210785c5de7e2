// New footprint items from their JSON descriptions: pads, 3D model clauses
// and whole footprints laid out the way KiCad writes them.
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;
using geo::box_union;
using geo::grown;
using geo::rotated_rect_bbox;

namespace {

constexpr const char* kPadTypes[] = {"smd", "thru_hole", "np_thru_hole", "connect"};
constexpr const char* kPadShapes[] = {"circle", "rect", "oval", "roundrect", "trapezoid"};

template <std::size_t N>
bool one_of(const std::string& value, const char* const (&allowed)[N]) {
  return std::find_if(std::begin(allowed), std::end(allowed), [&](const char* a) { return value == a; }) !=
         std::end(allowed);
}

template <std::size_t N>
std::string quoted_words(const char* const (&words)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += std::string(i ? ", \"" : "\"") + words[i] + "\"";
  return out + "]";
}

CoreError pad_error(std::string message) { return core_error("invalid_pad", std::move(message)); }

const json* key_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number d gives (d, d), a point (x, y).
std::optional<std::pair<double, double>> size_pair(const json* value) {
  if (value != nullptr && value->is_number()) return std::pair{value->get<double>(), value->get<double>()};
  return point_from_json(value);
}

std::string side_layer(FootprintSide side, std::string_view layer) {
  return std::string(side == FootprintSide::Back ? "B." : "F.") + std::string(layer);
}

}  // namespace

std::optional<std::string> footprint_name_problem(std::string_view name) {
  const bool blank = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
  const bool bad_char = std::any_of(name.begin(), name.end(), [](unsigned char c) {
    return c == '/' || c == '\\' || c == ':' || c == '"' || c < 0x20 || c == 0x7f;
  });
  if (blank || bad_char || name.find("..") != std::string_view::npos)
    return "name must be a plain footprint name (no / \\ : or quotes)";
  return std::nullopt;
}

Result<PadSpec> parse_pad_spec(const json& value, FootprintSide side) {
  static const json kEmpty = json::object();
  const json& object = value.is_object() ? value : kEmpty;
  PadSpec pad;
  if (const json* number = key_of(object, "number"); number && !number->is_null()) {
    if (number->is_string()) pad.number = number->get<std::string>();
    else if (number->is_number()) pad.number = number->dump();
    else return pad_error("pad number must be a string or a number");
  }
  const std::string& n = pad.number;
  if (const json* type = key_of(object, "type"); type && !type->is_null()) {
    pad.type = type->is_string() ? type->get<std::string>() : type->dump();
    if (!one_of(pad.type, kPadTypes)) return pad_error("pad " + n + ": type must be one of " + quoted_words(kPadTypes));
  }
  pad.shape = pad.type == "smd" ? "roundrect" : "circle";
  if (const json* shape = key_of(object, "shape"); shape && !shape->is_null()) {
    pad.shape = shape->is_string() ? shape->get<std::string>() : shape->dump();
    if (!one_of(pad.shape, kPadShapes))
      return pad_error("pad " + n + ": shape must be one of " + quoted_words(kPadShapes));
  }
  const std::optional<std::pair<double, double>> size = size_pair(key_of(object, "size"));
  if (!size) return pad_error("pad " + n + ": size [w, h] (mm) is required");
  pad.w = size->first;
  pad.h = size->second;
  if (!(pad.w > 0) || !(pad.h > 0)) return pad_error("pad " + n + ": size must be positive");
  if (const json* drill = key_of(object, "drill"); drill && !drill->is_null()) {
    pad.drill = size_pair(drill);
    if (!pad.drill) return pad_error("pad " + n + ": drill is a diameter or [w, h]");
  }
  const json* at = key_of(object, "at");
  if (at == nullptr) at = key_of(object, "position");
  if (auto p = point_from_json(at)) std::tie(pad.x, pad.y) = *p;
  if (const json* rotation = key_of(object, "rotation"); rotation && rotation->is_number())
    pad.rotation = rotation->get<double>();
  if (const json* layers = key_of(object, "layers"); layers && layers->is_array()) {
    for (const json& layer : *layers)
      if (layer.is_string()) pad.layers.push_back(layer.get<std::string>());
  } else if (pad.type == "smd") {
    pad.layers = {side_layer(side, "Cu"), side_layer(side, "Mask"), side_layer(side, "Paste")};
  } else if (pad.type == "connect") {
    pad.layers = {side_layer(side, "Cu"), side_layer(side, "Mask")};
  } else {
    pad.layers = {"*.Cu", "*.Mask"};
  }
  if (pad.shape == "roundrect") {
    const json* ratio = key_of(object, "roundrectRatio");
    const double r = ratio && ratio->is_number() ? ratio->get<double>() : 0.25;
    pad.roundrect_ratio = std::isnan(r) ? 0.25 : std::clamp(r, 0.0, 0.5);
  }
  if (pad.type != "smd" && pad.type != "connect" && !pad.drill)
    return pad_error("pad " + n + ": a " + pad.type + " pad needs a drill");
  if (pad.drill && (!(pad.drill->first > 0) || !(pad.drill->second > 0)))
    return pad_error("pad " + n + ": drill must be positive");
  if (pad.type == "thru_hole" && pad.drill && (pad.drill->first >= pad.w || pad.drill->second >= pad.h))
    return pad_error("pad " + n + ": the drill (" + fmt_mm(pad.drill->first) + ") must be smaller than the pad (" +
                     fmt_mm(pad.w) + " x " + fmt_mm(pad.h) + ")");
  // KiCad refuses the whole file over one unreadable number.
  const double numbers[] = {pad.w, pad.h, pad.x, pad.y, pad.rotation,
                            pad.drill ? pad.drill->first : 0.0, pad.drill ? pad.drill->second : 0.0};
  if (!std::all_of(std::begin(numbers), std::end(numbers), [](double v) { return std::isfinite(v); }))
    return pad_error("pad " + n + ": size, drill, at and rotation must be finite numbers");
  const std::pair<const char*, double> lengths[] = {{"size", pad.w}, {"size", pad.h}, {"at", pad.x}, {"at", pad.y},
                                                    {"drill", pad.drill ? pad.drill->first : 1.0},
                                                    {"drill", pad.drill ? pad.drill->second : 1.0}};
  for (const auto& [key, v] : lengths)
    if (!length_in_range(v, key != std::string_view("at")))
      return pad_error(length_range_problem("pad " + n + ": " + key, v, key != std::string_view("at")));
  return pad;
}

Result<std::vector<PadSpec>> collect_pad_specs(const json& list, FootprintSide side) {
  std::vector<PadSpec> pads;
  if (!list.is_array()) return pads;
  pads.reserve(list.size());
  for (const json& element : list) {
    Result<PadSpec> pad = parse_pad_spec(element, side);
    if (!pad) return pad.error();
    pads.push_back(std::move(*pad));
  }
  return pads;
}

std::string pad_sexpr(const PadSpec& pad) {
  std::string text = "(pad " + sexpr_quote(pad.number) + " " + pad.type + " " + pad.shape + " (at " + fmt_mm(pad.x) + " " +
                     fmt_mm(pad.y) + (pad.rotation != 0 ? " " + fmt_mm(pad.rotation) : "") + ") (size " + fmt_mm(pad.w) +
                     " " + fmt_mm(pad.h) + ")";
  if (pad.drill) {
    text += std::abs(pad.drill->first - pad.drill->second) > 1e-9
                ? " (drill oval " + fmt_mm(pad.drill->first) + " " + fmt_mm(pad.drill->second) + ")"
                : " (drill " + fmt_mm(pad.drill->first) + ")";
  }
  text += " (layers";
  for (const std::string& layer : pad.layers) text += " " + sexpr_quote(layer);
  text += ")";
  if (pad.type == "thru_hole") text += " (remove_unused_layers no)";
  if (pad.roundrect_ratio) text += " (roundrect_rratio " + fmt_mm(*pad.roundrect_ratio) + ")";
  return text + " (uuid \"" + new_uuid() + "\"))";
}

Result<std::string> parse_model_spec(const json& value) {
  const json* path = key_of(value, "path");
  if (path == nullptr || !path->is_string() ||
      std::all_of(path->get_ref<const std::string&>().begin(), path->get_ref<const std::string&>().end(),
                  [](unsigned char c) { return std::isspace(c); }))
    return core_error("invalid_model", "a model needs a path");
  const json* rotate = key_of(value, "rotate");
  if (rotate == nullptr) rotate = key_of(value, "rotation");
  Result<std::array<double, 3>> offset = parse_xyz(key_of(value, "offset"), 0);
  if (!offset) return core_error("invalid_model", offset.error().message);
  Result<std::array<double, 3>> scale = parse_xyz(key_of(value, "scale"), 1);
  if (!scale) return core_error("invalid_model", scale.error().message);
  Result<std::array<double, 3>> turn = parse_xyz(rotate, 0);
  if (!turn) return core_error("invalid_model", turn.error().message);
  for (const auto* triple : {&*offset, &*scale, &*turn})
    for (double v : *triple)
      if (!std::isfinite(v)) return core_error("invalid_model", "xyz values must be finite numbers");
  return "(model " + sexpr_quote(path->get<std::string>()) + " (offset " + xyz_sexpr(*offset) + ") (scale " +
         xyz_sexpr(*scale) + ") (rotate " + xyz_sexpr(*turn) + "))";
}

namespace {

CoreError spec_error(std::string message) { return core_error("invalid_footprint_spec", std::move(message)); }

std::string rect_item(const geo::Box& box, double width, const std::string& layer) {
  return "(fp_rect (start " + fmt_mm(box.min_x) + " " + fmt_mm(box.min_y) + ") (end " + fmt_mm(box.max_x) + " " +
         fmt_mm(box.max_y) + ") (stroke (width " + fmt_mm(width) + ") (type solid)) (fill no) (layer " +
         sexpr_quote(layer) + ") (uuid \"" + new_uuid() + "\"))";
}

std::string field_item(std::string_view name, std::string_view value, double y, const std::string& layer, bool hidden) {
  return "(property " + sexpr_quote(name) + " " + sexpr_quote(value) + " (at 0 " + fmt_mm(y) + " 0) (layer " +
         sexpr_quote(layer) + ")" + (hidden ? " (hide yes)" : "") + " (uuid \"" + new_uuid() +
         "\") (effects (font (size 1 1) (thickness 0.15))))";
}

geo::Box nan_box() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return geo::Box{nan, nan, nan, nan};
}

Result<std::string> graphic_item(const json& shape, FootprintSide side) {
  const json* layer_value = key_of(shape, "layer");
  const std::string kind = layer_value && layer_value->is_string() ? layer_value->get<std::string>() : "silk";
  const std::string layer = side_layer(side, kind == "fab" ? "Fab" : kind == "courtyard" ? "CrtYd" : "SilkS");
  auto point = [&](const char* key) -> Result<std::pair<double, double>> {
    auto p = point_from_json(key_of(shape, key));
    if (!p || !std::isfinite(p->first) || !std::isfinite(p->second))
      return spec_error(std::string("a graphic needs ") + key + ": [x, y]");
    return *p;
  };
  if (key_of(shape, "r") != nullptr) {
    Result<std::pair<double, double>> c = point("center");
    if (!c) return c.error();
    const json* r_value = key_of(shape, "r");
    const double r = r_value->is_number() && std::isfinite(r_value->get<double>()) ? r_value->get<double>() : 0.15;
    return "(fp_circle (center " + fmt_mm(c->first) + " " + fmt_mm(c->second) + ") (end " +
           fmt_mm(c->first + r / 2) + " " + fmt_mm(c->second) + ") (stroke (width " + fmt_mm(r) +
           ") (type solid)) (fill yes) (layer " + sexpr_quote(layer) + ") (uuid \"" + new_uuid() + "\"))";
  }
  Result<std::pair<double, double>> a = point("start");
  if (!a) return a.error();
  Result<std::pair<double, double>> b = point("end");
  if (!b) return b.error();
  const json* w_value = key_of(shape, "width");
  const double width = w_value && w_value->is_number() && std::isfinite(w_value->get<double>()) ? w_value->get<double>() : 0.12;
  return "(fp_line (start " + fmt_mm(a->first) + " " + fmt_mm(a->second) + ") (end " + fmt_mm(b->first) + " " +
         fmt_mm(b->second) + ") (stroke (width " + fmt_mm(width) + ") (type solid)) (layer " + sexpr_quote(layer) +
         ") (uuid \"" + new_uuid() + "\"))";
}

}  // namespace

Result<FootprintCreated> build_footprint_text(const FootprintCreateSpec& spec) {
  if (std::optional<std::string> why = footprint_name_problem(spec.name)) return spec_error(*why);
  if (spec.pads == nullptr || !spec.pads->is_array())
    return spec_error("pads is required: a list of {number, type, shape, size, at, drill?}");
  if (spec.pads->empty()) return spec_error("pads is empty");
  Result<std::vector<PadSpec>> pads = collect_pad_specs(*spec.pads, spec.side);
  if (!pads) return spec_error(pads.error().message);
  const std::string S = spec.side == FootprintSide::Back ? "B" : "F";

  // Geometry: P the pads, B the body, S the silkscreen box, C the courtyard.
  geo::Box p = nan_box();
  for (const PadSpec& pad : *pads) p = box_union(p, rotated_rect_bbox(pad.x, pad.y, pad.w, pad.h, pad.rotation));
  geo::Box b = p;
  if (spec.body) {
    if (!std::isfinite(spec.body->first) || !std::isfinite(spec.body->second))
      return spec_error("bodySize must be finite numbers");
    b = geo::Box{-spec.body->first / 2, -spec.body->second / 2, spec.body->first / 2, spec.body->second / 2};
  }
  const double margin = std::isfinite(spec.courtyard_margin) ? std::max(spec.courtyard_margin, 0.0) : 0.25;
  const geo::Box s = box_union(b, grown(p, 0.26));
  geo::Box c = grown(box_union(p, b), margin);
  if (spec.silk) c = box_union(c, geo::Box{s.min_x - 0.5, s.min_y - 0.12, s.max_x + 0.12, s.max_y + 0.12});
  // Out to the 0.01 mm grid; the small slack keeps 1.73 from becoming 1.74.
  c = geo::Box{std::floor(c.min_x / 0.01 + 1e-9) * 0.01, std::floor(c.min_y / 0.01 + 1e-9) * 0.01,
          std::ceil(c.max_x / 0.01 - 1e-9) * 0.01, std::ceil(c.max_y / 0.01 - 1e-9) * 0.01};
  const bool custom_graphics = spec.graphics && spec.graphics->is_array() && !spec.graphics->empty();
  if (custom_graphics && spec.courtyard_rect && spec.courtyard_rect->is_array() && spec.courtyard_rect->size() == 4) {
    double* sides[] = {&c.min_x, &c.min_y, &c.max_x, &c.max_y};
    for (std::size_t i = 0; i < 4; ++i)
      if ((*spec.courtyard_rect)[i].is_number()) *sides[i] = (*spec.courtyard_rect)[i].get<double>();
  }

  std::string attr;
  if (spec.attr) {
    attr = *spec.attr;
    if (attr != "smd" && attr != "through_hole" && attr != "unspecified")
      return spec_error("attr must be smd, through_hole or unspecified (got " + attr + ")");
  } else {
    const bool surface = std::all_of(pads->begin(), pads->end(),
                                     [](const PadSpec& pad) { return pad.type == "smd" || pad.type == "connect"; });
    attr = surface ? "smd" : "through_hole";
  }

  const bool kicad9 = spec.format == FootprintFormat::Kicad9;
  std::vector<std::string> items;
  items.push_back("(version " + std::to_string(kicad9 ? kKicad9FootprintVersion : kKicad10FootprintVersion) + ")");
  items.push_back("(generator \"zelk_kicad_trelvo\")");
  items.push_back(kicad9 ? "(generator_version \"9.0\")" : "(generator_version \"10.0\")");
  items.push_back("(layer \"" + S + ".Cu\")");
  if (spec.description) items.push_back("(descr " + sexpr_quote(*spec.description) + ")");
  if (!spec.tags.empty()) items.push_back("(tags " + sexpr_quote(spec.tags) + ")");
  items.push_back(field_item("Reference", spec.reference.value_or("REF**"), c.min_y - 0.8, S + ".SilkS", false));
  items.push_back(field_item("Value", spec.value.value_or(spec.name), c.max_y + 0.8, S + ".Fab", false));
  items.push_back(field_item("Datasheet", spec.datasheet.value_or(""), 0, S + ".Fab", true));
  items.push_back(field_item("Description", spec.description.value_or(""), 0, S + ".Fab", true));
  if (attr != "unspecified") items.push_back("(attr " + attr + ")");
  // KiCad 9 refuses the whole file over this KiCad 10 item.
  if (!kicad9) items.push_back("(duplicate_pad_numbers_are_jumpers no)");
  if (custom_graphics) {
    for (const json& shape : *spec.graphics) {
      Result<std::string> item = graphic_item(shape, spec.side);
      if (!item) return item.error();
      items.push_back(std::move(*item));
    }
  } else {
    if (spec.silk) {
      items.push_back(rect_item(s, 0.12, S + ".SilkS"));
      const auto first = std::find_if(pads->begin(), pads->end(), [](const PadSpec& pad) { return pad.number == "1"; });
      if (first != pads->end()) {
        const double y = std::clamp(first->y, s.min_y, s.max_y);
        items.push_back("(fp_circle (center " + fmt_mm(s.min_x - 0.3) + " " + fmt_mm(y) + ") (end " +
                        fmt_mm(s.min_x - 0.2) + " " + fmt_mm(y) + ") (stroke (width 0.12) (type solid)) (fill yes) (layer \"" +
                        S + ".SilkS\") (uuid \"" + new_uuid() + "\"))");
      }
    }
    items.push_back(rect_item(b, 0.1, S + ".Fab"));
    items.push_back(rect_item(c, 0.05, S + ".CrtYd"));
  }
  items.push_back("(fp_text user \"${REFERENCE}\" (at 0 0 0) (layer \"" + S + ".Fab\") (uuid \"" + new_uuid() +
                  "\") (effects (font (size 0.5 0.5) (thickness 0.08))))");
  for (const PadSpec& pad : *pads) items.push_back(pad_sexpr(pad));
  items.push_back("(embedded_fonts no)");
  if (spec.model && !spec.model->is_null()) {
    Result<std::string> model = parse_model_spec(*spec.model);
    if (!model) return spec_error(model.error().message);
    items.push_back(std::move(*model));
  }

  std::string text = "(footprint " + sexpr_quote(spec.name);
  for (const std::string& item : items) text += " " + item;
  text += ")";
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return spec_error(doc.error().message);
  sexpr_indent(doc->root, 0);
  doc->root.leading = "";
  doc->trailing = "\n";
  FootprintCreated created;
  created.text = sexpr_to_text(*doc);
  if (std::optional<CoreError> refusal = kicad_text_refusal(created.text, KicadFileKind::Footprint))
    return spec_error(refusal->message);
  created.pad_count = pads->size();
  created.attr = attr;
  created.courtyard = {c.min_x, c.min_y, c.max_x, c.max_y};
  return created;
}

}  // namespace kcore
