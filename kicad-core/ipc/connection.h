#pragma once
// The live board connection: from a board target to a verified connection
// to the PCB editor that has exactly the requested board open, or one
// precise refusal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

// What the live road needs of the detected KiCad: its kicad-cli (for DRC of
// a candidate board) and its settings folder (for kicad_common.json).
struct LiveKicadDirs {
  std::optional<std::filesystem::path> kicad_cli;
  std::optional<std::filesystem::path> settings_dir;
};

// The dirs of the detected KiCad, as the server finds them; a provider may be
// installed by the KiCad environment module (nothing found by default).
// Setting one answers the one it replaces.
LiveKicadDirs current_live_kicad_dirs();
std::function<LiveKicadDirs()> set_live_kicad_dirs_provider(std::function<LiveKicadDirs()> provider);

struct IpcSession {
  std::string board_path;  // filePath exactly as the caller gave it
  std::string kicad_version;
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::unique_ptr<IpcClient> client;
  std::chrono::milliseconds call_timeout{5000};
  std::string socket;    // the "ipc://" address dialled
  std::string document;  // the board's DocumentSpecifier, as KiCad listed it
};

Result<IpcSession> open_live_board(const LiveTarget& target, const LiveKicadDirs& dirs);

struct ResolvedLiveBoard {
  std::string text;
  std::string board_path;
  std::string kicad_version;
};
// The target's board, or without a filePath the only board open.
Result<ResolvedLiveBoard> resolve_live_board(const LiveTarget& target, const LiveKicadDirs& dirs);

// Paths of the boards open behind the default socket, or the client's own
// description of what went wrong.
std::variant<std::vector<std::string>, std::string> live_open_paths(std::chrono::milliseconds timeout);
// The same as an error in the system's shape: an editor that cannot say yet
// (not ready, busy, silent) is marked editorNotReady.
Result<std::vector<std::string>> served_board_paths(std::chrono::milliseconds timeout);

// What one editor's socket says of a board: it serves it, it serves other
// boards (or none), it cannot say yet ("not ready", busy, silent), or nothing
// answers there. `socket` none is KiCad's default socket.
enum class BoardProbe { Served, NotServed, NotReady, NoAnswer };
BoardProbe probe_board_at(const std::optional<std::string>& socket, const std::string& board_path,
                          std::chrono::milliseconds timeout);
// The editor that serves a board, looked for at every socket editor_sockets
// lists (past the default one when the caller has asked there already): the
// first that lists it; otherwise Served is never the answer, and probe says
// whether one could not say yet (NotReady), one answered without it
// (NotServed), or none answered (NoAnswer). The one way every road finds a
// board's editor.
enum class EditorSockets { All, PastDefault };
struct BoardEditorFind {
  BoardProbe probe = BoardProbe::NoAnswer;
  std::optional<std::string> socket;  // where it is Served; none is the default socket
};
BoardEditorFind find_board_editor(const std::string& board_path, std::chrono::milliseconds timeout,
                                  EditorSockets which = EditorSockets::All);
// The sockets KiCad editors may listen on, the default one first (as none):
// the api-<pid>.sock files beside it follow, each as an "ipc://" address.
// A KICAD_API_SOCKET the server was given is the only one.
std::vector<std::optional<std::string>> editor_sockets();
// The socket a KiCad process listens on when the default one was taken:
// api-<pid>.sock beside it, as an "ipc://" address.
std::string process_socket_address(std::uint32_t pid);

std::string document_board_path(const OpenDocument& doc);
std::vector<std::string> open_board_paths(const std::vector<OpenDocument>& docs);
std::string board_path_key(const std::string& path);
bool same_board_path(const std::string& a, const std::string& b);

// KiCad 10.0.1 or newer.
bool kicad_version_supported(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

// Tests only: lets the live road accept KiCad 9 so that the native KiCad 9
// editor can serve as a second peer. Nothing in the server ever calls it.
void allow_any_kicad_version_for_tests(bool allow);

}  // namespace kcore::ipc
