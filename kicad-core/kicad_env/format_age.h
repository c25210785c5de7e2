#pragma once
// Which KiCad release wrote a file, from the (version N) date stamp in its
// head. Each file kind has its own stamps, so one number can be KiCad 7 for a
// board and KiCad 8 for a symbol library.

#include <cstdint>
#include <optional>
#include <string>

namespace kcore {

enum class FormatFamily : std::uint8_t { SymbolLibrary, Footprint, Board, Schematic };

// "pre-KiCad-7" before KiCad 7's stamp of that kind, "KiCad 7" … "KiCad 10"
// from each release's own stamp on, "newer than KiCad 10" past the last one
// this build knows.
std::string format_age_label(FormatFamily family, std::uint64_t version);

// Written before KiCad 8: KiCad 10 still reads such a file but rewrites it in
// its own format on the first save.
bool predates_kicad8(FormatFamily family, std::uint64_t version);

// The newest stamp of that kind a KiCad release reads (its own release's
// stamp), by the release's major number; none for a release newer than the
// last this build knows, which reads every stamp it knows.
std::optional<std::uint64_t> newest_stamp_read_by(FormatFamily family, int kicad_major);

}  // namespace kcore
