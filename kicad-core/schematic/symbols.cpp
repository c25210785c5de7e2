#include "kicad-core/schematic/symbols.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

bool has_bare_atom(const SexprNode& node, std::string_view atom) {
  const auto& kids = sexpr_children(node);
  for (std::size_t i = 1; i < kids.size(); ++i)
    if (kids[i].is_atom() && kids[i].token == atom) return true;
  return false;
}

double arg_or_zero(const SexprNode* node, std::size_t i) {
  if (node == nullptr) return 0;
  return sexpr_arg_f64(*node, i).value_or(0);
}

}  // namespace

std::pair<std::string, std::string> split_lib_id(std::string_view lib_id) {
  const std::size_t colon = lib_id.find(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(lib_id)};
  return {std::string(lib_id.substr(0, colon)), std::string(lib_id.substr(colon + 1))};
}

std::string lib_id_item_name(std::string_view lib_id) { return split_lib_id(lib_id).second; }

std::string symbol_lib_name(const SexprNode& symbol) {
  if (auto v = sexpr_child_value(symbol, "lib_name")) return *v;
  if (auto v = sexpr_child_value(symbol, "lib_id")) return *v;
  return {};
}

const SexprNode* find_lib_symbol(const SexprNode& root, std::string_view name) {
  const SexprNode* block = sexpr_find_child(root, "lib_symbols");
  if (block == nullptr) return nullptr;
  for (const SexprNode& c : sexpr_children(*block)) {
    if (!sexpr_head_is(c, "symbol")) continue;
    const auto n = sexpr_arg(c, 0);
    if (n && *n == name) return &c;
  }
  return nullptr;
}

SexprNode* find_lib_symbol(SexprNode& root, std::string_view name) {
  return const_cast<SexprNode*>(find_lib_symbol(static_cast<const SexprNode&>(root), name));
}

bool has_lib_symbol(const SexprNode& root, std::string_view name) { return find_lib_symbol(root, name) != nullptr; }

std::optional<SubSymbolKey> sub_symbol_key(std::string_view name, std::string_view item_name) {
  if (name.size() <= item_name.size() || name.substr(0, item_name.size()) != item_name ||
      name[item_name.size()] != '_')
    return std::nullopt;
  const std::string_view rest = name.substr(item_name.size() + 1);
  const std::size_t us = rest.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  const auto unit = parse_u32_decimal(rest.substr(0, us));
  if (!unit) return std::nullopt;
  SubSymbolKey key;
  key.unit = *unit;
  key.style = parse_u32_decimal(name.substr(name.rfind('_') + 1)).value_or(1);
  return key;
}

std::uint32_t lib_symbol_unit_count(const SexprNode& definition, std::string_view item_name) {
  std::uint32_t most = 0;
  bool any = false;
  for (const SexprNode& c : sexpr_children(definition)) {
    if (!sexpr_head_is(c, "symbol")) continue;
    const auto name = sexpr_arg(c, 0);
    if (!name) continue;
    if (auto key = sub_symbol_key(*name, item_name)) {
      any = true;
      most = std::max(most, key->unit);
    }
  }
  if (!any || most == 0) return 1;
  return most;
}

std::vector<LibraryPin> lib_symbol_pins(const SexprNode& definition, std::string_view item_name, std::uint32_t unit,
                                        std::uint32_t body_style) {
  std::vector<LibraryPin> pins;
  for (const SexprNode& sub : sexpr_children(definition)) {
    if (!sexpr_head_is(sub, "symbol")) continue;
    const auto name = sexpr_arg(sub, 0);
    if (!name) continue;
    const auto key = sub_symbol_key(*name, item_name);
    if (!key || (key->unit != 0 && key->unit != unit) || (key->style != 0 && key->style != body_style)) continue;
    for (const SexprNode& p : sexpr_children(sub)) {
      if (!sexpr_head_is(p, "pin")) continue;
      const auto number = sexpr_child_value(p, "number");
      const SexprNode* at = sexpr_find_child(p, "at");
      if (!number || at == nullptr) continue;
      LibraryPin pin;
      pin.number = *number;
      pin.name = sexpr_child_value(p, "name").value_or("");
      if (p.children.size() > 1 && p.children[1].is_atom()) pin.electricalType = *sexpr_arg(p, 0);
      pin.x = arg_or_zero(at, 0);
      pin.y = arg_or_zero(at, 1);
      pin.angle = arg_or_zero(at, 2);
      pin.length = arg_or_zero(sexpr_find_child(p, "length"), 0);
      pin.unit = key->unit;
      pin.hidden = pin_hidden(p);
      pins.push_back(std::move(pin));
    }
  }
  return pins;
}

