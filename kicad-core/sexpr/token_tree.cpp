#include "kicad-core/sexpr/token_tree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "kicad-core/sexpr/kicad_escapes.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-platform/speed_machinery.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kcore {

void token_tree_detail::FreeNodes::operator()(Node* p) const { kplat::free_large_block(p); }

using token_tree_detail::kAtomBit;
using token_tree_detail::kDecodedBit;
using token_tree_detail::Node;
using token_tree_detail::Store;
using token_tree_detail::Waiting;

std::string_view TokenDoc::source() const { return store_ ? store_->source : std::string_view(); }

std::size_t TokenDoc::memory_bytes() const {
  if (!store_) return 0;
  return store_->node_capacity * sizeof(Node) + store_->owned.capacity() + store_->decoded.capacity() +
         store_->waiting.capacity() * sizeof(Waiting);
}

namespace {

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
      if (--depth == 0) {
        r.shape.root_closes = true;
        return root(true);
      }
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
// ASCII white space (the vertical tab apart: strict readers keep it in a
// word), a byte that may start a Unicode space (then unicode_ws_len
// decides), or the double quote (ordinary inside a word).
enum LenientClass : unsigned char {
  kInWord = 0,
  kParenByte = 1,
  kAsciiSpace = 2,
  kMaybeSpace = 3,
  kQuoteByte = 4,
  kVerticalTab = 5
};

struct LenientClasses {
  unsigned char of[256];
  constexpr LenientClasses() : of() {
    for (const char c : {'(', ')'}) of[static_cast<unsigned char>(c)] = kParenByte;
    for (int c = 0x09; c <= 0x0d; ++c) of[c] = kAsciiSpace;
    of[0x0b] = kVerticalTab;
    of[static_cast<unsigned char>(' ')] = kAsciiSpace;
    for (int c = 0xc2; c <= 0xe3; ++c) of[c] = kMaybeSpace;
    of[static_cast<unsigned char>('"')] = kQuoteByte;
  }
};
constexpr LenientClasses kLenient;

// The bytes of a fill's points that the builder lets wait: ASCII white space
// (no vertical tab), parentheses and the bytes of numbers and plain words.
enum FillByte : unsigned char { kFillOther = 0, kFillSpace, kFillWord, kFillOpen, kFillClose };

struct FillBytes {
  unsigned char of[256];
  constexpr FillBytes() : of() {
    for (const char c : {'\t', '\n', '\f', '\r', ' '}) of[static_cast<unsigned char>(c)] = kFillSpace;
    for (int c = '0'; c <= '9'; ++c) of[c] = kFillWord;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kFillWord;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kFillWord;
    for (const char c : {'.', '-', '+', '_'}) of[static_cast<unsigned char>(c)] = kFillWord;
    of[static_cast<unsigned char>('(')] = kFillOpen;
    of[static_cast<unsigned char>(')')] = kFillClose;
  }
};
constexpr FillBytes kFillBytes;

// Eight bytes at a time (SWAR): each test below marks the lowest byte that
// matches exactly; marks above the first true one may be false, so only the
// lowest mark is ever used.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}
inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) { return zero_bytes(x ^ (kOnes * c)); }

// Marks the bytes that may end a bare word or need a closer look: below
// 0x21, 0x80 and up, a parenthesis or a double quote.
inline std::uint64_t word_stops(std::uint64_t x) {
  const std::uint64_t low = (x - kOnes * 0x21) & ~x & kHighs;
  const std::uint64_t paren = zero_bytes((x & ~kOnes) ^ (kOnes * 0x28));  // '(' 0x28 and ')' 0x29
  return low | (x & kHighs) | paren | bytes_equal(x, '"');
}

// The first byte from `p` that `stops` marks, eight bytes at a time; the
// last seven or fewer bytes before `end` are left to the caller's byte walk.
template <class Stops>
inline const char* skip_to_stop(const char* p, const char* end, Stops stops) {
  while (end - p >= 8) {
    if (const std::uint64_t marks = stops(load8(p))) return p + std::countr_zero(marks) / 8;
    p += 8;
  }
  return p;
}

