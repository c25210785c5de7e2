#pragma once
// The span tree and text edits: closed board files are edited as text. The
// board is parsed into nodes that remember their byte range, the editing
// code decides which ranges to replace, and the replacements are spliced
// into the source so everything outside them stays as KiCad wrote it.
// Also the scans that find top-level board items without building a tree.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

struct SpanNode {
  std::vector<SpanNode> children;   // a list's elements, head first; empty for an atom
  std::optional<std::string> text;  // an atom's decoded text; none for a list
  std::size_t start = 0;            // first byte: "(", the opening quote or the word
  std::size_t end = 0;              // just past the last byte
  bool quoted = false;              // an atom written as a quoted string

  bool is_list() const { return !text.has_value(); }
};

struct TextEdit {
  std::size_t start = 0;
  std::size_t end = 0;  // start == end inserts
  std::string replacement;  // empty deletes
};

using ByteSpan = std::pair<std::size_t, std::size_t>;

// The first node of the text; what follows it is not examined. Quoted
// atoms decode \" \\ and \n; any other backslash pair is kept as written.
// A node deeper than 400 fails with "nesting too deep".
Result<SpanNode> parse_span_tree(std::string_view text);
// Visits the node (when a list) and every list below it, parents first.
void span_walk_lists(const SpanNode& node, const std::function<void(const SpanNode&)>& visit);

// ---- readers over a list's children (head = child 0) ----
std::optional<std::string_view> span_head(const std::vector<SpanNode>& children);
bool span_head_is(std::string_view name, const std::vector<SpanNode>& children);
std::optional<std::string_view> span_text_at(const std::vector<SpanNode>& children, std::size_t i);
std::optional<double> span_f64_at(const std::vector<SpanNode>& children, std::size_t i);
const SpanNode* span_find_child(const std::vector<SpanNode>& children, std::string_view name);
std::vector<const SpanNode*> span_children_named(const std::vector<SpanNode>& children,
                                                 std::string_view name);
std::optional<std::string_view> span_child_value(const std::vector<SpanNode>& children,
                                                 std::string_view name);
// (uuid …), else the (tstamp …) of older files.
std::optional<std::string_view> span_uuid_child(const std::vector<SpanNode>& children);
// (at x y r) as (x, y, rotation); missing values are 0.
std::tuple<double, double, double> span_at(const std::vector<SpanNode>& children);
// Child 2 of the first (property "Reference" …).
std::optional<std::string_view> span_reference(const std::vector<SpanNode>& children);

// ---- editing ----
// Applies the edits (stably sorted by start, then end) in one pass. An edit
// that begins before the previous one ends fails with "overlapping edits at
// byte {start}"; an edit outside the text or with start > end is refused too.
Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits);

// ---- scans of board text ----
std::vector<ByteSpan> top_level_spans(std::string_view text);
std::vector<ByteSpan> footprint_spans(std::string_view board);
std::optional<ByteSpan> find_footprint_span(std::string_view board, std::string_view reference);
// The board text without the top-level segment or arc with that uuid.
std::optional<std::string> find_track_span(std::string_view board, std::string_view uuid);
// The board with the item texts added as the root list's last children.
std::string append_board_items(std::string_view board, const std::vector<std::string>& items);

}  // namespace kcore
