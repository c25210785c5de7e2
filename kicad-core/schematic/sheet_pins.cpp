#include "kicad-core/schematic/sheet_pins.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPinAngle[] = {"180", "0", "90", "270"};
constexpr std::string_view kPinJustify[] = {"left", "right", "right", "left"};

std::string shape_list() {
  std::string out;
  for (std::string_view s : sheet_pin_shapes()) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

Result<std::string> checked_shape(std::string_view shape) {
  const std::string lower = ascii_lower(shape);
  for (std::string_view s : sheet_pin_shapes())
    if (s == lower) return lower;
  return core_error("bad_arg", "shape " + std::string(shape) + " is not one of " + shape_list());
}

SexprNode& sheet_node_mut(SheetContext& context, std::size_t sheet_index) {
  return edited_root_mut(context).children.at(sheet_index);
}

bool has_pin_named(const SheetRecord& sheet, std::string_view name, std::string_view except_uuid = {}) {
  return std::any_of(sheet.pins.begin(), sheet.pins.end(), [&](const SheetPinRecord& p) {
    return p.name == name && (except_uuid.empty() || p.uuid != except_uuid);
  });
}

SheetSide default_side(const SheetRecord& sheet, std::string_view shape, const std::optional<SheetSide>& side,
                       const std::optional<std::pair<double, double>>& at) {
  if (side) return *side;
  if (at) return nearest_sheet_side(sheet, at->first, at->second);
  return is_output_pin_shape(shape) ? SheetSide::Right : SheetSide::Left;
}

// Rewrites a pin's (at x y angle) and its text justification for the side.
void place_pin_node(SexprNode& pin, double x, double y, SheetSide side) {
  const auto i = static_cast<std::size_t>(side);
  SexprNode at = sexpr_list("at", {sexpr_number(x), sexpr_number(y), sexpr_atom(kPinAngle[i])});
  relayout_children(at, 0);
  if (SexprNode* old = sexpr_find_child(pin, "at")) {
    at.leading = old->leading;
    *old = std::move(at);
  }
  if (SexprNode* effects = sexpr_find_child(pin, "effects")) {
    SexprNode justify = sexpr_list("justify", {sexpr_atom(kPinJustify[i])});
    relayout_children(justify, 0);
    if (SexprNode* old = sexpr_find_child(*effects, "justify")) {
      justify.leading = old->leading;
      *old = std::move(justify);
    } else {
      justify.leading = " ";
      effects->children.push_back(std::move(justify));
    }
  }
}

}  // namespace

const std::vector<std::string_view>& sheet_pin_shapes() {
  static const std::vector<std::string_view> kShapes = {"input", "output", "bidirectional", "tri_state", "passive"};
  return kShapes;
}

std::optional<SheetSide> parse_sheet_side(std::string_view text) {
  static constexpr std::pair<std::string_view, SheetSide> kNames[] = {
      {"left", SheetSide::Left},     {"l", SheetSide::Left},    {"west", SheetSide::Left},
      {"right", SheetSide::Right},   {"r", SheetSide::Right},   {"east", SheetSide::Right},
      {"top", SheetSide::Top},       {"t", SheetSide::Top},     {"north", SheetSide::Top},
      {"bottom", SheetSide::Bottom}, {"b", SheetSide::Bottom}, {"south", SheetSide::Bottom}};
  const std::string lower = ascii_lower(trim_ws(text));
  for (const auto& [name, side] : kNames)
    if (name == lower) return side;
  return std::nullopt;
}

std::vector<ListedSheetPin> list_sheet_pins(const SheetRecord& sheet) {
  std::vector<ListedSheetPin> out;
  for (const SheetPinRecord& p : sheet.pins)
    out.push_back({p.name, p.shape, p.uuid, nearest_sheet_side(sheet, p.x, p.y), p.x, p.y});
  return out;
}

