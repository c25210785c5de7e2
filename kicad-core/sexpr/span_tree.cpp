#include "kicad-core/sexpr/span_tree.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/kicad_escapes.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

namespace scan = sexpr_scan;

namespace {

CoreError span_error(std::string message) { return core_error("", std::move(message)); }

// What a byte means to the builder's scan of a bare word: an ordinary byte,
// one that ends the word, or one that may start white space the lenient
// reader sees and the strict one does not (vertical tab, a Unicode space).
enum ByteClass : unsigned char { kWordByte = 0, kParen = 1, kMaybeLenientSpace = 2, kStrictSpace = 3 };

struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (const char c : {'(', ')'}) of[static_cast<unsigned char>(c)] = kParen;
    for (const char c : {' ', '\t', '\n', '\f', '\r'}) of[static_cast<unsigned char>(c)] = kStrictSpace;
    of[0x0b] = kMaybeLenientSpace;
    for (int c = 0xc2; c <= 0xe3; ++c) of[c] = kMaybeLenientSpace;
  }
};
constexpr ByteClasses kByteClasses;

// The finished children of the open lists, pushed one by one: kept inline,
// as the builder's hottest step.
class NodeStack {
 public:
  std::size_t size() const { return size_; }
  const SpanNode* begin() const { return nodes_.get(); }
  const SpanNode* end() const { return nodes_.get() + size_; }
  void push_back(const SpanNode& node) {
    if (size_ == capacity_) grow();
    nodes_[size_++] = node;
  }
  void pop_to(std::size_t size) { size_ = size; }

 private:
  void grow() {
    const std::size_t capacity = capacity_ ? 2 * capacity_ : 4096;
    std::unique_ptr<SpanNode[]> bigger(new SpanNode[capacity]);
    std::copy(begin(), end(), bigger.get());
    nodes_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<SpanNode[]> nodes_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Node storage, filled front to back in blocks (one list's children each),
// in chunks of an eighth of what the text could need at most: a board's
// fills wait (SpanDoc::Deferred), so a single chunk sized for the worst
// case would be mostly untouched, yet no hole the last request left in the
// heap would hold it. A block never straddles two chunks, so nodes never move.
constexpr std::size_t kBytesPerNodeEstimate = 5;  // boards run 6 to 9 bytes a node
constexpr std::size_t kChunksPerEstimate = 8;

}  // namespace

// A list checked with the rest of the text whose children are built on
// first use, from the same text, into storage of their own.
struct SpanDoc::Deferred {
  std::string_view text;
  std::size_t start = 0, end = 0;  // the list's bytes
  std::once_flag once;
  std::shared_ptr<Storage> storage;
  SpanList children;
};

struct SpanDoc::Storage {
  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;  // left uninitialised: every node is written before it is read
    std::size_t capacity = 0;            // in nodes
  };
  std::vector<Chunk> chunks;
  std::size_t node_count = 0;
  std::vector<std::unique_ptr<char[]>> decoded;  // blocks of decoded strings
  std::size_t decoded_size = 0;
  std::vector<std::unique_ptr<Deferred>> deferred;  // the lists whose children wait
};

std::size_t SpanDoc::memory_bytes() const {
  return storage_ ? storage_->node_count * sizeof(SpanNode) + storage_->decoded_size : 0;
}

// Builds a tree in one pass: every list's children wait on a scratch stack
// and are placed side by side in the storage when the list closes. Without
// storage it only checks the text, with the same verdicts.
class SpanTreeBuilder {
 public:
  static Result<SpanDoc> build(std::string_view s) {
    if (s.size() > SpanNode::kSize) return span_error("text too large (1 GiB or more)");
    if (!fits_word(s.data() + s.size())) return span_error("text out of reach of the tree's addresses");
    auto storage = std::make_shared<SpanDoc::Storage>();
    SpanTreeBuilder builder(s, storage.get(), s.size(), /*defer_fills=*/true);
    Result<SpanNode> root = builder.run(0);
    if (!root) return root.error();
    if (builder.out_of_reach_) return span_error("tree storage out of reach of its addresses");
    SpanDoc doc;
    static_cast<SpanNode&>(doc) = *root;
    doc.lenient_agrees_ = !builder.lenient_space_;
    doc.storage_ = std::move(storage);
    return doc;
  }

