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
// mil, in, deg, ps or fs, names, operators), the shape of the expression,
// the objects A, B and L, and the functions KiCad knows with the arguments
// they need. Property names are not checked: KiCad's list of them depends on
// the kind of item.
std::optional<std::string> rule_condition_problem(std::string_view condition);

}  // namespace kcore
