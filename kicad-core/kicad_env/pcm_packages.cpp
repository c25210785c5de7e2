#include "kicad-core/kicad_env/pcm_packages.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/file_write.h"
#include "kicad-platform/files.h"

namespace kcore {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The package folders KiCad installs, each under 3rdparty/<folder>/<id>.
constexpr std::string_view kPcmFolders[] = {"plugins", "resources", "footprints", "symbols", "3dmodels", "colors", "scripts"};

fs::path pcm_list_file(const PcmFolders& f) { return f.settings / "installed_packages.json"; }

Result<json> pcm_read_list(const PcmFolders& f) {
  std::string text;
  if (kplat::read_file(pcm_list_file(f), text)) return json{{"packages", json::array()}};
  json list = json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_object())
    return core_error("pcm_list_unreadable", to_forward_slashes(pcm_list_file(f)) + " is not JSON");
  if (!list.contains("packages") || !list["packages"].is_array()) list["packages"] = json::array();
  return list;
}

std::optional<std::string> pcm_write_list(const PcmFolders& f, const json& list) {
  std::error_code ec;
  fs::create_directories(f.settings, ec);
  return write_file_atomic(pcm_list_file(f), list.dump(2) + "\n");
}

// KiCad keeps a package's files in a folder named after its identifier with
// dots made underscores.
std::string pcm_folder_name(std::string_view identifier) {
  std::string out(identifier);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

bool pcm_identifier_ok(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

std::string pcm_first_version(const json& metadata) {
  const json* versions = arg_ptr(metadata, "versions");
  if (versions && versions->is_array() && !versions->empty() && versions->front().is_object())
    return json_str_or_empty(arg_ptr(versions->front(), "version"));
  return "";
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
      : dir_(std::move(o.dir_)), created_(std::move(o.created_)), moved_(std::move(o.moved_)), kept_(o.kept_) {
    o.dir_.clear();
    o.created_.clear();
    o.moved_.clear();
    o.kept_ = true;
  }
  PcmStaging& operator=(PcmStaging&&) = delete;
  ~PcmStaging() {
    if (!kept_) roll_back();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (!kept_) remove_created();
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

Result<json> pcm_installed_packages(const PcmFolders& folders) {
  Result<json> list = pcm_read_list(folders);
  if (!list) return list.error();
  json out = json::array();
  for (const json& entry : (*list)["packages"]) {
    const json pkg = entry.is_object() ? entry.value("package", json::object()) : json::object();
    out.push_back({{"identifier", pkg.value("identifier", json())},
                   {"name", pkg.value("name", json())},
                   {"version", entry.is_object() ? entry.value("current_version", json()) : json()},
                   {"type", pkg.value("type", json())},
                   {"updateAvailable", false},
                   {"latestVersion", nullptr}});
  }
  return out;
}

Result<json> pcm_install_zip(const PcmFolders& folders, const fs::path& zip) {
  // Refused by its size before a byte is read; the directory is read from
  // the end and checked whole (unique names, headers, no shared bytes).
  Result<ZipDirectory> dir = open_zip_file(zip, kPcmPackageCap);
  if (!dir) return dir.error();
  // Every name is checked before anything is written.
  const ZipEntry* metadata_entry = nullptr;
  std::uint64_t unpacked = 0;
  for (const ZipEntry& e : dir->entries) {
    if (!is_safe_entry_name(e.name)) return core_error("bad_archive", "unsafe entry name in the package: " + e.name);
    if (e.name == "metadata.json") metadata_entry = &e;
    unpacked += zip_entry_output_bound(e);
  }
  if (unpacked > kPcmPackageCap)
    return core_error("bad_archive", "package unpacks to " + std::to_string(unpacked) + " bytes, over the " +
                                         std::to_string(kPcmPackageCap) + " cap");
  if (!metadata_entry) return core_error("bad_archive", "the package has no metadata.json");
  Result<Bytes> meta_bytes = read_zip_entry(*dir, *metadata_entry, 1 << 20);
  if (!meta_bytes) return meta_bytes.error();
  const json metadata = json::parse(meta_bytes->begin(), meta_bytes->end(), nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) return core_error("bad_archive", "metadata.json is not JSON");
  const std::string id = json_str_or_empty(arg_ptr(metadata, "identifier"));
  if (!pcm_identifier_ok(id)) return core_error("bad_archive", "metadata.json has no usable identifier");
  Result<json> list = pcm_read_list(folders);
  if (!list) return list.error();
  for (const json& entry : (*list)["packages"])
    if (entry.is_object() && entry.value(json::json_pointer("/package/identifier"), json()) == id)
      return core_error("already_installed", id + " is already installed");

  std::vector<PcmPlanned> planned;
  for (const ZipEntry& e : dir->entries) {
    if (e.name.ends_with("/") || e.name == "metadata.json") continue;
    const std::size_t slash = e.name.find('/');
    if (slash == std::string::npos) continue;  // only the package folders install
    const std::string top = e.name.substr(0, slash);
    if (std::find(std::begin(kPcmFolders), std::end(kPcmFolders), top) == std::end(kPcmFolders)) continue;
    planned.push_back({&e, fs::path(top) / pcm_folder_name(id), fs::path(e.name.substr(slash + 1))});
  }
  if (std::optional<CoreError> clash = pcm_plan_clash(planned)) return *clash;
  if (std::optional<CoreError> blocked = pcm_targets_blocked(folders.thirdParty, planned)) return *blocked;

  Result<PcmStaging> staging = PcmStaging::open(folders.thirdParty);
  if (!staging) return staging.error();
  for (const PcmPlanned& p : planned)
    if (std::optional<CoreError> failed = staging->unpack(*dir, p)) return *failed;
  if (std::optional<CoreError> failed = staging->swap_in(folders.thirdParty, planned)) return *failed;

  const std::string version = pcm_first_version(metadata);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  (*list)["packages"].push_back({{"package", metadata},
                                 {"current_version", version},
                                 {"install_timestamp", now.count()},
                                 {"pinned", false}});
  if (std::optional<std::string> failed = pcm_write_list(folders, *list)) {
    staging->roll_back();
    return core_error("write_failed", *failed + "; the package's files were taken back out, nothing changed");
  }
  staging->keep();
  json files = json::array();
  for (const PcmPlanned& p : planned) files.push_back(to_forward_slashes(folders.thirdParty / p.folder / p.relative));
  return json{{"identifier", id},
              {"version", version},
              {"name", metadata.value("name", json())},
              {"type", metadata.value("type", json())},
              {"files", files}};
}

Result<json> pcm_uninstall(const PcmFolders& folders, std::string_view identifier) {
  Result<json> list = pcm_read_list(folders);
  if (!list) return list.error();
  json& packages = (*list)["packages"];
  const auto it = std::find_if(packages.begin(), packages.end(), [&](const json& entry) {
    return entry.is_object() && entry.value(json::json_pointer("/package/identifier"), json()) == identifier;
  });
  if (it == packages.end()) return core_error("not_installed", std::string(identifier) + " is not installed");
  packages.erase(it);
  if (std::optional<std::string> failed = pcm_write_list(folders, *list)) return core_error("write_failed", *failed);
  json removed = json::array();
  if (pcm_identifier_ok(identifier))
    for (const std::string_view top : kPcmFolders) {
      const fs::path folder = folders.thirdParty / top / pcm_folder_name(identifier);
      std::error_code ec;
      if (fs::exists(folder, ec) && fs::remove_all(folder, ec) > 0) removed.push_back(to_forward_slashes(folder));
    }
  return json{{"identifier", identifier}, {"removedFolders", removed}};
}

}  // namespace kcore
