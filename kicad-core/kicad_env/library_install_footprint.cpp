// Footprint installs: a whole footprint library with its 3D models, and one
// footprint into the maker's library "Zelk".
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

CoreError named_refusal(std::string code, std::string_view what, std::string_view name, const std::string& why) {
  return with_detail(core_error(std::move(code), std::string(what) + " '" + std::string(name) + "' cannot be used: " + why),
                     "name", std::string(name));
}

// A file's bytes written atomically with its backup.
Status write_install_file(const fs::path& file, std::string_view bytes) {
  Result<std::string> written = write_checked_with_backup(file, bytes);
  if (!written) return written.error();
  return ok_status();
}

// The models of a footprint library request copied into `model_dir`: the
// single model and every regular file of the models folder, keyed by file
// name (a later file of the same name wins).
struct CopiedModels {
  std::optional<std::string> single;
  std::map<std::string, std::string> byName;
  std::size_t count = 0;
};

CopiedModels copy_library_models(const FootprintLibraryRequest& request, const fs::path& models_dir,
                                 const fs::path& model_dir, std::vector<std::string>& warnings) {
  CopiedModels copied;
  std::error_code ec;
  auto copy_one = [&](const fs::path& from) -> std::optional<std::string> {
    fs::create_directories(model_dir, ec);
    std::string bytes;
    if (std::optional<std::string> why = kplat::read_file(from, bytes)) {
      warnings.push_back("cannot read model " + to_forward_slashes(from) + ": " + *why);
      return std::nullopt;
    }
    const fs::path to = model_dir / from.filename();
    if (Status written = write_install_file(to, bytes); !written) {
      warnings.push_back(written.error().message);
      return std::nullopt;
    }
    return to_forward_slashes(to);
  };
  if (!request.model3d.empty()) {
    if (fs::is_regular_file(request.model3d, ec)) copied.single = copy_one(request.model3d);
    else warnings.push_back("model3dPath not found: " + to_forward_slashes(request.model3d));
  }
  if (!models_dir.empty() && fs::is_directory(models_dir, ec)) {
    std::vector<fs::path> files;
    fs::directory_iterator it(models_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_regular_file(kind)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
      if (std::optional<std::string> to = copy_one(file)) {
        copied.byName[file_name_string(file)] = *to;
        ++copied.count;
      }
  } else if (!request.modelsDir.empty()) {
    warnings.push_back("modelsPath is not a folder: " + to_forward_slashes(request.modelsDir));
  }
  return copied;
}

// A scratch folder removed with the object.
struct FootprintScratch {
  fs::path root;
  FootprintScratch() = default;
  FootprintScratch(const FootprintScratch&) = delete;
  FootprintScratch& operator=(const FootprintScratch&) = delete;
  ~FootprintScratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// The .pretty to install from: the source itself when every footprint in it
// is already in the format, else a scratch copy (in `scratch`) with each one
// rewritten. Fails with "kicad9_cannot_express" or "copy_failed".
Result<fs::path> pretty_in_format(LibraryFormat format, const fs::path& source, FootprintScratch& scratch) {
  if (format == LibraryFormat::Kicad10) return source;
  std::map<fs::path, std::string> rewritten;
  for (const fs::path& file : list_kicad_mod_files(source)) {
    std::string text;
    if (kplat::read_file(file, text)) continue;
    Result<std::string> now = footprint_in_format(format, text);
    if (!now) return with_detail(now.error(), "file", to_forward_slashes(file));
    if (*now != text) rewritten.emplace(file.filename(), std::move(*now));
  }
  if (rewritten.empty()) return source;
  std::string why;
  scratch.root = kplat::make_temp_dir("zelk-format-", &why);
  if (scratch.root.empty()) return core_error("copy_failed", "no scratch folder to rewrite the footprints in: " + why);
  const fs::path copy = scratch.root / source.filename();
  if (Status copied = copy_dir_recursive(source, copy); !copied) return copied.error();
  for (const auto& [name, text] : rewritten)
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(copy / name, text))
      return core_error("copy_failed", "cannot rewrite " + to_forward_slashes(copy / name) + ": " + failed->reason);
  return copy;
}

}  // namespace

Status add_library_row(const fs::path& table_path, const std::string& name, const std::string& uri,
                       const std::string& description) {
  Result<bool> changed = update_lib_table(table_path, [&](LibTable& table) {
    lib_table_add_unique(table, lib_table_row(name, uri, description));
  });
  if (!changed) return core_error("write_failed", "cannot write " + file_name_string(table_path) + ": " + changed.error().message);
  return ok_status();
}