  static Status check(std::string_view s) {
    if (s.size() > SpanNode::kSize) return span_error("text too large (1 GiB or more)");
    Result<SpanNode> root = SpanTreeBuilder(s, nullptr, s.size(), false).run(0);
    if (!root) return root.error();
    return ok_status();
  }

  // The children of a deferred list, whose text the whole pass has already
  // found sound, so that building them cannot fail.
  static void build_deferred(SpanDoc::Deferred& d) {
    d.storage = std::make_shared<SpanDoc::Storage>();
    Result<SpanNode> list = SpanTreeBuilder(d.text, d.storage.get(), d.end - d.start, false).run(d.start);
    if (list) d.children = list->children();
  }

 private:
  SpanTreeBuilder(std::string_view s, SpanDoc::Storage* storage, std::size_t sized_for, bool defer_fills)
      : s_(s), storage_(storage), sized_for_(sized_for), defer_fills_(defer_fills) {}

  static std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }
  static bool fits_word(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & ~SpanNode::kAddress) == 0; }
  static std::uint64_t word_of(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

  // Room for `count` nodes side by side.
  SpanNode* place(std::size_t count) {
    if (storage_->chunks.empty() || used_ + count > storage_->chunks.back().capacity) {
      const std::size_t capacity = std::max(count, sized_for_ / kBytesPerNodeEstimate / kChunksPerEstimate + 64);
      ahead_.stop();  // before the chunk it works in can go
      storage_->chunks.push_back({std::unique_ptr<std::byte[]>(new std::byte[capacity * sizeof(SpanNode)]), capacity});
      used_ = 0;
      ahead_.watch(storage_->chunks.back().bytes.get(), capacity * sizeof(SpanNode), kplat::kWorstCaseBlockLead);
      if (!fits_word(storage_->chunks.back().bytes.get() + capacity * sizeof(SpanNode))) out_of_reach_ = true;
    }
    SpanNode* at = reinterpret_cast<SpanNode*>(storage_->chunks.back().bytes.get()) + used_;
    used_ += count;
    storage_->node_count += count;
    ahead_.filled_to(used_ * sizeof(SpanNode));
    return at;
  }

  // Room for a decoded string of at most `raw` bytes.
  char* decode_room(std::size_t raw) {
    if (storage_->decoded.empty() || decoded_used_ + raw > decoded_capacity_) {
      decoded_capacity_ = std::max<std::size_t>(raw, 1 << 16);
      storage_->decoded.push_back(std::unique_ptr<char[]>(new char[decoded_capacity_]));
      storage_->decoded_size += decoded_capacity_;
      decoded_used_ = 0;
      if (!fits_word(storage_->decoded.back().get() + decoded_capacity_)) out_of_reach_ = true;
    }
    return storage_->decoded.back().get() + decoded_used_;
  }

  // End of the bare word at `pos`, noting a byte the lenient reader may
  // take for white space.
  std::size_t bare_word_end(std::size_t pos) {
    const std::size_t n = s_.size();
    while (pos < n) {
      const unsigned char cls = kByteClasses.of[static_cast<unsigned char>(s_[pos])];
      if (cls == kParen || cls == kStrictSpace) break;
      if (cls == kMaybeLenientSpace && sexpr_scan::unicode_ws_len(s_, pos) != 0) lenient_space_ = true;
      ++pos;
    }
    return pos;
  }

  std::size_t skip_space(std::size_t pos) const {
    const std::size_t n = s_.size();
    while (pos < n && kByteClasses.of[static_cast<unsigned char>(s_[pos])] == kStrictSpace) ++pos;
    return pos;
  }

  // Whether a list headed `head` inside one headed `parent_head` has its
  // children wait: the (pts ...) of a filled_polygon.
  bool defers(const SpanNode& head, const SpanNode* parent_head) const {
    auto word_is = [this](const SpanNode& atom, std::string_view word) {
      return (atom.word_ & (SpanNode::kAtom | SpanNode::kQuoted)) == SpanNode::kAtom &&
             s_.substr(atom.start, atom.end - atom.start) == word;
    };
    return parent_head && word_is(head, "pts") && word_is(*parent_head, "filled_polygon");
  }

  // The node that starts at the first token at or after `from`.
  Result<SpanNode> run(std::size_t from) {
    namespace scan = sexpr_scan;
    std::size_t pos = skip_space(from);
    const std::size_t n = s_.size();
    if (pos >= n) return span_error("empty input");

    // Iterative: open lists wait on a stack, their finished children on one
    // shared scratch vector.
    struct Open {
      std::size_t start;
      std::size_t scratch;
    };
    std::vector<Open> stack;
    stack.reserve(64);
    NodeStack scratch;
    // Inside a deferred list nothing is stored: the depth of that list, or 0.
    std::size_t deferred_depth = 0;
    const auto storing = [&] { return storage_ && deferred_depth == 0; };
    while (true) {
      if (stack.size() > scan::kMaxDepth) return span_error("nesting too deep");
      const char c = s_[pos];
      if (c == '(') {
        stack.push_back(Open{pos, scratch.size()});
        ++pos;
      } else if (c == ')') {
        return span_error("unexpected ) at byte " + std::to_string(pos));
      } else {
        SpanNode atom;
        atom.word_ = SpanNode::kAtom;
        atom.start = u32(pos);
        if (c == '"') {
          const scan::QuotedScan q = scan::scan_quoted(s_, pos);
          if (q.close == scan::npos)
            return span_error("unterminated string at byte " + std::to_string(pos));
          const std::string_view raw = s_.substr(pos + 1, q.close - pos - 1);
          if (storing() && q.has_escape) {
            // The decoded text with its length before it.
            decoding_.clear();
            append_kicad_unescaped(raw, decoding_);
            char* room = decode_room(sizeof(std::uint32_t) + decoding_.size());
            char* out = room + sizeof(std::uint32_t);
            const std::uint32_t len = u32(decoding_.size());
            std::memcpy(out, decoding_.data(), len);
            std::memcpy(room, &len, sizeof len);
            decoded_used_ += sizeof len + len;
            atom.word_ |= SpanNode::kOwnSize | word_of(out);
          } else if (storing()) {
            atom.word_ |= word_of(raw.data());
          }
          atom.word_ |= SpanNode::kQuoted;
          atom.end = u32(q.close + 1);
        } else {
          atom.end = u32(bare_word_end(pos));
          atom.word_ |= word_of(s_.data() + pos);
        }
        pos = atom.end;
        if (stack.empty()) return atom;
        if (storing()) {
          scratch.push_back(atom);
          const std::size_t here = stack.back().scratch;
          if (defer_fills_ && scratch.size() == here + 1 && stack.size() >= 2) {
            const std::size_t parent = stack[stack.size() - 2].scratch;
            if (defers(atom, parent < here ? scratch.begin() + parent : nullptr)) {
              scratch.pop_to(here);
              deferred_depth = stack.size();
            }
          }
        }
      }
      while (true) {
        pos = skip_space(pos);
        if (pos >= n)
          return span_error("unclosed list starting at byte " + std::to_string(stack.back().start));
        if (s_[pos] != ')') break;
        ++pos;
        const Open open = stack.back();
        stack.pop_back();
        SpanNode list;
        list.start = u32(open.start);
        list.end = u32(pos);
        if (deferred_depth == stack.size() + 1) {
          auto d = std::make_unique<SpanDoc::Deferred>();
          d->text = s_;
          d->start = open.start;
          d->end = pos;
          list.word_ = SpanNode::kDeferred | word_of(d.get());
          if (!fits_word(d.get())) out_of_reach_ = true;
          storage_->deferred.push_back(std::move(d));
          deferred_depth = 0;
        } else if (storing()) {
          const std::size_t count = scratch.size() - open.scratch;
          SpanNode* first = nullptr;
          if (count > SpanNode::kMaxInlineCount) {
            // A long list's count takes the slot before its first child.
            first = place(count + 1) + 1;
            const std::uint64_t n = count;
            std::memcpy(static_cast<void*>(first - 1), &n, sizeof n);
            list.word_ = SpanNode::kOwnSize;
          } else {
            first = count ? place(count) : nullptr;
            list.word_ = static_cast<std::uint64_t>(count) << SpanNode::kCountShift;
          }
          std::uninitialized_copy(scratch.begin() + open.scratch, scratch.end(), first);
          scratch.pop_to(open.scratch);
          list.word_ |= word_of(first);
        }
        if (stack.empty()) return list;
        if (storing()) scratch.push_back(list);
      }
    }
  }

  std::string_view s_;
  SpanDoc::Storage* storage_;  // none: check only
  std::size_t sized_for_;      // bytes of text the chunks of nodes are sized for
  bool defer_fills_;
  std::size_t used_ = 0;       // nodes placed in the last chunk
  std::size_t decoded_used_ = 0, decoded_capacity_ = 0;
  std::string decoding_;  // a string with escapes, decoded before it is stored
  bool lenient_space_ = false;
  bool out_of_reach_ = false;  // storage above the addresses a node's word holds
  // The last chunk's fresh pages, faulted in beside the fill: the last one
  // is mostly unused, so only a little ahead of the nodes.
  kplat::FaultAhead ahead_;
};

