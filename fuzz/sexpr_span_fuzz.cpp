// Span tree: parsing any bytes never crashes; spans nest inside their
// parents in text order; splicing each node's own text back is the identity,
// and splices kept apart read as the text they make; the board scans never
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/sexpr/span_tree.h"

namespace {
void check(const kcore::SpanNode& n, std::size_t size) {
  if (n.start >= n.end || n.end > size) std::abort();
  std::size_t at = n.start;
  for (const kcore::SpanNode& c : n.children()) {
    if (c.start < at || c.end > n.end) std::abort();
    at = c.end;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto root = kcore::parse_span_tree(text)) {
    check(*root, size);
    std::vector<kcore::TextEdit> edits;
    kcore::span_walk_lists(*root, [&](const kcore::SpanNode& list) {
      check(list, size);
      (void)kcore::span_uuid_child(list.children());
      (void)kcore::span_at(list.children());
      (void)kcore::span_reference(list.children());
    });
    for (const kcore::SpanNode& c : root->children())
      edits.push_back({c.start, c.end, std::string(text.substr(c.start, c.end - c.start))});
    auto same = kcore::apply_text_edits(text, edits);
    if (!same || *same != text) std::abort();
    // Each child in the place of the one before it, kept as splices: they
    // read as the text they make, and share with the source what it shares.
    for (std::size_t i = edits.size(); i-- > 1;) edits[i].replacement = edits[i - 1].replacement;
    auto spliced = kcore::SplicedText::of(text, edits);
    if (!spliced) std::abort();
    const std::string whole = spliced->str();
    const std::size_t front = kcore::common_prefix(text, whole);
    if (spliced->shared_front() != front || spliced->shared_back(front) != kcore::common_suffix(text, whole, front))
      std::abort();
    const std::size_t lo = whole.size() / 3, hi = whole.size() - whole.size() / 4;
    if (spliced->slice(lo, hi) != whole.substr(lo, hi - lo)) std::abort();
    // Scanned as its pieces, the edited text gives the whole text's spans.
    const kcore::PiecedText pieces = spliced->pieces();
    if (kcore::top_level_spans(pieces) != kcore::top_level_spans(whole) ||
        kcore::footprint_spans(pieces) != kcore::footprint_spans(whole))
      std::abort();
  }
  const auto spans = kcore::top_level_spans(text);
  for (const auto& [s, e] : spans)
    if (s >= e || e > size) std::abort();
  // Cut into three pieces anywhere, also inside a string or an escape.
  const std::size_t a = size / 3, b = size - size / 5;
  if (kcore::top_level_spans(kcore::PiecedText({text.substr(0, a), text.substr(a, b - a), text.substr(b)})) != spans)
    std::abort();
  (void)kcore::find_footprint_span(text, "R1");
  (void)kcore::find_track_span(text, "x");
  (void)kcore::append_board_items(text, {"(a)"});
  return 0;
}
