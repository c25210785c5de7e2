#include "kicad-core/kicad_env/pcm_packages.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <fstream>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/archive.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/first_run.h"
#include "kicad-platform/files.h"

namespace kcore {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The package folders KiCad installs, each under 3rdparty/<folder>/<id>.
constexpr std::string_view kPcmFolders[] = {"plugins", "footprints", "symbols", "3dmodels", "resources", "colors", "scripts"};

fs::path pcm_list_file(const PcmFolders& f) { return f.settings / "installed_packages.json"; }

// One lock for every change to the add-ons, so two installs never
// interleave their folder swaps and record writes.
std::mutex& pcm_lock() {
  static std::mutex m;
  return m;
}

Result<json> pcm_read_list(const PcmFolders& f) {
  std::string text;
  if (kplat::read_file(pcm_list_file(f), text)) return json{{"packages", json::array()}};
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("pcm_list_unreadable", to_forward_slashes(pcm_list_file(f)) + " is not JSON: " + *why);
  json list = std::move(std::get<json>(read));
  if (!list.is_object())
    return core_error("pcm_list_unreadable", to_forward_slashes(pcm_list_file(f)) + " is not JSON");
  if (!list.contains("packages") || !list["packages"].is_array()) list["packages"] = json::array();
  return list;
}

// Atomic, keeping the previous list as installed_packages.json.zelk-bak.
std::optional<std::string> pcm_write_list(const PcmFolders& f, const json& list) {
  std::error_code ec;
  fs::create_directories(f.settings, ec);
  Result<std::string> written = write_checked_with_backup(pcm_list_file(f), list.dump(4) + "\n");
  if (!written) return written.error().message;
  return std::nullopt;
}

std::string pcm_record_id(const json& record) {
  if (!record.is_object()) return "";
  const json* pkg = arg_ptr(record, "package");
  return pkg && pkg->is_object() ? json_str_or_empty(arg_ptr(*pkg, "identifier")) : "";
}

const json* pcm_find_record(const json& list, std::string_view id) {
  for (const json& r : list["packages"])
    if (!id.empty() && pcm_record_id(r) == id) return &r;
  return nullptr;
}

// One file of the package: its entry, the package folder it goes to
// (relative to 3rdparty, e.g. plugins/com_x_y) and its path inside it.
struct PcmPlanned {
  const ZipEntry* entry;
  fs::path folder;
  fs::path relative;
};

std::string pcm_shown(const fs::path& p) { return to_forward_slashes(p); }

// A file of the package where another of its files needs a folder.
std::optional<CoreError> pcm_plan_clash(const std::vector<PcmPlanned>& planned) {
  std::set<fs::path> files, folders;
  for (const PcmPlanned& p : planned) {
    const fs::path file = p.folder / p.relative;
    files.insert(file);
    for (fs::path up = file.parent_path(); up != p.folder && !up.empty(); up = up.parent_path()) folders.insert(up);
  }
  for (const fs::path& f : files)
    if (folders.count(f))
      return core_error("bad_archive", "the package has both a file and a folder named " + pcm_shown(f));
  return std::nullopt;
}

// What stands in the way of the package's files, checked before anything
// is written: a link at or below 3rdparty/<folder> (writing through it
// would change files outside the add-ons), a file where a folder is needed,
// a folder where a file goes.
std::optional<CoreError> pcm_targets_blocked(const fs::path& third_party, const std::vector<PcmPlanned>& planned) {
  auto refuse = [](std::string message) {
    return core_error("write_failed", std::move(message) + "; nothing was changed");
  };
  for (const PcmPlanned& p : planned) {
    fs::path at = third_party;
    const fs::path rel = p.folder / p.relative;
    std::size_t steps = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
    for (const fs::path& part : rel) {
      at /= part;
      --steps;
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(at, ec);
      if (st.type() == fs::file_type::not_found) break;
      if (st.type() == fs::file_type::symlink)
        return refuse(pcm_shown(at) + " is a link; an add-on is never installed through a link (remove it and "
                                      "install again)");
      const bool last = steps == 0;
      if (!last && st.type() != fs::file_type::directory)
        return refuse("cannot install " + pcm_shown(third_party / rel) + ": " + pcm_shown(at) +
                      " is a file where the package needs a folder");
      if (last && st.type() == fs::file_type::directory)
        return refuse("cannot install " + pcm_shown(third_party / rel) + ": a folder of that name is in the way");
      if (last && st.type() != fs::file_type::regular)
        return refuse("cannot install " + pcm_shown(third_party / rel) + ": something that is not a file is in the way");
    }
  }
  return std::nullopt;
}

// The folders of `dir` that do not exist yet, outermost first.
std::vector<fs::path> pcm_missing_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// A private folder beside the add-ons where the package is unpacked, then
// moved into place one rename at a time; until keep(), every step can be
// taken back, so a failure leaves exactly what was there. The folder goes
// when the object does.
class PcmStaging {
 public:
  static Result<PcmStaging> open(const fs::path& third_party) {
    PcmStaging s;
    s.created_ = pcm_missing_folders(third_party);
    std::error_code ec;
    fs::create_directories(third_party, ec);
    std::string why;
    if (!ec) s.dir_ = kplat::make_private_dir(third_party, ".zelk-pcm-", &why);
    if (s.dir_.empty()) {
      s.kept_ = true;
      s.remove_created();
      return core_error("write_failed", ec ? "cannot create " + pcm_shown(third_party) + ": " + ec.message() : why);
    }
    return s;
  }
  PcmStaging(PcmStaging&& o) noexcept
      : swapped_(std::move(o.swapped_)),
        dir_(std::move(o.dir_)),
        created_(std::move(o.created_)),
        moved_(std::move(o.moved_)),
        kept_(o.kept_) {
    o.swapped_.clear();
    o.dir_.clear();
    o.created_.clear();
    o.moved_.clear();
    o.kept_ = true;
  }
  PcmStaging& operator=(PcmStaging&&) = delete;
  ~PcmStaging() {
    if (!kept_) roll_back();
    if (!kept_) {
      remove_created();
      restore_swapped();
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Moves the package's existing folders out whole (an update replaces the
  // package, as KiCad's own update does); they come back on failure.
  std::optional<CoreError> swap_out(const fs::path& third_party, std::string_view folder_name) {
    std::size_t n = 0;
    for (const std::string_view top : kPcmFolders) {
      const fs::path content = third_party / top;
      std::error_code ec;
      if (fs::symlink_status(content, ec).type() == fs::file_type::symlink)
        return core_error("write_failed", pcm_shown(content) + " is a link; an add-on is never installed through a link");
      const fs::path old = content / folder_name;
      if (fs::symlink_status(old, ec).type() == fs::file_type::not_found) continue;
      const fs::path aside = dir_ / ("old-" + std::to_string(n++));
      if (std::optional<std::string> why = kplat::move_into_place(old, aside)) {
        restore_swapped();
        return core_error("write_failed", "cannot move " + pcm_shown(old) + " aside: " + *why + "; nothing was changed");
      }
      swapped_.push_back({old, aside});
    }
    return std::nullopt;
  }

  // Streams one entry into the staging folder.
  std::optional<CoreError> unpack(const ZipDirectory& dir, const PcmPlanned& p) {
    const fs::path file = dir_ / "new" / p.folder / p.relative;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core_error("write_failed", "cannot unpack " + p.entry->name + ": " + ec.message());
    std::variant<kplat::NewFileStream, std::string> out = kplat::NewFileStream::create(file);
    if (auto* why = std::get_if<std::string>(&out))
      return core_error("write_failed", "cannot unpack " + p.entry->name + ": " + *why);
    kplat::NewFileStream& stream = std::get<kplat::NewFileStream>(out);
    Result<std::uint64_t> n = extract_zip_entry(dir, *p.entry, zip_entry_output_bound(*p.entry), [&](ByteView piece) {
      return stream.write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    if (!n) return n.error();
    if (std::optional<std::string> why = stream.finish())
      return core_error("write_failed", "cannot unpack " + p.entry->name + ": " + *why);
    return std::nullopt;
  }

  // Moves every unpacked file into place; a file it replaces is kept in the
  // staging folder until keep(). On failure everything moved goes back.
  std::optional<CoreError> swap_in(const fs::path& third_party, const std::vector<PcmPlanned>& planned) {
    std::size_t n = 0;
    for (const PcmPlanned& p : planned) {
      const fs::path target = third_party / p.folder / p.relative;
      const fs::path staged = dir_ / "new" / p.folder / p.relative;
      std::optional<std::string> failed;
      for (const fs::path& f : pcm_missing_folders(target.parent_path())) {
        std::error_code ec;
        if (!fs::create_directory(f, ec) || ec) {
          failed = "cannot create " + pcm_shown(f) + ": " + (ec ? ec.message() : std::string("it appeared meanwhile"));
          break;
        }
        created_.push_back(f);
      }
      Moved m{target, {}};
      std::error_code ec;
      if (!failed && fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        m.backup = dir_ / "old" / std::to_string(n++);
        fs::create_directories(m.backup.parent_path(), ec);
        if (std::optional<std::string> why = kplat::move_into_place(target, m.backup))
          failed = "cannot replace " + pcm_shown(target) + ": " + *why;
      }
      if (!failed) {
        if (std::optional<std::string> why = kplat::move_into_place(staged, target)) {
          failed = "cannot write " + pcm_shown(target) + ": " + *why;
          if (!m.backup.empty()) (void)kplat::move_into_place(m.backup, target);
        } else {
          moved_.push_back(std::move(m));
        }
      }
      if (failed) {
        roll_back();
        return core_error("write_failed", *failed + "; everything written was taken back, nothing changed");
      }
    }
    return std::nullopt;
  }

  // Takes back every move, newest first; the folders made go with the
  // staging folder.
  void roll_back() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      std::error_code ec;
      if (it->backup.empty()) fs::remove(it->target, ec);
      else (void)kplat::move_into_place(it->backup, it->target);
    }
    moved_.clear();
  }

  void keep() { kept_ = true; }

 private:
  PcmStaging() = default;
  void remove_created() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only while empty: a folder someone filled meanwhile stays
    }
    created_.clear();
  }