SpanList SpanNode::deferred_children() const {
  auto* d = static_cast<SpanDoc::Deferred*>(const_cast<void*>(address()));
  std::call_once(d->once, [d] { SpanTreeBuilder::build_deferred(*d); });
  return d->children;
}

Result<SpanDoc> parse_span_tree(std::string_view text) { return SpanTreeBuilder::build(text); }

Result<SpanDoc> parse_span_tree(const char* text) { return SpanTreeBuilder::build(std::string_view(text)); }

Status check_span_text(std::string_view text) { return SpanTreeBuilder::check(text); }

void span_walk_lists(const SpanNode& node, const std::function<void(const SpanNode&)>& visit) {
  if (!node.is_list()) return;
  visit(node);
  for (const SpanNode& c : node.children()) span_walk_lists(c, visit);
}

// ---- readers ----

std::optional<std::string_view> span_head(SpanList children) {
  if (children.empty() || !children[0].text() || children[0].quoted()) return std::nullopt;
  return *children[0].text();
}

bool span_head_is(std::string_view name, SpanList children) {
  const auto head = span_head(children);
  return head && *head == name;
}

std::optional<std::string_view> span_text_at(SpanList children, std::size_t i) {
  if (i >= children.size() || !children[i].text()) return std::nullopt;
  return *children[i].text();
}

