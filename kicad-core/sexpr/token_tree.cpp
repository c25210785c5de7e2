#include "kicad-core/sexpr/token_tree.h"

#include <algorithm>

#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"

namespace kcore {

using token_tree_detail::kAtomBit;
using token_tree_detail::kDecodedBit;
using token_tree_detail::Node;
using token_tree_detail::Store;

std::string_view TokenTree::text() const {
  if (!is_atom()) return {};
  const Node& n = node();
  const char* base = (n.a & kDecodedBit) ? store_->decoded.data() : store_->source.data();
  return std::string_view(base + (n.a & ~kDecodedBit), n.b & ~kAtomBit);
}

TokenChildren TokenTree::children() const {
  if (!is_list()) return {};
  const Node& n = node();
  return TokenChildren(store_, n.a, n.b);
}

std::size_t TokenTree::size() const { return is_list() ? node().b : 0; }

TokenTree TokenTree::child(std::size_t i) const { return children()[i]; }

std::string_view TokenDoc::source() const { return store_ ? store_->source : std::string_view(); }

std::size_t TokenDoc::memory_bytes() const {
  if (!store_) return 0;
  return store_->nodes.capacity() * sizeof(Node) + store_->owned.capacity() + store_->decoded.capacity();
}

namespace {

// Appends a quoted string's decoded content.
void decode_lenient(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    const char next = raw[i + 1];
    if (next == '"' || next == '\\') {
      out += next;
    } else {
      out += '\\';
      out += next;
    }
    ++i;
  }
}

struct FirstExpression {
  std::size_t nodes = 0;
  TokenTreeShape shape;
};

// The first expression's node count and shape: a quick pass with the
// builder's scanning rules, so the node array is allocated once at its exact
// size and a text can be judged without building its tree.
FirstExpression scan_first_expression(std::string_view s) {
  namespace scan = sexpr_scan;
  FirstExpression r;
  std::size_t depth = 0, i = 0;
  auto root = [&](bool list) {
    r.shape.has_root = true;
    r.shape.root_is_list = list;
    return r;
  };
  auto too_deep = [&] {
    r.shape = TokenTreeShape{};
    r.shape.nesting_too_deep = true;
    return r;
  };
  while (true) {
    i = scan::skip_unicode_ws(s, i);
    if (i >= s.size()) return depth > 0 ? root(true) : r;  // open lists end with the text
    const char c = s[i];
    ++r.nodes;
    if (c == '(') {
      if (depth + 1 > scan::kMaxDepth + 1) return too_deep();  // node at depth 401
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth == 0) return root(false);  // the stray ")" atom
      --r.nodes;                           // a close adds no node
      ++i;
      if (--depth == 0) return root(true);
      continue;
    }
    if (depth > scan::kMaxDepth) return too_deep();  // an atom at depth 401
    if (c == '"') {
      const std::size_t close = scan::scan_quoted(s, i).close;
      i = close == scan::npos ? s.size() : close + 1;
    } else {
      i = scan::scan_bare_lenient(s, i);
    }
    if (depth == 0) return root(false);
  }
}

// What a byte means to the lenient scan: part of a word, a parenthesis,
// ASCII white space, a byte that may start a Unicode space (then
// unicode_ws_len decides), or the double quote (ordinary inside a word).
enum LenientClass : unsigned char { kInWord = 0, kParenByte = 1, kAsciiSpace = 2, kMaybeSpace = 3, kQuoteByte = 4 };

struct LenientClasses {
  unsigned char of[256];
  constexpr LenientClasses() : of() {
    for (const char c : {'(', ')'}) of[static_cast<unsigned char>(c)] = kParenByte;
    for (int c = 0x09; c <= 0x0d; ++c) of[c] = kAsciiSpace;
    of[static_cast<unsigned char>(' ')] = kAsciiSpace;
    for (int c = 0xc2; c <= 0xe3; ++c) of[c] = kMaybeSpace;
    of[static_cast<unsigned char>('"')] = kQuoteByte;
  }
};
constexpr LenientClasses kLenient;

