#include "kicad-core/kicad_env/pcm_packages.h"

#include <algorithm>
#include <chrono>
#include <system_error>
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
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(zip, bytes))
    return core_error("bad_archive", "cannot read " + to_forward_slashes(zip) + ": " + *why);
  const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Result<ZipDirectory> dir = read_zip_directory(view);
  if (!dir) return dir.error();
  // Every name is checked before anything is written.
  const ZipEntry* metadata_entry = nullptr;
  for (const ZipEntry& e : dir->entries) {
    if (!is_safe_entry_name(e.name)) return core_error("bad_archive", "unsafe entry name in the package: " + e.name);
    if (e.name == "metadata.json") metadata_entry = &e;
  }
  if (!metadata_entry) return core_error("bad_archive", "the package has no metadata.json");
  Result<Bytes> meta_bytes = inflate(view, *metadata_entry, 1 << 20);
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

  // Inflate every file first: a broken entry fails the install before any write.
  struct Planned {
    fs::path target;
    Bytes data;
  };
  std::vector<Planned> planned;
  for (const ZipEntry& e : dir->entries) {
    if (e.name.ends_with("/") || e.name == "metadata.json") continue;
    const std::size_t slash = e.name.find('/');
    if (slash == std::string::npos) continue;  // only the package folders install
    const std::string top = e.name.substr(0, slash);
    if (std::find(std::begin(kPcmFolders), std::end(kPcmFolders), top) == std::end(kPcmFolders)) continue;
    Result<Bytes> data = inflate(view, e);
    if (!data) return data.error();
    planned.push_back({folders.thirdParty / top / pcm_folder_name(id) / e.name.substr(slash + 1), std::move(*data)});
  }
  std::vector<fs::path> written;
  auto roll_back = [&] {
    std::error_code ec;
    for (const std::string_view top : kPcmFolders) fs::remove_all(folders.thirdParty / top / pcm_folder_name(id), ec);
  };
  for (const Planned& p : planned) {
    std::error_code ec;
    fs::create_directories(p.target.parent_path(), ec);
    const std::string_view text(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    if (std::optional<std::string> failed = ec ? std::optional<std::string>(ec.message()) : write_file_atomic(p.target, text)) {
      roll_back();
      return core_error("write_failed", "cannot write " + to_forward_slashes(p.target) + ": " + *failed);
    }
    written.push_back(p.target);
  }
  const std::string version = pcm_first_version(metadata);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  (*list)["packages"].push_back({{"package", metadata},
                                 {"current_version", version},
                                 {"install_timestamp", now.count()},
                                 {"pinned", false}});
  if (std::optional<std::string> failed = pcm_write_list(folders, *list)) {
    roll_back();
    return core_error("write_failed", *failed);
  }
  json files = json::array();
  for (const fs::path& p : written) files.push_back(to_forward_slashes(p));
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
