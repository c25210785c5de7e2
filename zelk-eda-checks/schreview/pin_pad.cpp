// Symbol pins against footprint pads, part by part, and the parts that stand
// only on the sheets or only on the board.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/part_rules/pin_pads.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/schreview/schreview.h"

namespace edachecks {

using nlohmann::json;

namespace {

constexpr const char* kPinPadHint =
    "pinsWithoutPad is a part whose footprint cannot carry every pin's net (a wrong footprint, or pin numbers that do "
    "not match): fix the footprint or the symbol (swap_footprint, build_footprint) before routing. padsWithoutPin is "
    "copper no net reaches. onSheetsOnly / onBoardOnly differ until update_pcb.";

}  // namespace

json pin_pad_check(const json& input) {
  const json board = board_of(input);
  if (is_failed_reply(board)) return board;
  json failure;
  const std::optional<std::vector<json>> parts = required_sheet_components(input, kNoSheetParts, failure);
  if (!parts) return failure;

  std::set<std::string> board_refs;
  for (const json& c : array_at(board, "components"))
    if (std::optional<std::string> ref = text_at(c, "ref")) board_refs.insert(*ref);
  std::map<std::string, std::vector<std::string>> board_pads;
  for (const json& p : array_at(board, "pads")) {
    const std::optional<std::string> ref = text_at(p, "ref");
    const std::optional<std::string> name = text_at(p, "name");
    if (ref && !ref->empty() && name) board_pads[*ref].push_back(*name);
  }
  std::map<std::string, std::vector<std::string>> sheet_pins;
  for (const json& part : *parts) {
    if (!sheet_part_has_pins(part)) continue;
    std::vector<std::string>& pins = sheet_pins[text_at(part, "designator").value_or("")];
    for (const json& p : array_at(part, "pins"))
      if (std::optional<std::string> n = text_at(p, "number")) pins.push_back(*n);
  }

  std::size_t matching = 0;
  bool ok = true;
  json mismatches = json::array(), on_sheets_only = json::array(), on_board_only = json::array();
  for (const auto& [ref, pins] : sheet_pins) {
    const auto found = board_pads.find(ref);
    if (found == board_pads.end()) {
      if (!board_refs.count(ref)) on_sheets_only.push_back(ref);
      continue;
    }
    const kcore::part_rules::PinPadMatch m = kcore::part_rules::match_pins_to_pads(
        pins, found->second, kcore::part_rules::PadNumberMatch::IgnoreAsciiCase);
    if (m.matches()) {
      ++matching;
      continue;
    }
    ok = ok && m.pins_without_pad.empty();
    mismatches.push_back({{"ref", ref}, {"pinsWithoutPad", m.pins_without_pad},
                          {"padsWithoutPin", m.pads_without_pin}, {"pins", m.pins.size()}, {"pads", m.pads.size()}});
  }
  for (const std::string& ref : board_refs)
    if (!sheet_pins.count(ref)) on_board_only.push_back(ref);
  return {{"success", true},
          {"ok", ok},
          {"partsChecked", matching + mismatches.size()},
          {"matching", matching},
          {"mismatches", std::move(mismatches)},
          {"onSheetsOnly", std::move(on_sheets_only)},
          {"onBoardOnly", std::move(on_board_only)},
          {"_hint", kPinPadHint}};
}

}  // namespace edachecks
