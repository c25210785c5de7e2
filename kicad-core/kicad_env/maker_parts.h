#pragma once
// Where the maker's shared symbol library lives for the part verbs.

#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// The expanded URI of the global sym-lib-table's "Zelk" row, else
// <documents>/symbols/Zelk.kicad_sym. None without a documents folder.
OptPath maker_symbol_library_file(const KicadPaths& paths);

}  // namespace kcore
