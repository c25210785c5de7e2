#include "kicad-core/schematic/maker_library.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlankMakerLibrary =
    "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"zelk-desktop\")\n)\n";
constexpr const char* kMakerLibraryDescription = "Zelk Bridge - custom symbols";

MakerLibraryState maker_failure(std::string error) {
  MakerLibraryState state;
  state.error = std::move(error);
  return state;
}

std::optional<std::size_t> symbol_count(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return read_library_symbol_names(file).size();
}

// Names of the library's symbols as the salvage split finds them; the name
// reader's when the file cannot be read.
std::vector<std::string> salvaged_names(const fs::path& file) {
  std::vector<std::string> names;
  std::string text;
  if (kplat::read_file(file, text)) return read_library_symbol_names(file);
  for (SymbolBlock& block : split_symbol_library_text(text).blocks) names.push_back(std::move(block.name));
  return names;
}

bool same_library_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  // A file that does not exist yet: compare the texts the way Windows would.
  auto key = [](const fs::path& p) { return kplat::unicode_lower(normalize_library_path(to_forward_slashes(p))); };
  return key(a) == key(b);
}

}  // namespace

MakerLibraryState ensure_zelk_symbol_library(const KicadPaths& paths, bool kicad_installed) {
  if (!kicad_installed) return maker_failure("KiCad not installed");
  LibraryFilesLock lock;
  const std::optional<MakerLibraryLocation> where = zelk_library_location(paths);
  if (!where || !where->table) return maker_failure("KiCad config/user directory not found");
  const fs::path& file = where->file;
  const PathLock file_hold = lock_path(file);  // as the editing verbs take it
  std::error_code ec;
  // Checked before anything is written: a folder in the way is a mistake to
  // show, not one to register.
  if (fs::exists(file, ec) && !fs::is_regular_file(file, ec))
    return maker_failure("cannot create " + to_forward_slashes(file) + ": a folder (or other non-file) stands there");
  // A table made from KiCad's template has no "Zelk" row: the location stays.
  (void)create_lib_table_file(*where->table, "sym_lib_table", paths.installDir);

  MakerLibraryState state;
  state.exists = fs::exists(file, ec);
  if (!state.exists) {
    fs::create_directories(file.parent_path(), ec);
    if (std::optional<std::string> why = write_file_atomic(file, kBlankMakerLibrary))
      return maker_failure("cannot create " + to_forward_slashes(file) + ": " + *why);
  }

  Result<LibTable> table = parse_lib_table(*where->table);
  if (!table) return maker_failure("Failed to parse sym-lib-table: " + table.error().message);
  state.registered = lib_table_has(table->rows, kMakerLibraryNickname);
  if (!state.registered) {
    lib_table_add_unique(*table,
                         lib_table_row(kMakerLibraryNickname, to_forward_slashes(file), kMakerLibraryDescription));
    if (Status written = write_lib_table(*table, *where->table); !written)
      return maker_failure("cannot write sym-lib-table: " + written.error().message);
  }
  state.created = !state.exists;
  state.symbols = read_library_symbol_names(file);
  return state;
}

nlohmann::json maker_library_state_json(const MakerLibraryState& state) {
  nlohmann::json out = {{"exists", state.exists},
                        {"registered", state.registered},
                        {"created", state.created},
                        {"symbols", state.symbols}};
  if (state.error) out["error"] = *state.error;
  return out;
}

MakerLibrarySplit zelk_library_split_report(const KicadPaths& paths) {
  MakerLibrarySplit report;
  const std::optional<MakerLibraryLocation> where = zelk_library_location(paths);
  if (!where) return report;
  report.located = true;
  report.registeredPath = to_forward_slashes(where->file);
  report.registeredSymbols = symbol_count(where->file);
  std::optional<fs::path> fallback;
  if (paths.documentsDir) {
    fallback = *paths.documentsDir / "symbols" / "Zelk.kicad_sym";
    report.defaultPath = to_forward_slashes(*fallback);
    report.defaultSymbols = symbol_count(*fallback);
  }
  report.split = fallback && !same_library_file(where->file, *fallback);
  if (!report.split) return report;

  std::set<std::string> registered;
  for (const std::string& name : salvaged_names(where->file)) registered.insert(kplat::unicode_lower(name));
  std::vector<std::string> missing;
  std::string text;
  if (!kplat::read_file(*fallback, text))
    for (const SymbolBlock& block : split_symbol_library_text(text).blocks)
      if (registered.count(kplat::unicode_lower(block.name)) == 0) missing.push_back(block.name);
  std::sort(missing.begin(), missing.end());
  report.orphanMissing = missing.size();
  missing.resize(std::min<std::size_t>(missing.size(), 10));
  report.orphanSample = std::move(missing);
  return report;
}

nlohmann::json maker_library_split_json(const MakerLibrarySplit& report) {
  nlohmann::json out = {{"split", report.split}};
  if (!report.located) return out;
  auto count = [](const std::optional<std::size_t>& n) { return n ? nlohmann::json(*n) : nlohmann::json(nullptr); };
  out["registeredPath"] = report.registeredPath;
  out["registeredSymbols"] = count(report.registeredSymbols);
  out["bridgeDefaultPath"] = report.defaultPath ? nlohmann::json(*report.defaultPath) : nlohmann::json(nullptr);
  out["bridgeDefaultSymbols"] = count(report.defaultSymbols);
  if (!report.split) return out;
  out["orphanMissingFromRegistered"] = report.orphanMissing;
  if (report.orphanMissing > 0) {
    out["orphanedLibrary"] = out["bridgeDefaultPath"];
    out["orphanMissingSample"] = report.orphanSample;
  }
  return out;
}

}  // namespace kcore
