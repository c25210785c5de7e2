#include "kicad-core/windows/open_document.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/kicad_env/format_age.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/process.h"

namespace kcore::windows {

namespace {
namespace fs = std::filesystem;
namespace kd = kplat::desktop;
using nlohmann::json;

constexpr auto kOpenPoll = std::chrono::milliseconds(500);
constexpr auto kPathProofWait = std::chrono::milliseconds(3000);
constexpr auto kServedProbeWait = std::chrono::milliseconds(1000);

bool title_matches(const WindowInfo& w, const std::string& key) {
  return !key.empty() && ascii_lower(w.title).find(key) != std::string::npos;
}

std::optional<WindowInfo> open_titled(const OpenEditor& editor, const std::string& key) {
  invalidate_window_cache();
  for (WindowInfo& w : windows_of_kind(editor.kind)) {
    if (title_matches(w, key)) return std::move(w);
  }
  return std::nullopt;
}


// A board window titled after the file: whether KiCad's API names the same
// path (none when the API gives no answer or no board), or the refusal.
Result<bool> prove_board_path(const WindowInfo& window, const std::string& requested, const std::string& file_name) {
  const auto open = ipc::live_open_paths(kPathProofWait);
  const auto* paths = std::get_if<std::vector<std::string>>(&open);
  if (!paths || paths->empty()) return false;
  const std::string wanted = to_forward_slashes(requested);
  for (const std::string& p : *paths) {
    if (ipc::same_board_path(p, wanted)) return true;
  }
  std::string joined;
  bool namesake = false;
  for (const std::string& p : *paths) {
    joined += (joined.empty() ? "" : ", ") + p;
    if (ascii_lower(open_file_name(p)) == ascii_lower(file_name)) namesake = true;
  }
  CoreError e = namesake ? core_error("different_board_same_name",
                                      "The PCB editor has a different board open with the same file name (" +
                                          file_name + "): " + joined)
                         : core_error("api_serves_another_board",
                                      "A PCB editor titled " + file_name +
                                          " is open, but KiCad's API answers for another editor's board (" + joined +
                                          "), so this window's board cannot be verified");
  e = with_detail(std::move(e), "hwnd", window.hwnd);
  e = with_detail(std::move(e), "title", window.title);
  e = with_detail(std::move(e), "openBoards", *paths);
  e = with_detail(std::move(e), "requested", wanted);
  return with_reason(std::move(e), WindowReason::NamesakeBoard);
}
// The socket of the started editor (KiCad's default one, or its own when
// another KiCad holds that) once it lists the board; whether it could not
// say yet. A default socket that was there before the start is another
// KiCad's: it may serve the board, but its "not ready" is not the new one's.
std::optional<std::string> served_by_started_editor(const std::string& board, std::uint32_t pid,
                                                    bool default_was_taken, bool& not_ready) {
  not_ready = false;
  for (const std::optional<std::string>& socket :
       {std::optional<std::string>(), std::optional<std::string>(ipc::process_socket_address(pid))}) {
    const ipc::BoardProbe probe = ipc::probe_board_at(socket, board, kServedProbeWait);
    if (probe == ipc::BoardProbe::Served) return socket.value_or(ipc::default_socket_address());
    not_ready = not_ready || (probe == ipc::BoardProbe::NotReady && (socket || !default_was_taken));
  }
  return std::nullopt;
}

bool socket_file_exists(const std::string& address) {
  std::error_code ec;
  return fs::exists(fs::path(address.rfind("ipc://", 0) == 0 ? address.substr(6) : address), ec);
}

}  // namespace

std::optional<std::string> display_refusal_in_log(std::string_view log) {
  static constexpr std::string_view kSigns[] = {"Unable to initialize GTK", "cannot open display",
                                                "Could not connect to display", "Failed to initialize GTK"};
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    for (std::string_view sign : kSigns)
      if (line.find(sign) != std::string_view::npos) return trim_ws(line);
    start = end + 1;
  }
  return std::nullopt;
}

std::string open_file_name(std::string_view file_path) {
  const std::string forward = to_forward_slashes(file_path);
  const std::size_t slash = forward.rfind('/');
  return slash == std::string::npos ? forward : forward.substr(slash + 1);
}

std::string open_match_key(std::string_view file_path) {
  std::string name = open_file_name(file_path);
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return ascii_lower(name);
}

