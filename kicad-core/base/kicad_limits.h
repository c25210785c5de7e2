#pragma once
// What KiCad's file reader accepts: it reads a board or schematic line by
// line and refuses the whole file ("Maximum line length exceeded") when one
// line, its line feed counted, is longer than its limit. Found by experiment
// with kicad-cli 9.0.8 and 10.0.6 (a footprint value on a board and a symbol
// value in a schematic, grown until `pcb export pos` and `sch export netlist`
// failed): KiCad 9 reads lines up to 1,000,000 bytes, KiCad 10 up to
// 16,000,000. A file in a version KiCad 9 writes must stay readable by it.
//
// KiCad's reader also refuses a number it cannot read: NaN and infinity
// (written as nan, inf or a literal too large for a double). Our own trees
// read those words as numbers, so the writers check for them here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace kcore {

// The board range every length we write stays inside: KiCad holds board
// lengths as int32 nanometres (about +-2147 mm), and a margin keeps sums of
// such lengths inside too. Sizes are positive and below it.
inline constexpr double kBoardRangeMm = 2000;

inline constexpr std::size_t kKicad9MaxLine = 1000000;
inline constexpr std::size_t kKicad10MaxLine = 16000000;
// The last file versions KiCad 9 writes (and so reads); newer files open
// only in KiCad 10.
inline constexpr std::int64_t kLastKicad9BoardVersion = 20241229;
inline constexpr std::int64_t kLastKicad9SheetVersion = 20250114;
inline constexpr std::int64_t kLastKicad9SymbolLibraryVersion = 20241209;

// The number N of the text's (version N) near its start, when it has one:
// within its first kFileVersionHead bytes.
inline constexpr std::size_t kFileVersionHead = 4096;
std::optional<std::int64_t> kicad_file_version(std::string_view text);

// The longest line every KiCad that opens a file of this version reads.
std::size_t kicad_max_line(std::optional<std::int64_t> version, std::int64_t last_kicad9_version);

struct LongLine {
  std::uint64_t number = 0;  // 1-based
  std::size_t bytes = 0;     // with its line feed
};
// The first line that touches bytes [from, to) of the text and is longer
// than `max_line` bytes (its line feed counted), or none.
std::optional<LongLine> first_long_line(std::string_view text, std::size_t from, std::size_t to,
                                        std::size_t max_line);
// The same over a whole text given as pieces in order.
std::optional<LongLine> first_long_line(std::span<const std::string_view> pieces, std::size_t max_line);

struct BadNumber {
  std::uint64_t line = 0;  // 1-based
  std::string text;        // the atom as written
};
// The first unquoted atom in bytes [from, to) that reads as a number KiCad
// cannot read (nan, inf, infinity in any case with a sign, or a literal too
// large for a double), or none. `from` should start a line or an atom.
std::optional<BadNumber> first_non_finite_number(std::string_view text, std::size_t from, std::size_t to);

// The KiCad design files these checks guard, by extension.
enum class KicadFileKind : std::uint8_t { Board, Sheet, SymbolLibrary, Footprint };
std::optional<KicadFileKind> kicad_file_kind(const std::filesystem::path& file);

// Why KiCad would refuse to open this text as a whole file of that kind:
// "text_too_long" (details line, lineBytes, maxLineBytes) or
// "non_finite_number" (details line, number), and for a symbol library or a
// footprint "malformed_library_text" (not one balanced list, trailing text, a
// library not headed kicad_symbol_lib); each message ends "Nothing was
// written" and the error names its FileReason. Every writer of a board,
// sheet, symbol library or footprint asks this before it writes.
std::optional<CoreError> kicad_text_refusal(std::string_view text, KicadFileKind kind);
// The same for the text `kept` + `added`, where `kept` is text already read
// from the file: only the lines that reach into `added` and the numbers on
// them are checked, so a large file is not scanned again; lines are counted
// in the whole text, so a refusal reads as the whole text's would.
std::optional<CoreError> kicad_appended_text_refusal(std::string_view kept, std::string_view added,
                                                     KicadFileKind kind);

}  // namespace kcore
