#pragma once
// Starting KiCad behind the user's work: the only road by which the server
// starts a KiCad program. The window is shown without activation, the process
// is detached, its output and wx trace go to a launch log of its own, KiCad's
// setup wizard is marked done where no KiCad runs yet, and the process is
// recorded as the server's own for the focus etiquette.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

struct SpawnRequest {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::string label;  // names the launch log: "launch", "pcbnew", …
  std::optional<std::string> traceMasks;
};

struct SpawnedProcess {
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> logPath;  // none when no log folder could be made
};

// Fails with "platform_error" (or "not_supported_on_platform") and the
// message "spawn_background: <exe> does not exist", "spawn_background: open
// log …", "spawn_background: …".
Result<SpawnedProcess> spawn_background(const SpawnRequest& request);

// Alphanumerics, '-', '.', '_' stay; every run of other characters becomes
// one '-'; at most 40 characters; empty gives "kicad".
std::string sanitize_launch_label(std::string_view label);
// "<stamp>-<label>.log" in the folder, with "-2", "-3", … before ".log" when
// that name is taken, so no launch appends to another's log.
std::filesystem::path launch_log_path(const std::filesystem::path& dir, std::string_view stamp,
                                      std::string_view label);
// Keeps the `keep` newest logs of the folder and deletes the rest.
void prune_launch_logs(const std::filesystem::path& dir, std::size_t keep);
// Answers KiCad's first-start questions (the setup wizard marked done, the
// first-run prompts, missing settings files and global library tables) in
// every installed version's settings, only when no kicad, pcbnew or eeschema
// runs; answers the lines it wrote.
// Detects the installations afresh unless `installs` is given.
std::vector<std::string> seed_first_run_if_idle(const std::optional<std::vector<KicadInstall>>& installs = std::nullopt);

// The program of the installation's bin folder ("kicad", "pcbnew", …; with
// ".exe" on Windows), when it exists.
std::optional<std::filesystem::path> kicad_program_path(const std::string& bin_dir, std::string_view program);

// While one lives on a thread, the waits of the window verb run there (for a
// window to appear, for KiCad to start) end by `by`, so the verb's tidy-up
// and its reply still come within the time its caller waits. Scopes nest.
class WindowWorkDeadline {
 public:
  explicit WindowWorkDeadline(std::chrono::steady_clock::time_point by);
  ~WindowWorkDeadline();
  WindowWorkDeadline(const WindowWorkDeadline&) = delete;
  WindowWorkDeadline& operator=(const WindowWorkDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};
// `wanted` from now on the desktop clock, ended earlier by the thread's
// deadline when there is one (never before now).
std::chrono::steady_clock::time_point window_wait_end(std::chrono::steady_clock::duration wanted);
// Whether the thread's deadline has come; never without one.
bool window_work_deadline_reached();
// Sleeps `span` on the desktop clock, cut short at the thread's deadline;
// false when the deadline came first.
bool window_work_sleep(std::chrono::steady_clock::duration span);

struct LaunchRequest {
  std::string project;  // trimmed; empty: the project manager alone
  double waitSeconds = 15;
  std::optional<std::string> traceMasks;
};

struct LaunchOutcome {
  bool alreadyRunning = false;
  bool windowSeen = false;
  std::vector<std::string> titles;  // the first 10 KiCad windows listed
  std::size_t windowCount = 0;
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> logPath;
  std::vector<nlohmann::json> placementRestored;
  std::int64_t waitedSeconds = 0;  // the effective wait, whole seconds
};

// Nothing to check for no project; else "bad_args" unless it is an absolute
// path of a .kicad_pro (or legacy .pro) regular file, "project_not_found"
// when nothing is there.
Status check_launch_project(std::string_view project);

// Idempotent: with a KiCad window up nothing is started. Errors:
// "project_not_found", "kicad_exe_not_found", the spawn's failure (its
// message after "Failed to launch KiCad: "), a listing failure.
// `find_kicad` is asked only once a start is due (detection runs KiCad's tools).
Result<LaunchOutcome> launch_kicad(const LaunchRequest& request,
                                   const std::function<std::optional<std::filesystem::path>()>& find_kicad);

}  // namespace kcore::windows
