#pragma once
// Single passes over a board text that give the verdict of a full parse
// without building its tree, so the write road can read a board once and
// check its edited text without a second and third tree; the limits KiCad's
// reader puts on a board's lines; and the form of boards older than KiCad 6.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/base/kicad_limits.h"

namespace kcore {

class SpanDoc;

// The message parse_span_tree(text) fails with, or none when it succeeds.
std::optional<std::string> span_tree_error(std::string_view text);

// What one pass over a board text (the token tree's scanning rules, after
// the repair parse_pcb makes of KiCad 9's teardrop fault) finds.
struct BoardTextShape {
  // parse_pcb would fail: lists nest deeper than the trees allow (the only
  // way it fails on a text that starts with "(kicad_pcb").
  bool too_deep = false;
  bool module_lists = false;  // a top-level (module ...) list
};
BoardTextShape board_text_shape(std::string_view text);
// The same verdict from the span tree one pass already built of the text,
// when that pass shows the token rules read the same nodes and the root
// list closes at the end; otherwise from the full pass above. `sound` says
// the verdict came from the tree (so edit_shape_run may be used).
BoardTextShape board_text_shape(std::string_view text, const SpanDoc& spans, bool* sound);

// Whether an edited text, which shares its first `front` and last `back`
// bytes with `text`, reads as a board exactly as soundly as `text` does,
// judged from the nodes around the change alone: true only when the changed
// bytes form whole nodes inside the list that held them, read by both rule
// sets alike, nested within the limit, with no (module ...) item. It takes
// two steps, so a caller can hold just the edited bytes the second reads:
// edit_shape_run finds the run of the edited text to re-read (none: not
// known, check the edited text in full), and edit_shape_run_lands reads it.
// `spans` is the tree of `text`, whose shape was sound.
struct EditShapeRun {
  std::size_t from = 0;   // edited offsets: re-read from here
  std::size_t open = 0;   // lists open there
  std::size_t until = 0;  // and land on a token here
};
std::optional<EditShapeRun> edit_shape_run(const SpanDoc& spans, std::string_view text, std::size_t edited_size,
                                           std::size_t front, std::size_t back);
// `edited` holds the edited text's bytes from offset `lo` (at most run.from)
// at least up to run.until.
bool edit_shape_run_lands(const EditShapeRun& run, std::string_view edited, std::size_t lo);

// Whether a list text put in the place of one top-level item of a sound
// board leaves it sound (the same judgement, for a known place).
bool item_text_keeps_board_shape(std::string_view item);

// ---- KiCad's line limit (kicad_limits.h) for boards ----

// The board's (version N) near its start, when it has one.
std::optional<std::int64_t> board_file_version(std::string_view text);
// The longest line every KiCad that opens a board of this version reads.
std::size_t board_max_line(std::optional<std::int64_t> version);

// ---- boards older than KiCad 6 ----

// The first file version whose footprints are (footprint ...) lists; older
// boards hold (module ...) lists, which KiCad reads but no longer writes.
inline constexpr std::int64_t kFirstFootprintBoardVersion = 20201115;
// The first board version that keeps footprint fields as full (property …) lists.
inline constexpr std::int64_t kFirstPropertyFieldsBoardVersion = 20230620;

struct LegacyBoardForm {
  std::optional<std::int64_t> version;
  bool module_lists = false;  // a top-level (module ...) list was found
};
// None for a board in the current form; else what makes it legacy.
std::optional<LegacyBoardForm> legacy_board_form(std::string_view text, const BoardTextShape& shape);

}  // namespace kcore
