// The board-wide constraints and predefined sizes of a project file, as read
// and as edited.
#include <nlohmann/json.hpp>

#include "kicad-core/project/design_rules.h"

namespace kcore {
using nlohmann::json;

namespace {

constexpr BoardConstraintKey kBoardConstraints[] = {
    {"minClearance", "min_clearance"},
    {"minTrackWidth", "min_track_width"},
    {"minConnection", "min_connection"},
    {"minViaDiameter", "min_via_diameter"},
    {"minViaAnnularWidth", "min_via_annular_width"},
    {"minThroughHoleDiameter", "min_through_hole_diameter"},
    {"minHoleClearance", "min_hole_clearance"},
    {"minHoleToHole", "min_hole_to_hole"},
    {"minCopperEdgeClearance", "min_copper_edge_clearance"},
    {"minMicroviaDiameter", "min_microvia_diameter"},
    {"minMicroviaDrill", "min_microvia_drill"},
    {"minSilkClearance", "min_silk_clearance"},
    {"minTextHeight", "min_text_height"},
    {"minTextThickness", "min_text_thickness"},
    {"minGrooveWidth", "min_groove_width"},
    {"solderMaskToCopperClearance", "solder_mask_to_copper_clearance"},
};

const json& board_settings_member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const json& board_design_settings(const json& project) {
  return board_settings_member(board_settings_member(project, "board"), "design_settings");
}

bool board_zero(const json& value) { return value.is_number() && value.get<double>() == 0; }

// A stored list as reported: KiCad's leading zero row (tested on the first
// row only) left out, each row read by `row`.
template <class Row>
json board_list_report(const json& list, const char* zero_key, Row row) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& item = list[i];
    if (i == 0 && (zero_key ? board_zero(board_settings_member(item, zero_key)) : board_zero(item))) continue;
    out.push_back(row(item));
  }
  return out;
}

void board_replace_list(json& settings, const char* key, json list, const std::shared_ptr<const json>& given,
                        json& changes) {
  if (settings.contains(key) && stored_json_equal(settings[key], list)) return;
  changes.push_back({{"list", key}, {"to", given ? *given : json(nullptr)}});
  settings[key] = std::move(list);
}

}  // namespace

std::span<const BoardConstraintKey> board_constraint_keys() { return kBoardConstraints; }

const BoardConstraintKey* find_board_constraint(std::string_view key) {
  for (const BoardConstraintKey& c : kBoardConstraints)
    if (c.arg == key || c.stored == key) return &c;
  return nullptr;
}

json board_settings_report(const json& project) {
  const json& settings = board_design_settings(project);
  const json rules = settings.is_object() && settings.contains("rules") ? settings["rules"] : json::object();
  json constraints = json::object();
  for (const BoardConstraintKey& c : kBoardConstraints) {
    const json& v = board_settings_member(rules, std::string(c.stored).c_str());
    constraints[std::string(c.arg)] = rules.is_object() && rules.contains(c.stored) ? v : json(nullptr);
  }
  const auto field = [](const json& row, const char* key) { return board_settings_member(row, key); };
  return {{"constraints", std::move(constraints)},
          {"trackWidths", board_list_report(board_settings_member(settings, "track_widths"), nullptr,
                                            [](const json& w) { return w; })},
          {"viaSizes", board_list_report(board_settings_member(settings, "via_dimensions"), "diameter",
                                         [&](const json& r) {
                                           return json{{"diameter", field(r, "diameter")}, {"drill", field(r, "drill")}};
                                         })},
          {"diffPairs", board_list_report(board_settings_member(settings, "diff_pair_dimensions"), "width",
                                          [&](const json& r) {
                                            return json{{"width", field(r, "width")},
                                                        {"gap", field(r, "gap")},
                                                        {"viaGap", field(r, "via_gap")}};
                                          })},
          {"rawRules", rules}};
}

Status check_design_settings(const json& project) {
  if (board_design_settings(project).is_object()) return ok_status();
  return core_error("project_without_design_settings",
                    "the project file has no board.design_settings; open the board in KiCad once and save so KiCad "
                    "writes them");
}

Status apply_board_rules_edit(json& project, const BoardRulesEdit& edit, json& changes) {
  if (Status present = check_design_settings(project); !present) return present;
  json& settings = project["board"]["design_settings"];
  if (edit.rules) {
    json& rules = settings["rules"];
    if (!rules.is_object()) rules = json::object();
    for (const auto& [key, value] : *edit.rules) {
      const std::string stored(key->stored);
      const bool present = rules.contains(stored);
      if (present && rules[stored].is_number() && rules[stored].get<double>() == value) continue;
      changes.push_back({{"constraint", stored}, {"from", present ? rules[stored] : json(nullptr)}, {"to", value}});
      rules[stored] = value;
    }
  }
  if (edit.trackWidths) {
    json list = json::array({0.0});
    for (double w : *edit.trackWidths) list.push_back(w);
    board_replace_list(settings, "track_widths", std::move(list), edit.trackWidthsGiven, changes);
  }
  if (edit.viaSizes) {
    json list = json::array({{{"diameter", 0.0}, {"drill", 0.0}}});
    for (const ViaSize& v : *edit.viaSizes) list.push_back({{"diameter", v.diameter}, {"drill", v.drill}});
    board_replace_list(settings, "via_dimensions", std::move(list), edit.viaSizesGiven, changes);
  }
  if (edit.diffPairs) {
    json list = json::array({{{"gap", 0.0}, {"via_gap", 0.0}, {"width", 0.0}}});
    for (const DiffPairSize& d : *edit.diffPairs)
      list.push_back({{"gap", d.gap}, {"via_gap", d.viaGap}, {"width", d.width}});
    board_replace_list(settings, "diff_pair_dimensions", std::move(list), edit.diffPairsGiven, changes);
  }
  return ok_status();
}

}  // namespace kcore
