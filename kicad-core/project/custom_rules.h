#pragma once
// The custom rules file of a project (.kicad_dru): a strict reader that lists
// every problem KiCad would refuse the file for, a writer of one rule from a
// JSON description, and splices that put rules into, over and out of a file's
// text while every other byte stays. KiCad silently drops a whole file it
// cannot read, so nothing is written that this reader rejects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct CustomRule {
  std::string name;  // decoded
  std::string text;  // the form's exact source, "(" to ")" inclusive
  std::size_t start = 0, end = 0;  // byte offsets of `text`; end is one past ")"
  std::optional<std::string> layer, condition, severity;
  // One object per (constraint ...) clause, in order: type, args (when any)
  // and one key per sub-list (min, opt, max, ...) holding its value as written.
  std::shared_ptr<const nlohmann::json> constraints;
};

struct CustomRulesFile {
  std::optional<std::int64_t> version;
  std::vector<CustomRule> rules;
};

// Either the file or every problem found, in file order (never both).
struct CustomRulesRead {
  std::optional<CustomRulesFile> file;
  std::vector<std::string> problems;
};

CustomRulesRead parse_custom_rules(std::string_view text);

// The 34 constraint types KiCad knows, sorted.
std::span<const std::string_view> custom_constraint_types();

// A decimal number with at most one unit (mm, mil, um, in, deg); "0.2 mm"
// passes, "0.1MM" does not.
bool is_number_with_unit(std::string_view text);

// A bound's text as KiCad's rule parser reads it: the value in mm (counts
// as they are, angles in degrees), or why KiCad refuses it and with it the
// whole file. A plain decimal with a leading digit: no exponent (KiCad's
// rules read "1e2mm" as nothing). A length needs "mm", "mil" or "in"; a bare
// number or another unit ("0.2", "200um", "1MM") is refused; a count and
// track_angle take no unit.
std::variant<double, std::string> custom_rule_bound(std::string_view type, std::string_view text);

// The text as a string token: backslashes doubled, quotes escaped, quoted.
std::string quote_dru_string(std::string_view text);

// Refuses ("invalid_value") a class, rule or layer name that holds a single
// or double quote, a backslash or a control character: KiCad's rule
// expressions have no escape for them, so such a name would change what a
// condition tests. `what` names the value in the message.
Status check_rule_name(std::string_view name, std::string_view what);

// [{name, layer, condition, severity, constraints, text}] in file order;
// absent optional values are null.
nlohmann::json custom_rules_json(const std::vector<CustomRule>& rules);

// One rule's text from {text} or {name, layer?, condition?, netclassPair?,
// severity?, constraints}. Failures: "invalid_rule" (details `known` for an
// unknown type, a layer KiCad does not know, a bound KiCad cannot read or
// outside the board range) and "invalid_value" (a name, layer or condition
// KiCad's rules cannot hold). Every length bound carries a unit: numbers are
// written in mm and a string without a unit is refused, since KiCad does not
// read a bare number as millimetres; counts and track_angle have none.
Result<std::string> format_custom_rule(const nlohmann::json& spec);

// The file text with the rule appended, or put over the rule of the same
// name when `replace`. Failures: "invalid_rule" (detail `problems`),
// "invalid_value" (the rule's name), "dru_invalid" (detail `problems`),
// "rule_exists".
Result<std::string> insert_custom_rule(std::string_view file_text, std::string_view rule_text, bool replace);

// The text without the rules of those names (each with the one line end
// after it), and the names removed in file order. Fails with "dru_invalid"
// (detail `problems`) when the text does not parse.
Result<std::pair<std::string, std::vector<std::string>>> remove_custom_rules(std::string_view file_text,
                                                                             const std::vector<std::string>& names);

// The rules of a board stepped into copies whose nets are renamed: each rule
// whose condition names a net (a quoted name or pattern compared with a
// NetName, or the argument of inDiffPair) is written once per copy in its
// place, named and conditioned with `rename(copy, text)` applied to its name
// and to each net it names (copies count from 1); every other byte stays.
// Without this a rule for one net silently stops applying once the net is
// renamed. Fails with "dru_invalid" (detail `problems`) when the text, or
// the text with its rules repeated, does not parse.
Result<std::string> repeat_net_rules_per_copy(std::string_view file_text, std::uint64_t copies,
                                              const std::function<std::string(std::uint64_t, std::string_view)>& rename);

}  // namespace kcore
