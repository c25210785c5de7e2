#pragma once
// The span tree and text edits: closed board files are edited as text. The
// board is parsed into nodes that remember their byte range, the editing
// code decides which ranges to replace, and the replacements are spliced
// into the source so everything outside them stays as KiCad wrote it.
// Also the scans that find top-level board items without building a tree.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

class SpanList;

// One node of a span tree: a list with its children, or an atom with its
// decoded text, and the byte range it covers in the source. Nodes live in
// their SpanDoc's storage: a node (or a copy of one) is valid while its doc
// lives, and the doc reads the source text without copying it, so that text
// must outlive the doc too. Boards hold millions of nodes: a node takes 16
// bytes (its range and one word with the address, the kind and a small
// child count), so texts of 1 GiB or more are refused. Against a plain
// 24-byte node (a pointer, a count and a kind) it made a real flip and
// back-to-back edits of vme-wren about a seventh faster.
class SpanNode {
 public:
  std::uint32_t start = 0;  // first byte: "(", the opening quote or the word
  std::uint32_t end = 0;    // just past the last byte

  bool is_list() const { return (word_ & kAtom) == 0; }
  // An atom written as a quoted string.
  bool quoted() const { return (word_ & (kAtom | kQuoted)) == (kAtom | kQuoted); }
  // A list's elements, head first; empty for an atom.
  SpanList children() const;
  // An atom's decoded text; none for a list.
  std::optional<std::string_view> text() const {
    if (is_list()) return std::nullopt;
    const char* at = static_cast<const char*>(address());
    if ((word_ & kOwnSize) == 0) return std::string_view(at, end - start - (quoted() ? 2 : 0));
    std::uint32_t size = 0;  // a decoded text keeps its length just before it
    std::memcpy(&size, at - sizeof size, sizeof size);
    return std::string_view(at, size);
  }

 private:
  friend class SpanTreeBuilder;
  static constexpr std::uint32_t kSize = (1u << 30) - 1;  // the longest text read
  // The word: the address (list: its first child; atom: its text) in the
  // low 48 bits, which is all a process's own addresses use, and above it
  // the kind and a list's child count. An atom whose text was decoded, or a
  // list with more children than that count holds, keeps its size just
  // before what the address points at.
  static constexpr std::uint64_t kAtom = 1ull << 63;
  static constexpr std::uint64_t kQuoted = 1ull << 62;
  // On a list, the quoted bit marks one whose children are built when first
  // asked for: its address is then that of its SpanDoc::Deferred.
  static constexpr std::uint64_t kDeferred = kQuoted;
  static constexpr std::uint64_t kOwnSize = 1ull << 61;
  static constexpr int kCountShift = 48;
  static constexpr std::uint64_t kMaxInlineCount = (1ull << 13) - 1;
  static constexpr std::uint64_t kAddress = (1ull << kCountShift) - 1;

  const void* address() const { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(word_ & kAddress)); }
  SpanList deferred_children() const;

  std::uint64_t word_ = 0;
};
static_assert(sizeof(SpanNode) == 16);

// A run of sibling nodes.
class SpanList {
 public:
  SpanList() = default;
  SpanList(const SpanNode* first, std::size_t count) : first_(first), count_(count) {}
  const SpanNode* begin() const { return first_; }
  const SpanNode* end() const { return first_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const SpanNode& operator[](std::size_t i) const { return first_[i]; }
  const SpanNode& front() const { return first_[0]; }
  const SpanNode& back() const { return first_[count_ - 1]; }

 private:
  const SpanNode* first_ = nullptr;
  std::size_t count_ = 0;
};

inline SpanList SpanNode::children() const {
  if (!is_list()) return {};
  if ((word_ & kDeferred) != 0) return deferred_children();
  const SpanNode* first = static_cast<const SpanNode*>(address());
  if ((word_ & kOwnSize) == 0) return SpanList(first, (word_ >> kCountShift) & kMaxInlineCount);
  std::uint64_t count = 0;  // a long list's count fills the slot before its first child
  std::memcpy(&count, first - 1, sizeof count);
  return SpanList(first, count);
}

// The first node of a text (the doc is that node) with the storage of the
// whole tree: one array of nodes and one buffer of decoded strings, freed
// together when the last copy of the doc goes.
// A zone's fill outlines (the (pts ...) of each filled_polygon) are checked
// by the same pass but get their nodes only when first asked for: they are
// about half of a large board's nodes, and most edits never read them. Asking is
// safe from several threads at once.
class SpanDoc : public SpanNode {
 public:
  SpanDoc() = default;
  const SpanNode& root() const { return *this; }
  // Bytes held by the nodes and the decoded strings, not counting the fill
  // outlines' nodes.
  std::size_t memory_bytes() const;
  // The token tree's lenient rules read the same nodes from this text: no
  // bare word holds a byte they take for white space (a vertical tab or a
  // Unicode space), which would split it there. Found by the same pass.
  bool lenient_reading_agrees() const { return lenient_agrees_; }