bool pin_hidden(const SexprNode& pin) {
  if (has_bare_atom(pin, "hide")) return true;
  for (const SexprNode& c : sexpr_children(pin)) {
    if (!sexpr_head_is(c, "hide")) continue;
    const auto v = sexpr_arg(c, 0);
    if (v && *v == "yes") return true;
  }
  return false;
}

SymbolPlacement symbol_placement(const SexprNode& node) {
  SymbolPlacement p;
  if (const SexprNode* at = sexpr_find_child(node, "at")) {
    p.x = arg_or_zero(at, 0);
    p.y = arg_or_zero(at, 1);
    p.angle = arg_or_zero(at, 2);
  }
  if (auto m = sexpr_child_value(node, "mirror"); m && !m->empty() && ((*m)[0] == 'x' || (*m)[0] == 'y'))
    p.mirror = (*m)[0];
  return p;
}

std::uint32_t clamp_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t symbol_unit(const SexprNode& symbol) {
  const SexprNode* u = sexpr_find_child(symbol, "unit");
  if (u == nullptr) return 1;
  const auto v = sexpr_arg_f64(*u, 0);
  return v ? clamp_u32(*v) : 1;
}

const SexprNode* symbol_instance_record(const SexprNode& symbol, std::string_view path) {
  const SexprNode* inst = sexpr_find_child(symbol, "instances");
  if (inst == nullptr) return nullptr;
  for (const SexprNode& project : sexpr_children(*inst)) {
    if (!sexpr_head_is(project, "project")) continue;
    for (const SexprNode& p : sexpr_children(project))
      if (sexpr_head_is(p, "path") && sexpr_arg(p, 0) == path) return &p;
  }
  return nullptr;
}

std::uint32_t symbol_unit_at(const SexprNode& symbol, const std::optional<std::string>& path) {
  if (path)
    if (const SexprNode* record = symbol_instance_record(symbol, *path))
      if (const SexprNode* u = sexpr_find_child(*record, "unit"))
        if (const auto v = sexpr_arg_f64(*u, 0)) return clamp_u32(*v);
  return symbol_unit(symbol);
}

std::uint32_t symbol_body_style(const SexprNode& symbol) {
  const SexprNode* s = sexpr_find_child(symbol, "body_style");
  if (s == nullptr) s = sexpr_find_child(symbol, "convert");
  if (s == nullptr) return 1;
  const auto v = sexpr_arg_f64(*s, 0);
  return v ? clamp_u32(*v) : 1;
}

std::optional<std::string> property_value(const SexprNode& node, std::string_view name) {
  for (const SexprNode& c : sexpr_children(node)) {
    if (!sexpr_head_is(c, "property")) continue;
    const auto n = sexpr_arg(c, 0);
    if (n && *n == name) return sexpr_arg(c, 1);
  }
  return std::nullopt;
}

const SexprNode* sheet_field_property(const SexprNode& sheet, SheetField field) {
  const std::string_view a = field == SheetField::Name ? "Sheetname" : "Sheetfile";
  const std::string_view b = field == SheetField::Name ? "Sheet name" : "Sheet file";
  const std::string_view id = field == SheetField::Name ? "0" : "1";
  const SexprNode* found[3] = {nullptr, nullptr, nullptr};  // a, b, by id
  for (const SexprNode& c : sexpr_children(sheet)) {
    if (!sexpr_head_is(c, "property")) continue;
    const auto n = sexpr_arg(c, 0);
    if (n && *n == a && !found[0]) found[0] = &c;
    if (n && *n == b && !found[1]) found[1] = &c;
    if (const SexprNode* i = sexpr_find_child(c, "id"); i && sexpr_arg(*i, 0) == id && !found[2]) found[2] = &c;
  }
  for (const SexprNode* f : found)
    if (f) return f;
  return nullptr;
}

SexprNode* sheet_field_property(SexprNode& sheet, SheetField field) {
  return const_cast<SexprNode*>(sheet_field_property(static_cast<const SexprNode&>(sheet), field));
}

std::optional<std::string> sheet_field_value(const SexprNode& sheet, SheetField field) {
  const SexprNode* p = sheet_field_property(sheet, field);
  if (p == nullptr) return std::nullopt;
  return sexpr_arg(*p, 1);
}

