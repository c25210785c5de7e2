// Purchasable BOM lines with the order checks, the parts of the assembler's
// placement list and the JSON copy of the BOM.
#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/order/order_model.h"
#include "kicad-core/part_rules/bom_groups.h"
#include "kicad-core/schematic/designators.h"

namespace kcore {

using nlohmann::json;

const std::vector<std::string_view> kOrderMpnNames = {
    "MPN",       "Manufacturer Part Number", "Manufacturer Part Number 1", "Mfr Part #",
    "Mfr. Part Number", "Mfr. Part #",        "MFR PN",                     "MFR_PN",
    "MANUFACTURER_PART_NUMBER", "Manufacturer_Part_Number", "Part Number", "PartNumber", "Part_Number"};
const std::vector<std::string_view> kOrderManufacturerNames = {
    "Manufacturer", "Manufacturer 1", "Manufacturer Name", "Manufacturer_Name", "Mfr", "MFR", "MANUFACTURER"};
const std::vector<std::string_view> kOrderMouserNames = {"Mouser Part #", "Mouser Part Number", "Mouser PN",
                                                         "MOUSER_PN", "Mouser"};
const std::vector<std::string_view> kOrderDigikeyNames = {"DigiKey Part #", "Digi-Key Part Number",
                                                          "DigiKey Part Number", "Digikey PN",
                                                          "DIGIKEY_PN", "DigiKey", "Digi-Key_PN"};
const std::vector<std::string_view> kOrderLcscNames = {"LCSC Part #", "LCSC", "LCSC Part", "LCSC_PN", "LCSC#",
                                                       "JLCPCB Part #", "JLC Part #", "JLCPCB Part", "JLCPCB",
                                                       "JLC"};
const std::vector<std::string_view> kOrderPackageNames = {"Package", "Case/Package", "PACKAGE"};
const std::vector<std::string_view> kOrderDescriptionNames = {"Description", "DESCRIPTION"};

namespace {

struct KeyedList {
  const char* key;
  const std::vector<std::string_view>* names;
};
const KeyedList kKeyedLists[] = {{"mpn", &kOrderMpnNames},
                                 {"manufacturer", &kOrderManufacturerNames},
                                 {"mouser", &kOrderMouserNames},
                                 {"digikey", &kOrderDigikeyNames},
                                 {"lcsc", &kOrderLcscNames}};

void sort_refs(json& refs) {
  std::vector<std::string> v = refs.get<std::vector<std::string>>();
  std::vector<std::pair<DesignatorKey, std::string>> keyed;
  for (std::string& r : v) keyed.emplace_back(upper_designator_sort_key(r), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return designator_order(a.first, b.first); });
  refs = json::array();
  for (auto& [k, r] : keyed) refs.push_back(std::move(r));
}

// The line's value of a field; an inconsistency record when its parts differ.
std::string settle(std::vector<std::string> values, const char* field, const json& designators, json& inconsistent) {
  values = part_rules::distinct_field_values(std::move(values));
  if (values.size() > 1)
    inconsistent.push_back({{"field", field}, {"designators", designators}, {"values", values}});
  return values.empty() ? std::string() : values.front();
}

}  // namespace

bool is_not_purchased(const PartFields& fields) {
  for (const auto* names : {&kOrderMpnNames, &kOrderManufacturerNames}) {
    const std::string v = ascii_lower(trim_ws(first_field_value(fields, *names)));
    if (v.empty()) continue;
    if (v.starts_with("none") || v == "n/a" || v == "na" || v == "-" || v.find("pcb copper") != std::string::npos ||
        v.find("not purchased") != std::string::npos || v.find("no part") != std::string::npos)
      return true;
  }
  return false;
}

std::string package_from_footprint(std::string_view footprint) {
  const auto colon = footprint.rfind(':');
  return std::string(colon == std::string_view::npos ? footprint : footprint.substr(colon + 1));
}

