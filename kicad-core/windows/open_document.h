#pragma once
// Putting a board or a schematic in front of KiCad's editor without taking
// the user's foreground: an editor that already shows the file is reused (a
// board only once KiCad's API names the same path, or when the API cannot
// say), and so is a board editor whose API lists the board when the desktop
// shows no window for it; otherwise the editor program starts in the
// background on the file and the wait ends when its window appears, its API
// serves the board, or its process ends.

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

struct OpenEditor {
  WindowKind kind;
  std::string_view program;   // "pcbnew", "eeschema"
  std::string_view label;     // "PCB board", "schematic"
};
inline constexpr OpenEditor kBoardEditor{WindowKind::PcbEditor, "pcbnew", "PCB board"};
inline constexpr OpenEditor kSchematicEditor{WindowKind::SchematicEditor, "eeschema", "schematic"};

inline constexpr double kOpenWaitDefault = 30;
inline constexpr double kOpenWaitShortest = 3;
inline constexpr double kOpenWaitLongest = 110;

struct OpenDocumentRequest {
  std::string filePath;  // as the caller gave it; blank is "missing_arg"
  double waitSeconds = kOpenWaitDefault;  // clamped to 3..110
};

struct OpenDocumentOutcome {
  std::string fileName;
  // An editor already showed it.
  bool reused = false;
  bool pathVerified = false;
  std::optional<WindowInfo> window;  // the reused or the new window
  // The editor's API socket ("ipc://…") that lists the board: a board is
  // open once its editor serves it, whether or not the desktop lists a window.
  std::optional<std::string> ipcSocket;
  // The new editor's API answered "not ready" (or nothing) to the last ask:
  // still loading, or a dialog or its first-run wizard holds it.
  bool editorNotReady = false;
  // A new editor process.
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> logPath;
  bool exited = false;  // gone before its window appeared
  // The launch log's line saying the editor found no display to open on
  // (GTK could not start), when it exited for that.
  std::optional<std::string> displayRefusal;
  std::optional<nlohmann::json> placementRestored;
  std::int64_t waitedSeconds = 0;  // the clamped wait, whole seconds
  std::string kicadVersion;        // the started editor's KiCad, as kicad-cli printed it
};

// The line of an editor's launch log that says GTK could not reach the
// display ("Unable to initialize GTK+, is DISPLAY set properly?", "cannot
// open display: :9"), trimmed; none when the log says no such thing.
std::optional<std::string> display_refusal_in_log(std::string_view log);

// The installed KiCads, newest first (the first is the primary); none when
// KiCad is not installed. Asked once, before anything else.
using KicadFinder = std::function<std::vector<KicadInstall>()>;

// The KiCad whose editor opens a file of this kind and version: the first of
// `installs` that reads the version (one whose version is unknown is taken to
// read it; a file without a version is read by all). Errors: "not_installed"
// for no installs; "file_too_new" naming the file's version and each
// installed KiCad with the newest version it reads (details fileVersion and
// installedKicads).
Result<KicadInstall> kicad_reading_file(const std::vector<KicadInstall>& installs, WindowKind editor,
                                        std::string_view file_name, std::optional<std::int64_t> file_version);

// "The file name without its extension, lower-cased": what a title must hold.
std::string open_match_key(std::string_view file_path);
// The last path component ('\' counts as '/').
std::string open_file_name(std::string_view file_path);
double clamp_open_wait(double seconds);

// Errors: "not_installed", "missing_arg", "file_not_found", "file_too_new"
// (no installed KiCad reads the file's version), "kicad_exe_not_found",
// "no_display" (no window can open here: nothing is started; details
// kicadVersion and program, what would have started),
// "different_board_same_name" and "api_serves_another_board" (with hwnd,
// title, openBoards and requested), the start's own code with
// "Failed to launch: …" and the retry hint ("not_supported_on_platform"
// unchanged).
Result<OpenDocumentOutcome> open_document(const OpenEditor& editor, const OpenDocumentRequest& request,
                                          const KicadFinder& find_kicads);

}  // namespace kcore::windows
