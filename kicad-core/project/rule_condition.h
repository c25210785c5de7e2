#pragma once
// The expression of a custom rule's (condition "...") as KiCad's rule
// compiler reads it. KiCad drops the whole rules file when one condition does
// not compile, so DRC silently checks nothing: a rule is refused for it first.

#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// Why KiCad would not compile the condition, naming the character where it
// goes wrong; none when it reads. An empty condition reads (it matches
// everything). Checked: the tokens (single-quoted texts, numbers with mm,
// mil, in, deg, ps or fs, names, operators), the shape of the expression
// (one comparison between two && or ||), the objects A, B, AB and L, the
// property names KiCad 10 has for any board item, the functions it knows
// with the arguments they need, and a lone number without a unit, which
// KiCad refuses. Whether an item of a given kind has the property is left
// to KiCad (it reads as null there).
std::optional<std::string> rule_condition_problem(std::string_view condition);

}  // namespace kcore