 private:
  friend class SpanTreeBuilder;
  friend class SpanNode;
  struct Storage;
  struct Deferred;
  std::shared_ptr<const Storage> storage_;
  bool lenient_agrees_ = true;
};

struct TextEdit {
  std::size_t start = 0;
  std::size_t end = 0;  // start == end inserts
  std::string replacement;  // empty deletes
};

using ByteSpan = std::pair<std::size_t, std::size_t>;

// The first node of the text, in one pass over it; what follows it is not
// examined. Quoted atoms decode their escapes as KiCad does
// (append_kicad_unescaped). A node deeper than 400 fails with "nesting too deep". The
// doc reads the text in place: keep it alive as long as the doc.
Result<SpanDoc> parse_span_tree(std::string_view text);
Result<SpanDoc> parse_span_tree(const char* text);
Result<SpanDoc> parse_span_tree(std::string&& text) = delete;  // would dangle
// Fails exactly as parse_span_tree would, without building the tree.
Status check_span_text(std::string_view text);
// Visits the node (when a list) and every list below it, parents first.
void span_walk_lists(const SpanNode& node, const std::function<void(const SpanNode&)>& visit);

// ---- readers over a list's children (head = child 0) ----
std::optional<std::string_view> span_head(SpanList children);
bool span_head_is(std::string_view name, SpanList children);
std::optional<std::string_view> span_text_at(SpanList children, std::size_t i);
std::optional<double> span_f64_at(SpanList children, std::size_t i);
const SpanNode* span_find_child(SpanList children, std::string_view name);
std::vector<const SpanNode*> span_children_named(SpanList children,
                                                 std::string_view name);
std::optional<std::string_view> span_child_value(SpanList children,
                                                 std::string_view name);
// The item's identity as KiCad reads it: its (uuid …), else the (tstamp …)
// of older files, through kicad_item_id.
std::optional<std::string> span_uuid_child(SpanList children);
// (at x y r) as (x, y, rotation); missing values are 0.
std::tuple<double, double, double> span_at(SpanList children);
// The footprint's Reference: child 2 of its last holder, a (property
// "Reference" …) or an (fp_text reference …) (footprint_child_field).
std::optional<std::string_view> span_reference(SpanList children);

// ---- editing ----
// Applies the edits (stably sorted by start, then end) in one pass. An edit
// that begins before the previous one ends fails with "overlapping edits at
// byte {start}"; an edit outside the text or with start > end is refused too.
Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits);

// Bytes the two texts share at their start; at their end, not reaching into
// the first `keep`.
std::size_t common_prefix(std::string_view a, std::string_view b);
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t keep);

// A text given as views of other texts, in order: written, hashed and
// scanned without joining them.
class PiecedText {
 public:
  explicit PiecedText(std::vector<std::string_view> pieces);
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  // Bytes [lo, hi): a view into the piece that holds them all, else joined
  // into `scratch`.
  std::string_view view(std::size_t lo, std::size_t hi, std::string& scratch) const;
  std::string str() const;

 private:
  std::vector<std::string_view> pieces_;  // none empty
  std::vector<std::size_t> starts_;       // each piece's offset in the whole
  std::size_t size_ = 0;
};

// The edits apply_text_edits would apply, checked the same way and kept
// beside their source instead: a caller that reads only the bytes around the
// change never builds the whole edited text. The source must outlive it.
class SplicedText {
 public:
  static Result<SplicedText> of(std::string_view source, std::vector<TextEdit> edits);

  std::size_t size() const { return size_; }
  // The whole edited text, as apply_text_edits answers it.
  std::string str() const;
  // Bytes [lo, hi) of the edited text.
  std::string slice(std::size_t lo, std::size_t hi) const;
  // How many bytes the edited text shares with the source at its start, and
  // at its end without reaching into the first `front`.
  std::size_t shared_front() const;
  std::size_t shared_back(std::size_t front) const;
  // The edited text as the source's bytes and the replacements in order,
  // views into this (which must outlive them).
  PiecedText pieces() const;

 private:
  SplicedText(std::string_view source, std::vector<TextEdit> edits, std::size_t size)
      : source_(source), edits_(std::move(edits)), size_(size) {}
  std::string_view source_;
  std::vector<TextEdit> edits_;  // sorted, apart
  std::size_t size_ = 0;
};

// ---- scans of board text ----
std::vector<ByteSpan> top_level_spans(std::string_view text);
std::vector<ByteSpan> top_level_spans(const PiecedText& text);
std::vector<ByteSpan> footprint_spans(std::string_view board);
std::vector<ByteSpan> footprint_spans(const PiecedText& board);
std::optional<ByteSpan> find_footprint_span(std::string_view board, std::string_view reference);
// The board text without the top-level segment or arc with that uuid.
std::optional<std::string> find_track_span(std::string_view board, std::string_view uuid);
// The board with the item texts added as the root list's last children.
std::string append_board_items(std::string_view board, const std::vector<std::string>& items);
// The same text in two pieces, for a writer that sends them one after the
// other: the board up to its last item (a view of `board`), then the items
// and the root's closing ")".
struct AppendedBoard {
  std::string_view kept;
  std::string added;
};
AppendedBoard append_board_items_pieces(std::string_view board, const std::vector<std::string>& items);

}  // namespace kcore