BomGrouping group_bom_lines(const std::vector<OrderPart>& parts) {
  std::vector<std::optional<std::string>> keys;
  std::vector<DesignatorKey> order;
  keys.reserve(parts.size());
  order.reserve(parts.size());
  for (const OrderPart& p : parts) {
    order.push_back(upper_designator_sort_key(p.ref));
    if (p.dnp || p.excludedFromBom) {
      keys.emplace_back();
      continue;
    }
    keys.push_back(part_rules::bom_line_key(part_rules::BomLineKey::PartNumberOrValue,
                                            {.value = p.value,
                                             .footprint = p.footprint,
                                             .mpn = first_field_value(p.fields, kOrderMpnNames),
                                             .manufacturer = first_field_value(p.fields, kOrderManufacturerNames)}));
  }
  const auto grouped = part_rules::group_bom_parts(
      keys, [&](std::size_t a, std::size_t b) { return designator_order(order[a], order[b]); });

  json inconsistent = json::array();
  std::vector<json> lines;
  lines.reserve(grouped.lines.size());
  for (const std::vector<std::size_t>& indices : grouped.lines) {
    std::vector<const OrderPart*> members;
    for (std::size_t i : indices) members.push_back(&parts[i]);
    const OrderPart& first = *members.front();
    json designators = json::array();
    for (const OrderPart* p : members) designators.push_back(p->ref);
    json line = {{"quantity", members.size()}, {"designators", designators}};
    for (const KeyedList& list : kKeyedLists) {
      std::vector<std::string> values;
      for (const OrderPart* p : members) values.push_back(first_field_value(p->fields, *list.names));
      line[list.key] = settle(std::move(values), list.key, designators, inconsistent);
    }
    std::vector<std::string> footprints;
    for (const OrderPart* p : members) footprints.push_back(p->footprint);
    const std::string footprint = settle(std::move(footprints), "footprint", designators, inconsistent);
    line["footprint"] = footprint;
    line["value"] = first.value;
    line["comment"] = first.value;
    line["description"] =
        first.description.empty() ? first_field_value(first.fields, kOrderDescriptionNames) : first.description;
    std::string package = first_field_value(first.fields, kOrderPackageNames);
    line["package"] = package.empty() ? package_from_footprint(footprint) : package;
    line["libReference"] = first.libsource;
    line["purchase"] = !is_not_purchased(first.fields);
    lines.push_back(std::move(line));
  }

  json dnp = json::array(), excluded = json::array(), not_purchased = json::array();
  json missing_mpn = json::array(), missing_maker = json::array();
  json missing_numbers = {{"mouser", json::array()}, {"digikey", json::array()}, {"lcsc", json::array()}};
  for (const OrderPart& p : parts) {
    if (p.dnp) {
      dnp.push_back(p.ref);
      continue;
    }
    if (p.excludedFromBom) {
      excluded.push_back(p.ref);
      continue;
    }
    if (is_not_purchased(p.fields)) {
      not_purchased.push_back(p.ref);
      continue;
    }
    if (first_field_value(p.fields, kOrderMpnNames).empty()) missing_mpn.push_back(p.ref);
    if (first_field_value(p.fields, kOrderManufacturerNames).empty()) missing_maker.push_back(p.ref);
    for (const KeyedList& list : kKeyedLists)
      if (missing_numbers.contains(list.key) && first_field_value(p.fields, *list.names).empty())
        missing_numbers[list.key].push_back(p.ref);
  }
  for (json* refs : {&dnp, &excluded, &not_purchased, &missing_mpn, &missing_maker, &missing_numbers["mouser"],
                     &missing_numbers["digikey"], &missing_numbers["lcsc"]})
    sort_refs(*refs);

  json out_lines = json::array(), without_lcsc = json::array();
  for (std::size_t i : grouped.order) {
    json& line = lines[i];
    if (line["purchase"].get<bool>() && line["lcsc"] == "")
      without_lcsc.push_back({{"designators", line["designators"]}, {"mpn", line["mpn"]}, {"value", line["value"]}});
    out_lines.push_back(std::move(line));
  }

  json checks = {{"missingMpn", std::move(missing_mpn)},
                 {"missingManufacturer", std::move(missing_maker)},
                 {"missingPartNumbers", std::move(missing_numbers)},
                 {"inconsistent", std::move(inconsistent)},
                 {"dnp", std::move(dnp)},
                 {"excludedKinds", std::move(excluded)},
                 {"notPurchased", std::move(not_purchased)},
                 {"jlcpcb", {{"ready", without_lcsc.empty()}, {"linesWithoutLcsc", without_lcsc}}}};
  return {std::make_shared<const json>(std::move(out_lines)), std::make_shared<const json>(std::move(checks))};
}

std::vector<const OrderPart*> placement_list_parts(const OrderModel& model) {
  std::vector<const OrderPart*> out;
  for (const OrderPart& p : model.parts) {
    // A footprint kept out of KiCad's own position files stays out of this one.
    if (p.dnp || p.excludedFromBom || p.excludedFromPos || !p.position || is_not_purchased(p.fields)) continue;
    out.push_back(&p);
  }
  return out;
}

std::string bom_json_text(const OrderModel& model, std::uint64_t boards) {
  const json bom_json = {{"boards", boards}, {"checks", *model.checks}, {"lines", *model.lines}};
  return bom_json.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kcore
