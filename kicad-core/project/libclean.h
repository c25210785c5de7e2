#pragma once
// A library's dead weight: the parts no given project places and the parts
// that repeat another part under a different name, for a symbol library
// file or a footprint folder; and their removal with a way back.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// "Nick:Name" of every symbol placed on a sheet and every footprint on a
// board of the projects (a .kicad_pro or its folder): the folder's own
// .kicad_sch and .kicad_pcb files and every sheet of the root sheet's
// hierarchy, wherever it sits.
std::set<std::string> collect_used_library_ids(const std::vector<std::filesystem::path>& projects);

struct LibraryCleanPlan {
  std::string kind;  // "symbols" or "footprints"
  std::size_t parts = 0;
  std::vector<std::string> unused;
  std::vector<std::vector<std::string>> duplicates;
  std::string text;  // symbol library: the text read
};
// Errors: "file_not_found", "parse_failed".
Result<LibraryCleanPlan> plan_symbol_cleanup(const std::filesystem::path& library, std::string_view nickname,
                                             const std::set<std::string>& used, bool judge_unused);
LibraryCleanPlan plan_footprint_cleanup(const std::filesystem::path& folder, std::string_view nickname,
                                        const std::set<std::string>& used, bool judge_unused);

// The library text without the named symbols, each deleted as a refused
// delete would be ("edit_failed" naming the symbol).
Result<std::string> remove_library_symbols(std::string_view text, const std::vector<std::string>& names);
// Moves <folder>/<name>.kicad_mod into `parking` for each name the folder
// holds; the names moved, or "write_failed" at the first failed move.
Result<std::vector<std::string>> park_footprints(const std::filesystem::path& folder,
                                                 const std::filesystem::path& parking,
                                                 const std::vector<std::string>& names);

}  // namespace kcore
