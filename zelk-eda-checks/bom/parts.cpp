// The part records of the bill of materials and the cross-check: one per
// designator, merged from the sheets' units and the board's components.
#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/bom/bom.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace edachecks {

using nlohmann::json;

namespace {

std::string member_text(const json& row, std::string_view key) { return json_value_text(member(row, key)); }

std::string first_member_text(const json& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (std::string t = member_text(row, k); !t.empty()) return t;
  return {};
}

bool is_json_value(const json& row, std::string_view key, bool value) {
  const json* v = member(row, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

std::vector<std::pair<std::string, std::string>> own_params(const json& part) {
  std::vector<std::pair<std::string, std::string>> out;
  const json* params = member(part, "params");
  if (!params) return out;
  if (params->is_object()) {
    for (const auto& [k, v] : params->items()) out.emplace_back(k, json_value_text(&v));
  } else if (params->is_array()) {
    for (const json& row : *params)
      if (member(row, "value")) out.emplace_back(member_text(row, "name"), member_text(row, "value"));
  }
  return out;
}

bool excluded_from_bom(const json& part) {
  const json* kind = member(part, "kind");
  std::uint64_t k = 0;
  if (kind && kind->is_number_unsigned()) k = kind->get<std::uint64_t>();
  else if (kind && kind->is_number_integer() && kind->get<std::int64_t>() >= 0) k = static_cast<std::uint64_t>(kind->get<std::int64_t>());
  if (k == 2 || k == 4 || k == 5) return true;  // graphic, net tie and similar kinds are never bought
  if (is_json_value(part, "inBom", false)) return true;
  return is_json_value(part, "excludeFromBom", true);
}

constexpr std::string_view kMpnNames[] = {"MPN", "Manufacturer Part Number", "Manufacturer Part Number 1", "Mfr Part #",
                                          "Mfr. Part Number", "MFR PN", "MFR_PN", "MANUFACTURER_PART_NUMBER",
                                          "MANUFACTURER_PN", "Part Number", "PartNumber", "Part_Number"};
constexpr std::string_view kManufacturerNames[] = {"Manufacturer", "Manufacturer 1", "Manufacturer Name", "Mfr",
                                                   "MANUFACTURER", "MANUFACTURER_NAME"};
constexpr std::string_view kMouserNames[] = {"Mouser Part #", "Mouser Part Number", "Mouser PN", "MOUSER_PN", "Mouser"};
constexpr std::string_view kDigikeyNames[] = {"DigiKey Part #", "Digi-Key Part Number", "DigiKey Part Number",
                                              "Digikey PN", "DIGIKEY_PN", "DigiKey", "Digi-Key_PN"};
constexpr std::string_view kLcscNames[] = {"LCSC Part #", "LCSC", "LCSC Part", "LCSC_PN", "JLCPCB Part #", "JLC Part #", "JLCPCB"};
constexpr std::string_view kValueNames[] = {"Value", "VALUE"};
constexpr std::string_view kDescriptionNames[] = {"Description", "DESCRIPTION"};
constexpr std::string_view kPackageNames[] = {"Package", "Case/Package", "PACKAGE"};
constexpr std::string_view kDnpNames[] = {"DNP", "Do Not Populate", "DNF", "Do Not Fit"};
constexpr std::string_view kFittedNames[] = {"Fitted"};

std::span<const std::string_view> field_names(BomField field) {
  switch (field) {
    case BomField::Mpn: return kMpnNames;
    case BomField::Manufacturer: return kManufacturerNames;
    case BomField::Mouser: return kMouserNames;
    case BomField::Digikey: return kDigikeyNames;
    case BomField::Lcsc: return kLcscNames;
    case BomField::Value: return kValueNames;
    case BomField::Description: return kDescriptionNames;
    case BomField::Package: return kPackageNames;
    case BomField::Dnp: return kDnpNames;
    case BomField::Fitted: return kFittedNames;
  }
  return {};
}

}  // namespace

std::string json_value_text(const json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::string param_by_names(const std::vector<std::pair<std::string, std::string>>& params, BomField field) {
  for (std::string_view name : field_names(field))
    for (const auto& [n, v] : params) {
      if (!equals_ignore_ascii_case(n, name)) continue;
      std::string t = trim_space(v);
      if (!t.empty() && t[0] != '=') return t;
    }
  return {};
}

std::string part_value(const BomPart& part) {
  std::string v = param_by_names(part.params, BomField::Value);
  return v.empty() ? part.value : v;
}

bool marked_not_purchased(const std::vector<std::pair<std::string, std::string>>& params) {
  for (BomField f : {BomField::Mpn, BomField::Manufacturer}) {
    const std::string v = ascii_lower(param_by_names(params, f));
    if (v.starts_with("none") || v == "n/a" || v == "na" || v == "-" || v.find("pcb copper") != std::string::npos ||
        v.find("not purchased") != std::string::npos || v.find("no part") != std::string::npos)
      return true;
  }
  return false;
}

std::optional<json> build_bom_parts(const std::vector<json>& sheet_parts, const json* board, BomParts& out) {
  std::map<std::string, BomPart> records;
  for (const json& part : sheet_parts) {
    const std::string d = member_text(part, "designator");
    if (d.empty() || d.find('?') != std::string::npos) continue;
    auto [it, fresh] = records.try_emplace(ascii_upper(d));
    BomPart& r = it->second;
    if (fresh) {
      r.designator = d;
      r.value = first_member_text(part, {"comment", "value"});
      r.description = member_text(part, "description");
      r.lib_ref = first_member_text(part, {"libRef", "libReference", "libId"});
      r.managed = !member_text(part, "itemGuid").empty();
      r.source_library = member_text(part, "sourceLibrary");
      r.excluded = excluded_from_bom(part);
    }
    for (auto& [name, value] : own_params(part)) {
      const bool known = std::any_of(r.params.begin(), r.params.end(),
                                     [&name = name](const auto& p) { return equals_ignore_ascii_case(p.first, name); });
      if (!known) r.params.emplace_back(std::move(name), std::move(value));
    }
    if (is_json_value(part, "dnp", true)) r.dnp = true;
    if (r.footprint.empty()) r.footprint = first_member_text(part, {"footprint", "pattern"});
  }
  if (board) {
    const json& components = array_at(*board, "components");
    for (std::size_t i = 0; i < components.size(); ++i) {
      const json& c = components[i];
      const std::string ref = member_text(c, "ref");
      if (ref.empty()) continue;
      const json* side = member(c, "side");
      const BomPlacement p{num_at(c, "x"), num_at(c, "y"), num_at(c, "rotation"),
                           side && side->is_string() && side->get<std::string>() == "bottom"};
      for (const auto& [key, v] : {std::pair{"x", p.x}, std::pair{"y", p.y}, std::pair{"rotation", p.rotation}})
        if (!std::isfinite(v))
          return fail("bad_args", "board: components[" + std::to_string(i) + "]." + key + " (" + ref +
                                      ") is not a finite number");
      const auto it = records.find(ascii_upper(ref));
      if (it == records.end()) {
        out.board_not_on_sheet.push_back(ref);
        continue;
      }
      if (std::string pattern = member_text(c, "pattern"); !pattern.empty()) it->second.footprint = std::move(pattern);
      it->second.placement = p;
    }
  }
  for (auto& [key, r] : records) {
    const std::string dnp = ascii_lower(param_by_names(r.params, BomField::Dnp));
    if (dnp == "1" || dnp == "true" || dnp == "yes" || dnp == "y" || dnp == "dnp" || dnp == "x" ||
        equals_ignore_ascii_case(param_by_names(r.params, BomField::Fitted), "false"))
      r.dnp = true;
    out.parts.push_back(std::move(r));
  }
  std::stable_sort(out.board_not_on_sheet.begin(), out.board_not_on_sheet.end(),
                   [](const std::string& a, const std::string& b) { return designator_text_less(a, b); });
  return std::nullopt;
}

}  // namespace edachecks