Result<bool> library_registered_here(const KicadPaths& paths, const fs::path& table_path, std::string_view name,
                             const std::string& uri) {
  Result<LibTable> table = parse_lib_table(table_path);
  if (!table)
    return core_error("lib_table_unreadable", "Failed to parse " + file_name_string(table_path) + ": " + table.error().message);
  const LibTableRow* row = lib_table_find(table->rows, name);
  if (row == nullptr) return false;
  const std::optional<std::string> expanded = expand_library_uri(row->uri, paths);
  const std::string registered = expanded ? normalize_library_path(*expanded) : row->uri;
  if (registered == normalize_library_path(uri)) return true;
  CoreError elsewhere =
      core_error("row_points_elsewhere", "the " + file_name_string(table_path) + " row '" + std::string(name) +
                                             "' already points at " + registered + ", not at " + uri +
                                             "; nothing was installed");
  elsewhere = with_detail(std::move(elsewhere), "registeredPath", registered);
  return with_detail(std::move(elsewhere), "installPath", uri);
}

Result<LibraryInstall> install_footprint_library(const KicadPaths& paths, const FootprintLibraryRequest& request) {
  std::error_code ec;
  const fs::path& source = request.source;
  if (!fs::exists(source, ec))
    return core_error("source_not_found", "Footprint source not found: " + to_forward_slashes(source));
  const bool pretty = fs::is_directory(source, ec) && lower_extension(source) == ".pretty";
  const bool single = !pretty && fs::is_regular_file(source, ec) && lower_extension(source) == ".kicad_mod";
  if (!pretty && !single)
    return core_error("invalid_footprint_source",
                      "Invalid footprint source: expected .kicad_mod file or .pretty directory, got " +
                          file_name_string(source));
  LibraryInstall done;
  done.name = request.libraryName.empty() ? file_stem_string(source) : request.libraryName;
  if (std::optional<std::string> why = install_name_problem(done.name))
    return named_refusal("invalid_library_name", "libraryName", done.name, *why);
  std::string text;
  std::string footprint_file = file_name_string(source);
  if (single) {
    if (std::optional<std::string> why = kplat::read_file(source, text))
      return core_error("source_not_found", "cannot read " + to_forward_slashes(source) + ": " + *why);
    if (std::optional<std::string> declared = first_footprint_name(text)) {
      if (std::optional<std::string> why = install_name_problem(*declared))
        return named_refusal("invalid_footprint_name", "the footprint name in the file", *declared, *why);
      footprint_file = *declared + ".kicad_mod";
    }
    Result<std::string> formatted = footprint_in_format(install_library_format(paths), text);
    if (!formatted) return formatted.error();
    text = std::move(*formatted);
  }
  FootprintScratch scratch;
  Result<fs::path> copied_from = pretty ? pretty_in_format(install_library_format(paths), source, scratch) : source;
  if (!copied_from) return copied_from.error();

  done.verdict = pretty ? judge_footprint_library(paths.kicadCli, *copied_from)
                        : judge_footprint_text(paths.kicadCli, text, fs::path(footprint_file).stem().string());
  if (Status refused = footprint_refusal(*done.verdict, file_name_string(source)); !refused) return refused.error();

  Result<std::pair<fs::path, fs::path>> seeded = seed_lib_tables(paths);
  if (!seeded)
    return core_error("kicad_user_dir_not_found",
                      "KiCad config/user directory not found and could not be bootstrapped");
  const auto& [config_dir, user_dir] = *seeded;
  const fs::path footprints = user_dir / "footprints";
  const fs::path library = pretty ? footprints / source.filename() : footprints / (done.name + ".pretty");
  if (Status apart = check_source_is_not_target(source, pretty ? library : library / footprint_file); !apart)
    return apart.error();
  done.uri = to_forward_slashes(library);
  const fs::path table_path = config_dir / "fp-lib-table";

  const LibraryFilesLock hold;
  Result<bool> here = library_registered_here(paths, table_path, done.name, done.uri);
  if (!here) return here.error();
  done.alreadyRegistered = *here;

  fs::path models_dir = request.modelsDir;
  if (models_dir.empty() && pretty && fs::is_directory(source.parent_path() / "3dmodels", ec))
    models_dir = source.parent_path() / "3dmodels";
  const fs::path model_dir = user_dir / "3dmodels" / (done.name + ".3dshapes");
  const CopiedModels models = copy_library_models(request, models_dir, model_dir, done.warnings);
  done.model3d = models.single;
  done.modelsInstalled = models.count;

  if (pretty) {
    Result<StagedFolder> staged = StagedFolder::open(library);
    if (!staged) return staged.error();
    if (Status copied = copy_dir_recursive(*copied_from, staged->dir()); !copied) return copied.error();
    if (!models.byName.empty())
      for (const fs::path& file : list_kicad_mod_files(staged->dir())) {
        std::string old;
        if (kplat::read_file(file, old)) continue;
        const std::string now = repoint_model_references(old, models.byName, done.modelRefsRewritten);
        if (now != old) (void)kplat::replace_file_atomic(file, now);
      }
    if (Status placed = staged->commit(); !placed) return placed.error();
  } else {
    fs::create_directories(library, ec);
    if (ec) return core_error("write_failed", "cannot create " + to_forward_slashes(library) + ": " + ec.message());
    if (models.single) text = replace_models_with(text, *models.single);
    if (!models.byName.empty()) text = repoint_model_references(text, models.byName, done.modelRefsRewritten);
    if (Status written = write_install_file(library / footprint_file, text); !written) return written.error();
  }
  if (!done.alreadyRegistered)
    if (Status added = add_library_row(table_path, done.name, done.uri, request.description); !added)
      return added.error();
  return done;
}

