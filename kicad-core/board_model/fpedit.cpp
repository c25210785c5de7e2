#include "kicad-core/board_model/fpedit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<std::pair<double, double>> child_point(const SexprNode& node, std::string_view name) {
  const SexprNode* child = sexpr_find_child(node, name);
  if (child == nullptr) return std::nullopt;
  const std::vector<double> numbers = sexpr_numeric_args(*child);
  if (numbers.size() < 2) return std::nullopt;
  return std::pair{numbers[0], numbers[1]};
}

struct Box {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  bool touched = false;

  // fmin/fmax pass over NaN, so a broken coordinate never widens the box.
  void add(double x, double y) {
    touched = true;
    min_x = std::fmin(min_x, x);
    min_y = std::fmin(min_y, y);
    max_x = std::fmax(max_x, x);
    max_y = std::fmax(max_y, y);
  }
};

void extend_courtyard(Box& box, const SexprNode& item, std::string_view kind) {
  for (const char* name : {"start", "end", "mid", "center"})
    if (auto p = child_point(item, name)) box.add(p->first, p->second);
  if (kind == "fp_circle") {
    const auto center = child_point(item, "center");
    const auto end = child_point(item, "end");
    if (center && end) {
      const double r = std::hypot(end->first - center->first, end->second - center->second);
      box.add(center->first - r, center->second - r);
      box.add(center->first + r, center->second + r);
    }
  }
  if (const SexprNode* pts = sexpr_find_child(item, "pts")) {
    for (const SexprNode& xy : sexpr_children(*pts)) {
      if (!sexpr_head_is(xy, "xy")) continue;
      const std::vector<double> numbers = sexpr_numeric_args(xy);
      if (numbers.size() >= 2) box.add(numbers[0], numbers[1]);
    }
  }
}

json numbers_of(const SexprNode* node) {
  json out = json::array();
  if (node == nullptr) return out;
  for (double v : sexpr_numeric_args(*node)) out.push_back(v);
  return out;
}

json atom_args(const SexprNode* node) {
  json out = json::array();
  if (node == nullptr) return out;
  const auto& children = sexpr_children(*node);
  for (std::size_t i = 1; i < children.size(); ++i)
    if (auto text = sexpr_atom_unquoted(children[i])) out.push_back(*text);
  return out;
}

json pad_record(const SexprNode& pad, std::set<std::string>& layers) {
  json record;
  record["number"] = text_or_null(sexpr_arg(pad, 0));
  record["type"] = text_or_null(sexpr_arg(pad, 1));
  record["shape"] = text_or_null(sexpr_arg(pad, 2));
  record["at"] = nullptr;
  record["rotation"] = 0.0;
  if (const SexprNode* at = sexpr_find_child(pad, "at")) {
    const std::vector<double> numbers = sexpr_numeric_args(*at);
    if (numbers.size() >= 2) record["at"] = json::array({numbers[0], numbers[1]});
    if (numbers.size() >= 3) record["rotation"] = numbers[2];
  }
  record["size"] = numbers_of(sexpr_find_child(pad, "size"));
  const SexprNode* drill = sexpr_find_child(pad, "drill");
  // (drill oval 1 2): the shape word is no number and drops out.
  record["drill"] = drill ? numbers_of(drill) : json(nullptr);
  record["layers"] = atom_args(sexpr_find_child(pad, "layers"));
  for (const auto& layer : record["layers"]) layers.insert(layer.get<std::string>());
  const SexprNode* ratio = sexpr_find_child(pad, "roundrect_rratio");
  const std::optional<double> ratio_value = ratio ? sexpr_arg_f64(*ratio, 0) : std::nullopt;
  record["roundrectRatio"] = ratio_value ? json(*ratio_value) : json(nullptr);
  return record;
}

json xyz_of(const SexprNode& model, std::string_view name) {
  const SexprNode* outer = sexpr_find_child(model, name);
  const SexprNode* xyz = outer ? sexpr_find_child(*outer, "xyz") : nullptr;
  if (xyz == nullptr) return nullptr;
  return numbers_of(xyz);
}

json model_record(const SexprNode& model) {
  return {{"path", text_or_null(sexpr_arg(model, 0))},
          {"offset", xyz_of(model, "offset")},
          {"scale", xyz_of(model, "scale")},
          {"rotate", xyz_of(model, "rotate")},
          {"hidden", sexpr_find_child(model, "hide") != nullptr}};
}

}  // namespace