class Builder {
 public:
  // Atoms point into the text; quoted strings with escapes into the
  // store's buffer of decoded strings.
  Builder(Store& store, TokenTreeFacts& facts, const TokenTreePrune* prune)
      : s_(store.source), store_(store), facts_(facts), prune_(prune) {}

  // Builds the first expression in one pass; false when nesting went past
  // the limit.
  bool build(bool& has_root, std::uint32_t& root) {
    namespace scan = sexpr_scan;
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (true) {
      i = skip_space(i);
      if (i >= n) break;
      const char c = s_[i];
      if (c == '(') {
        if (open_.size() + 1 > scan::kMaxDepth + 1) return false;  // node at depth 401
        open_.push_back(static_cast<std::uint32_t>(pending_.size()));
        ++i;
        continue;
      }
      if (c == ')') {
        if (open_.empty()) {  // a stray ')' first is the atom ")"
          pending_.push_back(atom_node(i, 1));
          return finish_atom_root(has_root, root);
        }
        ++i;
        if (close_list(has_root, root)) {
          facts_.rootEnd = i;
          return true;
        }
        continue;
      }
      if (open_.size() > scan::kMaxDepth) return false;  // an atom at depth 401
      if (c == '"') {
        const scan::QuotedScan q = scan::scan_quoted(s_, i);
        const std::size_t stop = q.close == scan::npos ? n : q.close;
        const std::string_view raw = s_.substr(i + 1, stop - i - 1);
        if (q.has_escape) {
          const std::size_t at = store_.decoded.size();
          decode_lenient(raw, store_.decoded);
          pending_.push_back(atom_node(at, store_.decoded.size() - at));
          pending_.back().a |= kDecodedBit;
        } else {
          pending_.push_back(atom_node(i + 1, raw.size()));
        }
        i = q.close == scan::npos ? n : q.close + 1;
      } else {
        const std::size_t end = word_end(i);
        if (pruned_head(s_.substr(i, end - i))) {
          const std::optional<std::size_t> after = skip_list(end);
          if (!after) return false;
          open_.pop_back();
          i = *after;
          continue;
        }
        pending_.push_back(atom_node(i, end - i));
        i = end;
      }
      if (open_.empty()) return finish_atom_root(has_root, root);
    }
    // The text ran out: lists still open end here, innermost first.
    while (!open_.empty()) {
      if (close_list(has_root, root)) return true;
    }
    return true;
  }

 private:
  // skip_unicode_ws, noting Unicode white space the strict readers would
  // read as part of a word.
  std::size_t skip_space(std::size_t i) {
    const std::size_t n = s_.size();
    while (i < n) {
      const unsigned char cls = kLenient.of[static_cast<unsigned char>(s_[i])];
      if (cls == kAsciiSpace) {
        if (s_[i] == '\v') facts_.strictReadsOtherWords = true;
        ++i;
        continue;
      }
      if (cls != kMaybeSpace) break;
      const std::size_t len = sexpr_scan::unicode_ws_len(s_, i);
      if (len == 0) break;
      facts_.strictReadsOtherWords = true;
      i += len;
    }
    return i;
  }

  // scan_bare_lenient, noting a double quote inside the word.
  std::size_t word_end(std::size_t i) {
    const std::size_t n = s_.size();
    while (i < n) {
      const unsigned char cls = kLenient.of[static_cast<unsigned char>(s_[i])];
      if (cls == kInWord) {
        ++i;
        continue;
      }
      if (cls == kParenByte || cls == kAsciiSpace) break;
      if (cls == kMaybeSpace && sexpr_scan::unicode_ws_len(s_, i) != 0) break;
      if (cls == kQuoteByte) facts_.quoteInWord = true;
      ++i;
    }
    return i;
  }