Result<MakerFootprintInstall> install_maker_footprint(const KicadPaths& paths, const MakerFootprintRequest& request) {
  if (std::optional<std::string> why = install_name_problem(request.footprintName))
    return named_refusal("invalid_footprint_name", "footprintName", request.footprintName, *why);
  std::string model_file;
  if (request.modelName) {
    model_file = file_name_string(fs::path(*request.modelName));
    if (std::optional<std::string> why = install_name_problem(model_file))
      return named_refusal("invalid_model_name", "the model's file name", model_file, *why);
    if (std::optional<std::string> why = model_file_problem(model_file, request.modelBytes))
      return named_refusal("invalid_model_file", "the model", model_file, *why);
  }
  Result<std::string> formatted = footprint_in_format(install_library_format(paths), request.text);
  if (!formatted) return formatted.error();
  MakerFootprintInstall done;
  done.verdict = judge_footprint_text(paths.kicadCli, *formatted, request.footprintName);
  if (Status refused = footprint_refusal(done.verdict, "footprint '" + request.footprintName + "'"); !refused)
    return refused.error();
  Result<std::pair<fs::path, fs::path>> seeded = seed_lib_tables(paths);
  if (!seeded)
    return core_error("kicad_user_dir_not_found", "KiCad user/config directory not found (bootstrap failed)");
  const auto& [config_dir, user_dir] = *seeded;
  std::error_code ec;
  fs::create_directories(user_dir / "footprints", ec);
  const fs::path pretty = zelk_footprint_library_dir(paths, user_dir);
  fs::create_directories(pretty, ec);
  if (ec) return core_error("write_failed", "cannot create " + to_forward_slashes(pretty) + ": " + ec.message());

  std::string text = std::move(*formatted);
  const LibraryFilesLock hold;
  if (request.modelName) {
    const fs::path model_dir = zelk_model_dir(user_dir);
    fs::create_directories(model_dir, ec);
    const fs::path model = model_dir / model_file;
    if (Status written = write_install_file(model, request.modelBytes); !written) return written.error();
    if (request.modelSourcePerms) {
      const fs::perms now = fs::status(model, ec).permissions();
      if (!ec && (now & ~*request.modelSourcePerms) != fs::perms::none)
        fs::permissions(model, now & *request.modelSourcePerms, ec);
      if (ec) return core_error("write_failed", "cannot narrow the mode of " + to_forward_slashes(model) + ": " + ec.message());
    }
    done.model3d = to_forward_slashes(model);
    text = point_first_model_at(text, *done.model3d);
  }
  done.installed = pretty / (request.footprintName + ".kicad_mod");
  done.existedBefore = fs::exists(done.installed, ec);
  std::string old;
  done.unchanged = done.existedBefore && !kplat::read_file(done.installed, old) && old == text;
  if (!done.unchanged)
    if (Status written = write_install_file(done.installed, text); !written) return written.error();

  const fs::path table_path = config_dir / "fp-lib-table";
  Result<LibTable> table = parse_lib_table(table_path);
  if (!table) return core_error("lib_table_unreadable", "Failed to parse fp-lib-table: " + table.error().message);
  if (!lib_table_has(table->rows, kMakerFootprintNickname)) {
    if (Status added = add_library_row(table_path, kMakerFootprintNickname, to_forward_slashes(pretty),
                                       kMakerFootprintDescription);
        !added)
      return added.error();
    done.registered = true;
  }
  return done;
}

}  // namespace kcore
