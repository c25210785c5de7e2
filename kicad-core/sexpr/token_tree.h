#pragma once
// The token tree: a compact, read-only, lenient reading of s-expression text.
// Atoms hold their decoded text, lists their children; no layout survives.
// Readers that only look at a board take their facts from it. It never fails
// on malformed text: lists that never close end at the end of the text.
//
// Storage is one flat node array, the text (owned, or borrowed from the
// caller) and a small buffer of decoded strings, held by a TokenDoc and freed
// with it; a `TokenTree` is a cheap view of one node (16 bytes, copy freely).
// Views stay valid while their TokenDoc lives, also when the doc is moved.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcore {

namespace token_tree_detail {
struct Node {
  std::uint32_t a;  // atom: offset of its text (| kDecodedBit: in `decoded`); list: index of its first child
  std::uint32_t b;  // atom: text length | kAtomBit; list: child count
};
// A list whose children wait in the text (TokenTreePrune::fillPointsWait).
struct Waiting {
  std::uint32_t head;   // offset of its head word, which is its one node; its children's text follows it
  std::uint32_t end;    // up to its ")"
  std::uint32_t lists;  // how many of its children are lists
};
inline constexpr std::uint32_t kAtomBit = 0x80000000u;
inline constexpr std::uint32_t kDecodedBit = 0x80000000u;
struct FreeNodes {
  void operator()(Node* p) const;
};
struct Store {
  // Plain memory, not a vector: a board has millions of nodes, and the
  // builder writes each one once without zeroing the array first.
  std::unique_ptr<Node[], FreeNodes> nodes;
  std::size_t node_count = 0;
  std::size_t node_capacity = 0;
  std::string owned;        // the text, when the doc owns it
  std::string_view source;  // the text the atoms point into: `owned` or the caller's
  std::string decoded;      // quoted strings that held escapes, decoded
  std::vector<Waiting> waiting;  // in text order
};
}  // namespace token_tree_detail

class TokenChildren;
struct TokenWaitingList;

// Lists a reader never looks at, left out of the tree: a list at `minDepth`
// or deeper (the first list is depth 1) whose head is one of `heads` is
// stepped over by the same scanning rules, with no node. The facts may then
// miss what those lists held; nesting past the limit still fails the read.
//
// With `fillPointsWait` the (pts …) of a (filled_polygon …), most of a large
// board's nodes, keeps only its head when its children are plain lists of
// words (as KiCad writes fills): token_tree_waiting and
// token_tree_next_waiting_xy read its points from the text, as they would
// read from its nodes. Any other such list is read as usual.
struct TokenTreePrune {
  std::size_t minDepth = 2;
  std::span<const std::string_view> heads;
  bool fillPointsWait = false;
};

// One node of the tree, or none (a default-constructed view): the optional
// node of the readers below is a TokenTree that may be empty.
class TokenTree {
 public:
  TokenTree() = default;

  explicit operator bool() const { return store_ != nullptr; }
  bool present() const { return store_ != nullptr; }
  bool is_atom() const { return store_ && (node().b & token_tree_detail::kAtomBit); }
  bool is_list() const { return store_ && !(node().b & token_tree_detail::kAtomBit); }

  // The atom's decoded text; empty for a list or an absent node.
  std::string_view text() const {
    if (!is_atom()) return {};
    const token_tree_detail::Node& n = node();
    const char* base = (n.a & token_tree_detail::kDecodedBit) ? store_->decoded.data() : store_->source.data();
    return std::string_view(base + (n.a & ~token_tree_detail::kDecodedBit), n.b & ~token_tree_detail::kAtomBit);
  }
  // The list's children (head first); empty for an atom or an absent node.
  inline TokenChildren children() const;
  std::size_t size() const { return is_list() ? node().b : 0; }  // number of children
  inline TokenTree child(std::size_t i) const;  // absent when out of range

 private:
  friend class TokenChildren;
  friend class TokenDoc;
  friend std::optional<TokenWaitingList> token_tree_waiting(TokenTree list);
  TokenTree(const token_tree_detail::Store* s, std::uint32_t i) : store_(s), index_(i) {}
  const token_tree_detail::Node& node() const { return store_->nodes[index_]; }

