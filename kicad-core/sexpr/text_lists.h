#pragma once
// Lists found in s-expression text without building a tree, for quick looks
// at large board texts.

#include <string_view>
#include <vector>

namespace kcore {

// Every list headed `head`: "(head" followed by white space, a quote or the
// end, up to its balancing ")" outside quoted strings (to the end of the text
// when it never closes). The lists inside a found list are not searched.
std::vector<std::string_view> lists_headed(std::string_view text, std::string_view head);

}  // namespace kcore
