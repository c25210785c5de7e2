#include "kicad-core/sexpr/span_tree.h"

#include <algorithm>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"

namespace kcore {

namespace scan = sexpr_scan;

namespace {

CoreError span_error(std::string message) { return core_error("", std::move(message)); }

std::string decode_span_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    const char next = raw[++i];
    if (next == '"' || next == '\\') {
      out.push_back(next);
    } else if (next == 'n') {
      out.push_back('\n');
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

}  // namespace

Result<SpanNode> parse_span_tree(std::string_view s) {
  std::size_t pos = scan::skip_strict_ws(s, 0);
  const std::size_t n = s.size();
  if (pos >= n) return span_error("empty input");

  // Iterative: open lists wait on a stack, their finished children on one
  // shared scratch vector.
  struct Open {
    std::size_t start;
    std::size_t scratch;
  };
  std::vector<Open> stack;
  std::vector<SpanNode> scratch;
  while (true) {
    if (stack.size() > scan::kMaxDepth) return span_error("nesting too deep");
    const char c = s[pos];
    if (c == '(') {
      stack.push_back(Open{pos, scratch.size()});
      ++pos;
    } else if (c == ')') {
      return span_error("unexpected ) at byte " + std::to_string(pos));
    } else {
      SpanNode atom;
      atom.start = pos;
      if (c == '"') {
        const scan::QuotedScan q = scan::scan_quoted(s, pos);
        if (q.close == scan::npos)
          return span_error("unterminated string at byte " + std::to_string(pos));
        const std::string_view raw = s.substr(pos + 1, q.close - pos - 1);
        atom.text = q.has_escape ? decode_span_string(raw) : std::string(raw);
        atom.quoted = true;
        atom.end = q.close + 1;
      } else {
        atom.end = scan::scan_bare_strict(s, pos, false);
        atom.text = std::string(s.substr(pos, atom.end - pos));
      }
      pos = atom.end;
      if (stack.empty()) return atom;
      scratch.push_back(std::move(atom));
    }
    while (true) {
      pos = scan::skip_strict_ws(s, pos);
      if (pos >= n)
        return span_error("unclosed list starting at byte " + std::to_string(stack.back().start));
      if (s[pos] != ')') break;
      ++pos;
      const Open open = stack.back();
      stack.pop_back();
      SpanNode list;
      list.start = open.start;
      list.end = pos;
      list.children.reserve(scratch.size() - open.scratch);
      list.children.insert(list.children.end(),
                           std::make_move_iterator(scratch.begin() + open.scratch),
                           std::make_move_iterator(scratch.end()));
      scratch.resize(open.scratch);
      if (stack.empty()) return list;
      scratch.push_back(std::move(list));
    }
  }
}

void span_walk_lists(const SpanNode& node, const std::function<void(const SpanNode&)>& visit) {
  if (!node.is_list()) return;
  visit(node);
  for (const SpanNode& c : node.children) span_walk_lists(c, visit);
}

// ---- readers ----

std::optional<std::string_view> span_head(const std::vector<SpanNode>& children) {
  if (children.empty() || !children[0].text || children[0].quoted) return std::nullopt;
  return std::string_view(*children[0].text);
}

bool span_head_is(std::string_view name, const std::vector<SpanNode>& children) {
  const auto head = span_head(children);
  return head && *head == name;
}

std::optional<std::string_view> span_text_at(const std::vector<SpanNode>& children, std::size_t i) {
  if (i >= children.size() || !children[i].text) return std::nullopt;
  return std::string_view(*children[i].text);
}

std::optional<double> span_f64_at(const std::vector<SpanNode>& children, std::size_t i) {
  const auto t = span_text_at(children, i);
  if (!t) return std::nullopt;
  return parse_number_text(*t);
}

const SpanNode* span_find_child(const std::vector<SpanNode>& children, std::string_view name) {
  for (const SpanNode& c : children)
    if (c.is_list() && span_head_is(name, c.children)) return &c;
  return nullptr;
}

std::vector<const SpanNode*> span_children_named(const std::vector<SpanNode>& children,
                                                 std::string_view name) {
  std::vector<const SpanNode*> out;
  for (const SpanNode& c : children)
    if (c.is_list() && span_head_is(name, c.children)) out.push_back(&c);
  return out;
}

std::optional<std::string_view> span_child_value(const std::vector<SpanNode>& children,
                                                 std::string_view name) {
  const SpanNode* c = span_find_child(children, name);
  if (c == nullptr) return std::nullopt;
  return span_text_at(c->children, 1);
}

std::optional<std::string_view> span_uuid_child(const std::vector<SpanNode>& children) {
  if (auto v = span_child_value(children, "uuid")) return v;
  return span_child_value(children, "tstamp");
}

std::tuple<double, double, double> span_at(const std::vector<SpanNode>& children) {
  const SpanNode* at = span_find_child(children, "at");
  if (at == nullptr) return {0.0, 0.0, 0.0};
  return {span_f64_at(at->children, 1).value_or(0.0), span_f64_at(at->children, 2).value_or(0.0),
          span_f64_at(at->children, 3).value_or(0.0)};
}

std::optional<std::string_view> span_reference(const std::vector<SpanNode>& children) {
  for (const SpanNode* p : span_children_named(children, "property")) {
    const auto key = span_text_at(p->children, 1);
    if (key && *key == "Reference") return span_text_at(p->children, 2);
  }
  return std::nullopt;
}

// ---- editing ----

Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  for (const TextEdit& e : edits)
    if (e.start > e.end || e.end > source.size())
      return span_error("edit outside the text at byte " + std::to_string(e.start));
  std::string out;
  out.reserve(source.size());
  std::size_t cursor = 0;
  for (const TextEdit& e : edits) {
    if (e.start < cursor) return span_error("overlapping edits at byte " + std::to_string(e.start));
    out.append(source.substr(cursor, e.start - cursor));
    out.append(e.replacement);
    cursor = e.end;
  }
  out.append(source.substr(cursor));
  return out;
}

// ---- scans ----

std::vector<ByteSpan> top_level_spans(std::string_view text) {
  std::vector<ByteSpan> spans;
  std::size_t depth = 0;
  std::size_t span_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      if (depth == 1) span_start = i;
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
      if (depth == 1) spans.emplace_back(span_start, i + 1);
    }
  }
  return spans;
}

