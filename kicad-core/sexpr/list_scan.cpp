#include "kicad-core/sexpr/list_scan.h"

#include "kicad-core/sexpr/scan.h"

namespace kcore {

ListScan scan_list_children(std::string_view text, std::size_t open) {
  ListScan scan;
  // Offsets of the lists still open, the scanned list first; depth never
  // recurses, so hostile nesting costs memory, not stack.
  std::vector<std::size_t> opened{open};
  std::size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const sexpr_scan::QuotedScan q = sexpr_scan::scan_quoted(text, i);
      if (q.close == sexpr_scan::npos) {
        scan.unterminated_string = true;
        return scan;
      }
      i = q.close + 1;
      continue;
    }
    if (c == '(') {
      opened.push_back(i);
    } else if (c == ')') {
      const std::size_t from = opened.back();
      opened.pop_back();
      if (opened.empty()) {
        scan.close = i;
        return scan;
      }
      if (opened.size() == 1) scan.children.push_back({from, i + 1});
    }
    ++i;
  }
  scan.innermost_open = opened.back();
  return scan;
}

}  // namespace kcore
