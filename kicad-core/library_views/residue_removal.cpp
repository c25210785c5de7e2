#include "kicad-core/library_views/residue_removal.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_diag.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"

namespace kcore {

namespace fs = std::filesystem;

namespace residue_removal_items {

// What decides whether an existing item is the system's: none when it is,
// else the reason it is left alone.
using Mark = std::function<std::optional<std::string>(const fs::path&)>;

std::optional<std::string> by_name(const fs::path&) { return std::nullopt; }

std::optional<std::string> payload_mark(const fs::path& file) {
  std::string text;
  if (kplat::read_file(file, text)) return "cannot be read, so whether it is the bridge's cannot be told";
  if (has_payload_marker(text)) return std::nullopt;
  return "no marker line of the bridge in it: not the bridge's file";
}

std::optional<std::string> digest_mark(const fs::path& file) {
  const std::optional<std::string> recorded = recorded_file_digest(file);
  if (!recorded) return "not written by this system (no record of it)";
  std::string bytes;
  if (kplat::read_file(file, bytes)) return "cannot be read, so whether it is still ours cannot be told";
  if (sha256_hex(bytes) != *recorded) return "changed since this system wrote it";
  return std::nullopt;
}

std::optional<std::string> manifest_mark(const fs::path& folder) {
  if (has_residue_manifest(folder)) return std::nullopt;
  return "holds no manifest of this system: not made by it";
}

std::string shown(const fs::path& p) { return path_to_utf8(p); }

// True when a component below `root` down to `path` itself is a link.
bool linked_below(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = root;
  std::error_code ec;
  for (const fs::path& part : rel) {
    at /= part;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}

bool stands(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<fs::path> list_subfolders(const std::optional<fs::path>& folder) {
  std::vector<fs::path> out;
  if (!folder) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // A linked version folder leads out of the folder searched.
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> list_matching_entries(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      out.push_back(it->path());
  }
  return out;
}

class Remover {
 public:
  explicit Remover(bool dry) { report_.dryRun = dry; }

  // A file under `root`; true when it stood and was (or would be) removed.
  bool file(const fs::path& root, const fs::path& path, std::string_view label, const Mark& mark) {
    const std::string item = std::string(label) + ": " + shown(path);
    if (!admitted(root, path, item, mark)) return false;
    if (!report_.dryRun) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        report_.failed.push_back({item, ec.message()});
        return false;
      }
      forget_written_file(path);
    }
    report_.removed.push_back(item);
    return true;
  }

  bool folder(const fs::path& root, const fs::path& path, std::string_view label, const Mark& mark) {
    const std::string item = std::string(label) + ": " + shown(path);
    if (!admitted(root, path, item, mark)) return false;
    if (!report_.dryRun) {
      std::error_code first;
      fs::remove_all(path, first);
      if (first) {
        // A write-protected entry stops the first attempt: make the direct
        // entries writable (errors ignored) and try once more.
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e2;
          if (!it->is_symlink(e2))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, e2);
        }
        std::error_code second;
        fs::remove_all(path, second);
        if (second) {
          report_.failed.push_back({item, first.message() + "; retry: " + second.message()});
          return false;
        }
      }
    }
    report_.removed.push_back(item);
    return true;
  }

  // Every row of `nickname` in a library table, through the shared lock,
  // the table's previous text kept beside it. `count_missing`: a missing
  // table counts as absent.
  void table_row(const fs::path& table, std::string_view nickname, bool count_missing) {
    const std::string item = "'" + std::string(nickname) + "' row in " + shown(table);
    std::error_code ec;
    if (!fs::is_regular_file(table, ec)) {
      if (count_missing) ++report_.absent;
      return;
    }
    Result<LibTable> parsed = parse_lib_table(table);
    if (!parsed) {
      report_.failed.push_back({item, parsed.error().message});
      return;
    }
    if (!lib_table_has(parsed->rows, nickname)) {
      ++report_.absent;
      return;
    }
    if (!report_.dryRun) {
      Result<bool> changed = update_lib_table(table, [&](LibTable& t) { lib_table_remove(t, nickname); });
      if (!changed) {
        report_.failed.push_back({item, changed.error().message});
        return;
      }
    }
    report_.removed.push_back(item);
  }