std::vector<ByteSpan> footprint_spans(std::string_view board) {
  std::vector<ByteSpan> out;
  for (const ByteSpan& s : top_level_spans(board))
    if (board.substr(s.first, s.second - s.first).starts_with("(footprint")) out.push_back(s);
  return out;
}

std::optional<ByteSpan> find_footprint_span(std::string_view board, std::string_view reference) {
  const std::string quoted = quote_sexpr_string(reference);
  const std::string property = "(property \"Reference\" " + quoted;
  const std::string fp_text = "(fp_text reference " + quoted;
  for (const ByteSpan& s : footprint_spans(board)) {
    const std::string_view item = board.substr(s.first, s.second - s.first);
    if (item.find(property) != std::string_view::npos ||
        item.find(fp_text) != std::string_view::npos)
      return s;
  }
  return std::nullopt;
}

std::optional<std::string> find_track_span(std::string_view board, std::string_view uuid) {
  Result<SpanNode> root = parse_span_tree(board);
  if (!root) return std::nullopt;
  for (const SpanNode& item : root->children) {
    if (!item.is_list()) continue;
    if (!span_head_is("segment", item.children) && !span_head_is("arc", item.children)) continue;
    const auto id = span_uuid_child(item.children);
    if (!id || *id != uuid) continue;
    std::size_t from = item.start;
    while (from > 0 && (board[from - 1] == ' ' || board[from - 1] == '\t')) --from;
    if (from > 0 && board[from - 1] == '\n') --from;
    std::string out;
    out.reserve(board.size());
    out.append(board.substr(0, from));
    out.append(board.substr(item.end));
    return out;
  }
  return std::nullopt;
}

namespace {
std::string_view trim_trailing_unicode_ws(std::string_view s) {
  // Walk forward so multi-byte white space is recognised; keep the end of the
  // last non-white character.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ws = scan::unicode_ws_len(s, i);
    if (ws != 0) {
      i += ws;
      continue;
    }
    ++i;
    keep = i;
  }
  return s.substr(0, keep);
}
}  // namespace

std::string append_board_items(std::string_view board, const std::vector<std::string>& items) {
  std::string_view body = trim_trailing_unicode_ws(board);
  const std::size_t last = body.rfind(')');
  if (last != std::string_view::npos) body = trim_trailing_unicode_ws(body.substr(0, last));
  std::string out;
  std::size_t extra = 4;
  for (const std::string& item : items) extra += item.size() + 1;
  out.reserve(body.size() + extra);
  out.append(body);
  out.push_back('\n');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(items[i]);
  }
  out.append("\n)\n");
  return out;
}

}  // namespace kcore