// A growing array of nodes in plain memory: filled without zeroing first.
struct TokenNodeStack {
  Node* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  TokenNodeStack() = default;
  TokenNodeStack(const TokenNodeStack&) = delete;
  TokenNodeStack& operator=(const TokenNodeStack&) = delete;
  ~TokenNodeStack() { std::free(data); }
  void push(Node n) {
    if (size == capacity) [[unlikely]] grow(size + 1);
    data[size++] = n;
  }
  [[gnu::noinline]] void grow(std::size_t need) {
    std::size_t cap = capacity ? capacity : 256;
    while (cap < need) cap *= 2;
    auto* p = static_cast<Node*>(std::realloc(data, cap * sizeof(Node)));
    if (!p) throw std::bad_alloc();
    data = p;
    capacity = cap;
  }
};

class Builder {
 public:
  // Atoms point into the text; quoted strings with escapes into the
  // store's buffer of decoded strings.
  Builder(Store& store, TokenTreeFacts& facts, const TokenTreePrune* prune)
      : s_(store.source), begin_(store.source.data()), end_(begin_ + store.source.size()),
        store_(store), facts_(facts), prune_(prune),
        ahead_(store.nodes.get(), store.node_capacity * sizeof(Node), kplat::kWorstCaseBlockLead) {}

