#pragma once
// Upgrading KiCad with its official installer: the newest stable release from
// KiCad's tags listing, the installer kept in a per-user cache and run only
// when its SHA-256 equals a pinned digest, never while KiCad runs, then KiCad
// detected again and its settings seeded. The caller never passes a URL: the
// download server, the code host and the pins come from the pin file shipped
// with the server, which the server's settings may replace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-platform/installer_host.h"


namespace kcore {

inline constexpr std::string_view kFallbackKicadVersion = "10.0.6";
// A full installer is larger than this; anything smaller is a cut transfer.
inline constexpr std::uint64_t kInstallerFloorBytes = 52428800;

// Where releases and installers come from, and the pinned digests.
struct UpgradeSites {
  std::string codeHost = "https://gitlab.com";            // KiCad's tags listing
  std::string downloadServer = "https://downloads.kicad.org";
  std::map<std::string, std::string> pins;              // version -> SHA-256 (lower case)
  std::optional<std::filesystem::path> caFile;          // extra certificates to trust
};

// The pin file ({"codeHost", "downloadServer", "pins": {version: sha256}})
// read first, then the settings keys kicadCodeHost, kicadDownloadServer,
// kicadInstallerPins (replacing the file's pins) and kicadUpgradeCaFile.
UpgradeSites upgrade_sites(const std::optional<std::filesystem::path>& pin_file, const nlohmann::json& settings);
// The pin file shipped beside the server: resources/kicad-installer-pins.json.
std::optional<std::filesystem::path> shipped_pin_file();

// The software-GL package for KiCad's Windows build, pinned in the same file
// (its "softwareGl" object: "site", "sha256"); the built-in pin otherwise.
struct SoftwareGlPin {
  std::string site;
  std::string sha256;
};
SoftwareGlPin software_gl_pin(const std::optional<std::filesystem::path>& pin_file);

struct KicadRelease {
  std::string version;
  std::string source;  // "gitlab" or "fallback"
};

// "9.0", "10.0.6": two to four dot-separated runs of digits, nothing else.
bool is_plain_version(std::string_view text);
// Tag names of stable releases in listing order: at least two all-digit
// parts and a second part other than "99" (development series).
std::vector<std::string> stable_tag_versions(const nlohmann::json& tags);
// The newest stable release, or the built-in one. Never fails.
KicadRelease latest_kicad_release(const UpgradeSites& sites);
std::string installer_url(const UpgradeSites& sites, std::string_view version);
// cliVersion when not empty, else version.
std::string install_version_text(const KicadInstall& install);

// The server's own per-user installer cache: local application data plus
// "Zelk Bridge/kicad-installers". Never the system's temporary folder.
std::optional<std::filesystem::path> installer_cache_dir();
std::string installer_file_name(std::string_view url, std::string_view version);
// The first two bytes are "MZ".
bool is_windows_executable(const std::filesystem::path& path);

struct CachedInstaller {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::optional<bool> truncated;  // none when the server size is unknown
};
// The usable copies among `paths`, in order: regular files of at least the
// floor size that are Windows executables.
std::vector<CachedInstaller> cached_installer_candidates(const std::vector<std::filesystem::path>& paths,
                                                         std::optional<std::uint64_t> server_size);

// The facts as the reply shows them, key by key.
nlohmann::json elevation_facts_json(const kplat::ElevationFacts& facts);
bool elevation_is_admin(const kplat::ElevationFacts& facts);

struct InstallScope {
  bool allUsers = false;
  std::string_view word() const { return allUsers ? "allusers" : "currentuser"; }
  std::string_view flag() const { return allUsers ? "/allusers" : "/currentuser"; }
  std::string_view legacy() const { return allUsers ? "machine" : "user"; }
};
// Absent or not a string: by elevation. Else trimmed, lower-cased, blanks,
// "-" and "_" removed: allusers/machine/permachine/system or
// currentuser/user/peruser; anything else is the error text.
std::variant<InstallScope, std::string> parse_install_scope(const nlohmann::json* scope, bool is_admin);

// Everything the upgrade touches outside its arguments, so tests can stand in.
struct UpgradeEnv {
  UpgradeSites sites;
  kplat::ElevationFacts facts;
  std::function<KicadDetection()> detect;           // afresh, after the installer
  std::function<KicadRunningState()> running;
  std::shared_ptr<kplat::InstallerRunner> runner;   // none: this system cannot run KiCad's installer
  std::chrono::milliseconds installerLimit{900000};
  std::function<nlohmann::json(const KicadInstall&)> seed;
  std::optional<std::filesystem::path> cacheDir;
  std::function<void(const std::string&)> log;      // standard error when empty
};

// The standard environment: the system's facts, detection, process scan,
// installer runner, seeding and cache folder, with the sites of the settings.
UpgradeEnv standard_upgrade_env(const nlohmann::json& settings);

// Post-install seeding of one detected install: library tables and KiCad's
// first-run settings.
nlohmann::json seed_upgraded_install(const KicadInstall& install);

// The SHA-256 of a file, read in pieces (installers are large); none when it
// cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// The host of the download server, as the texts name it.
std::string download_host(const UpgradeSites& sites);

}  // namespace kcore
