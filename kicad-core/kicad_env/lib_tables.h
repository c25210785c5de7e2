#pragma once
// KiCad's library tables (fp-lib-table, sym-lib-table): reading, writing and
// nesting them, expanding the path variables of their URIs, and finding the
// file behind a "Library:Footprint" id through the project and global tables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/kicad_env/kicad_paths.h"
#include "kicad-core/base/util.h"

namespace kcore {

// One node of the small reader the tables are built on: an atom (decoded
// text) or a list.
struct PlainSexpr {
  bool is_list = false;
  std::string atom;
  std::vector<PlainSexpr> items;

  // The first child when it is an atom.
  const std::string* head() const;
};

struct LibTableRow {
  std::string name;  // the nickname, compared exactly
  std::string type;  // "KiCad", or "Table" (any case) for a nested table
  std::string uri;
  std::string options;
  std::string descr;
  bool disabled = false;
  bool hidden = false;
};

struct LibTable {
  std::string kind;  // "fp_lib_table", "sym_lib_table" or whatever the file says
  std::vector<LibTableRow> rows;
  std::optional<std::uint32_t> version;
};

// Every failure here is a one-line text in CoreError::message; the code is
// "lib_table_unreadable" or "footprint_not_found".

// Reads one node, ignoring what follows it.
Result<PlainSexpr> parse_first_sexpr(std::string_view text);

// A missing file reads as an empty table of version 7.
Result<LibTable> parse_lib_table(const std::filesystem::path& table_path);
// Replaces the whole file atomically; items the reader ignored are lost.
Status write_lib_table(const LibTable& table, const std::filesystem::path& table_path);
// The table's text as write_lib_table writes it.
std::string lib_table_text(const LibTable& table);
// parse_lib_table, then the rows of nested tables (rows of type "Table") read
// in, up to four levels deep; the result holds no row of type "Table".
Result<LibTable> load_lib_table_rows(const std::filesystem::path& table_path);

bool lib_table_has(const std::vector<LibTableRow>& rows, std::string_view nickname);
const LibTableRow* lib_table_find(const std::vector<LibTableRow>& rows, std::string_view nickname);
void lib_table_add_unique(LibTable& table, LibTableRow row);
void lib_table_remove(LibTable& table, std::string_view nickname);
LibTableRow lib_table_row(std::string nickname, std::string uri, std::string description);
bool lib_row_is_not_table(std::string_view type);

// Component-wise equality: both slashes separate, "." and repeated separators
// don't count, letter case does.
bool matches_any_path(std::string_view path, const std::vector<std::string>& paths);

// Creates a missing table from KiCad's template of that name under the
// installation (share/kicad/template), else an empty table of version 7.
Status create_lib_table_file(const std::filesystem::path& target, std::string_view kind,
                             const std::optional<std::string>& install_dir);
// Makes KiCad's settings and documents folders exist; when they were fresh,
// seeds (or tops up) the two global tables from KiCad's templates.
Result<std::pair<std::filesystem::path, std::filesystem::path>> seed_lib_tables(
    const KicadPaths& paths);

// ${VAR} expansion with KiCad's stock folders of that version, the user
// template and add-on folders, kicad_common.json's variables and, last, the
// process environment. None when a variable is unknown; ${KIPRJMOD} must be
// replaced by the caller first.
std::optional<std::string> expand_library_uri(std::string_view uri, const KicadPaths& paths);
// Forward slashes, no "." pieces, ".." folded where it can be.
std::string normalize_library_path(std::string_view path);

// The .kicad_mod file of "Library:Footprint" through the project's
// fp-lib-table, then the global one (nested tables not followed).
Result<std::filesystem::path> load_library_footprint(std::string_view library_id,
                                                     const std::filesystem::path& project_dir,
                                                     const KicadPaths& paths);

struct FootprintLibrary {
  std::string nickname;
  std::string path;  // forward slashes
  std::vector<std::string> footprints;  // sorted
};

struct FootprintLibraryListing {
  std::vector<FootprintLibrary> libraries;
  std::size_t total = 0;
};

// The global table's libraries, then the documents folder's footprints/*.pretty;
// a filter picks one nickname, letter case ignored.
FootprintLibraryListing list_library_footprints(const KicadPaths& paths,
                                                const std::optional<std::string>& filter);
std::vector<std::string> footprint_names_in_folder(const std::filesystem::path& folder);

struct ResolvedLibrary {
  std::string nickname;
  std::string path;
  std::string kind;
  std::string scope;  // "project" or "global"
};

struct LibraryResolution {
  std::vector<ResolvedLibrary> libraries;
  std::vector<std::string> problems;
};

// Every nickname of a kind ("symbol", else footprint) in effect: the project
// table first, then the global one. Never fails.
LibraryResolution resolve_library_nickname(const KicadPaths& paths,
                                           const std::optional<std::filesystem::path>& project_dir,
                                           std::string_view kind);

// The text of the footprint "Library:Name" that a board's project would use:
// the project fp-lib-table beside the board, then the global one, nested
// tables followed and disabled rows skipped.
Result<std::string> resolve_footprint_lib_id(const KicadPaths& paths,
                                             const std::filesystem::path& board_path,
                                             std::string_view library_id);

// The same lookup for many ids: the project and global tables are read once,
// when the lookup is made.
class FootprintLibraryLookup {
 public:
  FootprintLibraryLookup(const KicadPaths& paths, const std::filesystem::path& board_path);
  Result<std::string> resolve(std::string_view library_id) const;

 private:
  struct Scope {
    std::string name;  // "project" or "global"
    LibTable table;
  };
  const KicadPaths& paths_;
  std::filesystem::path board_dir_;
  std::vector<Scope> scopes_;
};

// Where the maker's shared symbol library ("Zelk") lives: the global
// sym-lib-table's "Zelk" row (its URI expanded), else Zelk.kicad_sym in the
// user's symbols folder. `table` is the global table's path when known.
struct MakerLibraryLocation {
  std::optional<std::filesystem::path> table;
  std::filesystem::path file;
};
std::optional<MakerLibraryLocation> zelk_library_location(const KicadPaths& paths);

}  // namespace kcore