  // The verb runner's test symbol out of the maker's library: every
  // top-level symbol of that exact name, in one atomic write with a backup.
  void test_symbol(const fs::path& library) {
    std::error_code ec;
    if (!fs::is_regular_file(library, ec)) return;
    const std::string item = "ZELK_VERBTEST in " + shown(library);
    LibraryFilesLock lock;
    const PathLock file_hold = lock_path(library);  // as the editing verbs take it
    std::string text;
    if (std::optional<std::string> failed = kplat::read_file(library, text)) {
      report_.failed.push_back({item, *failed});
      return;
    }
    Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(text);
    if (!blocks) {
      report_.failed.push_back({item, blocks.error().message});
      return;
    }
    std::string edited = text;
    bool found = false;
    for (const SymbolBlock& b : *blocks) {
      if (b.name != "ZELK_VERBTEST") continue;
      found = true;
      const std::size_t at = edited.find(b.text);
      if (at == std::string::npos) continue;
      // A block on lines of its own takes its indentation and line end along.
      std::size_t from = at, to = at + b.text.size();
      while (from > 0 && (edited[from - 1] == ' ' || edited[from - 1] == '\t')) --from;
      if ((from == 0 || edited[from - 1] == '\n') && to < edited.size() && edited[to] == '\n') ++to;
      else from = at;
      edited.erase(from, to - from);
    }
    if (!found) return;
    if (!report_.dryRun) {
      Result<std::string> written = write_checked_with_backup(library, edited, std::string_view(text));
      if (!written) {
        report_.failed.push_back({item, written.error().message});
        return;
      }
    }
    report_.removed.push_back("ZELK_VERBTEST symbol in " + shown(library));
  }

  RemovalReport take() { return std::move(report_); }

 private:
  // Stands, is reached without a link, and carries the mark.
  bool admitted(const fs::path& root, const fs::path& path, const std::string& item, const Mark& mark) {
    if (!stands(path)) {
      ++report_.absent;
      return false;
    }
    if (linked_below(root, path)) {
      report_.skipped.push_back({item, "reached through a symbolic link, which is never followed"});
      return false;
    }
    if (std::optional<std::string> reason = mark(path)) {
      report_.skipped.push_back({item, std::move(*reason)});
      return false;
    }
    return true;
  }

  RemovalReport report_;
};

constexpr const char* kDiscoveryPrefix = "zelk-kicad-trelvo-";

}  // namespace residue_removal_items

using namespace residue_removal_items;

bool write_residue_manifest(const fs::path& folder, std::string_view purpose) {
  const nlohmann::json manifest = {{"createdBy", "kicad-trelvo"}, {"purpose", purpose}};
  return !write_file_atomic(folder / kResidueManifestName, manifest.dump(2) + "\n");
}

bool make_residue_folder(const fs::path& folder, std::string_view purpose) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(folder, ec));
  // Marked already, or someone else's: either way it stays as it is.
  if (existed) return fs::is_directory(folder, ec);
  fs::create_directories(folder, ec);
  return !ec && write_residue_manifest(folder, purpose);
}

bool has_residue_manifest(const fs::path& folder) {
  const fs::path file = folder / kResidueManifestName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::string text;
  if (kplat::read_file(file, text)) return false;
  const nlohmann::json doc = kplat::outside_json_or_discarded(text);
  return doc.is_object() && doc.value("createdBy", "") == "kicad-trelvo";
}

ResiduePlaces residue_places(const std::vector<KicadInstall>& installs) {
  ResiduePlaces places;
  places.documents = kplat::documents_dir();
  places.kicadDocumentsRoot = kicad_documents_root();
  places.kicadConfigRoot = kicad_config_root();
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) places.tempDir = temp;
  std::vector<std::string> seen;
  for (const KicadInstall& install : installs) {
    if (install.binDir.empty()) continue;
    const fs::path dir = fs::path(install.binDir);
    std::error_code e2;
    if (!fs::is_directory(dir, e2)) continue;
    const std::string key = ascii_lower(fs::path(dir).lexically_normal().generic_string());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    places.binDirs.push_back(dir);
  }
#ifdef _WIN32
  // The host application's screenshot cache; a Windows path only.
  places.screenshotCache = fs::path("C:/tmp/zelk-desktop-screenshots");
#endif
  return places;
}

