#pragma once
// What KiCad's file reader accepts: it reads a board or schematic line by
// line and refuses the whole file ("Maximum line length exceeded") when one
// line, its line feed counted, is longer than its limit. Found by experiment
// with kicad-cli 9.0.8 and 10.0.6 (a footprint value on a board and a symbol
// value in a schematic, grown until `pcb export pos` and `sch export netlist`
// failed): KiCad 9 reads lines up to 1,000,000 bytes, KiCad 10 up to
// 16,000,000. A file in a version KiCad 9 writes must stay readable by it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kcore {

inline constexpr std::size_t kKicad9MaxLine = 1000000;
inline constexpr std::size_t kKicad10MaxLine = 16000000;
// The last file versions KiCad 9 writes (and so reads); newer files open
// only in KiCad 10.
inline constexpr std::int64_t kLastKicad9BoardVersion = 20241229;
inline constexpr std::int64_t kLastKicad9SheetVersion = 20250114;

// The number N of the text's (version N) near its start, when it has one.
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

}  // namespace kcore
