#pragma once
// Unpacking an installer package into a folder of plain files. On Windows a
// Windows Installer package is unpacked by msiexec's administrative install
// (no elevation, nothing registered); other systems have no such tool, so
// there is no system extractor there.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kplat {

// How one unpacking ended. `error` is one line when it could not run at all.
struct ExtractRun {
  bool started = false;
  int exit_code = -1;
  bool timed_out = false;  // killed past the time limit
  std::string error;       // why it did not start or could not be waited on
};

class PackageExtractor {
 public:
  virtual ~PackageExtractor() = default;
  // Unpacks `package` into `image`, an existing empty folder, and waits at
  // most `limit`; past it the unpacking is killed before this returns.
  virtual ExtractRun extract(const std::filesystem::path& package, const std::filesystem::path& image,
                             std::chrono::milliseconds limit) = 0;
};

// The system's extractor: msiexec on Windows; none elsewhere.
std::unique_ptr<PackageExtractor> system_package_extractor();

// msiexec's argument vector for an administrative install of `package` into
// `image`. The last argument reaches the command line as it is (msiexec
// reads TARGETDIR="..." itself), so `image` must pass
// msiexec_safe_target first.
std::vector<std::string> msiexec_admin_args(const std::filesystem::path& package,
                                            const std::filesystem::path& image);

// The characters that would end or split TARGETDIR="..." on a Windows command
// line (a double quote, a control character); none when the path is safe.
std::optional<std::string> msiexec_unsafe_target(const std::filesystem::path& image);

}  // namespace kplat
