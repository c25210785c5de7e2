// A whole symbol library copied into the user's symbols folder and
// registered in the global sym-lib-table.
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

// Every .kicad_sym in the folder tree rewritten in the format.
Status symbol_files_in_format(LibraryFormat format, const fs::path& folder) {
  if (format == LibraryFormat::Kicad10) return ok_status();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->path().extension() != ".kicad_sym") continue;
    std::string old;
    if (kplat::read_file(it->path(), old)) continue;
    Result<std::string> now = symbol_library_in_format(format, old);
    if (!now) return with_detail(now.error(), "file", to_forward_slashes(it->path()));
    if (*now != old)
      if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(it->path(), *now))
        return core_error("copy_failed", "cannot rewrite " + to_forward_slashes(it->path()) + ": " + failed->reason);
  }
  return ok_status();
}

}  // namespace

Result<LibraryInstall> install_symbol_library(const KicadPaths& paths, const SymbolLibraryRequest& request) {
  std::error_code ec;
  const fs::path& source = request.source;
  if (!fs::exists(source, ec))
    return core_error("source_not_found", "Library source not found: " + to_forward_slashes(source));
  const bool folder = fs::is_directory(source, ec);
  LibraryInstall done;
  done.name = request.libraryName.empty() ? file_stem_string(source) : request.libraryName;
  if (std::optional<std::string> why = install_name_problem(done.name))
    return with_detail(core_error("invalid_library_name", "libraryName '" + done.name + "' cannot be used: " + *why),
                       "name", done.name);
  const LibraryFormat format = install_library_format(paths);
  std::string text;
  if (!folder) {
    if (std::optional<std::string> why = kplat::read_file(source, text))
      return core_error("source_not_found", "cannot read " + to_forward_slashes(source) + ": " + *why);
    Result<std::string> formatted = symbol_library_in_format(format, text);
    if (!formatted) return formatted.error();
    text = std::move(*formatted);
  }

  Result<std::pair<fs::path, fs::path>> seeded = seed_lib_tables(paths);
  if (!seeded)
    return core_error("kicad_user_dir_not_found",
                      "KiCad config directory not found and could not be bootstrapped");
  const auto& [config_dir, user_dir] = *seeded;
  const fs::path target = user_dir / "symbols" / source.filename();
  if (Status apart = check_source_is_not_target(source, target); !apart) return apart.error();
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core_error("write_failed", "cannot create " + to_forward_slashes(target.parent_path()) + ": " + ec.message());
  done.uri = to_forward_slashes(target);
  const fs::path table_path = config_dir / "sym-lib-table";

  const LibraryFilesLock hold;
  Result<bool> here = library_registered_here(paths, table_path, done.name, done.uri);
  if (!here) return here.error();
  done.alreadyRegistered = *here;
  if (folder) {
    Result<StagedFolder> staged = StagedFolder::open(target);
    if (!staged) return staged.error();
    if (Status copied = copy_dir_recursive(source, staged->dir()); !copied) return copied.error();
    if (Status formatted = symbol_files_in_format(format, staged->dir()); !formatted) return formatted.error();
    if (Status placed = staged->commit(); !placed) return placed.error();
  } else {
    Result<std::string> written = write_checked_with_backup(target, text);
    if (!written) return written.error();
  }
  if (!done.alreadyRegistered)
    if (Status added = add_library_row(table_path, done.name, done.uri, request.description); !added)
      return added.error();
  return done;
}

}  // namespace kcore