  void restore_swapped() {
    for (auto it = swapped_.rbegin(); it != swapped_.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(it->first, ec);  // what the new package left there
      (void)kplat::move_into_place(it->second, it->first);
    }
    swapped_.clear();
  }

  std::vector<std::pair<fs::path, fs::path>> swapped_;  // (where it was, where it waits)
  struct Moved {
    fs::path target;
    fs::path backup;  // empty: nothing stood there
  };
  fs::path dir_;
  std::vector<fs::path> created_;
  std::vector<Moved> moved_;
  bool kept_ = false;
};

}  // namespace

PcmListing pcm_installed_rows(const PcmFolders& folders, const std::vector<PcmRepository>& repositories,
                              bool check_updates, const PcmFetch& fetch, std::string_view kicad_version) {
  Result<json> read = pcm_read_list(folders);
  const json list = read ? *read : json{{"packages", json::array()}};
  PcmListing out;
  out.rows = json::array();
  std::map<std::string, Result<RepositoryFetch>> fetched;  // one fetch per repository per call
  for (const json& record : list["packages"]) {
    const json pkg = record.is_object() ? record.value("package", json()) : json();
    auto copied = [](const json& from, const char* key) { return from.is_object() ? from.value(key, json()) : json(); };
    const std::string id = pcm_record_id(record);
    bool on_disk = false;
    if (is_valid_package_id(id))
      for (const std::string_view top : kPcmFolders) {
        std::error_code ec;
        if (fs::is_directory(folders.thirdParty / top / package_folder_name(id), ec)) {
          on_disk = true;
          break;
        }
      }
    json row = {{"identifier", copied(pkg, "identifier")},
                {"name", copied(pkg, "name")},
                {"type", copied(pkg, "type")},
                {"version", copied(record, "current_version")},
                {"repository", copied(record, "repository_name")},
                {"repositoryId", copied(record, "repository_id")},
                {"pinned", copied(record, "pinned")},
                {"onDisk", on_disk},
                {"updateAvailable", nullptr},
                {"latestVersion", nullptr},
                {"repositoryUrl", nullptr},
                {"updateCheck", check_updates ? "repository_not_registered" : "skipped"}};
    const std::optional<std::string> url =
        check_updates ? pcm_package_repository_url(folders, id, repositories) : std::nullopt;
    if (url) {
      row["repositoryUrl"] = *url;
      auto it = fetched.find(*url);
      if (it == fetched.end()) it = fetched.emplace(*url, fetch_repository(fetch, *url, 20)).first;
      const Result<RepositoryFetch>& repo = it->second;
      const json* offered = nullptr;
      if (repo)
        for (const json& p : repo->packages)
          if (p.is_object() && json_str_or_empty(arg_ptr(p, "identifier")) == id) {
            offered = &p;
            break;
          }
      const json versions = offered ? offered->value("versions", json::array()) : json::array();
      const json* best = offered ? best_compatible_version(versions, kicad_version) : nullptr;
      if (!repo) row["updateCheck"] = "fetch_failed: " + repo.error().message;
      else if (!offered) row["updateCheck"] = "package_not_in_repository";
      else if (!best) row["updateCheck"] = "no_compatible_version";
      else {
        const std::string latest = json_str_or_empty(arg_ptr(*best, "version"));
        const bool pinned = copied(record, "pinned") == json(true);
        const bool newer = compare_pcm_versions(latest, json_str_or_empty(copied(record, "current_version"))) > 0;
        row["latestVersion"] = latest;
        row["updateAvailable"] = newer && !pinned;
        row["updateCheck"] = newer && pinned ? "pinned" : "ok";
        if (newer && !pinned) ++out.updatesAvailable;
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> pcm_package_repository_url(const PcmFolders& folders, std::string_view identifier,
                                                      const std::vector<PcmRepository>& repositories) {
  Result<json> list = pcm_read_list(folders);
  if (!list) return std::nullopt;
  const json* record = pcm_find_record(*list, identifier);
  if (!record) return std::nullopt;
  const std::string repo_id = json_str_or_empty(arg_ptr(*record, "repository_id"));
  if (!repo_id.empty())
    for (const PcmRepository& r : repositories)
      if (repository_id_for_url(r.url) == repo_id) return r.url;
  const std::string repo_name = json_str_or_empty(arg_ptr(*record, "repository_name"));
  if (!repo_name.empty())
    for (const PcmRepository& r : repositories)
      if (r.name == repo_name) return r.url;
  return std::nullopt;
}

std::optional<std::string> pcm_installed_version(const PcmFolders& folders, std::string_view identifier) {
  Result<json> list = pcm_read_list(folders);
  const json* record = list ? pcm_find_record(*list, identifier) : nullptr;
  const json* v = record ? arg_ptr(*record, "current_version") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<json> pcm_install_archive(const PcmFolders& folders, const ZipDirectory& archive, const PcmPackageSource& source) {
  const std::string id = json_str_or_empty(arg_ptr(source.package, "identifier"));
  if (!is_valid_package_id(id)) return core_error("bad_archive", "the package has no usable identifier");
  // Every name and the unpacked total are checked before anything is written.
  std::uint64_t unpacked = 0;
  for (const ZipEntry& e : archive.entries) {
    if (!is_safe_entry_name(e.name)) return core_error("bad_archive", "unsafe zip entry: " + e.name);
    unpacked += zip_entry_output_bound(e);
  }
  if (unpacked > kPcmPackageCap)
    return core_error("bad_archive", "package unpacks to " + std::to_string(unpacked) + " bytes, over the " +
                                         std::to_string(kPcmPackageCap) + " cap");
  const std::string folder_name = package_folder_name(id);
  std::vector<PcmPlanned> planned;
  json symbols = json::array(), footprints = json::array(), models = json::array();
  auto add_once = [](json& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), json(name)) == names.end()) names.push_back(name);
  };
  for (const ZipEntry& e : archive.entries) {
    if (e.name.ends_with("/")) continue;
    const std::size_t slash = e.name.find('/');
    if (slash == std::string::npos) continue;  // metadata.json and an icon stay in the archive
    const std::string top = e.name.substr(0, slash);
    if (std::find(std::begin(kPcmFolders), std::end(kPcmFolders), top) == std::end(kPcmFolders)) continue;
    const std::string rest = e.name.substr(slash + 1);
    planned.push_back({&e, fs::path(top) / folder_name, fs::path(rest)});
    const std::size_t second = rest.find('/');
    const std::string part2 = rest.substr(0, second);
    if (top == "symbols" && e.name.ends_with(".kicad_sym"))
      symbols.push_back(file_name_string(fs::path(rest)).substr(0, file_name_string(fs::path(rest)).size() - 10));
    if (top == "footprints" && second != std::string::npos && part2.ends_with(".pretty"))
      add_once(footprints, part2.substr(0, part2.size() - 7));
    if (top == "3dmodels" && second != std::string::npos) add_once(models, part2);
  }
  if (std::optional<CoreError> clash = pcm_plan_clash(planned)) return *clash;

  std::lock_guard<std::mutex> hold(pcm_lock());
  Result<json> list = pcm_read_list(folders);
  if (!list) return list.error();
  const json* before = pcm_find_record(*list, id);
  const json previous = before ? before->value("current_version", json()) : json();
  if (!before)
    if (std::optional<CoreError> blocked = pcm_targets_blocked(folders.thirdParty, planned)) return *blocked;

  std::vector<std::string> tables_made;
  if (folders.kicad) {
    auto [made, errors] = seed_global_lib_tables(*folders.kicad, folders.settings);
    if (!errors.empty())
      return core_error("write_failed", "install failed: cannot make KiCad's global library table " + errors.front() +
                                            "; nothing was installed");
    tables_made = std::move(made);
  }
  Result<PcmStaging> staging = PcmStaging::open(folders.thirdParty);
  if (!staging) return staging.error();
  for (const PcmPlanned& p : planned)
    if (std::optional<CoreError> failed = staging->unpack(archive, p)) return *failed;
  if (before)
    if (std::optional<CoreError> failed = staging->swap_out(folders.thirdParty, folder_name)) return *failed;
  if (std::optional<CoreError> failed = staging->swap_in(folders.thirdParty, planned)) return *failed;

  json record_package = source.package;
  record_package["versions"] = json::array({source.version});
  const std::string version = json_str_or_empty(arg_ptr(source.version, "version"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  json& packages = (*list)["packages"];
  packages.erase(std::remove_if(packages.begin(), packages.end(), [&](const json& r) { return pcm_record_id(r) == id; }),
                 packages.end());
  packages.push_back({{"package", record_package},
                      {"current_version", version},
                      {"repository_id", repository_id_for_url(source.repositoryUrl)},
                      {"repository_name", source.repositoryName},
                      {"install_timestamp", std::max<std::int64_t>(0, now.count())},
                      {"pinned", false}});
  if (std::optional<std::string> failed = pcm_write_list(folders, *list))
    return core_error("write_failed", "install failed: could not write installed_packages.json: " + *failed +
                                          "; the package's files were taken back out, nothing changed");
  staging->keep();
  json files = json::array();
  for (const PcmPlanned& p : planned) files.push_back(to_forward_slashes(folders.thirdParty / p.folder / p.relative));
  return json{{"identifier", id},
              {"version", version},
              {"previousVersion", previous},
              {"updated", previous.is_string() && previous.get<std::string>() != version},
              {"filesInstalled", planned.size()},
              {"files", files},
              {"installedTo", to_forward_slashes(folders.thirdParty) + "/*/" + folder_name},
              {"symbolLibraries", symbols},
              {"footprintLibraries", footprints},
              {"modelSets", models},
              {"libraryTablesMade", tables_made}};
}

Result<PcmLocalPackage> pcm_open_local_zip(const fs::path& zip) {
  // Refused by its size before a byte is read; the directory is read from
  // the end and checked whole (unique names, headers, no shared bytes).
  Result<ZipDirectory> dir = open_zip_file(zip, kPcmPackageCap);
  if (!dir) {
    std::error_code ec;
    if (!fs::exists(zip, ec)) return core_error("zip_unreadable", "cannot read " + to_forward_slashes(zip) + ": no such file");
    return dir.error();
  }
  const ZipEntry* metadata_entry = nullptr;
  for (const ZipEntry& e : dir->entries)
    if (e.name == "metadata.json") metadata_entry = &e;
  if (!metadata_entry)
    return core_error("not_a_pcm_package", "the zip has no metadata.json at its root (not a KiCad PCM package)");
  Result<Bytes> meta_bytes = read_zip_entry(*dir, *metadata_entry, 1 << 20);
  if (!meta_bytes) return core_error("not_a_pcm_package", meta_bytes.error().message);
  std::variant<json, std::string> read =
      kplat::read_outside_json(std::string_view(reinterpret_cast<const char*>(meta_bytes->data()), meta_bytes->size()));
  if (const std::string* why = std::get_if<std::string>(&read)) return core_error("not_a_pcm_package", "metadata.json: " + *why);
  json metadata = std::move(std::get<json>(read));
  if (!metadata.is_object()) return core_error("not_a_pcm_package", "metadata.json: not a JSON object");
  const json* id = arg_ptr(metadata, "identifier");
  if (!id || !id->is_string()) return core_error("not_a_pcm_package", "metadata.json has no identifier");
  // The file's digest, read in pieces: it is recorded as the version's pin.
  Sha256 digest;
  std::uint64_t size = 0;
  if (std::optional<std::string> why = kplat::read_file_pieces(zip, [&](std::string_view piece) {
        digest.update(piece);
        size += piece.size();
        return true;
      }))
    return core_error("zip_unreadable", "cannot read " + to_forward_slashes(zip) + ": " + *why);
  const json* versions = arg_ptr(metadata, "versions");
  json version = versions && versions->is_array() && !versions->empty() && versions->front().is_object()
                     ? versions->front()
                     : json{{"version", "0.0.0"}, {"status", "stable"}, {"kicad_version", "6.0"}};
  std::string url = "file:///" + to_forward_slashes(fs::absolute(zip));
  while (url.size() > 8 && url[8] == '/') url.erase(8, 1);
  version["download_url"] = url;
  version["download_sha256"] = digest.finish_hex();
  version["download_size"] = size;
  PcmLocalPackage out;
  out.archive = std::move(*dir);
  out.source.package = std::move(metadata);
  out.source.package["versions"] = json::array({version});
  out.source.version = std::move(version);
  out.source.repositoryUrl = std::string(kPcmLocalRepositoryUrl);
  out.source.repositoryName = "Local package zip";
  return out;
}

Result<json> pcm_uninstall(const PcmFolders& folders, std::string_view identifier) {
  std::lock_guard<std::mutex> hold(pcm_lock());
  Result<json> list = pcm_read_list(folders);
  if (!list) return list.error();
  json& packages = (*list)["packages"];
  const auto kept = std::remove_if(packages.begin(), packages.end(), [&](const json& r) { return pcm_record_id(r) == identifier; });
  const bool dropped = kept != packages.end();
  packages.erase(kept, packages.end());
  // The record goes first: a failed write leaves the package whole.
  if (dropped)
    if (std::optional<std::string> failed = pcm_write_list(folders, *list))
      return core_error("write_failed", "could not write installed_packages.json: " + *failed);
  json removed = json::array();
  if (is_valid_package_id(identifier))
    for (const std::string_view top : kPcmFolders) {
      const fs::path folder = folders.thirdParty / top / package_folder_name(identifier);
      std::error_code ec;
      if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) continue;
      fs::remove_all(folder, ec);
      if (!ec) removed.push_back(to_forward_slashes(folder));
    }
  return json{{"identifier", identifier}, {"removedDirs", removed}, {"recordRemoved", dropped}};
}

}  // namespace kcore
