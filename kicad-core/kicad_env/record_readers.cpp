// Readers of the small JSON records the checks and planners share.
#include "kicad-core/kicad_env/family_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/turns.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

using nlohmann::json;

geo::Pt json_point_or_zero(const json& value) {
  if (value.is_array())
    return {value.size() > 0 ? as_f64_or_zero(value[0]) : 0, value.size() > 1 ? as_f64_or_zero(value[1]) : 0};
  if (value.is_object()) return {as_f64_or_zero(arg_ptr(value, "x")), as_f64_or_zero(arg_ptr(value, "y"))};
  return {0, 0};
}

std::optional<geo::Box> component_body_box(const json& component, const std::vector<RefPadBox>& pads) {
  const json* body = arg_ptr(component, "bodyBox");
  if (body && body->is_array() && body->size() == 4) {
    const double a = as_f64_or_zero((*body)[0]), b = as_f64_or_zero((*body)[1]);
    const double c = as_f64_or_zero((*body)[2]), d = as_f64_or_zero((*body)[3]);
    return geo::Box{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
  }
  const json* ref = arg_ptr(component, "ref");
  if (!ref || !ref->is_string()) return std::nullopt;
  std::optional<geo::Box> box;
  for (const RefPadBox& p : pads) {
    if (p.ref != ref->get_ref<const std::string&>()) continue;
    if (!box) {
      box = p.box;
      continue;
    }
    box->min_x = std::min(box->min_x, p.box.min_x), box->min_y = std::min(box->min_y, p.box.min_y);
    box->max_x = std::max(box->max_x, p.box.max_x), box->max_y = std::max(box->max_y, p.box.max_y);
  }
  return box;
}

std::optional<std::string> lookup_alias_ci(const std::vector<std::string>& names, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const std::string& n : names)
    if (ascii_lower(n) == wanted) return n;
  return std::nullopt;
}

std::optional<std::string> net_request_name(const json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (const json* name = arg_ptr(item, "name"); name && name->is_string()) return name->get<std::string>();
  return std::nullopt;
}

bool not_excluded(const std::vector<NetExclusion>& exclusions, std::optional<std::int64_t> code,
                  const std::optional<std::string>& name) {
  for (const NetExclusion& e : exclusions) {
    if (code && e.code && *code == *e.code && *code != 0) return false;
    if (name && *name == e.name) return false;
  }
  return true;
}

std::optional<PadPosition> pad_position_by_number(const std::vector<NumberedPad>& pads, std::string_view number,
                                                  std::string_view layer) {
  const std::string wanted = ascii_lower(number);
  for (const NumberedPad& p : pads)
    if (ascii_lower(p.number) == wanted) return PadPosition{p.at, std::string(layer)};
  return std::nullopt;
}

std::optional<geo::Pt> next_number_pair(const json& items, std::size_t& cursor) {
  if (!items.is_array()) return std::nullopt;
  while (cursor < items.size()) {
    const json& item = items[cursor++];
    if (item.is_array() && item.size() >= 2 && item[0].is_number() && item[1].is_number())
      return geo::Pt{item[0].get<double>(), item[1].get<double>()};
  }
  return std::nullopt;
}

std::optional<geo::Pt> next_placed_point(TokenChildren& rest, std::string_view head, const PlacedFrame& at) {
  const auto p = token_tree_find_xy(rest, head);
  if (!p) return std::nullopt;
  return geo::transform_local_point({p->first, p->second}, at.x, at.y, at.sin, at.cos);
}

}  // namespace kcore