double clamp_open_wait(double seconds) {
  if (!std::isfinite(seconds)) return seconds > 0 ? kOpenWaitLongest : kOpenWaitShortest;
  return std::clamp(seconds, kOpenWaitShortest, kOpenWaitLongest);
}

Result<KicadInstall> kicad_reading_file(const std::vector<KicadInstall>& installs, WindowKind editor,
                                        std::string_view file_name, std::optional<std::int64_t> file_version) {
  if (installs.empty()) return core_error("not_installed", "KiCad not installed");
  const FormatFamily family = editor == WindowKind::SchematicEditor ? FormatFamily::Schematic : FormatFamily::Board;
  auto newest_read = [&](const KicadInstall& k) -> std::optional<std::uint64_t> {
    if (k.cliVersion.empty()) return std::nullopt;
    return newest_stamp_read_by(family, static_cast<int>(version_triple(k.cliVersion)[0]));
  };
  if (!file_version || *file_version < 0) return installs.front();
  for (const KicadInstall& k : installs) {
    const std::optional<std::uint64_t> newest = newest_read(k);
    if (!newest || static_cast<std::uint64_t>(*file_version) <= *newest) return k;
  }
  const std::string noun = family == FormatFamily::Schematic ? "schematics" : "boards";
  std::string each;
  nlohmann::json listed = nlohmann::json::array();
  for (const KicadInstall& k : installs) {
    const std::uint64_t newest = *newest_read(k);
    each += (each.empty() ? "" : ", ") + ("KiCad " + k.cliVersion + " reads " + noun + " up to version " +
                                          std::to_string(newest));
    listed.push_back({{"version", k.cliVersion}, {"newestFileVersion", newest}});
  }
  CoreError e = core_error(
      "file_too_new", std::string(file_name) + " has file version " + std::to_string(*file_version) + " (" +
                          format_age_label(family, static_cast<std::uint64_t>(*file_version)) +
                          "), newer than every installed KiCad reads: " + each);
  e = with_detail(std::move(e), "fileVersion", *file_version);
  return with_detail(std::move(e), "installedKicads", std::move(listed));
}

