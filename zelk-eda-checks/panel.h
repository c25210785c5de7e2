#pragma once
// "panelize": a step-and-repeat panel plan of one board for the fab house
// JLCPCB (copies, rails, tooling holes, fiducials, V-score or tab separation,
// the house's panel rules with a verdict each). A plan only: nothing is drawn.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json panelize(const nlohmann::json& input);

// What JLCPCB's panel rules are judged on (millimetres).
struct PanelRuleFacts {
  bool tabs = false;  // false: V-score
  double boardWidth = 0, boardHeight = 0, panelWidth = 0, panelHeight = 0;
  double gap = 0, rail = 0;
  std::optional<double> thickness{}, nearestCopper{};
  std::uint64_t cutsX = 0, cutsY = 0;  // V-score lines each way
  std::optional<bool> outlineArcs{};   // none: the straight-edge rule is left out
};
// JLCPCB's rules for the panel's separation, each {rule, ok (null: a note),
// detail}, in report order.
nlohmann::json panel_rules(const PanelRuleFacts& facts);

}  // namespace edachecks
