#pragma once
// The server's private copy of Freerouting: its folder, how an executable is
// found, its version line, and the pinned release's download, checks,
// unpacking and verification. Nothing here installs anything on its own: the
// install routine runs only when the user asks for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kplat {
class PackageExtractor;
}

namespace kcore {

// The one release the server knows how to install.
inline constexpr std::string_view kFreeroutingVersion = "2.4.1";
inline constexpr std::string_view kFreeroutingPackageKind = "msi";
inline constexpr std::string_view kFreeroutingPackageFile = "freerouting-2.4.1-windows-x64.msi";
// The one host the package is fetched from.
inline constexpr std::string_view kFreeroutingDownloadUrl =
    "https://github.com/freerouting/freerouting/releases/download/v2.4.1/freerouting-2.4.1-windows-x64.msi";
inline constexpr std::uint64_t kFreeroutingPackageBytes = 88'235'097;
inline constexpr std::uint64_t kFreeroutingOnDiskMb = 141;
// The package's SHA-256 (64 hex digits). Empty while it has not been recorded
// from the released asset: an unpinned package is never unpacked or run.
inline constexpr std::string_view kFreeroutingPackageSha256 = "";
// Names an executable to run in place of the private copy. Trusted local
// configuration: whatever it names is run.
inline constexpr const char* kFreeroutingExeVariable = "ZELK_FREEROUTING_EXE";

// Time limits of the unpacking and of the `-h` check.
inline constexpr std::chrono::seconds kFreeroutingExtractLimit{300};
inline constexpr std::chrono::seconds kFreeroutingVerifyLimit{60};

struct FreeroutingLocation {
  std::filesystem::path home;              // the Freerouting folder
  std::optional<std::filesystem::path> exe;  // the executable found, if any
  std::string url;
  std::uint64_t bytes = kFreeroutingPackageBytes;
  std::string kind;
};

// `<local application data>/Zelk Bridge/freerouting`, or the same below the
// temporary folder when there is no such folder. Computed afresh each time.
std::filesystem::path freerouting_home_dir();

// The environment's executable when it names an existing file, else the first
// of the folder's known places that holds one. Reads the environment and the
// disk only; never starts a process.
FreeroutingLocation locate_freerouting();

// The digits and dots right after the first "Freerouting v"; none when there
// is no such text or no digit or dot follows it.
std::optional<std::string> parse_freerouting_version(std::string_view text);

// Runs the executable with `--gui.enabled=false -h` (killed past `limit`) and
// reads its version line. The error (code "verify_failed") is one line.
Result<std::string> verify_freerouting(const std::filesystem::path& exe,
                                       std::chrono::milliseconds limit = kFreeroutingVerifyLimit);

// Megabytes of 1,000,000 bytes: to one decimal, and that value rounded again
// to a whole number. Halves away from zero.
double freerouting_mb_one_decimal(std::uint64_t bytes);
std::uint64_t freerouting_mb_whole(std::uint64_t bytes);

// One line on standard error: "[kicad-trelvo] freerouting: " and the message.
void freerouting_log(std::string_view message);

// What the autoroute answers when no executable was found: the code
// "freerouting_not_installed", its message, and the download facts as detail
// (`engine`, `mutated`, `dir`, `download`). The verb layer adds how to install.
CoreError freerouting_not_installed_error(const FreeroutingLocation& location);

// ---- who uses the folder ----

// An install (or an uninstall) needs the folder to itself; autoroute runs
// share it with each other. A hold is given only when it does not clash, so
// two installs, or an uninstall and a run, never work on the folder at once.
enum class FreeroutingUse { Install, Run };

class FreeroutingFolderHold {
 public:
  FreeroutingFolderHold() = default;
  FreeroutingFolderHold(FreeroutingFolderHold&& other) noexcept;
  FreeroutingFolderHold& operator=(FreeroutingFolderHold&& other) noexcept;
  FreeroutingFolderHold(const FreeroutingFolderHold&) = delete;
  FreeroutingFolderHold& operator=(const FreeroutingFolderHold&) = delete;
  ~FreeroutingFolderHold();
  explicit operator bool() const { return use_.has_value(); }
  void release();

 private:
  friend std::optional<FreeroutingFolderHold> hold_freerouting_folder(FreeroutingUse, std::string*);
  std::optional<FreeroutingUse> use_;
};

// The hold, or none with `busy` saying what holds the folder ("an install",
// "a running autoroute").
std::optional<FreeroutingFolderHold> hold_freerouting_folder(FreeroutingUse use, std::string* busy);

// ---- the install routine ----

// What is fetched: the pinned release unless a test says otherwise.
struct FreeroutingPackage {
  std::string url = std::string(kFreeroutingDownloadUrl);
  std::uint64_t bytes = kFreeroutingPackageBytes;
  std::string sha256 = std::string(kFreeroutingPackageSha256);
  std::optional<std::filesystem::path> ca_file;  // extra trust for a test's server
};

using FreeroutingProgress = std::function<void(const std::string& label, std::uint64_t percent)>;

struct FreeroutingInstallRequest {
  bool force = false;
  FreeroutingPackage package;
  // None: this system has no way to unpack the package.
  kplat::PackageExtractor* extractor = nullptr;
  FreeroutingProgress progress;  // may be empty
  // The download's own progress, as DownloadOptions::progress; may be empty.
  std::function<void(std::uint64_t mib)> download_progress;
  std::chrono::milliseconds extract_limit = kFreeroutingExtractLimit;
  std::chrono::milliseconds verify_limit = kFreeroutingVerifyLimit;
  // From the request to the response head, and from the head to the body's end.
  std::chrono::seconds download_head_limit{60};
  std::chrono::seconds download_body_limit{900};
};

// Seconds per step reached, two decimals.
struct FreeroutingTimings {
  std::optional<double> download;
  std::optional<double> extract;
  std::optional<double> verify;
  std::optional<double> total;
};
nlohmann::json freerouting_timings_json(const FreeroutingTimings& timings);

struct FreeroutingInstalled {
  bool already_installed = false;  // a working copy was found; nothing downloaded
  std::string version;
  std::filesystem::path exe;
  std::filesystem::path home;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t disk_bytes = 0;  // the whole Freerouting folder
  FreeroutingTimings timings;
};

// Finds a working copy (unless `force`), else empties the folder, downloads
// the package, checks its size and SHA-256, unpacks it, runs `-h` on what it
// gave and reports. Every failure is a CoreError whose code is one of
// "install_failed", "install_unsupported", "unsafe_install_folder",
// "package_not_pinned", "download_failed",
// "download_truncated", "download_hash_mismatch", "extract_failed",
// "verify_failed", with `timings` (and `exe`) as detail where the step was
// reached. The package is never left behind once its download started.
Result<FreeroutingInstalled> install_freerouting(const FreeroutingInstallRequest& request);

// Unpacks `package` into `folder` (through `folder/image`) and gives the
// path of freerouting.exe; the error (code "extract_failed") is one line.
Result<std::filesystem::path> extract_freerouting_msi(kplat::PackageExtractor& extractor,
                                                          const std::filesystem::path& package,
                                                          const std::filesystem::path& folder,
                                                          std::chrono::milliseconds limit);

}  // namespace kcore
