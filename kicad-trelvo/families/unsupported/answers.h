#pragma once
// Verbs of the Morvane Standard that KiCad has no use for: each answers why
// and which verb to call instead.

#include <span>
#include <string_view>

namespace trelvo {

struct UnsupportedVerb {
  std::string_view verb;
  std::string_view why;
  std::string_view instead;
};

// The 13 rows in table order.
std::span<const UnsupportedVerb> unsupported_table();

}  // namespace trelvo