std::optional<double> span_f64_at(SpanList children, std::size_t i) {
  const auto t = span_text_at(children, i);
  if (!t) return std::nullopt;
  return parse_number_text(*t);
}

const SpanNode* span_find_child(SpanList children, std::string_view name) {
  for (const SpanNode& c : children)
    if (c.is_list() && span_head_is(name, c.children())) return &c;
  return nullptr;
}

std::vector<const SpanNode*> span_children_named(SpanList children,
                                                 std::string_view name) {
  std::vector<const SpanNode*> out;
  for (const SpanNode& c : children)
    if (c.is_list() && span_head_is(name, c.children())) out.push_back(&c);
  return out;
}

std::optional<std::string_view> span_child_value(SpanList children,
                                                 std::string_view name) {
  const SpanNode* c = span_find_child(children, name);
  if (c == nullptr) return std::nullopt;
  return span_text_at(c->children(), 1);
}

std::optional<std::string> span_uuid_child(SpanList children) {
  for (std::string_view head : kItemIdHeads)
    if (auto v = span_child_value(children, head)) return kicad_item_id(head, *v);
  return std::nullopt;
}

std::tuple<double, double, double> span_at(SpanList children) {
  const SpanNode* at = span_find_child(children, "at");
  if (at == nullptr) return {0.0, 0.0, 0.0};
  return {span_f64_at(at->children(), 1).value_or(0.0), span_f64_at(at->children(), 2).value_or(0.0),
          span_f64_at(at->children(), 3).value_or(0.0)};
}

