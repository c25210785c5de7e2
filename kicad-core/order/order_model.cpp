// The parts of an order: the schematic's components joined with the board's
// footprints, or the footprints alone when no schematic lies beside the board.
#include "kicad-core/order/order_model.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/fab/fab_parts.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/netlist.h"

namespace kcore {

using nlohmann::json;

namespace {

const std::vector<std::string_view> kDnpFieldNames = {"DNP", "Do Not Populate", "DNF", "Do Not Fit"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool marked_dnp_by_field(const PartFields& fields) {
  for (std::string_view name : kDnpFieldNames)
    if (const std::string v = first_field_value(fields, {name}); !v.empty() && is_dnp_marker(v)) return true;
  return false;
}

bool has_attribute(const ScannedFootprint& fp, std::string_view word) {
  return std::find(fp.attributes.begin(), fp.attributes.end(), word) != fp.attributes.end();
}

std::map<std::string, PartPosition> positions_of(const json& snapshot) {
  std::map<std::string, PartPosition> out;
  const json* comps = arg_ptr(snapshot, "components");
  if (!comps || !comps->is_array()) return out;
  for (const json& c : *comps) {
    const json* ref = arg_ptr(c, "ref");
    const json* x = arg_ptr(c, "x");
    const json* y = arg_ptr(c, "y");
    if (!ref || !ref->is_string() || !x || !x->is_number() || !y || !y->is_number()) continue;
    PartPosition p{.x = x->get<double>(), .y = y->get<double>(), .rotation = as_f64_or_zero(arg_ptr(c, "rotation"))};
    if (const json* side = arg_ptr(c, "side"); side && side->is_string()) p.side = side->get<std::string>();
    out[ref->get<std::string>()] = std::move(p);
  }
  return out;
}

template <class T, class Ref>
void sort_by_designator(std::vector<T>& items, Ref ref_of) {
  std::vector<std::pair<DesignatorKey, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) keyed.emplace_back(upper_designator_sort_key(ref_of(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return designator_order(a.first, b.first); });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

}  // namespace

OrderPart::OrderPart(const NetlistComponent& component)
    : ref(component.ref),
      value(component.value),
      description(component.description),
      libsource(component.libsource),
      fields(component.fields),
      footprint(component.footprint) {
  fields.emplace_back("Value", component.value);
}

std::string first_field_value(const PartFields& fields, const std::vector<std::string_view>& names) {
  for (std::string_view name : names)
    for (const auto& [field, value] : fields) {
      if (!ascii_iequal(field, name)) continue;
      std::string v = trim_ws(value);
      if (!v.empty() && v.front() != '=') return v;
    }
  return {};
}

bool is_dnp_marker(std::string_view value) {
  const std::string v = ascii_lower(trim_ws(value));
  return v == "1" || v == "true" || v == "yes" || v == "y" || v == "dnp" || v == "x";
}

bool has_property(const PartFields& properties, std::string_view name) {
  return std::any_of(properties.begin(), properties.end(),
                     [&](const auto& p) { return ascii_iequal(p.first, name); });
}

Result<OrderModel> build_order_model(std::string_view board_text, const std::string& board_label,
                                     const NetlistSource* netlist) {
  Pcb pcb;
  std::variant<json, std::string> snapshot = read_board_snapshot_and_pcb(board_text, board_label, true, pcb);
  if (auto* message = std::get_if<std::string>(&snapshot)) return core_error("board_unparsable", *message);
  return build_order_model(std::get<json>(snapshot), pcb, netlist);
}

OrderModel build_order_model(const json& snapshot, const Pcb& pcb, const NetlistSource* netlist) {
  const std::vector<ScannedFootprint> footprints = scan_board_footprints(pcb);
  const std::map<std::string, PartPosition> positions = positions_of(snapshot);

  std::map<std::string, const ScannedFootprint*> by_ref;
  for (const ScannedFootprint& fp : footprints)
    if (!fp.reference.empty()) by_ref[fp.reference] = &fp;
  auto position_of = [&](const std::string& ref) -> std::optional<PartPosition> {
    const auto found = positions.find(ref);
    return found == positions.end() ? std::nullopt : std::optional<PartPosition>(found->second);
  };

  OrderModel model;
  json sheet_not_on_board = json::array(), board_not_on_sheet = json::array();
  if (netlist) {
    model.partsFrom = netlist->source;
    std::map<std::string, bool, std::less<>> on_sheet;
    for (const NetlistComponent& c : netlist->netlist.components) {
      on_sheet[c.ref] = true;
      if (c.ref.starts_with('#')) continue;
      OrderPart part(c);
      const auto found = by_ref.find(c.ref);
      const ScannedFootprint* fp = found == by_ref.end() ? nullptr : found->second;
      if (fp) {
        // The board's fields fill only names the schematic leaves without a value.
        for (const auto& [name, value] : fp->properties)
          if (first_field_value(part.fields, {name}).empty()) part.fields.emplace_back(name, value);
        if (!fp->footprint.empty()) part.footprint = fp->footprint;
      } else if (!has_property(c.properties, "exclude_from_board")) {
        sheet_not_on_board.push_back(c.ref);
      }
      part.dnp = has_property(c.properties, "dnp") || (fp && has_attribute(*fp, "dnp")) ||
                 marked_dnp_by_field(part.fields);
      part.excludedFromBom = has_property(c.properties, "exclude_from_bom") || (fp && !footprint_in_bom(*fp));
      part.excludedFromPos = fp && has_attribute(*fp, "exclude_from_pos_files");
      part.position = position_of(c.ref);
      model.parts.push_back(std::move(part));
    }
    std::vector<std::string> extra;
    for (const ScannedFootprint& fp : footprints)
      if (!fp.reference.empty() && !fp.reference.starts_with('#') && !on_sheet.contains(fp.reference) &&
          footprint_in_bom(fp))
        extra.push_back(fp.reference);
    sort_by_designator(extra, [](const std::string& r) -> const std::string& { return r; });
    board_not_on_sheet = extra;
  } else {
    model.partsFrom = std::string(kPartsFromFootprints);
    for (const ScannedFootprint& fp : footprints) {
      if (fp.reference.empty() || fp.reference.starts_with('#')) continue;
      OrderPart part;
      part.ref = fp.reference;
      part.value = fp.value;
      part.fields.assign(fp.properties.begin(), fp.properties.end());
      part.dnp = has_attribute(fp, "dnp") || marked_dnp_by_field(part.fields);
      part.description = first_field_value(part.fields, kOrderDescriptionNames);
      part.footprint = fp.footprint;
      part.position = position_of(fp.reference);
      part.excludedFromBom = !footprint_in_bom(fp);
      part.excludedFromPos = has_attribute(fp, "exclude_from_pos_files");
      model.parts.push_back(std::move(part));
    }
  }
  sort_by_designator(model.parts, [](const OrderPart& p) -> const std::string& { return p.ref; });

  BomGrouping grouped = group_bom_lines(model.parts);
  json checks = *grouped.checks;
  checks["sheetNotOnBoard"] = std::move(sheet_not_on_board);
  checks["boardNotOnSheet"] = std::move(board_not_on_sheet);
  model.lines = std::move(grouped.lines);
  model.checks = std::make_shared<const json>(std::move(checks));
  return model;
}

json fitted_parts(const json& snapshot) {
  static const json kNone = json::array();
  const json* comps = arg_ptr(snapshot, "components");
  const json& components = comps && comps->is_array() ? *comps : kNone;
  const std::vector<std::string> refs = excluded_part_refs(components);
  const std::set<std::string, std::less<>> excluded(refs.begin(), refs.end());
  json out = json::object();
  for (const char* list : {"components", "pads"}) {
    json& kept = out[list] = json::array();
    const json* items = arg_ptr(snapshot, list);
    if (!items || !items->is_array()) continue;
    for (const json& item : *items) {
      const json* ref = arg_ptr(item, "ref");
      if (!(ref && ref->is_string() && excluded.contains(ref->get<std::string>()))) kept.push_back(item);
    }
  }
  return out;
}

}  // namespace kcore