Result<AddedSheetPin> add_sheet_pin(SheetContext& context, std::size_t sheet_index, const SheetPinAdd& request) {
  const SheetRecord sheet = sheet_record_at(context, sheet_index);
  Result<std::string> shape = checked_shape(request.shape);
  if (!shape) return shape.error();
  if (has_pin_named(sheet, request.name))
    return core_error("bad_arg", "sheet " + sheet.name + " already has a pin named " + request.name);
  const SheetSide side = default_side(sheet, *shape, request.side, request.at);
  Result<std::pair<double, double>> at = place_sheet_pin(sheet, side, request.at);
  if (!at) return at.error();
  auto [node, uuid] = sheet_pin_node(request.name, *shape, at->first, at->second, side);
  insert_before_instances(sheet_node_mut(context, sheet_index), std::move(node));
  AddedSheetPin out{sheet.name, request.name, *shape, uuid, side, at->first, at->second, false};
  if (Result<std::vector<ChildLabel>> labels = read_child_labels(context, sheet))
    out.child_has_label = std::any_of(labels->begin(), labels->end(),
                                      [&](const ChildLabel& l) { return l.name == request.name; });
  return out;
}

Result<EditedSheetPin> edit_sheet_pin(SheetContext& context, std::size_t sheet_index, const SheetPinEdit& request) {
  Result<std::size_t> pin_index = find_sheet_pin(context, sheet_index, request.pin);
  if (!pin_index) return pin_index.error();
  SheetRecord sheet = sheet_record_at(context, sheet_index);
  const SexprNode& pin_node = edited_root(context).children.at(sheet_index).children.at(*pin_index);
  const std::string uuid = node_uuid(pin_node).value_or("");
  const std::string old_name = sexpr_arg(pin_node, 0).value_or("");
  const std::string old_shape = pin_node.children.size() > 2 ? sexpr_arg(pin_node, 1).value_or("input") : "input";
  EditedSheetPin out{sheet.name, old_name, uuid, {}};

  std::optional<std::string> new_name;
  if (request.new_name && !trim_ws(*request.new_name).empty() && *request.new_name != old_name) {
    if (has_pin_named(sheet, *request.new_name, uuid))
      return core_error("bad_arg", "sheet " + sheet.name + " already has a pin named " + *request.new_name);
    new_name = *request.new_name;
  }
  std::optional<std::string> shape;
  if (request.shape) {
    Result<std::string> checked = checked_shape(*request.shape);
    if (!checked) return checked.error();
    shape = *checked;
  }
  std::optional<std::pair<std::pair<double, double>, SheetSide>> moved;
  if (request.side || request.at) {
    // The pin itself does not block its new place.
    sheet.pins.erase(std::remove_if(sheet.pins.begin(), sheet.pins.end(),
                                    [&](const SheetPinRecord& p) { return p.uuid == uuid; }),
                     sheet.pins.end());
    const SheetSide side = default_side(sheet, shape.value_or(old_shape), request.side, request.at);
    Result<std::pair<double, double>> at = place_sheet_pin(sheet, side, request.at);
    if (!at) return at.error();
    moved = {{*at, side}};
  }
  if (!new_name && !shape && !moved) return core_error("bad_arg", "nothing to change: pass newName, shape, side or at");

  SexprNode& pin = sheet_node_mut(context, sheet_index).children.at(*pin_index);
  if (new_name) {
    sexpr_set_child(pin, 0, sexpr_quoted(*new_name));
    out.changes.push_back("name " + old_name + " -> " + *new_name);
  }
  if (shape) {
    if (pin.children.size() > 2 && pin.children[2].is_atom()) sexpr_set_child(pin, 1, sexpr_atom(*shape));
    out.changes.push_back("shape " + old_shape + " -> " + *shape);
  }
  if (moved) {
    const auto [point, side] = *moved;
    place_pin_node(pin, point.first, point.second, side);
    out.changes.push_back("moved to the " + std::string(sheet_side_name(side)) + " edge at " +
                          point_text(point.first, point.second));
  }
  return out;
}

Result<DeletedSheetPin> delete_sheet_pin(SheetContext& context, std::size_t sheet_index, std::string_view pin) {
  Result<std::size_t> pin_index = find_sheet_pin(context, sheet_index, pin);
  if (!pin_index) return pin_index.error();
  const SheetRecord sheet = sheet_record_at(context, sheet_index);
  SexprNode& node = sheet_node_mut(context, sheet_index);
  DeletedSheetPin out{sheet.name, sexpr_arg(node.children[*pin_index], 0).value_or(""),
                      node_uuid(node.children[*pin_index]).value_or("")};
  node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(*pin_index));
  return out;
}

