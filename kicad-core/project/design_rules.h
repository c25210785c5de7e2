#pragma once
// The design rules a board answers to, read from and written into its
// project file (.kicad_pro): the net classes with their patterns and explicit
// assignments, which class a net falls in, the board-wide constraints and
// predefined sizes of Board Setup, and every rule grouped by kind in the
// order KiCad applies them (custom rules of the .kicad_dru, later rules
// first; then net classes; then the Board Setup minimums).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// Equal as stored in a project file: a whole number and a fraction of the
// same amount differ (KiCad writes 1 and 1.0 apart), in lists and objects too.
bool stored_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// ---- net classes ----

// One of the twelve values a class carries that callers may set, with its
// argument name (camelCase) and the key KiCad stores it under.
struct NetclassField {
  std::string_view arg;
  std::string_view stored;
  bool integer = false;  // stored as a whole number (priority, wire and bus widths)
};
// The twelve, in the order they are applied and reported: clearance,
// trackWidth, viaDiameter, viaDrill, microviaDiameter, microviaDrill,
// diffPairWidth, diffPairGap, diffPairViaGap, wireWidth, busWidth, priority.
std::span<const NetclassField> netclass_fields();

// KiCad's own Default class (clearance 0.2, track 0.2, via 0.6/0.3, priority
// 2147483647, ...): what a net gets when the project lists no class.
nlohmann::json builtin_netclass();
// The project's classes, in file order; none when it lists none.
nlohmann::json netclass_list(const nlohmann::json& project);
// The first class whose name is exactly `name`, or null.
const nlohmann::json* find_netclass(const nlohmann::json& classes, std::string_view name);
// A class as replies show it: name (null when absent), then each of the
// twelve values it holds under its camelCase name, as stored.
nlohmann::json netclass_summary(const nlohmann::json& cls);
// The classes in the order rules take them: ascending priority, a class
// without a whole-number priority after all that have one, Default last;
// classes that tie keep their file order.
nlohmann::json netclasses_by_priority(const nlohmann::json& classes);

// Which class each net falls in, with the project's patterns compiled once.
// A net's explicit assignment wins when its first named class exists; else
// every pattern that matches it (KiCad's reading, see net_patterns.h) and
// names an existing class competes, and the lowest priority number wins
// (ties: the earlier pattern); else the project's Default class, or
// builtin_netclass() when it has none. A net without a name is always in
// Default, as in KiCad.
class NetclassResolver {
 public:
  explicit NetclassResolver(const nlohmann::json& project);
  ~NetclassResolver();
  NetclassResolver(const NetclassResolver&) = delete;
  NetclassResolver& operator=(const NetclassResolver&) = delete;

