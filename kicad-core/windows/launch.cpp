#include "kicad-core/windows/launch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/first_run.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/time_stamps.h"
#include "kicad-platform/utf8.h"

namespace kcore::windows {

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
using nlohmann::json;

constexpr std::size_t kLabelMax = 40;
constexpr std::size_t kLogsKeptBeforeNew = 9;
constexpr double kShortestWait = 3;
// Far beyond any launch, and still a deadline the clock can hold.
constexpr double kLongestWait = 24.0 * 3600;
constexpr auto kLaunchPoll = std::chrono::milliseconds(500);
constexpr auto kLaunchSettle = std::chrono::milliseconds(1200);
constexpr std::size_t kTitlesShown = 10;

void launch_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool label_char_kept(char32_t c) {
  if (c == '-' || c == '.' || c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Letters and digits beyond ASCII stay; marks and symbols of the common
  // blocks do not.
  return !(c >= 0x80 && c <= 0xBF) && !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F);
}

std::vector<std::string> titles_of(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> out;
  for (const WindowInfo& w : windows) {
    if (out.size() == kTitlesShown) break;
    out.push_back(w.title);
  }
  return out;
}

}  // namespace

std::string sanitize_launch_label(std::string_view label) {
  std::string out;
  std::size_t kept = 0;
  bool replacing = false;
  const std::u16string units = kplat::utf8_to_utf16(label);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (kept == kLabelMax) break;
    if (label_char_kept(c)) {
      kplat::append_utf8(out, c);
      replacing = false;
      ++kept;
    } else if (!replacing) {
      out += '-';
      replacing = true;
      ++kept;
    }
  }
  return out.empty() ? "kicad" : out;
}

fs::path launch_log_path(const fs::path& dir, std::string_view stamp, std::string_view label) {
  const std::string base = std::string(stamp) + "-" + sanitize_launch_label(label);
  fs::path path = dir / (base + ".log");
  std::error_code ec;
  for (int n = 2; fs::exists(path, ec); ++n) path = dir / (base + "-" + std::to_string(n) + ".log");
  return path;
}

void prune_launch_logs(const fs::path& dir, std::size_t keep) {
  const std::vector<fs::path> logs = kplat::list_kicad_log_files(dir);
  for (std::size_t i = keep; i < logs.size(); ++i) {
    std::error_code ec;
    fs::remove(logs[i], ec);
  }
}

std::vector<std::string> seed_first_run_if_idle(const std::optional<std::vector<KicadInstall>>& installs) {
  std::vector<std::string> lines;
  const auto kicad_pids = [] {
    std::vector<std::uint32_t> pids;
    for (const kd::ProcessInfo& p : kd::list_kicad_processes({"kicad.exe", "pcbnew.exe", "eeschema.exe"}))
      pids.push_back(p.pid);
    return pids;
  };
  const std::vector<std::uint32_t> running = kicad_pids();
  // A KiCad that ended since the listing (another program's editor closing)
  // leaves it; one the desktop still lists but the system cannot show may be
  // ours.
  std::optional<std::vector<std::uint32_t>> relisted;
  const auto still_listed = [&](std::uint32_t pid) {
    if (!relisted) relisted = kicad_pids();
    return std::find(relisted->begin(), relisted->end(), pid) != relisted->end();
  };
  for (const KicadInstall& install : installs ? *installs : find_kicad_installs().installs) {
    const std::optional<fs::path> config = kicad_config_dir(install.version);
    if (!config) continue;
    // A running KiCad rewrites its settings on exit; one with another
    // settings root (another user's, another home's) never touches these.
    const bool held = std::any_of(running.begin(), running.end(), [&](std::uint32_t pid) {
      if (kplat::process_alive(pid) == kplat::Liveness::Gone) return still_listed(pid);
      return !kicad_pids_over({pid}, config->parent_path()).empty();
    });
    if (held) continue;
    // What the prewarm answers, short of the user's other settings: a
    // question left open holds the new editor and its API ("not ready").
    const FirstRunSeed seeded = seed_first_run(install, *config, SeedScope::FirstRunPrompts);
    std::string also;
    for (const std::string& file : seeded.settings.written) also += (also.empty() ? "" : ", ") + file;
    for (const std::string& file : seeded.settings.merged) also += (also.empty() ? "" : ", ") + file;
    for (const std::string& error : seeded.settings.errors) also += (also.empty() ? "could not seed " : ", ") + error;
    if (!seeded.wizardMarked) {
      lines.push_back("[kicad-trelvo] KiCad " + install.version +
                      ": could not mark the setup wizard done: " + seeded.wizardError);
    } else if (*seeded.wizardMarked) {
      lines.push_back("[kicad-trelvo] KiCad " + install.version +
                      ": setup wizard marked done (kicad.json first_run_shown), it will not pop up again" +
                      (also.empty() ? "" : "; first-run choices seeded: " + also));
    } else if (!also.empty()) {
      lines.push_back("[kicad-trelvo] KiCad " + install.version + ": first-run choices seeded: " + also);
    }
  }
  for (const std::string& line : lines) launch_line(line);
  return lines;
}