  // Builds the first expression in one pass; false when nesting went past
  // the limit.
  bool build(bool& has_root, std::uint32_t& root) {
    namespace scan = sexpr_scan;
    const char* p = begin_;
    while (true) {
      p = skip_space(p);
      if (p >= end_) break;
      const char c = *p;
      if (c == '(') {
        if (open_.size() + 1 > scan::kMaxDepth + 1) return false;  // node at depth 401
        open_.push_back(static_cast<std::uint32_t>(pending_.size));
        ++p;
        continue;
      }
      if (c == ')') {
        if (open_.empty()) {  // a stray ')' first is the atom ")"
          pending_.push(atom_node(p, 1));
          return finish_atom_root(has_root, root);
        }
        ++p;
        if (close_list(has_root, root)) {
          facts_.rootEnd = static_cast<std::size_t>(p - begin_);
          return true;
        }
        continue;
      }
      if (open_.size() > scan::kMaxDepth) return false;  // an atom at depth 401
      if (c == '"') {
        bool escaped = false;
        const char* close = quote_end(p + 1, escaped);
        const char* stop = close ? close : end_;
        if (escaped) {
          const std::size_t at = store_.decoded.size();
          append_kicad_unescaped(std::string_view(p + 1, static_cast<std::size_t>(stop - p - 1)), store_.decoded);
          Node n{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(store_.decoded.size() - at) | kAtomBit};
          n.a |= kDecodedBit;
          pending_.push(n);
        } else {
          pending_.push(atom_node(p + 1, static_cast<std::size_t>(stop - p - 1)));
        }
        p = close ? close + 1 : end_;
      } else {
        const char* end = word_end(p);
        if (prune_ && pruned_head(std::string_view(p, static_cast<std::size_t>(end - p)))) {
          const std::optional<std::size_t> after = skip_list(static_cast<std::size_t>(end - begin_));
          if (!after) return false;
          open_.pop_back();
          p = begin_ + *after;
          continue;
        }
        if (prune_ && prune_->fillPointsWait && fill_points_head(std::string_view(p, static_cast<std::size_t>(end - p)))) {
          if (const std::optional<Waiting> waiting = waiting_list(p, end)) {
            pending_.push(atom_node(p, static_cast<std::size_t>(end - p)));
            store_.waiting.push_back(*waiting);
            p = begin_ + waiting->end;  // its ")" closes it as usual
            continue;
          }
        }
        pending_.push(atom_node(p, static_cast<std::size_t>(end - p)));
        p = end;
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
  const char* skip_space(const char* p) {
    while (p < end_) {
      const unsigned char cls = kLenient.of[static_cast<unsigned char>(*p)];
      if (cls == kAsciiSpace) {
        ++p;
        continue;
      }
      if (cls == kVerticalTab) {
        facts_.strictReadsOtherWords = true;
        ++p;
        continue;
      }
      if (cls != kMaybeSpace) break;
      const std::size_t len = sexpr_scan::unicode_ws_len(s_, static_cast<std::size_t>(p - begin_));
      if (len == 0) break;
      facts_.strictReadsOtherWords = true;
      p += len;
    }
    return p;
  }

  // scan_bare_lenient, noting a double quote inside the word and the
  // teardrop fault.
  const char* word_end(const char* p) {
    const char* const end = bare_word_end(p);
    if (p > begin_ && p[-1] == ')') [[unlikely]] note_word_after_close(p, end);
    return end;
  }

  void note_word_after_close(const char* p, const char* end) {
    constexpr std::string_view kWord = "filter_ratio";
    if (static_cast<std::size_t>(end - p) == kWord.size() && end < end_ && *end == ' ' &&
        std::memcmp(p, kWord.data(), kWord.size()) == 0)
      facts_.filterRatioAfterClose = true;
  }

  const char* bare_word_end(const char* p) {
    while (true) {
      p = skip_to_stop(p, end_, word_stops);
      if (p >= end_) return end_;
      const unsigned char c = static_cast<unsigned char>(*p);
      const unsigned char cls = kLenient.of[c];
      if (cls == kParenByte || cls == kAsciiSpace || cls == kVerticalTab) return p;
      if (cls == kMaybeSpace && sexpr_scan::unicode_ws_len(s_, static_cast<std::size_t>(p - begin_)) != 0)
        return p;
      if (cls == kQuoteByte) facts_.quoteInWord = true;
      ++p;
    }
  }

  // scan_quoted from just past the opening quote: the closing quote, or
  // null when the string never closes; `escaped` when a backslash occurred.
  const char* quote_end(const char* p, bool& escaped) const {
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    for (std::size_t at = static_cast<std::size_t>(p - begin_);;) {
      at = sexpr_scan::next_of_three(begin_, at, size, '"', '\\', '"');  // stops only on these or the end
      if (at >= size) return nullptr;
      if (begin_[at] == '"') return begin_ + at;
      escaped = true;
      if (size - at <= 2) return nullptr;  // the escape takes the last byte (or runs past it)
      at += 2;
    }
  }

  // Whether this word heads the innermost open list and prune names it.
  bool pruned_head(std::string_view word) const {
    if (!prune_ || open_.empty() || open_.back() != pending_.size) return false;
    if (open_.size() < std::max<std::size_t>(2, prune_->minDepth)) return false;  // never the first list
    return std::find(prune_->heads.begin(), prune_->heads.end(), word) != prune_->heads.end();
  }

  std::string_view atom_text(const Node& n) const {
    const char* base = (n.a & kDecodedBit) ? store_.decoded.data() : begin_;
    return std::string_view(base + (n.a & ~kDecodedBit), n.b & ~kAtomBit);
  }

  // Whether this word heads the innermost open list, a (pts …) whose
  // parent is headed filled_polygon.
  bool fill_points_head(std::string_view word) const {
    if (word != "pts" || open_.size() < 2 || open_.back() != pending_.size) return false;
    const std::uint32_t parent = open_[open_.size() - 2];
    if (parent >= pending_.size) return false;  // the parent has no head
    const Node& head = pending_.data[parent];
    return (head.b & kAtomBit) && atom_text(head) == "filled_polygon";
  }

  // The innermost open list from just past its head word `word_end`, when
  // its children are words and lists of words, in bytes whose reading by the
  // rules above is plain (no string, no space a strict reader would keep in
  // a word, no word right after a ")" where the teardrop fault hides), up to
  // its own ")". Otherwise none, and the list is read as usual: the facts
  // and the nesting limit come out the same both ways.
  std::optional<Waiting> waiting_list(const char* head, const char* word_end) const {
    if (open_.size() + 1 > sexpr_scan::kMaxDepth) return std::nullopt;
    auto at = [this](const char* q) { return static_cast<std::uint32_t>(q - begin_); };
    std::uint32_t lists = 0;
    bool inner = false;
    for (const char* q = word_end; q < end_;) {
      switch (kFillBytes.of[static_cast<unsigned char>(*q)]) {
        case kFillSpace:
        case kFillWord:
          ++q;
          continue;
        case kFillOpen:
          if (inner) return std::nullopt;
          inner = true;
          ++lists;
          ++q;
          continue;
        case kFillClose:
          if (!inner) return Waiting{at(head), at(q), lists};
          inner = false;
          ++q;
          if (q < end_ && kFillBytes.of[static_cast<unsigned char>(*q)] == kFillWord) return std::nullopt;
          continue;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;  // it never closes
  }

  // Steps over the rest of the innermost open list (still on open_) by the
  // builder's own rules: just past its ")", the end of the text when it never
  // closes, or none when its nesting passes the limit.
  std::optional<std::size_t> skip_list(std::size_t i) {
    namespace scan = sexpr_scan;
    const std::size_t n = s_.size();
    std::size_t inner = 0;
    std::size_t plain_from = 0;  // no plain block starts before this
    while (true) {
      if (i >= plain_from) {
        const auto [to, retry_from] = pass_plain_blocks(i, inner);
        i = to;
        plain_from = retry_from;
      }
      i = static_cast<std::size_t>(skip_space(begin_ + i) - begin_);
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
        bool escaped = false;
        const char* close = quote_end(begin_ + i + 1, escaped);
        i = close ? static_cast<std::size_t>(close - begin_) + 1 : n;
      } else {
        i = static_cast<std::size_t>(word_end(begin_ + i) - begin_);
      }
    }
  }

  // From `i`, a token's start inside a list being skipped with `inner` of
  // its lists open, passes blocks of 16 bytes that hold only words, ASCII
  // white space, parentheses and whole strings (no vertical tab or byte from
  // 0x80 outside a string, no quote inside a word, no word right after a
  // ")"), and that neither close the skipped list nor come near the nesting
  // limit: the token walk would note no fact in them, so only their
  // parentheses are counted and their strings stepped over. Answers where
  // the walk goes on (the start of the word the last block stopped in) and
  // where the next such block may start (past the byte that stopped this).
  std::pair<std::size_t, std::size_t> pass_plain_blocks(std::size_t i, std::size_t& inner) const {
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 16;
    const std::size_t n = s_.size();
    // A word right after a ")" before the first block is the walk's: the
    // blocks look for it only after a ")" of their own.
    if (i > 0 && begin_[i - 1] == ')') return {i, i + 1};
    const std::size_t depth = open_.size();
    std::size_t at = i;
    std::size_t retry_from = n;
    const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')'), quote = _mm_set1_epi8('"');
    const __m128i vertical_tab = _mm_set1_epi8(0x0b), f = _mm_set1_epi8('f');
    auto mask = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    // The 16 bits of a mask counted in a few steps: without a popcount
    // instruction in the base x86-64 set, std::popcount is a library call.
    auto count = [](unsigned v) -> std::size_t {
      v = v - ((v >> 1) & 0x5555u);
      v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
      v = (v + (v >> 4)) & 0x0f0fu;
      return (v + (v >> 8)) & 0x1fu;
    };
    while (at + kBlock + 1 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin_ + at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin_ + at + 1));
      const unsigned opens = mask(_mm_cmpeq_epi8(x, open));
      const unsigned closes = mask(_mm_cmpeq_epi8(x, close));
      const unsigned quotes = mask(_mm_cmpeq_epi8(x, quote));
      // The teardrop fault is a word right after ")": filter_ratio.
      const unsigned looked_at =
          mask(_mm_cmpeq_epi8(x, vertical_tab)) | mask(x) | (closes & mask(_mm_cmpeq_epi8(next, f)));
      const unsigned stops = quotes | looked_at;
      const unsigned k = stops ? static_cast<unsigned>(std::countr_zero(stops)) : kBlock;
      const unsigned before = k == kBlock ? 0xffffu : (1u << k) - 1;
      const std::size_t opened = count(opens & before);
      const std::size_t closed = count(closes & before);
      if (closed > inner || depth + inner + opened > sexpr_scan::kMaxDepth) {
        retry_from = at + kBlock;
        break;
      }
      inner = inner + opened - closed;
      at += k;
      if (k == kBlock) continue;
      retry_from = at + 1;
      // A string starts at a quote after a space or a parenthesis; any other
      // quote, and every byte looked at closer, is the walk's.
      if (!(quotes >> k & 1) || at == i || depth + inner > sexpr_scan::kMaxDepth) break;
      const unsigned char prev = kLenient.of[static_cast<unsigned char>(begin_[at - 1])];
      if (prev != kAsciiSpace && prev != kParenByte) break;
      bool escaped = false;
      const char* closing = quote_end(begin_ + at + 1, escaped);
      if (!closing) break;
      at = static_cast<std::size_t>(closing - begin_) + 1;
      retry_from = n;
    }
    // Back to the start of the word it stopped in: its bytes hold no parenthesis.
    while (at > i && kLenient.of[static_cast<unsigned char>(begin_[at - 1])] == kInWord) --at;
    return {at, std::max(retry_from, at)};
#else
    (void)inner;
    return {i, s_.size()};
#endif
  }

  Node atom_node(const char* start, std::size_t len) const {
    return Node{static_cast<std::uint32_t>(start - begin_), static_cast<std::uint32_t>(len) | kAtomBit};
  }

  void put_nodes(const Node* from, std::size_t count) {
    if (count == 0) return;  // an empty list: `from` and the store may both be null
    if (store_.node_count + count > store_.node_capacity) grow_nodes(store_.node_count + count);
    std::memcpy(store_.nodes.get() + store_.node_count, from, count * sizeof(Node));
    store_.node_count += count;
    ahead_.filled_to(store_.node_count * sizeof(Node));
  }

  [[gnu::noinline]] void grow_nodes(std::size_t need) {
    ahead_.stop();  // before the block it works in moves
    std::size_t cap = std::max<std::size_t>(store_.node_capacity, 64);
    while (cap < need) cap += cap / 2;
    auto* p = static_cast<Node*>(kplat::realloc_large_block(store_.nodes.get(), cap * sizeof(Node)));
    if (!p) throw std::bad_alloc();
    (void)store_.nodes.release();
    store_.nodes.reset(p);
    store_.node_capacity = cap;
  }

  bool finish_atom_root(bool& has_root, std::uint32_t& root) {
    root = static_cast<std::uint32_t>(store_.node_count);
    put_nodes(&pending_.data[pending_.size - 1], 1);
    --pending_.size;
    has_root = true;
    return true;
  }

  // Closes the innermost open list, moving its children into place so that
  // every list's children are contiguous. True when that was the root.
  bool close_list(bool& has_root, std::uint32_t& root) {
    const std::uint32_t from = open_.back();
    open_.pop_back();
    const auto first = static_cast<std::uint32_t>(store_.node_count);
    const auto count = static_cast<std::uint32_t>(pending_.size - from);
    put_nodes(pending_.data + from, count);
    pending_.size = from;
    const Node list{first, count};
    if (open_.empty()) {
      root = static_cast<std::uint32_t>(store_.node_count);
      put_nodes(&list, 1);
      has_root = true;
      return true;
    }
    pending_.push(list);
    return false;
  }

  std::string_view s_;  // the text
  const char* begin_;
  const char* end_;
  Store& store_;
  TokenTreeFacts& facts_;
  std::vector<std::uint32_t> open_;  // per open list: where its children start in pending_
  TokenNodeStack pending_;                // finished children of the open lists
  const TokenTreePrune* prune_;      // lists left out, or none
  // The node array's fresh pages, faulted in beside the fill; it is sized
  // for the worst case, so only a little ahead of the nodes.
  kplat::FaultAhead ahead_;
};

// Boards run 6 to 9 bytes a node: the node array is reserved from the text
// once, so it is filled in one pass and seldom grows; what stays unused is
// handed back when the tree is built.
constexpr std::size_t kTextBytesPerNode = 5;

}  // namespace

