#include "kicad-core/kicad_env/pcm_install.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"

namespace kcore {
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An https repository names only https packages; a local (file://) one may
// name local files too.
bool pcm_download_allowed(std::string_view repository_url, std::string_view download_url) {
  if (download_url.starts_with("https://")) return true;
  return repository_url.starts_with("file://") && download_url.starts_with("file://");
}

}  // namespace

Result<json> pcm_install_from_repository(const PcmFolders& folders, std::string_view kicad_version,
                                         const std::vector<PcmRepository>& registered, const PcmFetch& fetch,
                                         const PcmSave& save, const PcmInstallRequest& request) {
  const std::string& id = request.identifier;
  if (!is_valid_package_id(id))
    return with_detail(core_error("invalid_identifier", "'" + id + "' is not a package identifier: only letters, digits, "
                                                        "'.', '-' and '_' are allowed"),
                       "identifier", id);
  const std::optional<std::string> installed = pcm_installed_version(folders, id);
  std::string url;
  if (request.repositoryUrl) {
    url = *request.repositoryUrl;
    if (!pcm_url_allowed(url))
      return with_detail(core_error("insecure_url", "only https:// and file:// repositories are used: " + url),
                         "repositoryUrl", url);
    const bool listed = std::any_of(registered.begin(), registered.end(), [&](const PcmRepository& r) { return r.url == url; });
    if (!listed)
      return with_detail(core_error("repository_not_registered", url + " is not in kicad.json pcm.repositories; it was not fetched"),
                         "repositoryUrl", url);
  } else if (installed) {
    const std::optional<std::string> own = pcm_package_repository_url(folders, id, registered);
    if (!own)
      return core_error("repository_not_registered", id + " is installed but its repository is not in kicad.json pcm.repositories");
    url = *own;
  } else {
    return core_error("not_installed", "repositoryUrl is required: " + id + " is not installed, so there is no repository to take it from");
  }

  Result<RepositoryFetch> repo = fetch_repository(fetch, url, 120);
  if (!repo) {
    CoreError e = repo.error();
    if (e.code == "fetch_failed" || e.code == "bad_repository") e.message = "could not read repository: " + e.message;
    return e;
  }
  const json* package = nullptr;
  json available = json::array();
  for (const json& p : repo->packages) {
    if (!p.is_object()) continue;
    if (available.size() < 20) available.push_back(p.value("identifier", json()));
    if (!package && json_str_or_empty(arg_ptr(p, "identifier")) == id) package = &p;
  }
  if (!package) return with_detail(core_error("package_not_found", "package not in repository: " + id), "available", available);
  const json* listed = arg_ptr(*package, "versions");
  const json versions = listed && listed->is_array() ? *listed : json::array();
  const json* chosen = nullptr;
  if (request.version) {
    json offered = json::array();
    for (const json& v : versions) {
      offered.push_back(v.is_object() ? v.value("version", json()) : json());
      if (!chosen && v.is_object() && json_str_or_empty(arg_ptr(v, "version")) == *request.version) chosen = &v;
    }
    if (!chosen)
      return with_detail(core_error("version_not_offered", "version " + *request.version + " not offered"), "available", offered);
  } else {
    chosen = best_compatible_version(versions, kicad_version);
    if (!chosen)
      return with_reason(core_error("no_compatible_version", "package has no downloadable version"),
                         PcmInstallReason::NoCompatibleVersion);
  }
  const std::string chosen_version = json_str_or_empty(arg_ptr(*chosen, "version"));
  const json* download = arg_ptr(*chosen, "download_url");
  if (!download || !download->is_string() || download->get<std::string>().empty())
    return core_error("no_compatible_version", "package has no downloadable version");
  const std::string download_url = download->get<std::string>();
  const std::string expected = ascii_lower(trim_ws(json_str_or_empty(arg_ptr(*chosen, "download_sha256"))));
  if (!is_sha256_hex(expected))
    return with_detail(core_error("unverified_package", "version " + chosen_version + " of " + id +
                                                            " names no SHA-256 of its download; it is not installed unchecked"),
                       "version", chosen_version);
  if (!pcm_download_allowed(url, download_url))
    return with_detail(core_error("insecure_url", "the package's download_url is neither https nor a file of a local repository: " +
                                                      download_url),
                       "downloadUrl", download_url);

  if (request.update && installed && !request.version && compare_pcm_versions(chosen_version, *installed) <= 0 &&
      !request.force)
    return json{{"upToDate", true}, {"identifier", id}, {"version", *installed}, {"latestVersion", chosen_version},
                {"repositoryUrl", url}};
  if (installed && *installed == chosen_version && !request.force && !request.update)
    return json{{"alreadyInstalled", true}, {"identifier", id}, {"version", chosen_version}};

  // The package is streamed to a file beside the add-ons and read from there:
  // a package may be hundreds of MB, and an endless body stops at the cap.
  std::error_code ec;
  const bool made_folder = !fs::exists(folders.thirdParty, ec);
  fs::create_directories(folders.thirdParty, ec);
  static std::atomic<std::uint64_t> downloads{0};
  const fs::path staged =
      folders.thirdParty / (".zelk-download-" + id + "-" + std::to_string(++downloads) + ".zip");
  struct StagedFile {
    fs::path file, folder;
    ~StagedFile() {
      std::error_code ignored;
      fs::remove(file, ignored);
      if (!folder.empty()) fs::remove(folder, ignored);  // only when still empty
    }
  } cleanup{staged, made_folder ? folders.thirdParty : fs::path()};
  Result<std::monostate> saved = save(download_url, 600, kPcmPackageCap, expected, staged);
  if (!saved) {
    const CoreError& failure = saved.error();
    const json detail = failure.detail_or_empty();
    if (detail.value("sha256Mismatch", false)) {
      CoreError e = core_error("sha256_mismatch", "download sha256 mismatch");
      e = with_detail(std::move(e), "expected", expected);
      return with_detail(std::move(e), "got", detail.value("actualSha256", ""));
    }
    return core_error("fetch_failed", "install failed: " + failure.message);
  }
  Result<ZipDirectory> archive = open_zip_file(staged, kPcmPackageCap);
  if (!archive) return core_error("bad_archive", "install failed: " + archive.error().message);
  PcmPackageSource source;
  source.package = *package;
  source.version = *chosen;
  source.repositoryUrl = url;
  source.repositoryName = json_str_or_empty(arg_ptr(repo->repository, "name"));
  Result<json> done = pcm_install_archive(folders, *archive, source);
  if (!done) {
    CoreError e = done.error();
    if (!e.message.starts_with("install failed: ")) e.message = "install failed: " + e.message;
    return e;
  }
  (*done)["repositoryUrl"] = url;
  return done;
}

}  // namespace kcore