Result<OpenDocumentOutcome> open_document(const OpenEditor& editor, const OpenDocumentRequest& request,
                                          const KicadFinder& find_kicads) {
  const std::vector<KicadInstall> installs = find_kicads ? find_kicads() : std::vector<KicadInstall>{};
  if (installs.empty())
    return with_reason(core_error("not_installed", "KiCad not installed"), WindowReason::KicadNotInstalled);
  if (trim_ws(request.filePath).empty())
    return with_reason(core_error("missing_arg", "No filePath specified"), WindowReason::OpenPathMissing);
  std::error_code ec;
  if (!fs::exists(fs::path(request.filePath), ec))
    return with_reason(core_error("file_not_found", "File not found: " + request.filePath),
                       WindowReason::OpenFileMissing);
  // The file's own version picks the KiCad: an older one would refuse it.
  std::string head;
  const std::optional<std::int64_t> version =
      kplat::read_file_head(fs::path(request.filePath), kFileVersionHead, head) ? std::nullopt
                                                                                 : kicad_file_version(head);
  Result<KicadInstall> kicad = kicad_reading_file(installs, editor.kind, open_file_name(request.filePath), version);
  if (!kicad)
    return with_reason(kicad.error(), WindowReason::FileTooNewForKicads);
  const std::optional<fs::path> program = kicad_program_path(kicad->binDir, editor.program);
  if (!program)
    return with_reason(core_error("kicad_exe_not_found", "KiCad executable not found: " + std::string(editor.program) + "_exe"),
                       WindowReason::KicadExeMissing);

  OpenDocumentOutcome out;
  out.fileName = open_file_name(request.filePath);
  const std::string key = open_match_key(request.filePath);
  if (std::optional<WindowInfo> existing = open_titled(editor, key)) {
    if (editor.kind == WindowKind::PcbEditor) {
      Result<bool> proof = prove_board_path(*existing, request.filePath, out.fileName);
      if (!proof) return proof.error();
      out.pathVerified = *proof;
    }
    out.reused = true;
    out.window = std::move(existing);
    return out;
  }
  // A desktop that lists no window for it may still have an editor serving
  // the board: starting a second one would open it twice.
  if (editor.kind == WindowKind::PcbEditor &&
      ipc::probe_board_at(std::nullopt, request.filePath, kPathProofWait) == ipc::BoardProbe::Served) {
    out.reused = true;
    out.pathVerified = true;
    out.ipcSocket = ipc::default_socket_address();
    return out;
  }

  // Where no window can show, the editor's API is the only sign it opened the
  // board and the only road of every live verb after it: with the API off
  // in the settings it starts on, the wait could only run out.
  if (editor.kind == WindowKind::PcbEditor && !desktop_shows_windows())
    if (const std::optional<fs::path> settings = kicad_config_dir(kicad->version);
        settings && ipc_api_switch_in(*settings) == false) {
      const std::string named = kicad->cliVersion.empty() ? "KiCad" : "KiCad " + kicad->cliVersion;
      CoreError e = core_error("ipc_api_off", named + "'s IPC API server is off (api.enable_server in " +
                                                  to_forward_slashes(*settings / "kicad_common.json") +
                                                  ") and this desktop lists no KiCad window, so a PCB editor started "
                                                  "now could not be seen or reached; nothing was started");
      e = with_detail(std::move(e), "kicadVersion", kicad->cliVersion);
      e = with_detail(std::move(e), "settingsFile", to_forward_slashes(*settings / "kicad_common.json"));
      return with_reason(std::move(e), WindowReason::IpcApiOffUnlisted);
    }
  // Without a display the editor dies at start-up; say so before starting it.
  if (const std::optional<std::string> why = kplat::missing_display()) {
    CoreError e = core_error("no_display", "No display to open the " + std::string(editor.label) + " editor on: " +
                                               *why + ", so " +
                                               (kicad->cliVersion.empty() ? "KiCad" : "KiCad " + kicad->cliVersion) +
                                               "'s " + std::string(editor.program) + " was not started");
    e = with_detail(std::move(e), "kicadVersion", kicad->cliVersion);
    e = with_detail(std::move(e), "program", to_forward_slashes(*program));
    return with_reason(std::move(e), WindowReason::NoDisplay);
  }
  out.kicadVersion = kicad->cliVersion;
  const bool default_was_taken = socket_file_exists(ipc::default_socket_address());
  Result<SpawnedProcess> started =
      spawn_background({*program, {to_forward_slashes(request.filePath)}, std::string(editor.program), std::nullopt});
  if (!started) {
    CoreError e = started.error();
    if (e.code == "not_supported_on_platform") return e;
    e.message = "Failed to launch: " + e.message;
    return with_reason(std::move(e), WindowReason::StuckProcessesAfterOpen);
  }
  out.pid = started->pid;
  out.logPath = started->logPath;
  const double wait = clamp_open_wait(request.waitSeconds);
  out.waitedSeconds = static_cast<std::int64_t>(wait);
  kd::Clock& clock = kd::desktop_clock();
  const auto wanted = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
  const SteadyTime deadline = window_wait_end(wanted);
  if (deadline < clock.steady_now() + wanted)
    out.waitedSeconds = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock.steady_now()).count();
  // The editor starting drives nothing yet: reads of the editors already up go on meanwhile.
  std::optional<ipc::EditorStartWait> reads_meanwhile(std::in_place);
  while (clock.steady_now() < deadline) {
    std::optional<WindowInfo> found = open_titled(editor, key);
    if (!found) {
      for (WindowInfo& w : windows_of_kind(editor.kind)) {
        if (w.pid == out.pid) {
          found = std::move(w);
          break;
        }
      }
    }
    if (found) {
      out.window = std::move(found);
      break;
    }
    if (editor.kind == WindowKind::PcbEditor) {
      out.ipcSocket = served_by_started_editor(request.filePath, out.pid, default_was_taken, out.editorNotReady);
      if (out.ipcSocket) break;
    }
    if (kplat::process_alive(out.pid) == kplat::Liveness::Gone) {
      out.exited = true;
      std::string log;
      if (out.logPath && !kplat::read_file(*out.logPath, log)) out.displayRefusal = display_refusal_in_log(log);
      break;
    }
    clock.sleep_for(kOpenPoll);
  }
  reads_meanwhile.reset();
  if (out.window) out.placementRestored = restore_window_placement(editor.kind, out.window->hwnd);
  return out;
}

}  // namespace kcore::windows
