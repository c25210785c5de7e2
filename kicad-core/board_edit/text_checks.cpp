#include "kicad-core/board_edit/text_checks.h"

#include <algorithm>
#include <vector>

#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/span_tree.h"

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

// Reads `text` from `from` as whole nodes inside `open` open lists, by the
// span tree's rules, and says whether the run ends where a token (or the
// closing parenthesis of the list around it) starts at `until`, without a
// fault, a byte the token rules read as white space in a bare word, a list
// nested deeper than the trees allow, or a top-level item headed `module`.
bool run_lands_soundly(std::string_view text, std::size_t from, std::size_t open, std::size_t until) {
  const std::size_t base = open, n = text.size();
  std::size_t pos = from;
  while (true) {
    pos = scan::skip_strict_ws(text, pos);
    if (open == base) {
      if (pos == until) return true;
      if (pos > until) return false;
    }
    if (pos >= n) return false;
    const char c = text[pos];
    if (c == ')') {
      if (open == base) return false;
      --open;
      ++pos;
      continue;
    }
    if (open > scan::kMaxDepth) return false;
    if (c == '(') {
      ++open;
      ++pos;
      if (open == 2) {  // an item of the board: a (module ...) makes it legacy
        const std::size_t h = scan::skip_strict_ws(text, pos);
        if (h < n && text[h] != '"' && text.substr(h, scan::scan_bare_strict(text, h, false) - h) == "module")
          return false;
      }
      continue;
    }
    if (c == '"') {
      const std::size_t close = scan::scan_quoted(text, pos).close;
      if (close == scan::npos) return false;
      pos = close + 1;
      continue;
    }
    const std::size_t end = scan::scan_bare_strict(text, pos, false);
    for (std::size_t i = pos; i < end; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if ((b == 0x0b || b >= 0xc2) && scan::unicode_ws_len(text, i) != 0) return false;
    }
    pos = end;
  }
}

}  // namespace

BoardTextShape board_text_shape(std::string_view text, const SpanDoc& spans, bool* sound) {
  *sound = false;
  if (!spans.is_list() || !spans.lenient_reading_agrees() || !scan::all_unicode_ws(text.substr(spans.end)))
    return board_text_shape(text);
  // Both rule sets read these nodes, nested within the limit, and nothing
  // follows the root: no repair applies, and only the items' heads are left.
  BoardTextShape shape;
  for (const SpanNode& item : spans.children())
    if (item.is_list() && !item.children().empty() && !item.children()[0].is_list() &&
        !item.children()[0].quoted() && *item.children()[0].text() == "module")
      shape.module_lists = true;
  *sound = true;
  return shape;
}

std::optional<EditShapeRun> edit_shape_run(const SpanDoc& spans, std::string_view text, std::size_t edited_size,
                                           std::size_t front, std::size_t back) {
  if (front + back > std::min(text.size(), edited_size)) return std::nullopt;
  const std::size_t tail = text.size() - back;  // where the shared end starts in `text`
  // The deepest list whose "(" comes before the change and whose ")" after it.
  auto holds = [&](const SpanNode& n) { return n.is_list() && n.start < front && n.end - 1 >= tail; };
  if (!holds(spans)) return std::nullopt;
  const SpanNode* list = &spans;
  std::size_t open = 1;  // lists open inside `list`
  while (true) {
    const SpanList kids = list->children();
    const auto after = std::partition_point(kids.begin(), kids.end(), [&](const SpanNode& k) { return k.start < front; });
    if (after == kids.begin() || !holds(*(after - 1))) break;
    list = after - 1;
    ++open;
  }
  // Re-read from the end of the last child that ends before the change (its
  // closing byte is shared) to the first token at or after the shared end.
  const SpanList kids = list->children();
  const auto first = std::partition_point(kids.begin(), kids.end(), [&](const SpanNode& k) { return k.end < front; });
  const auto last = std::partition_point(kids.begin(), kids.end(), [&](const SpanNode& k) { return k.start < tail; });
  const std::size_t from = first == kids.begin() ? list->start + 1 : (first - 1)->end;
  const std::size_t stop = last == kids.end() ? list->end - 1 : last->start;
  const std::size_t until = stop + edited_size - text.size();
  if (until < from) return std::nullopt;
  return EditShapeRun{from, open, until};
}

bool edit_shape_run_lands(const EditShapeRun& run, std::string_view edited, std::size_t lo) {
  return lo <= run.from && run.until - lo <= edited.size() &&
         run_lands_soundly(edited, run.from - lo, run.open, run.until - lo);
}

bool item_text_keeps_board_shape(std::string_view item) {
  return !item.empty() && item.front() == '(' && item.back() == ')' && run_lands_soundly(item, 0, 1, item.size());
}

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