  // Whether this word heads the innermost open list and prune names it.
  bool pruned_head(std::string_view word) const {
    if (!prune_ || open_.empty() || open_.back() != pending_.size()) return false;
    if (open_.size() < std::max<std::size_t>(2, prune_->minDepth)) return false;  // never the first list
    return std::find(prune_->heads.begin(), prune_->heads.end(), word) != prune_->heads.end();
  }

  // Steps over the rest of the innermost open list (still on open_) by the
  // builder's own rules: just past its ")", the end of the text when it never
  // closes, or none when its nesting passes the limit.
  std::optional<std::size_t> skip_list(std::size_t i) {
    namespace scan = sexpr_scan;
    const std::size_t n = s_.size();
    std::size_t inner = 0;
    while (true) {
      i = skip_space(i);
      if (i >= n) return n;
      const char c = s_[i];
      if (c == '(') {
        if (open_.size() + inner + 1 > scan::kMaxDepth + 1) return std::nullopt;
        ++inner;
        ++i;
        continue;
      }
      if (c == ')') {
        ++i;
        if (inner == 0) return i;
        --inner;
        continue;
      }
      if (open_.size() + inner > scan::kMaxDepth) return std::nullopt;
      if (c == '"') {
        const std::size_t close = scan::scan_quoted(s_, i).close;
        i = close == scan::npos ? n : close + 1;
      } else {
        i = word_end(i);
      }
    }
  }

  static Node atom_node(std::size_t start, std::size_t len) {
    return Node{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len) | kAtomBit};
  }

  bool finish_atom_root(bool& has_root, std::uint32_t& root) {
    root = static_cast<std::uint32_t>(store_.nodes.size());
    store_.nodes.push_back(pending_.back());
    pending_.pop_back();
    has_root = true;
    return true;
  }

  // Closes the innermost open list, moving its children into place so that
  // every list's children are contiguous. True when that was the root.
  bool close_list(bool& has_root, std::uint32_t& root) {
    const std::uint32_t from = open_.back();
    open_.pop_back();
    const auto first = static_cast<std::uint32_t>(store_.nodes.size());
    const auto count = static_cast<std::uint32_t>(pending_.size() - from);
    store_.nodes.insert(store_.nodes.end(), pending_.begin() + from, pending_.end());
    pending_.resize(from);
    const Node list{first, count};
    if (open_.empty()) {
      root = static_cast<std::uint32_t>(store_.nodes.size());
      store_.nodes.push_back(list);
      has_root = true;
      return true;
    }
    pending_.push_back(list);
    return false;
  }

  std::string_view s_;  // the text
  Store& store_;
  TokenTreeFacts& facts_;
  std::vector<std::uint32_t> open_;  // per open list: where its children start in pending_
  std::vector<Node> pending_;        // finished children of the open lists
  const TokenTreePrune* prune_;      // lists left out, or none
};

// Boards run 6 to 9 bytes a node: the node array is reserved from the text
// once, so it is filled in one pass and seldom grows.
constexpr std::size_t kTextBytesPerNode = 5;

}  // namespace

TokenDoc build_token_doc(std::string owned, std::string_view borrowed, const TokenTreePrune* prune) {
  TokenDoc doc;
  if (std::max(owned.size(), borrowed.size()) >= kAtomBit) return doc;
  doc.store_ = std::make_unique<Store>();
  doc.store_->owned = std::move(owned);
  doc.store_->source = doc.store_->owned.empty() ? borrowed : std::string_view(doc.store_->owned);
  doc.store_->nodes.reserve(doc.store_->source.size() / kTextBytesPerNode + 16);
  Builder b(*doc.store_, doc.facts_, prune);
  if (!b.build(doc.has_root_, doc.root_)) {
    doc.too_deep_ = true;
    doc.has_root_ = false;
    doc.store_.reset();
  }
  return doc;
}

