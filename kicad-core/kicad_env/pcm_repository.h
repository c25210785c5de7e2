#pragma once
// The repository side of KiCad's Plugin and Content Manager: which
// repositories KiCad has registered (kicad.json's pcm.repositories), reading
// one (repository.json, then its packages.json pinned by the SHA-256 the
// repository names), package identifiers, and the version order and KiCad
// compatibility that choose a package version.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Its records hold JSON values, so the full type is needed here.
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// Where KiCad's default repository lives and which certificates to trust;
// both are configuration so that a test can point them at a loopback site.
struct PcmSite {
  std::string officialUrl = "https://repository.kicad.org/repository.json";
  std::optional<std::filesystem::path> caFile;
};
inline constexpr std::string_view kPcmOfficialName = "KiCad official repository";

struct PcmRepository {
  std::string name;
  std::string url;
};

// A repository.json or packages.json is an index of a few hundred kB: an
// endless or huge one is refused at this size, never held whole.
inline constexpr std::uint64_t kPcmIndexCap = 8ull << 20;

// Reads a URL (https or file://) within a time limit, at most `most_bytes`
// (kPcmIndexCap for an index, kPcmPackageCap for a package). A body past the
// cap fails with the detail kOverCapDetail true.
using PcmFetch =
    std::function<Result<std::string>(const std::string& url, std::uint32_t limit_seconds, std::uint64_t most_bytes)>;
PcmFetch standard_pcm_fetch(const PcmSite& site);

// Saves a package (https or file://) into `destination` within a time limit,
// at most `most_bytes` and only when its SHA-256 is `sha256`: streamed to a
// sibling first, never held whole in memory, nothing left after a failure.
// Past the cap it fails with the detail kOverCapDetail true; with another
// digest, with `sha256Mismatch` true and `actualSha256`.
using PcmSave = std::function<Result<std::monostate>(const std::string& url, std::uint32_t limit_seconds,
                                                     std::uint64_t most_bytes, const std::string& sha256,
                                                     const std::filesystem::path& destination)>;
PcmSave standard_pcm_save(const PcmSite& site);

// Only https:// and file:// with something after "://".
bool pcm_url_allowed(std::string_view url);

// The first 16 hex digits of the URL's SHA-256.
std::string repository_id_for_url(std::string_view url);

struct RepositoryFetch {
  nlohmann::json repository;  // repository.json
  nlohmann::json packages;    // packages.json's packages array
};
// Fails with "fetch_failed" (the fetch's text), "bad_repository" (not JSON,
// no packages.url, no packages array) or "hash_mismatch" (packages.json's
// digest differs from the one repository.json names; compared case-blind,
// and an absent digest never matches).
Result<RepositoryFetch> fetch_repository(const PcmFetch& fetch, const std::string& url, std::uint32_t limit_seconds);

// kicad.json in KiCad's settings folder.
std::filesystem::path kicad_json_path(const std::filesystem::path& config_dir);
// The document; a missing file reads as {meta: {filename: "kicad", version: 0}}.
// Fails with "settings_unreadable".
Result<nlohmann::json> read_kicad_json(const std::filesystem::path& path);
// pcm.repositories, or KiCad's official repository alone when it is absent.
std::vector<PcmRepository> pcm_repository_list(const nlohmann::json& kicad_json, const PcmSite& site);
// The list for a settings folder; the official one alone when unreadable.
std::vector<PcmRepository> registered_repositories(const std::filesystem::path& config_dir, const PcmSite& site);
// Sets pcm.repositories (every other member kept) and writes kicad.json
// atomically with its backup; the backup path, or none for a new file.
// Fails with "settings_write_failed".
Result<std::optional<std::string>> write_pcm_repositories(const std::filesystem::path& path, nlohmann::json kicad_json,
                                                          const std::vector<PcmRepository>& repositories);
// [{name, url, repositoryId}] for replies.
nlohmann::json repositories_reply(const std::vector<PcmRepository>& repositories);

// Letters, digits, '.', '-' and '_', at least one.
bool is_valid_package_id(std::string_view id);
// The identifier with every '.' made '_'.
std::string package_folder_name(std::string_view id);

// Version order: numeric parts first (a missing part is 0), then, when a
// part is not a number, the trimmed texts byte by byte. -1, 0 or 1.
int compare_pcm_versions(std::string_view a, std::string_view b);
// Whether a version object supports that KiCad (major.minor only).
bool is_compatible_version(std::string_view kicad_version, const nlohmann::json& version);
// The downloadable, compatible version with the highest (epoch, version);
// the later one among equals. Null when none.
const nlohmann::json* best_compatible_version(const nlohmann::json& versions, std::string_view kicad_version);

}  // namespace kcore
