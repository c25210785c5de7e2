#pragma once
// Removing a library from the user's global sym-lib-table and fp-lib-table,
// and, when asked, the copy an install made of it under KiCad's documents
// folder. KiCad's own stock libraries and the maker's shared library stay,
// and nothing outside the documents folder's symbols, footprints and
// 3dmodels folders is ever deleted.

#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

enum class UninstallKinds { Both, Symbol, Footprint };

struct UninstallRequest {
  std::string libraryName;  // compared exactly
  UninstallKinds kinds = UninstallKinds::Both;
  bool deleteFiles = false;
};

struct RemovedLibraryRow {
  std::string table;  // "sym-lib-table" or "fp-lib-table"
  std::string uri;    // as the table wrote it
};

struct KeptLibraryCopy {
  std::string path;
  std::string why;
};

struct UninstallOutcome {
  std::vector<RemovedLibraryRow> removed;  // symbol table first
  std::vector<std::string> filesDeleted;
  std::vector<KeptLibraryCopy> filesKept;
  // "{kind}: {uri}" of a stock row, "{kind}: nested table {uri}" of a row
  // that includes another table: neither is removed.
  std::vector<std::string> stockRowsLeft;
};

// A row KiCad's installation brings: a URI on KiCad's own library folder
// variable (${KICAD…_DIR}), not on its add-on folder's (…3RD_PARTY…).
bool is_stock_library_uri(std::string_view uri);

// Fails with "zelk_library_protected" (the maker's library, any letter case),
// "lib_table_unreadable" ("cannot parse {table}: {why}"),
// "lib_table_write_failed" ("cannot write {table}: {why}"),
// "stock_library_protected" (only stock or nested-table rows of that name;
// detail `stock`) or "library_not_registered" (no row of that name). A table
// already rewritten stays rewritten when the next one fails. Each table is
// read, edited and written under the library files' lock, with its backup.
Result<UninstallOutcome> uninstall_library(const KicadPaths& paths, const UninstallRequest& request);

}  // namespace kcore