  // The record of a net's class (snake_case keys): the named class as
  // stored, with each value KiCad enforces on the net. KiCad merges every
  // class that claims a net (explicit and pattern, best priority first) and
  // takes each value from the first that sets it, else from Default; so a
  // net two classes claim gets values from both, under the one name above.
  nlohmann::json class_for(std::string_view net) const;
  // The existing classes that claim the net, in that merge order (indices
  // in netclass_list() order); none for a net no class claims.
  std::vector<std::size_t> claimants(std::string_view net) const;
  // The class index in netclass_list() order; none for the built-in record.
  std::optional<std::size_t> class_index(std::string_view net) const;
  // Whether the pattern at `index` (among the entries that name a class and
  // a pattern, in file order) matches the net.
  bool pattern_matches(std::size_t index, std::string_view net) const;
  // class_index() from the answers of pattern_matches() for every pattern.
  std::optional<std::size_t> class_index(std::string_view net, const std::vector<bool>& pattern_hits) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The class record of one net (see NetclassResolver). `project` may be null.
nlohmann::json netclass_for_net(const nlohmann::json& project, std::string_view net);

// The net names of a board file, in the board's order, without the empty
// name; none when the file cannot be read or parsed.
std::vector<std::string> board_net_names(const std::filesystem::path& board);

// The read form of the project's net classes for these board nets: classes
// (each with its patterns and their matching nets, explicitNets, nets,
// netCount, and mergedNets: {net, classes (those claiming it, in merge
// order), values (what KiCad enforces)} for each of its nets whose values
// are not all the class's own), classCount, patternCount, boardNetCount and
// raw (the stored net_settings, or null). Each net is classified once.
nlohmann::json netclass_report(const nlohmann::json& project, const std::vector<std::string>& board_nets);

// Creates or updates one class; `values` pairs an index into
// netclass_fields() with its new value, in field order.
struct NetclassUpdate {
  std::string name;
  std::vector<std::pair<std::size_t, double>> values;
};
struct NetclassAssign {
  std::string netclass;
  std::vector<std::string> patterns;
};
struct NetclassUnassign {
  std::vector<std::string> patterns;
  std::optional<std::string> netclass;  // only that class's entries
};
// One call's edits; they apply in this order, each seeing the ones before.
struct NetclassEdit {
  std::optional<std::vector<NetclassUpdate>> set = std::nullopt;
  std::optional<NetclassAssign> assign = std::nullopt;
  std::optional<NetclassUnassign> unassign = std::nullopt;
  std::optional<std::string> remove = std::nullopt;
};
// Applies the edits to the project value and appends one change record per
// value moved. Fails with "unknown_netclass" (an assign to, or a remove of,
// a class the project lacks) or "invalid_remove" (Default); the project
// value is then part-edited and must be dropped. `project` is an object.
Status apply_netclass_edit(nlohmann::json& project, const NetclassEdit& edit, nlohmann::json& changes);

// ---- board constraints and predefined sizes ----

struct BoardConstraintKey {
  std::string_view arg;     // minClearance
  std::string_view stored;  // min_clearance, under board.design_settings.rules
};
// The sixteen board-wide constraints in report order.
std::span<const BoardConstraintKey> board_constraint_keys();
// The constraint a caller's key names (camelCase or stored), or null.
const BoardConstraintKey* find_board_constraint(std::string_view key);

// constraints (all sixteen, null when not stored), trackWidths, viaSizes,
// diffPairs (without KiCad's leading zero row) and rawRules. Never fails.
nlohmann::json board_settings_report(const nlohmann::json& project);

// "project_without_design_settings" when the project holds no
// board.design_settings object: KiCad writes it the first time it saves the
// board, and an edit must not invent the rest of it.
Status check_design_settings(const nlohmann::json& project);

struct ViaSize {
  double diameter = 0, drill = 0;
};
struct DiffPairSize {
  double width = 0, gap = 0, viaGap = 0;
};
// One call's edits of the board settings. A list replaces the stored list
// whole (KiCad's zero row is put back in front); `given` is the caller's
// value, shown unchanged in the change record.
struct BoardRulesEdit {
  std::optional<std::vector<std::pair<const BoardConstraintKey*, double>>> rules;
  std::optional<std::vector<double>> trackWidths;
  std::optional<std::vector<ViaSize>> viaSizes;
  std::optional<std::vector<DiffPairSize>> diffPairs;
  std::shared_ptr<const nlohmann::json> trackWidthsGiven, viaSizesGiven, diffPairsGiven;
};
// Applies the edits and appends the change records. Only the keys named are
// written; every other key of the design settings stays. Fails as
// check_design_settings does.
Status apply_board_rules_edit(nlohmann::json& project, const BoardRulesEdit& edit, nlohmann::json& changes);

// ---- rules by kind and the readers beside a board ----

// Every rule the board answers to, as rows grouped by kind: {rulesByKind
// {kind: [row ...]}, count, problems}. Rows: name, kind, constraint, enabled,
// source ("custom", "netclass" or "board"), scope1, scope2, comment and
// priority (1 wins, within the kind); custom rows add layer, severity, args
// and min / opt / max as written (null when absent) with minMm / optMm /
// maxMm where KiCad reads the bound as a length; net class rows carry opt and
// board rows min (mm). Order: custom rules (the later first), then net classes
// by priority, then the Board Setup minimums. A custom rules text with any
// problem gives no custom rows, its `problems` and `customRulesError` (the
// first). Never fails.
nlohmann::json rules_by_kind(const nlohmann::json& project, const std::optional<std::string>& custom_rules);

// The kind a constraint or setting key belongs to ("Clearance", "Width", ...);
// another key gives its underscore-separated words capitalised and joined.
std::string constraint_kind(std::string_view key);
// The text with a first letter a to z upper-cased.
std::string capitalize_first(std::string_view text);

// The project file beside a board (its stem with .kicad_pro), parsed; null
// when it is missing or not JSON.
nlohmann::json project_beside_board(const std::filesystem::path& board);
// The project's "Default" net class record; none when it lists none.
std::optional<nlohmann::json> default_netclass(const nlohmann::json& project);
// Each net class's clearance ("net class {name}", "?" for a class without a
// name), then the board's minimum clearance ("Board Setup minimum
// clearance"), as rule rows {kind "clearance", name, clearanceMm}. A class
// other than Default carries its name as scope1, so only the minimum and
// Default read as board-wide.
nlohmann::json project_clearances(const nlohmann::json& project);

}  // namespace kcore