bool property_hidden(const SexprNode& property) {
  const SexprNode* effects = sexpr_find_child(property, "effects");
  if (effects == nullptr) return false;
  if (const SexprNode* hide = sexpr_find_child(*effects, "hide")) {
    const auto v = sexpr_arg(*hide, 0);
    if (!v || *v != "no") return true;
  }
  return has_bare_atom(*effects, "hide");
}

json property_json(const SexprNode& property) {
  json out;
  const auto name = sexpr_arg(property, 0);
  const auto value = sexpr_arg(property, 1);
  out["name"] = name ? json(*name) : json(nullptr);
  out["value"] = value ? json(*value) : json(nullptr);
  const auto xy = sexpr_at_xy(property);
  out["at"] = xy ? json_point(xy->first, xy->second) : json(nullptr);
  out["angle"] = arg_or_zero(sexpr_find_child(property, "at"), 2);
  out["hidden"] = property_hidden(property);
  return out;
}

std::optional<std::string> node_uuid(const SexprNode& node) { return sexpr_child_value(node, "uuid"); }

std::vector<std::string> lib_symbol_names(const SexprNode& lib_symbols) {
  std::vector<std::string> out;
  for (const SexprNode& c : sexpr_children(lib_symbols))
    if (sexpr_head_is(c, "symbol"))
      if (auto n = sexpr_arg(c, 0)) out.push_back(*n);
  return out;
}

std::vector<std::string> pin_entry_numbers(const SexprNode& symbol) {
  std::vector<std::string> out;
  for (const SexprNode& c : sexpr_children(symbol))
    if (sexpr_head_is(c, "pin"))
      if (auto n = sexpr_arg(c, 0)) out.push_back(*n);
  return out;
}

std::vector<std::string> sheet_names(const SexprNode& node) {
  std::vector<std::string> out;
  for (const SexprNode& c : sexpr_children(node))
    if (sexpr_head_is(c, "sheet"))
      if (auto n = property_value(c, "Sheetname")) out.push_back(*n);
  return out;
}

// ---- predicates ----

bool is_placed_symbol(const SexprNode& node) {
  return sexpr_head_is(node, "symbol") && sexpr_find_child(node, "lib_id") != nullptr;
}

bool keep_unless_extends(const SexprNode& node) { return !(node.is_list() && sexpr_head_is(node, "extends")); }
bool keep_unless_lib_name(const SexprNode& node) { return !(node.is_list() && sexpr_head_is(node, "lib_name")); }

bool keep_unless_definition_named(const SexprNode& node, std::string_view name) {
  if (!sexpr_head_is(node, "symbol")) return true;
  const auto n = sexpr_arg(node, 0);
  return !(n && *n == name);
}

bool keep_pin_entry_if_wanted(const SexprNode& node, const std::vector<std::string>& wanted) {
  if (!sexpr_head_is(node, "pin")) return true;
  const auto n = sexpr_arg(node, 0);
  if (!n) return true;
  for (const std::string& w : wanted)
    if (w == *n) return true;
  return false;
}

// ---- lookups ----

namespace {
bool reference_is(const SexprNode& c, std::string_view reference) {
  if (!is_placed_symbol(c)) return false;
  const auto r = property_value(c, "Reference");
  return r && *r == reference;
}
}  // namespace

std::optional<std::size_t> symbol_index_by_reference(const SexprNode& root, std::string_view reference) {
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (reference_is(kids[i], reference)) return i;
  return std::nullopt;
}

std::vector<std::size_t> symbol_indices_by_reference(const SexprNode& root, std::string_view reference) {
  std::vector<std::size_t> out;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (reference_is(kids[i], reference)) out.push_back(i);
  return out;
}

Result<std::vector<std::size_t>> require_symbols_by_reference(const SexprNode& root, std::string_view reference) {
  auto out = symbol_indices_by_reference(root, reference);
  if (out.empty())
    return core_error("not_found", "no symbol with reference " + std::string(reference) + " on this sheet");
  return out;
}

std::vector<std::size_t> symbol_indices_by_lib_name(const SexprNode& root, std::string_view name) {
  std::vector<std::size_t> out;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (is_placed_symbol(kids[i]) && symbol_lib_name(kids[i]) == name) out.push_back(i);
  return out;
}

// ---- transform ----

namespace {
std::pair<double, double> rotate_mirror(double s, double c, std::optional<char> mirror, double x, double y) {
  double rx = x * c - y * s;
  double ry = x * s + y * c;
  if (mirror == 'x') ry = -ry;
  if (mirror == 'y') rx = -rx;
  return {rx, ry};
}
}  // namespace

