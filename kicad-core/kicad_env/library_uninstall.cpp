#include "kicad-core/kicad_env/library_uninstall.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/maker_parts.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotACopy =
    "outside Documents/KiCad/<ver>/symbols|footprints: registered in place, not a copy the bridge made";

struct UninstallTable {
  const char* kind;  // "symbol" or "footprint"
  const char* file;  // "sym-lib-table" or "fp-lib-table"
  OptPath path;
  OptPath base;  // where an install puts its copies
};

std::string uninstall_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool climbs(std::string_view forward) {
  std::size_t start = 0;
  while (start <= forward.size()) {
    const std::size_t end = std::min(forward.find('/', start), forward.size());
    if (forward.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether `inner` is `outer` or lies below it (forward slashes, exact case).
bool same_or_below(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// The maker's shared library files, which no uninstall deletes.
std::vector<std::string> maker_library_places(const KicadPaths& paths) {
  std::vector<std::string> out;
  if (!paths.documentsDir) return out;
  for (const OptPath& p : {maker_symbol_library_file(paths),
                           OptPath(zelk_footprint_library_dir(paths, *paths.documentsDir)),
                           OptPath(zelk_model_dir(*paths.documentsDir))})
    if (p) out.push_back(without_trailing_slashes(normalize_library_path(to_forward_slashes(*p))));
  return out;
}

// A row of another library that still names this copy (or a file in it).
std::optional<std::string> still_used_by(const KicadPaths& paths, const std::vector<UninstallTable>& tables,
                                         const std::string& copy, const std::string& removed_name) {
  for (const UninstallTable& t : tables) {
    std::error_code ec;
    if (!t.path || !fs::is_regular_file(*t.path, ec)) continue;
    Result<LibTable> table = parse_lib_table(*t.path);
    if (!table) continue;
    for (const LibTableRow& row : table->rows) {
      if (row.name == removed_name || !lib_row_is_not_table(row.type)) continue;
      const std::optional<std::string> expanded = expand_library_uri(row.uri, paths);
      if (!expanded) continue;
      const std::string other = without_trailing_slashes(normalize_library_path(slashed(*expanded)));
      if (same_or_below(other, copy) || same_or_below(copy, other))
        return std::string("still registered as '") + row.name + "' in " + t.file + ": not deleted";
    }
  }
  return std::nullopt;
}

bool remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_directory(status)) return fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec;
  if (fs::is_regular_file(status) || fs::is_symlink(status)) return fs::remove(path, ec) && !ec;
  return false;
}

}  // namespace

bool is_stock_library_uri(std::string_view uri) {
  return uri.find("${KICAD") != std::string_view::npos && uri.find("_DIR}") != std::string_view::npos &&
         uri.find("3RD_PARTY") == std::string_view::npos;
}

Result<UninstallOutcome> uninstall_library(const KicadPaths& paths, const UninstallRequest& request) {
  const std::string& name = request.libraryName;
  if (uninstall_lower(name) == "zelk")
    return core_error("zelk_library_protected",
                      "the maker's shared 'Zelk' library is never removed: every installed part lives in it");
  const OptPath user = paths.documentsDir;
  std::vector<UninstallTable> tables = {
      {"symbol", "sym-lib-table", sym_lib_table_path(paths), user ? OptPath(*user / "symbols") : std::nullopt},
      {"footprint", "fp-lib-table", fp_lib_table_path(paths), user ? OptPath(*user / "footprints") : std::nullopt}};
  const std::vector<std::string> maker_places = maker_library_places(paths);

  UninstallOutcome out;
  for (const UninstallTable& t : tables) {
    const bool wanted = request.kinds == UninstallKinds::Both ||
                        (request.kinds == UninstallKinds::Symbol) == (std::string_view(t.kind) == "symbol");
    std::error_code ec;
    if (!wanted || !t.path || !fs::is_regular_file(*t.path, ec)) continue;

    std::optional<LibTableRow> taken;
    Result<bool> updated = update_lib_table(*t.path, [&](LibTable& table) {
      const LibTableRow* row = lib_table_find(table.rows, name);
      if (row == nullptr) return;
      if (!lib_row_is_not_table(row->type)) {
        out.stockRowsLeft.push_back(std::string(t.kind) + ": nested table " + row->uri);
        return;
      }
      if (is_stock_library_uri(row->uri)) {
        out.stockRowsLeft.push_back(std::string(t.kind) + ": " + row->uri);
        return;
      }
      taken = *row;
      lib_table_remove(table, name);
    });
    if (!updated) {
      const std::string table_text = path_to_utf8(*t.path);
      if (updated.error().code == "lib_table_unreadable")
        return core_error("lib_table_unreadable", "cannot parse " + table_text + ": " + updated.error().message);
      return core_error("lib_table_write_failed", "cannot write " + table_text + ": " + updated.error().message);
    }
    if (!taken) continue;
    out.removed.push_back({t.file, taken->uri});
    if (!request.deleteFiles) continue;

    const std::string expanded = expand_library_uri(taken->uri, paths).value_or(taken->uri);
    const std::string forward = slashed(expanded);
    const std::string base = t.base ? without_trailing_slashes(slashed(to_forward_slashes(*t.base))) : std::string();
    if (base.empty() || !forward.starts_with(base + "/") || forward.size() == base.size() + 1 || climbs(forward)) {
      out.filesKept.push_back({expanded, std::string(kNotACopy)});
      continue;
    }
    const std::string copy = without_trailing_slashes(normalize_library_path(forward));
    bool maker = false;
    for (const std::string& place : maker_places) maker = maker || same_or_below(place, copy) || same_or_below(copy, place);
    if (maker) {
      out.filesKept.push_back({expanded, "holds the maker's shared Zelk library: not deleted"});
      continue;
    }
    if (std::optional<std::string> why = still_used_by(paths, tables, copy, name)) {
      out.filesKept.push_back({expanded, *why});
      continue;
    }
    if (remove_path(fs::path(expanded))) out.filesDeleted.push_back(expanded);
    if (std::string_view(t.kind) == "footprint" && user) {
      // The nickname becomes a folder name here: only one that stays one
      // folder inside 3dmodels is removed.
      const fs::path models = *user / "3dmodels";
      const std::string folder = name + ".3dshapes";
      const fs::path shapes = models / fs::u8path(folder);
      std::error_code dir_ec;
      if (shapes.parent_path() == models && path_to_utf8(shapes.filename()) == folder &&
          fs::is_directory(fs::symlink_status(shapes, dir_ec)) && remove_path(shapes))
        out.filesDeleted.push_back(slashed(path_to_utf8(shapes)));
    }
  }
  if (!out.removed.empty()) return out;
  if (!out.stockRowsLeft.empty())
    return with_detail(core_error("stock_library_protected",
                                  "'" + name +
                                      "' is one of KiCad's own stock libraries; this verb only removes libraries "
                                      "that were added to the user tables"),
                       "stock", out.stockRowsLeft);
  const std::string kind = request.kinds == UninstallKinds::Symbol      ? "symbol"
                           : request.kinds == UninstallKinds::Footprint ? "footprint"
                                                                        : "symbol or footprint";
  return core_error("library_not_registered", "no library named '" + name + "' in the " + kind +
                                                  " lib table(s) of KiCad " + paths.version);
}

}  // namespace kcore