std::optional<std::string_view> span_reference(SpanList children) {
  std::optional<std::string_view> found;  // the last holder's (footprint_child_field)
  for (const SpanNode& c : children) {
    if (!c.is_list()) continue;
    const SpanList kids = c.children();
    if (footprint_child_field(span_head(kids), span_text_at(kids, 1)) == std::optional<std::string_view>("Reference"))
      if (const auto v = span_text_at(kids, 2)) found = v;
  }
  return found;
}

// ---- editing ----

Result<SplicedText> SplicedText::of(std::string_view source, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  for (const TextEdit& e : edits)
    if (e.start > e.end || e.end > source.size())
      return span_error("edit outside the text at byte " + std::to_string(e.start));
  std::size_t size = source.size();
  std::size_t cursor = 0;
  for (const TextEdit& e : edits) {
    if (e.start < cursor) return span_error("overlapping edits at byte " + std::to_string(e.start));
    size = size - (e.end - e.start) + e.replacement.size();
    cursor = e.end;
  }
  return SplicedText(source, std::move(edits), size);
}

// Both read the pieces, so slices and the whole text join the same way.
std::string SplicedText::str() const { return pieces().str(); }

std::string SplicedText::slice(std::size_t lo, std::size_t hi) const {
  std::string scratch;
  const std::string_view bytes = pieces().view(lo, hi, scratch);
  return bytes.data() == scratch.data() ? std::move(scratch) : std::string(bytes);
}

PiecedText SplicedText::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(2 * edits_.size() + 1);
  std::size_t cursor = 0;
  for (const TextEdit& e : edits_) {
    out.push_back(source_.substr(cursor, e.start - cursor));
    out.push_back(e.replacement);
    cursor = e.end;
  }
  out.push_back(source_.substr(cursor));
  return PiecedText(std::move(out));
}

PiecedText::PiecedText(std::vector<std::string_view> pieces) {
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  pieces_ = std::move(pieces);
  starts_.reserve(pieces_.size());
  for (std::string_view p : pieces_) {
    starts_.push_back(size_);
    size_ += p.size();
  }
}

std::string_view PiecedText::view(std::size_t lo, std::size_t hi, std::string& scratch) const {
  hi = std::min(hi, size_);
  lo = std::min(lo, hi);
  if (lo == hi) return {};
  // The last piece that starts at or before `lo`.
  std::size_t k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), lo) - starts_.begin()) - 1;
  if (hi <= starts_[k] + pieces_[k].size()) return pieces_[k].substr(lo - starts_[k], hi - lo);
  scratch.clear();
  scratch.reserve(hi - lo);
  for (; k < pieces_.size() && starts_[k] < hi; ++k) {
    const std::size_t from = std::max(lo, starts_[k]) - starts_[k];
    const std::size_t to = std::min(hi, starts_[k] + pieces_[k].size()) - starts_[k];
    scratch.append(pieces_[k].substr(from, to - from));
  }
  return scratch;
}

