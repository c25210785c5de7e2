#pragma once
// Where the parts of the maker's shared libraries live (the symbol library
// Zelk.kicad_sym, the footprint library Zelk.pretty, the models folder
// 3dmodels/Zelk), the model paths a footprint names, and the test a name
// must pass before it becomes a file name in a folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// The expanded URI of the global sym-lib-table's "Zelk" row, else
// <documents>/symbols/Zelk.kicad_sym. None without a documents folder.
OptPath maker_symbol_library_file(const KicadPaths& paths);
// The same through the global fp-lib-table, else <documents>/footprints/Zelk.pretty.
OptPath maker_footprint_library_dir(const KicadPaths& paths);
// <documents>/3dmodels/Zelk.
OptPath maker_model_dir(const KicadPaths& paths);

// The quoted paths of the footprint's (model "...") items, raw, in text order.
std::vector<std::string> footprint_model_paths(std::string_view footprint_text);

// The .kicad_mod files directly in the folder (extension in any case), sorted.
std::vector<std::filesystem::path> kicad_mod_files_in(const std::filesystem::path& folder);

// Why the name cannot be one file name inside a folder (empty, ".", "..", a
// slash, a backslash, a drive colon or a control character), or none.
std::optional<std::string> file_name_problem(std::string_view name);

// The user's Documents folder: the profile's (USERPROFILE, else HOME).
OptPath user_documents_dir();

}  // namespace kcore