Result<ImportedSheetPins> import_sheet_pins(SheetContext& context, std::size_t sheet_index) {
  SheetRecord sheet = sheet_record_at(context, sheet_index);
  Result<std::vector<ChildLabel>> labels = read_child_labels(context, sheet);
  if (!labels) return labels.error();
  ImportedSheetPins out;
  out.sheet = sheet.name;
  out.labels_in_child = labels->size();
  for (const ChildLabel& label : *labels) {
    if (has_pin_named(sheet, label.name)) continue;
    const SheetSide side = is_output_pin_shape(label.shape) ? SheetSide::Right : SheetSide::Left;
    Result<std::pair<double, double>> at = place_sheet_pin(sheet, side, std::nullopt);
    if (!at) return at.error();
    auto [node, uuid] = sheet_pin_node(label.name, label.shape, at->first, at->second, side);
    insert_before_instances(sheet_node_mut(context, sheet_index), std::move(node));
    out.added.push_back({label.name, label.shape, uuid, side, at->first, at->second});
    // Read again, so the next slot search sees the new pin.
    sheet = sheet_record_at(context, sheet_index);
  }
  out.already_present = out.labels_in_child - out.added.size();
  return out;
}

std::size_t SheetPinCheck::problems() const {
  if (error) return 1;
  return labels_without_pin.size() + pins_without_label.size() + shape_mismatch.size();
}

std::vector<SheetPinCheck> check_sheet_pins(const SheetContext& context, std::optional<std::size_t> sheet_index) {
  std::vector<std::size_t> indices;
  if (sheet_index) {
    indices.push_back(*sheet_index);
  } else {
    const SexprNode& root = edited_root(context);
    for (std::size_t i = 0; i < root.children.size(); ++i)
      if (sexpr_head_is(root.children[i], "sheet")) indices.push_back(i);
  }
  std::vector<SheetPinCheck> out;
  for (std::size_t i : indices) {
    const SheetRecord sheet = sheet_record_at(context, i);
    SheetPinCheck check;
    check.sheet = sheet.name;
    check.uuid = sheet.uuid;
    check.file = sheet.file;
    Result<std::vector<ChildLabel>> labels = read_child_labels(context, sheet);
    if (!labels) {
      check.error = labels.error().message;
      out.push_back(std::move(check));
      continue;
    }
    for (const ChildLabel& label : *labels) {
      auto pin = std::find_if(sheet.pins.begin(), sheet.pins.end(),
                              [&](const SheetPinRecord& p) { return p.name == label.name; });
      if (pin == sheet.pins.end()) check.labels_without_pin.push_back(label);
      else if (pin->shape != label.shape) check.shape_mismatch.emplace_back(*pin, label);
    }
    for (const SheetPinRecord& pin : sheet.pins)
      if (std::none_of(labels->begin(), labels->end(), [&](const ChildLabel& l) { return l.name == pin.name; }))
        check.pins_without_label.push_back(pin);
    out.push_back(std::move(check));
  }
  return out;
}

json sheet_pin_check_json(const SheetPinCheck& c) {
  json out = {{"sheet", c.sheet}, {"uuid", c.uuid}, {"file", c.file}, {"ok", c.ok()}};
  if (c.error) {
    out["error"] = *c.error;
    return out;
  }
  json labels = json::array(), pins = json::array(), shapes = json::array();
  for (const ChildLabel& l : c.labels_without_pin)
    labels.push_back({{"name", l.name}, {"shape", l.shape}, {"labelUuid", l.uuid}});
  for (const SheetPinRecord& p : c.pins_without_label)
    pins.push_back({{"name", p.name}, {"shape", p.shape}, {"at", json_point(p.x, p.y)}, {"pinUuid", p.uuid}});
  for (const auto& [p, l] : c.shape_mismatch)
    shapes.push_back({{"name", p.name}, {"pinShape", p.shape}, {"labelShape", l.shape}, {"pinUuid", p.uuid}});
  out["labelsWithoutPin"] = labels;
  out["pinsWithoutLabel"] = pins;
  out["shapeMismatch"] = shapes;
  return out;
}

}  // namespace kcore
