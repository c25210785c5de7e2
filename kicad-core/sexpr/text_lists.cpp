#include "kicad-core/sexpr/text_lists.h"

#include <string>

#include "kicad-core/sexpr/scan.h"

namespace kcore {

std::vector<std::string_view> lists_headed(std::string_view text, std::string_view head) {
  const std::string opening = "(" + std::string(head);
  std::vector<std::string_view> lists;
  std::size_t at = 0;
  while ((at = text.find(opening, at)) != std::string_view::npos) {
    const std::size_t after = at + opening.size();
    if (after < text.size() && !sexpr_scan::is_strict_ws(static_cast<unsigned char>(text[after])) &&
        text[after] != '"') {
      at = after;  // (zone_connect ...) is no (zone ...)
      continue;
    }
    int depth = 0;
    std::size_t i = at;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const std::size_t close = sexpr_scan::scan_quoted(text, i).close;
        if (close == sexpr_scan::npos) {
          i = text.size();
          break;
        }
        i = close;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    const std::size_t end = std::min(i + 1, text.size());
    lists.push_back(text.substr(at, end - at));
    at = end;
  }
  return lists;
}

}  // namespace kcore
