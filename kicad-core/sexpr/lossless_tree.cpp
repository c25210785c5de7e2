#include "kicad-core/sexpr/lossless_tree.h"

#include <cstdlib>
#include <new>
#include <ostream>

#include "kicad-core/sexpr/kicad_escapes.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"

namespace kcore {

namespace scan = sexpr_scan;

// ---- SexprText ----

void SexprText::init(std::string_view s) {
  if (s.size() <= 15) {
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    set_inline_len(s.size());
    return;
  }
  if (s.size() > 0xffffffffu) throw std::length_error("SexprText longer than 4 GiB");
  char* p = static_cast<char*>(std::malloc(s.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  const auto n = static_cast<std::uint32_t>(s.size());
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + 8, &n, sizeof n);
  raw_[15] = static_cast<char>(kHeapTag);
}

void SexprText::release() noexcept {
  if (on_heap()) std::free(const_cast<char*>(heap_ptr()));
  set_inline_len(0);
}

std::ostream& operator<<(std::ostream& os, const SexprText& t) { return os << t.view(); }

// ---- parsing ----

namespace {

std::string at_byte(std::string_view what, std::size_t offset) {
  return std::string(what) + " at byte " + std::to_string(offset);
}

CoreError parse_error(std::string message) { return core_error("", std::move(message)); }

SexprNode make_atom(std::string_view leading, std::string_view token) {
  SexprNode n;
  n.leading = leading;
  n.token = token;
  return n;
}

// Parses one node at `pos` (its leading white space already skipped) without
// recursion: open lists wait on a stack and their finished children on one
// shared scratch vector, so each list gets an exact-size child vector.
Result<SexprNode> parse_node(std::string_view s, std::size_t& pos, std::string_view first_leading) {
  struct Open {
    std::size_t open;     // offset of its "("
    std::size_t scratch;  // where its children start in `scratch`
    std::string_view leading;
  };
  std::vector<Open> stack;
  std::vector<SexprNode> scratch;
  const std::size_t n = s.size();
  std::string_view leading = first_leading;

  while (true) {
    // A node starts at pos.
    if (pos >= n) return parse_error("unexpected end of file");
    if (stack.size() > scan::kMaxDepth) return parse_error(at_byte("nesting too deep", pos));
    const char c = s[pos];
    SexprNode done;
    if (c == '(') {
      stack.push_back(Open{pos, scratch.size(), leading});
      ++pos;
    } else if (c == ')') {
      return parse_error(at_byte("unexpected ')'", pos));
    } else {
      std::size_t end;
      if (c == '"') {
        const scan::QuotedScan q = scan::scan_quoted(s, pos);
        if (q.close == scan::npos) return parse_error(at_byte("unterminated quoted string", pos));
        end = q.close + 1;
      } else {
        end = scan::scan_bare_strict(s, pos, true);
      }
      done = make_atom(leading, s.substr(pos, end - pos));
      pos = end;
      if (stack.empty()) return done;
      scratch.push_back(std::move(done));
    }
    // Inside the innermost open list: close lists or find the next child.
    while (true) {
      const std::size_t ws = pos;
      pos = scan::skip_strict_ws(s, pos);
      const std::string_view held = s.substr(ws, pos - ws);
      if (pos >= n)
        return parse_error("unbalanced s-expression: list opened at byte " +
                           std::to_string(stack.back().open) + " never closes");
      if (s[pos] != ')') {
        leading = held;
        break;
      }
      ++pos;
      const Open open = stack.back();
      stack.pop_back();
      SexprNode list;
      list.list = true;
      list.leading = open.leading;
      list.closing = held;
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

}  // namespace

Result<SexprDoc> parse_sexpr_file(std::string_view text) {
  std::size_t pos = scan::skip_strict_ws(text, 0);
  if (pos >= text.size() || text[pos] != '(')
    return parse_error("not an s-expression file (no opening paren)");
  Result<SexprNode> root = parse_node(text, pos, text.substr(0, pos));
  if (!root) return root.error();
  const std::string_view rest = text.substr(pos);
  if (!scan::all_unicode_ws(rest)) return parse_error("trailing content after the root list");
  SexprDoc doc;
  doc.root = std::move(*root);
  doc.trailing = rest;
  return doc;
}

Result<SexprNode> parse_sexpr_snippet(std::string_view text) {
  std::size_t pos = scan::skip_strict_ws(text, 0);
  Result<SexprNode> node = parse_node(text, pos, text.substr(0, pos));
  if (!node) return node.error();
  if (!scan::all_unicode_ws(text.substr(pos)))
    return parse_error(at_byte("trailing content after the s-expression", pos));
  return node;
}

Result<SexprForms> parse_sexpr_forms(std::string_view text) {
  SexprForms out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t ws = pos;
    pos = scan::skip_strict_ws(text, pos);
    if (pos >= text.size() || text[pos] == ')') {
      out.trailing = text.substr(ws);
      return out;
    }
    Result<SexprNode> form = parse_node(text, pos, text.substr(ws, pos - ws));
    if (!form) return form.error();
    out.forms.push_back(std::move(*form));
  }
}

// ---- writing ----

namespace {
std::size_t text_size(const SexprNode& node) {
  std::size_t n = node.leading.size();
  if (!node.list) return n + node.token.size();
  n += 2 + node.closing.size();
  for (const SexprNode& c : node.children) n += text_size(c);
  return n;
}
}  // namespace

void sexpr_write(const SexprNode& node, std::string& out) {
  out.append(node.leading.view());
  if (!node.list) {
    out.append(node.token.view());
    return;
  }
  out.push_back('(');
  for (const SexprNode& c : node.children) sexpr_write(c, out);
  out.append(node.closing.view());
  out.push_back(')');
}

std::string sexpr_to_text(const SexprDoc& doc) {
  std::string out;
  out.reserve(text_size(doc.root) + doc.trailing.size());
  sexpr_write(doc.root, out);
  out.append(doc.trailing.view());
  return out;
}

std::string sexpr_forms_to_text(const SexprForms& forms) {
  std::size_t size = forms.trailing.size();
  for (const SexprNode& f : forms.forms) size += text_size(f);
  std::string out;
  out.reserve(size);
  for (const SexprNode& f : forms.forms) sexpr_write(f, out);
  out.append(forms.trailing.view());
  return out;
}

namespace {
void write_compact(const SexprNode& node, std::string& out) {
  if (!node.list) {
    out.append(node.token.view());
    return;
  }
  out.push_back('(');
  bool first = true;
  for (const SexprNode& c : node.children) {
    if (!first) out.push_back(' ');
    first = false;
    write_compact(c, out);
  }
  out.push_back(')');
}
}  // namespace

std::string sexpr_compact_text(const SexprNode& node) {
  std::string out;
  write_compact(node, out);
  return out;
}

// ---- reading ----

std::optional<std::string_view> sexpr_head(const SexprNode& node) {
  if (!node.list || node.children.empty() || node.children[0].list) return std::nullopt;
  return node.children[0].token.view();
}

bool sexpr_head_is(const SexprNode& node, std::string_view name) {
  const auto head = sexpr_head(node);
  return head && *head == name;
}

const std::vector<SexprNode>& sexpr_children(const SexprNode& node) {
  static const std::vector<SexprNode> kNone;
  return node.list ? node.children : kNone;
}

std::optional<std::string_view> sexpr_atom_text(const SexprNode& node) {
  if (node.list) return std::nullopt;
  return node.token.view();
}

std::optional<std::string> sexpr_atom_unquoted(const SexprNode& node) {
  if (node.list) return std::nullopt;
  const std::string_view t = node.token.view();
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  append_kicad_unescaped(t.substr(1, t.size() - 2), out);
  return out;
}

std::optional<std::string> sexpr_arg(const SexprNode& node, std::size_t i) {
  if (!node.list || i + 1 >= node.children.size()) return std::nullopt;
  return sexpr_atom_unquoted(node.children[i + 1]);
}

std::optional<double> sexpr_arg_f64(const SexprNode& node, std::size_t i) {
  const auto a = sexpr_arg(node, i);
  if (!a) return std::nullopt;
  return parse_number_text(*a);
}

const SexprNode* sexpr_find_child(const SexprNode& node, std::string_view name) {
  if (!node.list) return nullptr;
  for (const SexprNode& c : node.children)
    if (sexpr_head_is(c, name)) return &c;
  return nullptr;
}

SexprNode* sexpr_find_child(SexprNode& node, std::string_view name) {
  return const_cast<SexprNode*>(sexpr_find_child(static_cast<const SexprNode&>(node), name));
}

std::optional<std::string> sexpr_child_value(const SexprNode& node, std::string_view name) {
  const SexprNode* c = sexpr_find_child(node, name);
  if (c == nullptr) return std::nullopt;
  return sexpr_arg(*c, 0);
}

std::optional<std::string> sexpr_uuid_child(const SexprNode& node) {
  for (std::string_view head : kItemIdHeads)
    if (auto v = sexpr_child_value(node, head)) return kicad_item_id(head, *v);
  return std::nullopt;
}

std::optional<std::pair<double, double>> sexpr_at_xy(const SexprNode& node) {
  const SexprNode* at = sexpr_find_child(node, "at");
  if (at == nullptr) return std::nullopt;
  const auto x = sexpr_arg_f64(*at, 0);
  const auto y = sexpr_arg_f64(*at, 1);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::optional<double> SexprNumericArgs::next() {
  if (!node_.list) return std::nullopt;
  while (pos_ < node_.children.size()) {
    const SexprNode& c = node_.children[pos_++];
    if (c.list) continue;
    if (auto v = parse_number_text(*sexpr_atom_unquoted(c))) return v;
  }
  return std::nullopt;
}

std::vector<double> sexpr_numeric_args(const SexprNode& node) {
  std::vector<double> out;
  SexprNumericArgs step(node);
  while (auto v = step.next()) out.push_back(*v);
  return out;
}

bool sexpr_is_locked(const SexprNode& node) {
  const SexprNode* locked = sexpr_find_child(node, "locked");
  if (locked == nullptr) return false;
  const auto arg = sexpr_arg(*locked, 0);
  return !arg || *arg != "no";
}

std::optional<std::size_t> child_index_by_uuid(const SexprNode& node, std::string_view uuid) {
  if (!node.list) return std::nullopt;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const SexprNode& c = node.children[i];
    if (!c.list) continue;
    const auto v = sexpr_uuid_child(c);
    if (v && same_item_id(*v, uuid)) return i;
  }
  return std::nullopt;
}

// ---- building and editing ----

SexprNode sexpr_atom(std::string_view token) {
  SexprNode n;
  n.token = token;
  return n;
}

SexprNode sexpr_quoted(std::string_view text) { return sexpr_atom(sexpr_quote(text)); }

SexprNode sexpr_number(double x) { return sexpr_atom(format_decimal4(x)); }

SexprNode sexpr_list(std::string_view keyword, std::vector<SexprNode> children) {
  SexprNode n;
  n.list = true;
  n.children.reserve(children.size() + 1);
  n.children.push_back(sexpr_atom(keyword));
  for (SexprNode& c : children) n.children.push_back(std::move(c));
  children.clear();
  return n;
}

std::string line_indent(std::size_t depth) {
  std::string s(depth + 1, '\t');
  s[0] = '\n';
  return s;
}

void relayout_children(SexprNode& node, std::size_t depth) {
  if (!node.list) return;
  bool has_list = false;
  bool prev_xy = false;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    SexprNode& c = node.children[i];
    if (!c.list) {
      c.leading = i == 0 ? "" : " ";
      prev_xy = false;
      continue;
    }
    has_list = true;
    const bool is_xy = sexpr_head_is(c, "xy");
    c.leading = (is_xy && prev_xy) ? SexprText(" ") : SexprText(line_indent(depth + 1));
    prev_xy = is_xy;
    relayout_children(c, depth + 1);
  }
  node.closing = has_list ? SexprText(line_indent(depth)) : SexprText();
}

void sexpr_indent(SexprNode& node, std::size_t depth) {
  node.leading = line_indent(depth);
  relayout_children(node, depth);
}

void sexpr_set_child(SexprNode& node, std::size_t i, SexprNode new_node) {
  if (!node.list || i + 1 >= node.children.size()) return;
  SexprNode& old = node.children[i + 1];
  new_node.leading = old.leading.empty() ? SexprText(" ") : std::move(old.leading);
  old = std::move(new_node);
}

std::vector<SexprNode>& root_children_mut(SexprDoc& doc) { return doc.root.children; }

// ---- quoting ----

std::string sexpr_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string sexpr_quote_simple(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string quote_sexpr_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- footprint-edit predicates ----

bool keep_unless_graphic_on_layer(std::string_view layer, const SexprNode& node) {
  static constexpr std::string_view kGraphics[] = {"fp_line", "fp_arc",  "fp_rect",
                                                   "fp_circle", "fp_poly", "fp_curve"};
  const auto head = sexpr_head(node);
  if (!head) return true;
  bool graphic = false;
  for (std::string_view g : kGraphics) graphic = graphic || *head == g;
  if (!graphic) return true;
  const auto on = sexpr_child_value(node, "layer");
  return !(on && *on == layer);
}

bool keep_unless_attr(const SexprNode& node) { return !sexpr_head_is(node, "attr"); }

bool keep_unless_model(const SexprNode& node) { return !sexpr_head_is(node, "model"); }

std::optional<SexprNode> next_pad_child_to_keep(const std::vector<SexprNode>& pad_children,
                                                std::size_t& cursor) {
  static constexpr std::string_view kWritten[] = {
      "at", "size", "drill", "layers", "roundrect_rratio", "remove_unused_layers", "uuid"};
  if (cursor < 4) cursor = 4;
  while (cursor < pad_children.size()) {
    const SexprNode& c = pad_children[cursor++];
    if (!c.list) continue;
    const auto head = sexpr_head(c);
    bool written = false;
    if (head)
      for (std::string_view w : kWritten) written = written || *head == w;
    if (!written) return c;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_pad_child(const std::vector<SexprNode>& children,
                                          std::string_view number, std::size_t& cursor) {
  while (cursor < children.size()) {
    const std::size_t i = cursor++;
    const SexprNode& c = children[i];
    if (!sexpr_head_is(c, "pad")) continue;
    const auto n = sexpr_arg(c, 0);
    if (n && *n == number) return i;
  }
  return std::nullopt;
}

}  // namespace kcore