std::string PiecedText::str() const {
  std::string out;
  out.reserve(size_);
  for (std::string_view p : pieces_) out.append(p);
  return out;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t kBlock = 1 << 16;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t keep) {
  const std::size_t n = std::min(a.size(), b.size()) - std::min(keep, std::min(a.size(), b.size()));
  constexpr std::size_t kBlock = 1 << 16;
  std::size_t i = 0;
  while (i + kBlock <= n &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0)
    i += kBlock;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

std::size_t SplicedText::shared_front() const {
  // The edited text is the source up to the first edit, then each edit's
  // replacement and the source up to the next: walk those pieces against it.
  std::size_t at = edits_.empty() ? source_.size() : edits_.front().start;
  for (std::size_t k = 0; k < edits_.size(); ++k) {
    const std::size_t next = k + 1 < edits_.size() ? edits_[k + 1].start : source_.size();
    for (std::string_view piece : {std::string_view(edits_[k].replacement),
                                   source_.substr(edits_[k].end, next - edits_[k].end)}) {
      const std::size_t same = common_prefix(piece, source_.substr(at));
      at += same;
      if (same < piece.size()) return at;
    }
  }
  return at;
}

std::size_t SplicedText::shared_back(std::size_t front) const {
  const std::size_t shortest = std::min(source_.size(), size_);
  const std::size_t limit = shortest - std::min(front, shortest);
  // The same walk backwards from the source after the last edit.
  std::size_t got = source_.size() - (edits_.empty() ? 0 : edits_.back().end);
  for (std::size_t k = edits_.size(); k-- > 0 && got < limit;) {
    const std::size_t prev = k > 0 ? edits_[k - 1].end : 0;
    for (std::string_view piece : {std::string_view(edits_[k].replacement),
                                   source_.substr(prev, edits_[k].start - prev)}) {
      const std::size_t same = common_suffix(piece, source_.substr(0, source_.size() - got), 0);
      got += same;
      if (same < piece.size()) return std::min(got, limit);
    }
  }
  return std::min(got, limit);
}

Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits) {
  Result<SplicedText> spliced = SplicedText::of(source, std::move(edits));
  if (!spliced) return spliced.error();
  return spliced->str();
}

// ---- scans ----

namespace {

// The top-level lists' spans of a text read piece by piece: what is open
// where one piece ends (a list, a string, an escape) carries into the next.
class TopLevelScan {
 public:
  void feed(std::string_view piece) {
    const char* s = piece.data();
    const std::size_t n = piece.size();
    std::size_t i = std::min(skip_, n);  // the byte after an escape that ended the last piece
    skip_ -= i;
    while (i < n) {
      if (in_string_) {
        // A backslash takes the byte after it along.
        i = sexpr_scan::next_of_three(s, i, n, '"', '\\', '"');
        if (i >= n) break;
        if (s[i] == '\\') {
          i += 2;
          if (i > n) skip_ = i - n;
          continue;
        }
        in_string_ = false;
        ++i;
        continue;
      }
      i = sexpr_scan::next_of_three(s, i, n, '(', ')', '"');
      if (i >= n) break;
      const char c = s[i];
      if (c == '"') {
        in_string_ = true;
      } else if (c == '(') {
        if (depth_ == 1) span_start_ = base_ + i;
        ++depth_;
      } else if (depth_ > 0) {
        --depth_;
        if (depth_ == 1) spans_.emplace_back(span_start_, base_ + i + 1);
      }
      ++i;
    }
    base_ += n;
  }
  std::vector<ByteSpan> take() { return std::move(spans_); }

 private:
  std::vector<ByteSpan> spans_;
  std::size_t base_ = 0;  // offset of the piece being read
  std::size_t depth_ = 0;
  std::size_t span_start_ = 0;
  std::size_t skip_ = 0;
  bool in_string_ = false;
};

}  // namespace

std::vector<ByteSpan> top_level_spans(std::string_view text) { return top_level_spans(PiecedText({text})); }

std::vector<ByteSpan> top_level_spans(const PiecedText& text) {
  TopLevelScan scan;
  for (std::string_view piece : text.pieces()) scan.feed(piece);
  return scan.take();
}

