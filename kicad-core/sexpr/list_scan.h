#pragma once
// One pass over a list of s-expression text that finds where it closes and
// where each of its direct child lists stands, without decoding or building
// anything. Library tables and symbol libraries are checked and cut into
// their items with it, so that the bytes between items stay as written.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kcore {

struct ListScan {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Offset of the list's ")"; npos when the text ends first.
  std::size_t close = npos;
  // Each direct child list as [offset of "(", offset just past ")"].
  struct Child {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Child> children;
  // The text ended inside a quoted string (a backslash makes the byte after
  // it ordinary, so a final backslash leaves the string open).
  bool unterminated_string = false;
  // When the list never closes: the "(" of the innermost list still open.
  std::size_t innermost_open = npos;
};

// Scans the list whose "(" stands at `open` (which must hold one).
ListScan scan_list_children(std::string_view text, std::size_t open);

}  // namespace kcore
