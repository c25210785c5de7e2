#pragma once
// Which revision a caller names: the board text's SHA-256 or its standard
// revision, whichever form the caller read.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// Whether a caller's expectedRevision names a board text: its SHA-256
// (`kicad_revision`), or its standard revision, which `standard` works out
// (none when the text has none) only when asked.
bool revision_names_board(std::string_view expected, std::string_view kicad_revision,
                          const std::function<std::optional<std::string>()>& standard);

}  // namespace kcore