  const token_tree_detail::Store* store_ = nullptr;
  std::uint32_t index_ = 0;
};

// A run of sibling nodes; also the cursor of the "remaining children" steps,
// which drop the children they pass from the front.
class TokenChildren {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TokenTree;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TokenTree;
    iterator() = default;
    TokenTree operator*() const { return TokenTree(store_, index_); }
    iterator& operator++() { ++index_; return *this; }
    iterator operator++(int) { iterator t = *this; ++index_; return t; }
    bool operator==(const iterator& o) const { return index_ == o.index_; }
   private:
    friend class TokenChildren;
    iterator(const token_tree_detail::Store* s, std::uint32_t i) : store_(s), index_(i) {}
    const token_tree_detail::Store* store_ = nullptr;
    std::uint32_t index_ = 0;
  };

  TokenChildren() = default;
  iterator begin() const { return iterator(store_, first_); }
  iterator end() const { return iterator(store_, first_ + count_); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  TokenTree operator[](std::size_t i) const {
    return i < count_ ? TokenTree(store_, first_ + static_cast<std::uint32_t>(i)) : TokenTree();
  }
  TokenTree front() const { return (*this)[0]; }
  // Drops the first n children (all of them when n is larger).
  void drop_front(std::size_t n) {
    const auto k = static_cast<std::uint32_t>(n < count_ ? n : count_);
    first_ += k;
    count_ -= k;
  }

 private:
  friend class TokenTree;
  TokenChildren(const token_tree_detail::Store* s, std::uint32_t first, std::uint32_t count)
      : store_(s), first_(first), count_(count) {}
  const token_tree_detail::Store* store_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

inline TokenChildren TokenTree::children() const {
  if (!is_list()) return {};
  const token_tree_detail::Node& n = node();
  return TokenChildren(store_, n.a, n.b);
}

inline TokenTree TokenTree::child(std::size_t i) const {
  if (!is_list()) return {};
  const token_tree_detail::Node& n = node();
  return i < n.b ? TokenTree(store_, n.a + static_cast<std::uint32_t>(i)) : TokenTree();
}

// What the pass that built a tree noticed beyond the tree, for readers that
// would otherwise scan the text again.
struct TokenTreeFacts {
  // Just past the ")" that closed the first list; none when it never
  // closed (or the first expression is an atom).
  std::optional<std::size_t> rootEnd;
  bool quoteInWord = false;  // a word held a double quote (a byte-wise scan starts a string there)
  // White space the strict readers read as part of a word (a vertical tab,
  // a Unicode space) stood outside strings: their nodes may differ.
  bool strictReadsOtherWords = false;
  // A bare word `filter_ratio` and a space right after a ")": the teardrop
  // fault KiCad 9 writes into boards, which their readers mend.
  bool filterRatioAfterClose = false;
};

// The reading of one whole text: owns every node. root() is absent when the
// text holds no token, or when nesting passes the depth limit (then
// nesting_too_deep() is true: hostile input, read as no tree at all).
class TokenDoc {
 public:
  TokenDoc() = default;
  TokenTree root() const {
    return store_ && has_root_ ? TokenTree(store_.get(), root_) : TokenTree();
  }
  explicit operator bool() const { return has_root_; }
  bool nesting_too_deep() const { return too_deep_; }
  const TokenTreeFacts& facts() const { return facts_; }
  // The text the atoms point into (the doc's own copy, or the caller's).
  std::string_view source() const;
  // Bytes held by the nodes and the text (what the tree costs in memory).
  std::size_t memory_bytes() const;

 private:
  friend TokenDoc build_token_doc(std::string owned, std::string_view borrowed, const TokenTreePrune* prune);
  std::unique_ptr<token_tree_detail::Store> store_;
  std::uint32_t root_ = 0;
  bool has_root_ = false;
  bool too_deep_ = false;
  TokenTreeFacts facts_;
};

// Reads the first expression of the text. Never fails: see TokenDoc.
// Escapes in strings decode as KiCad decodes them (append_kicad_unescaped:
// \n is a line break). Texts of 2 GiB or
// more are not read (no tree). The tree keeps the text as its storage:
// pass it by move to avoid a copy of a large board.
TokenDoc parse_token_tree(std::string text);
TokenDoc parse_token_tree(std::string_view text);
TokenDoc parse_token_tree(const char* text);
// The same without a copy: the doc reads the text where it lies, so the
// text must outlive the doc.
TokenDoc parse_token_tree_in_place(std::string_view text);
// The same two, leaving out the lists `prune` names.
TokenDoc parse_token_tree(std::string text, const TokenTreePrune& prune);
TokenDoc parse_token_tree_in_place(std::string_view text, const TokenTreePrune& prune);

// What parse_token_tree makes of a text, judged without building the tree.
struct TokenTreeShape {
  bool has_root = false;
  bool root_is_list = false;
  bool nesting_too_deep = false;
  bool root_closes = false;  // the first list's ")" stands before the text ends
};
TokenTreeShape token_tree_shape(std::string_view text);

// ---- readers (nodes may be absent; absent reads as none) ----

// Text of the first child when it is an atom.
inline std::optional<std::string_view> token_tree_head(TokenTree node) {
  const TokenTree first = node.child(0);
  if (!first.is_atom()) return std::nullopt;
  return first.text();
}
inline bool token_tree_has_head(TokenTree node, std::string_view name) {
  const TokenTree first = node.child(0);
  return first.is_atom() && first.text() == name;
}
// First child list whose head equals the name; absent when none.
TokenTree token_tree_find(TokenTree node, std::string_view name);
// Text of child i when it is an atom (child 0 is the head).
std::optional<std::string_view> token_tree_atom_at(TokenTree node, std::size_t i);
// Atom 1 of a node that may be absent.
std::optional<std::string_view> token_tree_opt_arg1(TokenTree node);
// The item's identity as KiCad reads it: its (uuid …), else its (tstamp …),
// through kicad_item_id.
std::optional<std::string> token_tree_uuid(TokenTree node);
// The children of a present list.
std::optional<TokenChildren> token_tree_list(TokenTree node);
// The text of a present atom.
std::optional<std::string_view> token_tree_as_atom(TokenTree node);
// token_tree_atom_at read as a number.
std::optional<double> token_tree_number_at(TokenTree node, std::size_t i);
// The same into `out` (untouched when child i is no number): the form for
// loops over many points.
bool token_tree_number_into(TokenTree node, std::size_t i, double& out);
// Atom 1 of a node that may be absent, read as a number.
std::optional<double> token_tree_opt_number1(TokenTree node);
// (number at 1, number at 2), as of (at x y) or (xy x y).
std::optional<std::pair<double, double>> token_tree_point(TokenTree node);
// Every child whose head equals the name, in order.
std::vector<TokenTree> token_tree_children_named(TokenTree node, std::string_view name);

// A list whose children wait in the text (TokenTreePrune::fillPointsWait):
// the text of its children, which holds only words, ASCII white space and
// lists of words, and how many of them are lists. None for any other node.
struct TokenWaitingList {
  std::string_view text;
  std::size_t lists = 0;
};
std::optional<TokenWaitingList> token_tree_waiting(TokenTree list);
// The next child (xy x y) of a waiting list's text from `at` on, read as
// token_tree_point reads that child's node; `at` then lies past it. False
// when no such child is left.
bool token_tree_next_waiting_xy(const TokenWaitingList& list, std::size_t& at, double& x, double& y);

// Steps over remaining children: each consumes the children it passes, up to
// and including the one it returns (or all of them when none matches).
// First child with that head whose atoms 1 and 2 are both numbers.
std::optional<std::pair<double, double>> token_tree_find_xy(TokenChildren& rest,
                                                            std::string_view name);
// Next child with that head whose atom 1 is exactly "Reference".
TokenTree find_reference_property(TokenChildren& rest, std::string_view head);
// Next child with that head whose atom 1 is exactly "reference".
TokenTree find_reference_fp_text(TokenChildren& rest, std::string_view head);

}  // namespace kcore
