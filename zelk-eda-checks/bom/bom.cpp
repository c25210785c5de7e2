// The bill of materials: lines by manufacturer part number (or by value and
// footprint), their checks, a variant's not-fitted parts and alternates, and
// the schematic-to-board cross-check by designator.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/part_rules/bom_groups.h"
#include "zelk-eda-checks/bom/bom.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace {

constexpr const char* kBomHint =
    "One line per manufacturer part number. Write files[] (bom.csv, bom-jlcpcb.csv + cpl-jlcpcb.csv for JLCPCB "
    "assembly, bom-mouser.csv and bom-digikey.csv for those sites' BOM tools). checks: parts with no MPN or "
    "distributor number (find them with zelk-parts-search and write them back with sheet_params), lines that mix "
    "values for one part number (checks.inconsistent), JLCPCB lines with no LCSC number, and parts on the sheets but "
    "not the board or the other way round.";

constexpr const char* kCrossCheckHint =
    "onSheetNotOnBoard: update the board from the schematic (update_pcb). onBoardNotOnSheet: parts placed by hand or "
    "left after a schematic change; remove them (remove_parts) or add them to a sheet. Parts kept out of the BOM by "
    "kind are not counted as missing from the board.";

bool bom_designator_less(const std::string& a, const std::string& b) { return designator_text_less(a, b); }

json sorted_designators(std::vector<std::string> list) {
  std::stable_sort(list.begin(), list.end(), bom_designator_less);
  return list;
}

bool purchased(const BomPart& p) { return !p.dnp && !p.excluded && !marked_not_purchased(p.params); }

struct LineField {
  const char* key;
  BomField field;
};
constexpr LineField kLineFields[] = {{"mpn", BomField::Mpn},
                                     {"manufacturer", BomField::Manufacturer},
                                     {"mouser", BomField::Mouser},
                                     {"digikey", BomField::Digikey},
                                     {"lcsc", BomField::Lcsc}};

struct Grouped {
  json lines = json::array();
  json inconsistent = json::array();
};

Grouped group_bom_lines(const std::vector<BomPart>& parts) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(parts.size());
  for (const BomPart& p : parts) {
    if (p.dnp || p.excluded) {
      keys.emplace_back();
      continue;
    }
    keys.push_back(kcore::part_rules::bom_line_key(
        kcore::part_rules::BomLineKey::PartNumberOrValue,
        {.value = part_value(p),
         .footprint = p.footprint,
         .mpn = param_by_names(p.params, BomField::Mpn),
         .manufacturer = param_by_names(p.params, BomField::Manufacturer)}));
  }
  const kcore::part_rules::BomPartLines grouped = kcore::part_rules::group_bom_parts(
      keys,
      [&](std::size_t a, std::size_t b) { return bom_designator_less(parts[a].designator, parts[b].designator); });
  Grouped out;
  std::vector<json> lines;
  lines.reserve(grouped.lines.size());
  for (const std::vector<std::size_t>& indices : grouped.lines) {
    json designators = json::array();
    for (std::size_t i : indices) designators.push_back(parts[i].designator);
    const BomPart& first = parts[indices.front()];
    const std::string description = first.description.empty() ? param_by_names(first.params, BomField::Description)
                                                               : first.description;
    json line = {{"quantity", indices.size()},
                 {"designators", designators},
                 {"value", part_value(first)},
                 {"comment", first.value},
                 {"description", description},
                 {"sourceLibrary", first.source_library},
                 {"managed", first.managed},
                 {"package", param_by_names(first.params, BomField::Package)},
                 {"libReference", first.lib_ref},
                 {"purchase", !marked_not_purchased(first.params)}};
    auto settle = [&](const char* name, auto&& value_of) {
      std::vector<std::string> values;
      for (std::size_t i : indices) values.push_back(value_of(parts[i]));
      values = kcore::part_rules::distinct_field_values(std::move(values));
      line[name] = values.empty() ? std::string() : values.front();
      if (values.size() >= 2)
        out.inconsistent.push_back({{"field", name}, {"designators", designators}, {"values", values}});
    };
    for (const LineField& f : kLineFields)
      settle(f.key, [&](const BomPart& p) { return param_by_names(p.params, f.field); });
    settle("footprint", [](const BomPart& p) { return p.footprint; });
    lines.push_back(std::move(line));
  }
  for (std::size_t i : grouped.order) out.lines.push_back(std::move(lines[i]));
  return out;
}

