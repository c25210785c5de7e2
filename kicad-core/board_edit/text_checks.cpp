#include "kicad-core/board_edit/text_checks.h"

#include <algorithm>
#include <vector>

#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/scan.h"

namespace kcore {

namespace scan = sexpr_scan;

namespace {

// The token tree's pass, without the tree: nesting as deep as its builder
// allows, and the heads of the root's list children.
BoardTextShape token_rules_shape(std::string_view s, bool* root_closed_early) {
  BoardTextShape shape;
  const std::size_t n = s.size();
  std::size_t depth = 0, i = 0;
  while (true) {
    i = scan::skip_unicode_ws(s, i);
    if (i >= n) return shape;  // lists still open end with the text
    const char c = s[i];
    if (c == '(') {
      if (depth + 1 > scan::kMaxDepth + 1) {
        shape.too_deep = true;
        return shape;
      }
      ++depth;
      ++i;
      if (depth == 2) {
        const std::size_t h = scan::skip_unicode_ws(s, i);
        if (h < n && s[h] != '"' && s.substr(h, scan::scan_bare_lenient(s, h) - h) == "module")
          shape.module_lists = true;
      }
      continue;
    }
    if (c == ')') {
      if (depth == 0) return shape;  // a stray ")" first is the root atom
      ++i;
      if (--depth == 0) {
        if (root_closed_early) *root_closed_early = !scan::all_unicode_ws(s.substr(i));
        return shape;
      }
      continue;
    }
    if (depth > scan::kMaxDepth) {
      shape.too_deep = true;
      return shape;
    }
    if (c == '"') {
      const std::size_t close = scan::scan_quoted(s, i).close;
      i = close == scan::npos ? n : close + 1;
    } else {
      i = scan::scan_bare_lenient(s, i);
    }
    if (depth == 0) return shape;
  }
}

}  // namespace

std::optional<std::string> span_tree_error(std::string_view s) {
  std::size_t pos = scan::skip_strict_ws(s, 0);
  const std::size_t n = s.size();
  if (pos >= n) return std::string("empty input");
  std::vector<std::size_t> open;  // where each open list starts
  open.reserve(scan::kMaxDepth + 2);
  while (true) {
    if (open.size() > scan::kMaxDepth) return std::string("nesting too deep");
    const char c = s[pos];
    if (c == '(') {
      open.push_back(pos);
      ++pos;
    } else if (c == ')') {
      return "unexpected ) at byte " + std::to_string(pos);
    } else {
      if (c == '"') {
        const scan::QuotedScan q = scan::scan_quoted(s, pos);
        if (q.close == scan::npos) return "unterminated string at byte " + std::to_string(pos);
        pos = q.close + 1;
      } else {
        pos = scan::scan_bare_strict(s, pos, false);
      }
      if (open.empty()) return std::nullopt;
    }
    while (true) {
      pos = scan::skip_strict_ws(s, pos);
      if (pos >= n) return "unclosed list starting at byte " + std::to_string(open.back());
      if (s[pos] != ')') break;
      ++pos;
      open.pop_back();
      if (open.empty()) return std::nullopt;
    }
  }
}

BoardTextShape board_text_shape(std::string_view text) {
  bool early = false;
  BoardTextShape shape = token_rules_shape(text, &early);
  // parse_pcb reads KiCad 9's teardrop fault mended; so does this pass.
  if (early) {
    if (std::optional<FilterRatioRepair> repair = repair_filter_ratio(text))
      return token_rules_shape(repair->text, nullptr);
  }
  return shape;
}

std::optional<std::int64_t> board_file_version(std::string_view text) { return kicad_file_version(text); }

std::size_t board_max_line(std::optional<std::int64_t> version) {
  return kicad_max_line(version, kLastKicad9BoardVersion);
}

std::optional<LegacyBoardForm> legacy_board_form(std::string_view text, const BoardTextShape& shape) {
  const std::optional<std::int64_t> version = board_file_version(text);
  if (!shape.module_lists && !(version && *version < kFirstFootprintBoardVersion)) return std::nullopt;
  return LegacyBoardForm{version, shape.module_lists};
}

}  // namespace kcore