std::optional<fs::path> kicad_program_path(const std::string& bin_dir, std::string_view program) {
  if (bin_dir.empty()) return std::nullopt;
  std::string name(program);
  if (kd::platform_name() == "windows") name += ".exe";
  const fs::path path = fs::path(bin_dir) / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Result<SpawnedProcess> spawn_background(const SpawnRequest& request) {
  (void)seed_first_run_if_idle();
  std::optional<fs::path> log;
  if (const std::optional<fs::path> dir = kplat::kicad_logs_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (!ec) {
      prune_launch_logs(*dir, kLogsKeptBeforeNew);
      log = launch_log_path(*dir, kplat::compact_utc_stamp(), request.label);
    }
  }
  kd::DetachedStart start;
  start.exe = request.exe.string();
  start.args = request.args;
  start.env.emplace_back("KICAD_ENABLE_WXTRACE", "1");
  if (request.traceMasks && !request.traceMasks->empty()) start.env.emplace_back("WXTRACE", *request.traceMasks);
  if (log) start.log = log->string();
  std::error_code ec;
  if (!fs::exists(request.exe, ec))
    return platform_error("spawn_background", request.exe.string() + " does not exist");
  kd::Outcome<std::uint32_t> pid = kd::os_desktop().start_detached(start);
  if (!pid) return platform_error("spawn_background", pid.error());
  // The etiquette treats the new process's windows as the server's own.
  kplat::etiquette::focus_etiquette().note_spawned_process(*pid);
  invalidate_window_cache();
  return SpawnedProcess{*pid, log};
}

namespace {
std::optional<SteadyTime>& window_work_deadline() {
  thread_local std::optional<SteadyTime> by;
  return by;
}
}  // namespace

WindowWorkDeadline::WindowWorkDeadline(SteadyTime by) : previous_(window_work_deadline()) {
  if (previous_ && *previous_ < by) by = *previous_;
  window_work_deadline() = by;
}
WindowWorkDeadline::~WindowWorkDeadline() { window_work_deadline() = previous_; }

SteadyTime window_wait_end(SteadyTime::duration wanted) {
  const SteadyTime now = kd::desktop_clock().steady_now();
  const SteadyTime end = now + wanted;
  const std::optional<SteadyTime>& by = window_work_deadline();
  if (!by || *by >= end) return end;
  return std::max(*by, now);
}

bool window_work_deadline_reached() {
  const std::optional<SteadyTime>& by = window_work_deadline();
  return by && kd::desktop_clock().steady_now() >= *by;
}

bool window_work_sleep(SteadyTime::duration span) {
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime now = clock.steady_now();
  const SteadyTime end = window_wait_end(span);
  if (end > now) clock.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(end - now));
  return end >= now + span;
}

Status check_launch_project(std::string_view given) {
  const std::string project = trim_ws(given);
  if (project.empty()) return ok_status();
  const fs::path path(project);
  // KiCad takes its first argument as the project to open: anything else
  // (a board, a text file, a word that reads as an option) is refused.
  if (!path.is_absolute())
    return with_reason(core_error("bad_args", "project must be an absolute path to a .kicad_pro, not " + project),
                       WindowReason::LaunchProjectRelative);
  std::error_code ec;
  if (!fs::exists(path, ec))
    return with_reason(core_error("project_not_found", "Project not found: " + project),
                       WindowReason::LaunchProjectMissing);
  const std::string ext = ascii_lower(path.extension().string());
  if (!fs::is_regular_file(path, ec) || (ext != ".kicad_pro" && ext != ".pro"))
    return with_reason(core_error("bad_args", project + " is not a KiCad project file (.kicad_pro)"),
                       WindowReason::LaunchNotAProject);
  return ok_status();
}

Result<LaunchOutcome> launch_kicad(const LaunchRequest& request,
                                   const std::function<std::optional<fs::path>()>& find_kicad) {
  Result<WindowList> listed = list_windows_cached(false, true);
  if (!listed) return listed.error();
  LaunchOutcome out;
  if (!listed->windows.empty()) {
    out.alreadyRunning = true;
    out.windowCount = listed->windows.size();
    out.titles = titles_of(listed->windows);
    return out;
  }
  // With KiCad up nothing is started, so the project is looked at only now.
  if (Status named = check_launch_project(request.project); !named) return named.error();
  const std::string project = trim_ws(request.project);
  const std::optional<fs::path> kicad = find_kicad ? find_kicad() : std::nullopt;
  if (!kicad)
    return with_reason(core_error("kicad_exe_not_found", "kicad.exe not found"), WindowReason::KicadNotFound);
  SpawnRequest spawn{*kicad, {}, "launch", request.traceMasks};
  if (!project.empty()) spawn.args.push_back(project);
  Result<SpawnedProcess> started = spawn_background(spawn);
  if (!started) {
    CoreError e = started.error();
    if (e.code != "not_supported_on_platform") e.message = "Failed to launch KiCad: " + e.message;
    return e;
  }
  out.pid = started->pid;
  out.logPath = started->logPath;
  const double wait = std::clamp(std::isfinite(request.waitSeconds) ? request.waitSeconds : 15.0, kShortestWait,
                                 kLongestWait);
  out.waitedSeconds = static_cast<std::int64_t>(wait);
  kd::Clock& clock = kd::desktop_clock();
  const auto wanted = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
  const SteadyTime deadline = window_wait_end(wanted);
  // Shortened by the verb's own deadline: the hint names the wait there was.
  if (deadline < clock.steady_now() + wanted)
    out.waitedSeconds = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock.steady_now()).count();
  std::vector<WindowInfo> seen;
  {
    // KiCad starting drives nothing yet: reads of the editors already up go on meanwhile.
    const ipc::EditorStartWait reads_meanwhile;
    while (clock.steady_now() < deadline) {
      Result<WindowList> now = list_windows_cached(false, true);
      if (now && !now->windows.empty()) {
        seen = std::move(now->windows);
        break;
      }
      clock.sleep_for(kLaunchPoll);
    }
  }
  if (seen.empty()) return out;
  out.windowSeen = true;
  clock.sleep_for(kLaunchSettle);
  out.placementRestored = restore_all_placements();
  out.windowCount = seen.size();
  out.titles = titles_of(seen);
  return out;
}

}  // namespace kcore::windows