Result<json> read_footprint_file(std::string_view text) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return core_error("invalid_footprint", doc.error().message);
  const SexprNode& root = doc->root;
  const std::optional<std::string_view> keyword = sexpr_head(root);
  if (!keyword || (*keyword != "footprint" && *keyword != "module")) {
    const std::string shown = keyword ? "Some(\"" + std::string(*keyword) + "\")" : "None";
    return core_error("invalid_footprint", "not a footprint (top-level list is " + shown + ")");
  }

  json properties = json::object();
  json pads = json::array();
  json graphics = json::object();
  json models = json::array();
  std::set<std::string> layers;
  Box courtyard;

  const auto& children = sexpr_children(root);
  for (std::size_t i = 1; i < children.size(); ++i) {
    const SexprNode& child = children[i];
    const std::optional<std::string_view> head = sexpr_head(child);
    if (!head) continue;
    if (*head == "property") {
      auto name = sexpr_arg(child, 0);
      auto value = sexpr_arg(child, 1);
      if (name && value) properties[*name] = *value;
    } else if (*head == "pad") {
      pads.push_back(pad_record(child, layers));
    } else if (head->substr(0, 3) == "fp_") {
      const std::string layer = sexpr_child_value(child, "layer").value_or("");
      layers.insert(layer);
      const std::string key = layer + " " + std::string(head->substr(3));
      graphics[key] = graphics.value(key, 0) + 1;
      if (ends_with(layer, "CrtYd")) extend_courtyard(courtyard, child, *head);
    } else if (*head == "model") {
      models.push_back(model_record(child));
    }
  }

  json record;
  record["name"] = text_or_null(sexpr_arg(root, 0));
  record["version"] = text_or_null(sexpr_child_value(root, "version"));
  record["layer"] = text_or_null(sexpr_child_value(root, "layer"));
  record["description"] = text_or_null(sexpr_child_value(root, "descr"));
  record["tags"] = text_or_null(sexpr_child_value(root, "tags"));
  record["attributes"] = atom_args(sexpr_find_child(root, "attr"));
  record["properties"] = std::move(properties);
  record["padCount"] = pads.size();
  record["pads"] = std::move(pads);
  record["layers"] = json(std::vector<std::string>(layers.begin(), layers.end()));
  record["graphics"] = std::move(graphics);
  record["models"] = std::move(models);
  record["courtyard"] = nullptr;
  if (courtyard.touched) {
    // Only NaN points: fmin/fmax leave the infinities, which write as null.
    record["courtyard"] = {{"min", {courtyard.min_x, courtyard.min_y}},
                           {"max", {courtyard.max_x, courtyard.max_y}},
                           {"widthMm", round_scaled_signed(courtyard.max_x - courtyard.min_x, 1e6)},
                           {"heightMm", round_scaled_signed(courtyard.max_y - courtyard.min_y, 1e6)}};
  }
  return record;
}

Result<std::string> rename_footprint_text(std::string_view text, std::string_view name) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return core_error("invalid_footprint", doc.error().message);
  if (!sexpr_head_is(doc->root, "footprint"))
    return core_error("invalid_footprint", "not a footprint file (the top-level list is not footprint)");
  if (doc->root.children.size() < 2 || doc->root.children[1].is_list())
    return core_error("invalid_footprint", "the footprint has no name to replace");
  sexpr_set_child(doc->root, 0, sexpr_quoted(name));
  return sexpr_to_text(*doc);
}

std::optional<std::pair<double, double>> point_from_json(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_object()) {
    const auto x = value->find("x");
    const auto y = value->find("y");
    if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number())
      return std::nullopt;
    return std::pair{x->get<double>(), y->get<double>()};
  }
  if (value->is_array() && value->size() >= 2 && (*value)[0].is_number() && (*value)[1].is_number())
    return std::pair{(*value)[0].get<double>(), (*value)[1].get<double>()};
  return std::nullopt;
}

std::vector<SexprNode>& footprint_children(SexprNode& root) { return root.children; }

Result<SexprNode> parse_footprint_item(std::string_view snippet) {
  Result<SexprNode> node = parse_sexpr_snippet(snippet);
  if (!node) return node.error();
  sexpr_indent(*node, 1);
  return node;
}

std::size_t footprint_insert_index(const SexprNode& root, const std::vector<std::string>& after) {
  const auto& children = sexpr_children(root);
  for (std::size_t i = children.size(); i-- > 1;) {
    const auto head = sexpr_head(children[i]);
    if (head && std::find(after.begin(), after.end(), *head) != after.end()) return i + 1;
  }
  for (std::size_t i = 1; i < children.size(); ++i) {
    const auto head = sexpr_head(children[i]);
    if (head && (*head == "property" || *head == "attr" || *head == "fp_line" || *head == "pad"))
      return i;
  }
  return children.size();
}

Status upsert_footprint_item(SexprNode& root, std::string_view keyword, std::string_view snippet,
                             const std::vector<std::string>& after) {
  Result<SexprNode> item = parse_footprint_item(snippet);
  if (!item) return item.error();
  std::vector<SexprNode>& children = footprint_children(root);
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (!sexpr_head_is(children[i], keyword)) continue;
    item->leading = std::move(children[i].leading);
    children[i] = std::move(*item);
    return ok_status();
  }
  const std::size_t at = footprint_insert_index(root, after);
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), std::move(*item));
  return ok_status();
}

Result<std::array<double, 3>> parse_xyz(const json* value, double fallback) {
  if (value == nullptr || value->is_null()) return std::array{fallback, fallback, fallback};
  if (value->is_object()) {
    std::array<double, 3> out{fallback, fallback, fallback};
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      const auto it = value->find(names[i]);
      if (it != value->end() && it->is_number()) out[i] = it->get<double>();
    }
    return out;
  }
  if (value->is_array() && value->size() == 3) {
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
      if (!(*value)[i].is_number())
        return core_error("invalid_args", "xyz values must be numbers");
      out[i] = (*value)[i].get<double>();
    }
    return out;
  }
  return core_error("invalid_args", "offset, scale and rotate take [x, y, z] or {x, y, z}");
}

std::string xyz_sexpr(const std::array<double, 3>& xyz) {
  return "(xyz " + fmt_mm(xyz[0]) + " " + fmt_mm(xyz[1]) + " " + fmt_mm(xyz[2]) + ")";
}

}  // namespace kcore
