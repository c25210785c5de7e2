#pragma once
// The design rules a board answers to, read from its project: the net class
// of a net (the project's explicit assignments, then its class patterns),
// and every rule grouped by kind in the order KiCad applies them (custom
// rules of the .kicad_dru, later rules first; then net classes; then the
// Board Setup minimums).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// The class record of a net ({"name": ...} and the class's own values when
// the project lists it): an explicit assignment first, then the first class
// pattern that matches (* and ? wildcards), else "Default". `project` may be null.
nlohmann::json netclass_for_net(const nlohmann::json& project, std::string_view net);

// {"rulesByKind": {kind: [rule ...]}}; each rule has name, kind, constraint,
// enabled, priority (1 wins), scope1, scope2, min, opt, max (mm; null when
// not set) and source ("custom", "netclass" or "board"). A custom rules text
// that does not parse gives no custom rules and `customRulesError`.
nlohmann::json rules_by_kind(const nlohmann::json& project, const std::optional<std::string>& custom_rules);

// The project file beside a board (its stem with .kicad_pro), parsed; null
// when it is missing or not JSON.
nlohmann::json project_beside_board(const std::filesystem::path& board);
// The project's "Default" net class record; none when it lists none.
std::optional<nlohmann::json> default_netclass(const nlohmann::json& project);
// The board's minimum clearance and each net class's clearance as rule rows
// {kind "clearance", name, clearanceMm}; a class other than Default carries
// its name as scope1, so only the minimum and Default read as board-wide.
nlohmann::json project_clearances(const nlohmann::json& project);

}  // namespace kcore
