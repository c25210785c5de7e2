#pragma once
// The fields (properties) of one symbol of a .kicad_sym library: read them,
// and set some of them as text edits that leave every other byte of the
// library as KiCad wrote it.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// Field name to text of the top-level symbol `name`. Fails with
// "library_unparsable" or "symbol_not_found".
Result<std::map<std::string, std::string>> library_symbol_fields(std::string_view library_text, std::string_view name);

// The library text with the fields set in order: an existing field keeps its
// position and settings and takes the new text; a missing one is added
// hidden after the symbol's last field. Fails as library_symbol_fields does.
Result<std::string> set_library_symbol_fields(std::string_view library_text, std::string_view name,
                                              const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kcore
