#pragma once
// KiCad's library tables (fp-lib-table, sym-lib-table): reading, writing and
// nesting them, expanding the path variables of their URIs, and finding the
// file behind a "Library:Footprint" id through the project and global tables.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/kicad_env/kicad_paths.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct LibTableRow {
  std::string name;  // the nickname, compared exactly
  std::string type;  // "KiCad", or "Table" (any case) for a nested table
  std::string uri;
  std::string options;
  std::string descr;
  bool disabled = false;
  bool hidden = false;
};

bool operator==(const LibTableRow& a, const LibTableRow& b);

// The text a table was read from and where its items stood in it.
struct LibTableSource;

struct LibTable {
  std::string kind;  // "fp_lib_table", "sym_lib_table" or whatever the file says
  std::vector<LibTableRow> rows;
  std::optional<std::uint32_t> version;
  // Set by parse_lib_table for a file that exists: writing the table back
  // then changes only the rows (and the version) that differ from it.
  std::shared_ptr<const LibTableSource> source;
};

// Every failure here is a one-line text in CoreError::message; the code is
// "lib_table_unreadable", "invalid_nickname" or "footprint_not_found".

// A missing file reads as an empty table of version 7. Text after the table's
// list is ignored; quoted atoms decode \" and \\ (other escapes stay as
// written, as in KiCad's own paths). Errors name the path, then "Cannot parse
// lib table: " and what is wrong, with byte offsets.
Result<LibTable> parse_lib_table(const std::filesystem::path& table_path);
// Writes the table, atomically and under the library files' lock, keeping the
// file's old text in "{path}.zelk-bak". A table read from this path keeps
// every byte its edits do not touch: a removed row takes its line with it, a
// new row is one line laid out like its neighbours (KiCad's one-line form),
// and a table whose text would not change is not written at all. Refused,
// with nothing written, when the file no longer holds what was read
// ("file_changed"), when a new row's nickname is empty or holds ':' or a line
// break, which KiCad cannot look up ("invalid_nickname"), and when the write
// fails ("write_failed").
Status write_lib_table(const LibTable& table, const std::filesystem::path& table_path);
// The text write_lib_table writes: the edited source, or for a table with
// none KiCad's layout of every row.
std::string lib_table_text(const LibTable& table);
// Reads, edits and writes the table as one step under the library files'
// lock, so two edits at the same time both land. Answers whether the file
// changed; an unreadable table is not written.
Result<bool> update_lib_table(const std::filesystem::path& table_path,
                              const std::function<void(LibTable&)>& edit);
// parse_lib_table, then the rows of nested tables (rows of type "Table") read
// in, up to four levels deep; the result holds no row of type "Table" and no
// source (it is a view of several files, never written back).
Result<LibTable> load_lib_table_rows(const std::filesystem::path& table_path);

// Why KiCad could not use this nickname, or none when it can.
std::optional<std::string> library_nickname_problem(std::string_view nickname);

// Held while a library table or the maker's library is read, changed and
// written: one lock for the whole process (it may be taken again by the
// thread that holds it).
class LibraryFilesLock {
 public:
  LibraryFilesLock();
  ~LibraryFilesLock();
  LibraryFilesLock(const LibraryFilesLock&) = delete;
  LibraryFilesLock& operator=(const LibraryFilesLock&) = delete;
};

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

// ${VAR} (or the older $(VAR)) expansion with KiCad's stock folders of that
// version, the user template and add-on folders, kicad_common.json's
// variables and, last, the process environment. KIPRJMOD is the project
// folder when one is given, and unknown otherwise. None when a variable is
// unknown.
std::optional<std::string> expand_library_uri(
    std::string_view uri, const KicadPaths& paths,
    const std::optional<std::filesystem::path>& project_dir = std::nullopt);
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

// The footprint library KiCad means by a nickname for a project: the
// project's fp-lib-table first, then the global one (nested tables followed,
// disabled rows and rows that do not expand skipped), then an unregistered
// .pretty in the user's footprints folder. An exact nickname wins over one
// that differs only in letter case. None when no existing folder answers.
struct FoundFootprintLibrary {
  std::string nickname;  // as the table (or folder) writes it
  std::string path;      // forward slashes
  std::vector<std::string> footprints;  // sorted file stems
  std::string scope;     // "project", "global" or "user folder"
  // The table whose own row (not a nested table's) names the library; none
  // for a user folder or a row that came from a nested table.
  std::optional<std::filesystem::path> table;
};
std::optional<FoundFootprintLibrary> find_footprint_library(const KicadPaths& paths,
                                                            const std::optional<std::filesystem::path>& project_dir,
                                                            std::string_view nickname);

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
// sym-lib-table's "Zelk" row (its URI expanded; disabled or not), else
// Zelk.kicad_sym in the user's symbols folder. `table` is the global table's
// path. None when KiCad's settings or documents folder is unknown.
struct MakerLibraryLocation {
  std::optional<std::filesystem::path> table;
  std::filesystem::path file;
};
std::optional<MakerLibraryLocation> zelk_library_location(const KicadPaths& paths);

// The file a symbol library nickname names: the maker's library for "zelk"
// in any letter case (zelk_library_location), else the global sym-lib-table's
// first row of exactly that nickname, nested tables followed.
struct SymbolLibraryChoice {
  std::optional<std::filesystem::path> file;  // none: the row's URI does not expand
  bool maker = false;
  std::string uri;  // the row's URI as written; empty for the maker's library
};
// Errors: "kicad_user_dir_not_found" ("Could not resolve the Zelk library:
// KiCad config/user directory not found"), "lib_table_unreadable" ("Could not
// read sym-lib-table: {}") and "library_not_registered" ("No '{}' row in
// sym-lib-table", with `registeredLibraries`: the first 60 nicknames).
Result<SymbolLibraryChoice> locate_symbol_library(const KicadPaths& paths, std::string_view nickname);

}  // namespace kcore
