#pragma once
// Library files written in the format of the KiCad that will read them. When
// the primary KiCad is 9, a symbol library or footprint in KiCad 10's format
// is rewritten in KiCad 9's: the version stamp lowered and the KiCad 10
// items KiCad 9 refuses the whole file over dropped where they only restate
// KiCad 9's behaviour. An item that carries meaning KiCad 9 has no way to
// hold refuses the rewrite, so no file is written that KiCad 9 cannot read
// or that means less than it says. With KiCad 10 nothing changes.

#include <cstdint>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace kcore {

struct KicadPaths;

enum class LibraryFormat : std::uint8_t { Kicad10, Kicad9 };

// KiCad 9's format for a KiCad whose major version is below 10; KiCad 10's
// for 10 and newer, and when the version is unknown.
LibraryFormat library_format_for(std::string_view kicad_version);
// The format the primary KiCad of these paths reads.
LibraryFormat install_library_format(const KicadPaths& paths);

// The text in the format. Text already in it, or that is not an
// s-expression of its kind, comes back as given (KiCad's verdict and the
// library checks judge it). Error: "kicad9_cannot_express" with the detail
// `constructs`, each item that cannot be written for KiCad 9 and where it
// stands, and the reason FileReason::kicad9_cannot_express.
Result<std::string> symbol_library_in_format(LibraryFormat format, std::string_view text);
Result<std::string> footprint_in_format(LibraryFormat format, std::string_view text);

}  // namespace kcore