RemovalReport remove_residue(const ResiduePlaces& places, bool dry_run) {
  Remover r(dry_run);
  for (const fs::path& v : list_subfolders(places.kicadDocumentsRoot)) {
    const fs::path root = *places.kicadDocumentsRoot;
    const fs::path site = v / "3rdparty" / "Python311" / "site-packages";
    r.file(root, site / "zelk_bridge.py", "plugin payload", payload_mark);
    // Whether the loader is the bridge's decides its compiled copies too;
    // asked before the loader goes.
    const bool loader_ours = stands(site / "usercustomize.py") && !linked_below(root, site / "usercustomize.py") &&
                             !payload_mark(site / "usercustomize.py");
    r.file(root, site / "usercustomize.py", "plugin loader", payload_mark);
    const fs::path cache = site / "__pycache__";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(cache, ec)) && !linked_below(root, cache)) {
      for (const fs::path& f : list_matching_entries(cache, "zelk_bridge", ".pyc"))
        r.file(root, f, "plugin pycache", by_name);
      const Mark loader_mark = [&](const fs::path&) -> std::optional<std::string> {
        if (loader_ours) return std::nullopt;
        return "compiled from a usercustomize.py that is not the bridge's loader";
      };
      for (const fs::path& f : list_matching_entries(cache, "usercustomize", ".pyc"))
        r.file(root, f, "plugin pycache", loader_mark);
    }
    r.file(root, v / "symbols" / "Zelk.kicad_sym", "Zelk symbol library", by_name);
    r.folder(root, v / "footprints" / "Zelk.pretty", "Zelk footprint library", by_name);
    r.folder(root, v / "3dmodels" / "Zelk", "Zelk 3D model library", by_name);
  }
  for (const fs::path& c : list_subfolders(places.kicadConfigRoot)) {
    r.table_row(c / "sym-lib-table", "Zelk", true);
    r.table_row(c / "fp-lib-table", "Zelk", true);
  }
  for (const fs::path& d : places.binDirs) {
    for (const char* dll : {"opengl32.dll", "libgallium_wgl.dll", "dxil.dll"}) {
      r.file(d, d / dll, "mesa fallback", digest_mark);
      r.file(d, d / (std::string(dll) + ".local"), "mesa fallback marker", digest_mark);
    }
    for (const fs::path& f : list_matching_entries(d, "", ".exe.local")) r.file(d, f, "mesa dotlocal", digest_mark);
  }
  if (places.tempDir)
    for (const fs::path& f : list_matching_entries(*places.tempDir, kDiscoveryPrefix, ".json"))
      r.file(*places.tempDir, f, "plugin discovery file", by_name);
  if (places.screenshotCache)
    r.folder(places.screenshotCache->parent_path(), *places.screenshotCache, "screenshot cache", by_name);
  if (places.freeroutingDir)
    r.folder(places.freeroutingDir->parent_path(), *places.freeroutingDir, places.freeroutingLabel, by_name);
  if (places.documents) {
    const fs::path& docs = *places.documents;
    r.folder(docs, docs / "zelk-kicad-demo", "demo project", manifest_mark);
    r.folder(docs, docs / "zelk-part-exports", "one-off part exports", manifest_mark);
    r.folder(docs, docs / "zelk-part-staging", "part install staging", manifest_mark);
    r.folder(docs, docs / "Zelk parts", "part projects", manifest_mark);
  }
  return r.take();
}

RemovalReport remove_test_residue(const ResiduePlaces& places, bool dry_run) {
  Remover r(dry_run);
  if (places.documents) {
    const fs::path& docs = *places.documents;
    r.folder(docs, docs / "zelk-kicad-verbtest", "verbtest fixture dir", manifest_mark);
    r.folder(docs, docs / "zelk-kicad-demo", "demo project", manifest_mark);
  }
  for (const fs::path& v : list_subfolders(places.kicadDocumentsRoot)) {
    r.file(*places.kicadDocumentsRoot, v / "footprints" / "Zelk.pretty" / "ZELK_VERBTEST.kicad_mod", "test footprint",
           by_name);
    if (!linked_below(*places.kicadDocumentsRoot, v / "symbols" / "Zelk.kicad_sym"))
      r.test_symbol(v / "symbols" / "Zelk.kicad_sym");
  }
  for (const fs::path& c : list_subfolders(places.kicadConfigRoot)) {
    r.table_row(c / "sym-lib-table", "ZelkVerbTest", false);
    r.table_row(c / "fp-lib-table", "ZelkVerbTest", false);
  }
  if (places.tempDir)
    for (const fs::path& f : list_matching_entries(*places.tempDir, kDiscoveryPrefix, ".json")) {
      const std::string stem = path_to_utf8(f.stem());
      const std::size_t dash = stem.rfind('-');
      const std::string tail = dash == std::string::npos ? "" : stem.substr(dash + 1);
      std::uint32_t pid = 0;
      const auto [end, err] = std::from_chars(tail.data(), tail.data() + tail.size(), pid);
      if (tail.empty() || err != std::errc() || end != tail.data() + tail.size()) {
        r.file(*places.tempDir, f, "legacy discovery file", by_name);
        continue;
      }
      if (kplat::process_alive(pid) == kplat::Liveness::Gone)
        r.file(*places.tempDir, f, "stale discovery file", by_name);
    }
  return r.take();
}

}  // namespace kcore