std::vector<ByteSpan> footprint_spans(std::string_view board) { return footprint_spans(PiecedText({board})); }

std::vector<ByteSpan> footprint_spans(const PiecedText& board) {
  // KiCad 5 boards write "(module " for the same block.
  constexpr std::string_view kHead = "(footprint", kModule = "(module";
  std::vector<ByteSpan> out;
  std::string scratch;
  for (const ByteSpan& s : top_level_spans(board)) {
    const std::string_view head = board.view(s.first, std::min(s.second, s.first + kHead.size()), scratch);
    const bool module = head.size() > kModule.size() && head.starts_with(kModule) &&
                        std::isspace(static_cast<unsigned char>(head[kModule.size()]));
    if (head == kHead || module) out.push_back(s);
  }
  return out;
}

std::optional<ByteSpan> find_footprint_span(std::string_view board, std::string_view reference) {
  const std::string quoted = quote_sexpr_string(reference);
  const std::string property = "(property \"Reference\" " + quoted;
  const std::string fp_text = "(fp_text reference " + quoted;
  // KiCad 5 writes a plain reference without quotes.
  const bool bare = !reference.empty() && reference.find_first_of(" \t\r\n()\"\\") == std::string_view::npos;
  const std::string fp_text_bare = "(fp_text reference " + std::string(reference) + " ";
  for (const ByteSpan& s : footprint_spans(board)) {
    const std::string_view item = board.substr(s.first, s.second - s.first);
    if (item.find(property) == std::string_view::npos && item.find(fp_text) == std::string_view::npos &&
        !(bare && item.find(fp_text_bare) != std::string_view::npos))
      continue;
    // The text only says where to look: the footprint's Reference is its
    // last holder's (footprint_field_text).
    const TokenDoc doc = parse_token_tree_in_place(item);
    if (doc && footprint_field_text(doc.root(), "Reference") == std::optional<std::string_view>(reference)) return s;
  }
  return std::nullopt;
}

std::optional<std::string> find_track_span(std::string_view board, std::string_view uuid) {
  Result<SpanDoc> root = parse_span_tree(board);
  if (!root) return std::nullopt;
  for (const SpanNode& item : root->children()) {
    if (!item.is_list()) continue;
    if (!span_head_is("segment", item.children()) && !span_head_is("arc", item.children())) continue;
    const auto id = span_uuid_child(item.children());
    if (!id || !same_item_id(*id, uuid)) continue;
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
  // From the end, one white character at a time: every multi-byte white
  // character goes on with continuation bytes, which start none, so what
  // ends the text here is what a walk from the start would find.
  std::size_t keep = s.size();
  while (keep > 0) {
    std::size_t len = 0;
    for (std::size_t k = 1; k <= 3 && k <= keep && len == 0; ++k)
      if (scan::unicode_ws_len(s, keep - k) == k) len = k;
    if (len == 0) break;
    keep -= len;
  }
  return s.substr(0, keep);
}
}  // namespace

AppendedBoard append_board_items_pieces(std::string_view board, const std::vector<std::string>& items) {
  AppendedBoard out;
  out.kept = trim_trailing_unicode_ws(board);
  const std::size_t last = out.kept.rfind(')');
  if (last != std::string_view::npos) out.kept = trim_trailing_unicode_ws(out.kept.substr(0, last));
  std::size_t extra = 4;
  for (const std::string& item : items) extra += item.size() + 1;
  out.added.reserve(extra);
  out.added.push_back('\n');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.added.push_back('\n');
    out.added.append(items[i]);
  }
  out.added.append("\n)\n");
  return out;
}

std::string append_board_items(std::string_view board, const std::vector<std::string>& items) {
  const AppendedBoard pieces = append_board_items_pieces(board, items);
  std::string out;
  out.reserve(pieces.kept.size() + pieces.added.size());
  out.append(pieces.kept);
  out.append(pieces.added);
  return out;
}

}  // namespace kcore
