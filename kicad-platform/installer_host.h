#pragma once
// What the system says about installing software for this process: who it
// runs as and whether it may install for every user, and running an
// installer program silently under a time limit. KiCad's installer is a
// Windows program, so elsewhere there is no system runner.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kplat {

struct ElevationFacts {
  std::string platform;  // "win32", "linux", ...
  std::string user;      // USERNAME (Windows) or USER, else ""
  bool isUserAnAdmin = false;
  // Windows: the process token's TokenElevationType (1-3) and TokenElevation
  // (0/1), or why they could not be read.
  std::optional<std::uint32_t> tokenElevationType;
  std::optional<std::uint32_t> tokenElevated;
  std::string tokenError;
  // Windows: the UAC policy values; `policyKeyOpened` false when the key
  // itself could not be opened.
  bool policyKeyOpened = false;
  std::optional<std::uint32_t> enableLua;
  std::string enableLuaError;
  std::optional<std::uint32_t> consentPromptBehaviorAdmin;
  // POSIX: the effective user id (0 is the administrator).
  std::optional<std::uint32_t> effectiveUid;
};

// Never fails: every failure is a value in the facts.
ElevationFacts elevation_facts();

// How one installer run ended. `error` is one line when it could not start
// or could not be waited on.
struct InstallerRun {
  bool started = false;
  int exit_code = -1;
  bool timed_out = false;  // killed past the time limit
  std::string error;
};

class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  // Runs `installer` with exactly `args`, no window and no standard handles,
  // and waits at most `limit`; past it the installer is killed before this
  // returns.
  virtual InstallerRun run(const std::filesystem::path& installer, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) = 0;
};

// Windows: starts the installer itself with CREATE_NO_WINDOW; none elsewhere.
std::unique_ptr<InstallerRunner> system_installer_runner();

}  // namespace kplat