std::pair<double, double> rotate_symbol_offset(double angle, std::optional<char> mirror, double x, double y) {
  const double t = angle * std::numbers::pi / 180.0;
  const auto [rx, ry] = rotate_mirror(std::sin(t), std::cos(t), mirror, x, y);
  return {round4(rx), round4(-round4(ry))};
}

std::pair<double, double> symbol_point_to_sheet(const SymbolPlacement& placement, double x, double y) {
  const auto [dx, dy] = rotate_symbol_offset(placement.angle, placement.mirror, x, y);
  return round_point4(placement.x + dx, placement.y + dy);
}

SymbolFrame symbol_frame(const SymbolPlacement& placement) {
  const double t = placement.angle * std::numbers::pi / 180.0;
  return SymbolFrame{placement.x, placement.y, std::sin(t), std::cos(t), placement.mirror};
}

std::pair<double, double> symbol_point(const SymbolFrame& frame, double x, double y) {
  const auto [rx, ry] = rotate_mirror(frame.sin, frame.cos, frame.mirror, x, y);
  return {round4(frame.x + rx), round4(frame.y - ry)};
}

// ---- pins ----

Result<std::vector<SymbolPin>> symbol_pins(const SexprNode& root, const SexprNode& symbol) {
  const std::string lib_name = symbol_lib_name(symbol);
  const SexprNode* def = find_lib_symbol(root, lib_name);
  const std::string reference = property_value(symbol, "Reference").value_or("");
  if (def == nullptr)
    return core_error("lib_symbol_missing", reference + ": its library symbol " + lib_name +
                                                " is not in the sheet's lib_symbols");
  const SymbolPlacement placement = symbol_placement(symbol);
  const std::uint32_t unit = symbol_unit(symbol);
  const std::string uuid = node_uuid(symbol).value_or("");
  const std::string lib_id = sexpr_child_value(symbol, "lib_id").value_or("");
  std::vector<SymbolPin> out;
  for (const LibraryPin& lp : lib_symbol_pins(*def, lib_id_item_name(lib_name), unit, symbol_body_style(symbol))) {
    SymbolPin pin;
    pin.reference = reference;
    pin.number = lp.number;
    pin.name = lp.name;
    pin.electricalType = lp.electricalType;
    pin.symbolUuid = uuid;
    pin.libId = lib_id;
    std::tie(pin.x, pin.y) = symbol_point_to_sheet(placement, lp.x, lp.y);
    const double p = lp.angle * std::numbers::pi / 180.0;
    std::tie(pin.dirX, pin.dirY) = rotate_symbol_offset(placement.angle, placement.mirror, -std::cos(p), -std::sin(p));
    pin.length = lp.length;
    pin.unit = unit;
    pin.hidden = lp.hidden;
    out.push_back(std::move(pin));
  }
  return out;
}

Result<std::vector<SymbolPin>> symbol_pins_by_reference(const SexprNode& root, std::string_view reference) {
  auto indices = require_symbols_by_reference(root, reference);
  if (!indices) return indices.error();
  std::vector<SymbolPin> out;
  for (std::size_t i : *indices) {
    auto pins = symbol_pins(root, root.children[i]);
    if (!pins) return pins.error();
    for (SymbolPin& p : *pins) out.push_back(std::move(p));
  }
  return out;
}

std::vector<SymbolPin> collect_symbol_pins(const SexprNode& root) {
  std::vector<SymbolPin> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    auto pins = symbol_pins(root, c);
    if (!pins) continue;
    for (SymbolPin& p : *pins) out.push_back(std::move(p));
  }
  return out;
}

Result<SymbolPin> find_symbol_pin(const SexprNode& root, std::string_view address) {
  const std::string trimmed = trim_ws(address);
  const std::size_t dot = trimmed.find('.');
  if (dot == std::string::npos)
    return core_error("bad_arg", "pin " + std::string(address) + " is not Ref.Pin (e.g. U1.12 or U1.PA10)");
  const std::string reference = trimmed.substr(0, dot);
  const std::string pin = trimmed.substr(dot + 1);
  auto pins = symbol_pins_by_reference(root, reference);
  if (!pins) return pins.error();
  for (const SymbolPin& p : *pins)
    if (p.number == pin) return p;
  const std::string lower = ascii_lower(pin);
  for (const SymbolPin& p : *pins)
    if (ascii_lower(p.name) == lower) return p;
  std::string numbers;
  for (const SymbolPin& p : *pins) {
    if (!numbers.empty()) numbers += ", ";
    numbers += p.number;
  }
  return core_error("pin_not_found", reference + " has no pin " + pin + " (numbers: " + numbers + ")");
}

}  // namespace kcore