TokenDoc parse_token_tree(std::string text) { return build_token_doc(std::move(text), {}, nullptr); }

TokenDoc parse_token_tree(std::string text, const TokenTreePrune& prune) {
  return build_token_doc(std::move(text), {}, &prune);
}

TokenDoc parse_token_tree_in_place(std::string_view text, const TokenTreePrune& prune) {
  return build_token_doc({}, text, &prune);
}

TokenDoc parse_token_tree(std::string_view text) { return parse_token_tree(std::string(text)); }

TokenDoc parse_token_tree_in_place(std::string_view text) { return build_token_doc({}, text, nullptr); }

TokenTreeShape token_tree_shape(std::string_view text) {
  if (text.size() >= kAtomBit) return {};
  return scan_first_expression(text).shape;
}

TokenDoc parse_token_tree(const char* text) { return parse_token_tree(std::string_view(text)); }

// ---- readers ----

std::optional<std::string_view> token_tree_head(TokenTree node) {
  const TokenTree first = node.child(0);
  if (!first.is_atom()) return std::nullopt;
  return first.text();
}

bool token_tree_has_head(TokenTree node, std::string_view name) {
  const auto head = token_tree_head(node);
  return head && *head == name;
}

TokenTree token_tree_find(TokenTree node, std::string_view name) {
  for (TokenTree c : node.children())
    if (token_tree_has_head(c, name)) return c;
  return {};
}

std::optional<std::string_view> token_tree_atom_at(TokenTree node, std::size_t i) {
  const TokenTree c = node.child(i);
  if (!c.is_atom()) return std::nullopt;
  return c.text();
}

std::optional<std::string_view> token_tree_opt_arg1(TokenTree node) {
  return token_tree_atom_at(node, 1);
}

std::optional<TokenChildren> token_tree_list(TokenTree node) {
  if (!node.is_list()) return std::nullopt;
  return node.children();
}

std::optional<std::string_view> token_tree_as_atom(TokenTree node) {
  if (!node.is_atom()) return std::nullopt;
  return node.text();
}

std::optional<double> token_tree_number_at(TokenTree node, std::size_t i) {
  const auto t = token_tree_atom_at(node, i);
  if (!t) return std::nullopt;
  return parse_number_text(*t);
}

std::optional<double> token_tree_opt_number1(TokenTree node) {
  return token_tree_number_at(node, 1);
}

std::optional<std::pair<double, double>> token_tree_point(TokenTree node) {
  const auto x = token_tree_number_at(node, 1);
  const auto y = token_tree_number_at(node, 2);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::vector<TokenTree> token_tree_children_named(TokenTree node, std::string_view name) {
  std::vector<TokenTree> out;
  for (TokenTree c : node.children())
    if (token_tree_has_head(c, name)) out.push_back(c);
  return out;
}

std::optional<std::pair<double, double>> token_tree_find_xy(TokenChildren& rest,
                                                            std::string_view name) {
  while (!rest.empty()) {
    const TokenTree c = rest.front();
    rest.drop_front(1);
    if (!token_tree_has_head(c, name)) continue;
    if (auto p = token_tree_point(c)) return p;
  }
  return std::nullopt;
}

namespace {
TokenTree find_with_arg1(TokenChildren& rest, std::string_view head, std::string_view arg1) {
  while (!rest.empty()) {
    const TokenTree c = rest.front();
    rest.drop_front(1);
    if (!token_tree_has_head(c, head)) continue;
    const auto a = token_tree_atom_at(c, 1);
    if (a && *a == arg1) return c;
  }
  return {};
}
}  // namespace

TokenTree find_reference_property(TokenChildren& rest, std::string_view head) {
  return find_with_arg1(rest, head, "Reference");
}

TokenTree find_reference_fp_text(TokenChildren& rest, std::string_view head) {
  return find_with_arg1(rest, head, "reference");
}

}  // namespace kcore