TokenDoc build_token_doc(std::string owned, std::string_view borrowed, const TokenTreePrune* prune) {
  TokenDoc doc;
  if (std::max(owned.size(), borrowed.size()) >= kAtomBit) return doc;
  doc.store_ = std::make_unique<Store>();
  Store& store = *doc.store_;
  store.owned = std::move(owned);
  store.source = store.owned.empty() ? borrowed : std::string_view(store.owned);
  const std::size_t reserve = store.source.size() / kTextBytesPerNode + 16;
  store.nodes.reset(static_cast<Node*>(kplat::alloc_large_block(reserve * sizeof(Node))));
  if (!store.nodes) throw std::bad_alloc();
  store.node_capacity = reserve;
  Builder b(store, doc.facts_, prune);
  if (!b.build(doc.has_root_, doc.root_)) {
    doc.too_deep_ = true;
    doc.has_root_ = false;
    doc.store_.reset();
    return doc;
  }
  // Shrinking in place returns the untouched tail to the heap.
  if (store.node_capacity - store.node_count > 4096) {
    const std::size_t keep = std::max<std::size_t>(store.node_count, 1);
    if (auto* p = static_cast<Node*>(kplat::realloc_large_block(store.nodes.get(), keep * sizeof(Node)))) {
      (void)store.nodes.release();
      store.nodes.reset(p);
      store.node_capacity = keep;
    }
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

std::optional<TokenWaitingList> token_tree_waiting(TokenTree list) {
  if (!list.is_list() || list.size() != 1 || list.store_->waiting.empty()) return std::nullopt;
  const Node& head = list.store_->nodes[list.node().a];
  if (!(head.b & kAtomBit) || (head.a & kDecodedBit)) return std::nullopt;
  const std::vector<Waiting>& waiting = list.store_->waiting;
  const auto it = std::lower_bound(waiting.begin(), waiting.end(), head.a,
                                   [](const Waiting& w, std::uint32_t at) { return w.head < at; });
  if (it == waiting.end() || it->head != head.a) return std::nullopt;
  const std::uint32_t begin = head.a + (head.b & ~kAtomBit);  // past the head word
  return TokenWaitingList{list.store_->source.substr(begin, it->end - begin), it->lists};
}

bool token_tree_next_waiting_xy(const TokenWaitingList& list, std::size_t& at, double& x, double& y) {
  // The builder let only words, spaces and closed lists of words wait, so
  // every "(" here has its ")" before the text ends.
  const char* const begin = list.text.data();
  const char* const end = begin + list.text.size();
  auto space = [](char c) { return kFillBytes.of[static_cast<unsigned char>(c)] == kFillSpace; };
  auto skip_space = [&](const char* p) {
    while (space(*p)) ++p;
    return p;
  };
  for (const char* p = begin + at; p < end;) {
    if (*p++ != '(') continue;  // white space, or a word, which is no point
    p = skip_space(p);
    bool point = false;
    if (p[0] == 'x' && p[1] == 'y' && (space(p[2]) || p[2] == ')')) {
      p = skip_space(p + 2);
      point = *p != ')' && parse_number_word(p, end, x);
      p = skip_space(p);
      point = point && *p != ')' && parse_number_word(p, end, y);
    }
    while (*p != ')') ++p;  // the list's other words
    ++p;
    if (point) {
      at = static_cast<std::size_t>(p - begin);
      return true;
    }
  }
  at = list.text.size();
  return false;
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

std::optional<std::string> token_tree_uuid(TokenTree node) {
  for (std::string_view head : kItemIdHeads)
    if (auto v = token_tree_opt_arg1(token_tree_find(node, head))) return kicad_item_id(head, *v);
  return std::nullopt;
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
  double v;
  if (!token_tree_number_into(node, i, v)) return std::nullopt;
  return v;
}

bool token_tree_number_into(TokenTree node, std::size_t i, double& out) {
  // A list's text is empty, which is no number.
  return parse_number_into(node.child(i).text(), out);
}

std::optional<double> token_tree_opt_number1(TokenTree node) {
  return token_tree_number_at(node, 1);
}

std::optional<std::pair<double, double>> token_tree_point(TokenTree node) {
  double x, y;
  if (!token_tree_number_into(node, 1, x) || !token_tree_number_into(node, 2, y)) return std::nullopt;
  return std::make_pair(x, y);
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
