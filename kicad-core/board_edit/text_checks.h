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

// ---- KiCad's line limit (kicad_limits.h) for boards ----

// The board's (version N) near its start, when it has one.
std::optional<std::int64_t> board_file_version(std::string_view text);
// The longest line every KiCad that opens a board of this version reads.
std::size_t board_max_line(std::optional<std::int64_t> version);

// ---- boards older than KiCad 6 ----

// The first file version whose footprints are (footprint ...) lists; older
// boards hold (module ...) lists, which KiCad reads but no longer writes.
inline constexpr std::int64_t kFirstFootprintBoardVersion = 20201115;

struct LegacyBoardForm {
  std::optional<std::int64_t> version;
  bool module_lists = false;  // a top-level (module ...) list was found
};
// None for a board in the current form; else what makes it legacy.
std::optional<LegacyBoardForm> legacy_board_form(std::string_view text, const BoardTextShape& shape);

}  // namespace kcore