json bom_checks(const std::vector<BomPart>& parts, const json& lines, const json& inconsistent, bool with_board,
                const std::vector<std::string>& board_not_on_sheet) {
  std::vector<std::string> missing_mpn, missing_manufacturer, missing_mouser, missing_digikey, missing_lcsc, dnp,
      excluded_kinds, not_purchased, sheet_not_on_board;
  for (const BomPart& p : parts) {
    if (purchased(p)) {
      auto missing = [&](BomField f, std::vector<std::string>& list) {
        if (param_by_names(p.params, f).empty()) list.push_back(p.designator);
      };
      missing(BomField::Mpn, missing_mpn);
      missing(BomField::Manufacturer, missing_manufacturer);
      missing(BomField::Mouser, missing_mouser);
      missing(BomField::Digikey, missing_digikey);
      missing(BomField::Lcsc, missing_lcsc);
    }
    if (p.dnp) dnp.push_back(p.designator);
    else if (p.excluded) excluded_kinds.push_back(p.designator);
    else if (marked_not_purchased(p.params)) not_purchased.push_back(p.designator);
    if (with_board && !p.placement && !p.excluded) sheet_not_on_board.push_back(p.designator);
  }
  json without_lcsc = json::array();
  for (const json& line : lines)
    if (line["purchase"].get<bool>() && line["lcsc"].get<std::string>().empty())
      without_lcsc.push_back({{"designators", line["designators"]}, {"mpn", line["mpn"]}, {"value", line["value"]}});
  const bool ready = without_lcsc.empty();
  return {{"missingMpn", sorted_designators(missing_mpn)},
          {"missingManufacturer", sorted_designators(missing_manufacturer)},
          {"missingPartNumbers",
           {{"mouser", sorted_designators(missing_mouser)},
            {"digikey", sorted_designators(missing_digikey)},
            {"lcsc", sorted_designators(missing_lcsc)}}},
          {"inconsistent", inconsistent},
          {"dnp", sorted_designators(dnp)},
          {"excludedKinds", sorted_designators(excluded_kinds)},
          {"notPurchased", sorted_designators(not_purchased)},
          {"jlcpcb", {{"ready", ready}, {"linesWithoutLcsc", std::move(without_lcsc)}}},
          {"sheetNotOnBoard", sorted_designators(sheet_not_on_board)},
          {"boardNotOnSheet", board_not_on_sheet}};
}

// The variant's not-fitted parts become DNP; its alternates are listed for
// the parts they name and change no line.
json apply_variant(const json& variant, std::vector<BomPart>& parts) {
  std::set<std::string> not_fitted;
  for (const json& v : array_at(variant, "notFitted")) not_fitted.insert(ascii_upper(json_value_text(&v)));
  std::map<std::string, std::string> alternates;
  if (const json* alt = member(variant, "alternates"); alt && alt->is_array()) {
    for (const json& a : *alt) {
      const json* part = member(a, "part");
      alternates[ascii_upper(json_value_text(member(a, "designator")))] =
          json_value_text(part && !part->is_null() ? part : member(a, "fields"));
    }
  } else if (alt && alt->is_object()) {
    for (const auto& [k, v] : alt->items()) alternates[ascii_upper(k)] = json_value_text(&v);
  }
  json applied = json::array();
  for (BomPart& p : parts) {
    const std::string key = ascii_upper(p.designator);
    if (not_fitted.count(key)) p.dnp = true;
    if (const auto it = alternates.find(key); it != alternates.end())
      applied.push_back({{"designator", p.designator}, {"alternatePart", it->second}});
  }
  return applied;
}

std::uint64_t boards_arg(const json* args) {
  const json* b = args ? member(*args, "boards") : nullptr;
  if (b && b->is_number_unsigned()) return b->get<std::uint64_t>();
  if (b && b->is_number_integer() && b->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(b->get<std::int64_t>());
  return 1;
}

}  // namespace

json bom(const json& input) {
  json failure;
  const std::optional<std::vector<json>> sheet_parts =
      required_sheet_components(input, "pass the sheets' parts (every sheet, with their parameters) as sheetParts", failure);
  if (!sheet_parts) return failure;
  if (std::optional<json> failed = failed_companion(input, "board")) return std::move(*failed);
  const std::optional<json> board = arg_payload(input, "board");
  const bool with_board = board && board->is_object();

  BomParts records;
  if (std::optional<json> bad = build_bom_parts(*sheet_parts, with_board ? &*board : nullptr, records))
    return std::move(*bad);

  const json* args = member(input, "args");
  const json* variant = args ? member(*args, "variant") : nullptr;
  json alternates = json::array();
  json variant_name = nullptr;
  if (variant && variant->is_object()) {
    alternates = apply_variant(*variant, records.parts);
    if (const json* name = member(*variant, "name")) variant_name = *name;
  }

  Grouped grouped = group_bom_lines(records.parts);
  std::size_t fitted = 0;
  for (const BomPart& p : records.parts) fitted += !p.dnp && !p.excluded;
  const std::uint64_t boards = boards_arg(args);
  json checks = bom_checks(records.parts, grouped.lines, grouped.inconsistent, with_board, records.board_not_on_sheet);
  json files = bom_csv_files(grouped.lines, bom_cpl_rows(records.parts), boards, JlcFootprintCell::LibraryId);
  const std::size_t line_count = grouped.lines.size();
  return {{"success", true},
          {"variant", std::move(variant_name)},
          {"lines", std::move(grouped.lines)},
          {"lineCount", line_count},
          {"fittedParts", fitted},
          {"checks", std::move(checks)},
          {"alternates", std::move(alternates)},
          {"boards", boards},
          {"files", std::move(files)},
          {"_hint", kBomHint}};
}

json cross_check(const json& input) {
  json failure;
  const std::optional<std::vector<json>> sheet_parts =
      required_sheet_components(input, "pass the sheets' parts as sheetParts", failure);
  if (!sheet_parts) return failure;
  const json board = board_of(input);
  if (is_failed_reply(board)) return board;

  BomParts records;
  if (std::optional<json> bad = build_bom_parts(*sheet_parts, &board, records)) return std::move(*bad);
  std::size_t matched = 0;
  std::vector<std::string> missing;
  for (const BomPart& p : records.parts) {
    if (p.placement) ++matched;
    else if (!p.excluded) missing.push_back(p.designator);
  }
  return {{"success", true},
          {"schematicComponents", records.parts.size()},
          {"boardComponents", matched + records.board_not_on_sheet.size()},
          {"matched", matched},
          {"onSheetNotOnBoard", sorted_designators(missing)},
          {"onBoardNotOnSheet", records.board_not_on_sheet},
          {"_hint", kCrossCheckHint}};
}

}  // namespace edachecks
