#include "kicad-core/ipc/connection.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"

namespace kcore::ipc {
namespace {

using nlohmann::json;

std::atomic<bool> g_any_version{false};

std::string pid_text() { return std::to_string(kplat::process_id()); }

std::string now_ns_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

bool is_absolute_board_path(const std::string& p) {
  if (std::filesystem::path(p).is_absolute()) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A socketPath that is no text is refused as an empty one.
std::optional<std::string> socket_of(const LiveTarget& target) {
  if (target.socketPathInvalid) return std::string();
  return target.socketPath;
}

// The API switch, when kicad_common.json says it is off.
bool api_switch_off(const LiveKicadDirs& dirs) {
  if (!dirs.settings_dir) return false;
  const std::optional<std::string> text = kplat::read_file(*dirs.settings_dir / "kicad_common.json");
  if (!text) return false;
  const json doc = kplat::outside_json_or_discarded(*text);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const json* api = arg_ptr(doc, "api");
  if (!api || !api->is_object()) return false;
  const json* enable = arg_ptr(*api, "enable_server");
  return enable && !json_truthy(*enable);
}

std::string socket_path_text(const std::string& address) {
  return address.rfind("ipc://", 0) == 0 ? address.substr(6) : address;
}

// The editor is starting, or a dialog (its first-run wizard among them)
// holds it: it cannot say which boards it holds.
bool editor_cannot_say(const IpcFailure& f) { return f.kind == FailureKind::Timeout || editor_not_ready(f); }

// What an editor that cannot say leaves to decide by: KiCad keeps a lock file
// beside every board it has open. Without one no editor holds the board, and
// its file is the board ("editor_not_ready", a fallback code); with one the
// board may be live behind the dialog, and the failure stands.
CoreError undecided_editor(const std::string& board, const IpcFailure& f, const std::string& socket) {
  CoreError said = ipc_core_error_from_client(f);
  said = with_detail(std::move(said), "editorNotReady", true);
  said = with_reason(std::move(said), BoardReason::ipc_editor_not_ready);
  if (const std::optional<std::filesystem::path> lock = kicad_lock_file(board)) {
    said.message += "; KiCad's lock file " + path_to_utf8(*lock) +
                    " says an editor holds this board, so it is not taken from its file";
    return with_detail(std::move(said), "lockFile", to_forward_slashes(*lock));
  }
  CoreError e = core_error("editor_not_ready", "The PCB editor at " + socket_path_text(socket) +
                                                   " cannot say which boards it holds (" + f.description() +
                                                   "), and no KiCad lock file stands beside " + board +
                                                   ", so no editor holds it");
  e = with_detail(std::move(e), "editorNotReady", true);
  return with_reason(std::move(e), BoardReason::ipc_editor_not_ready);
}

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

std::function<LiveKicadDirs()>& provider_slot() {
  static std::function<LiveKicadDirs()> p;
  return p;
}

}  // namespace

LiveKicadDirs current_live_kicad_dirs() {
  std::function<LiveKicadDirs()> p;
  {
    std::lock_guard lock(provider_mutex());
    p = provider_slot();
  }
  return p ? p() : LiveKicadDirs{};
}

std::function<LiveKicadDirs()> set_live_kicad_dirs_provider(std::function<LiveKicadDirs()> provider) {
  std::lock_guard lock(provider_mutex());
  std::swap(provider_slot(), provider);
  return provider;
}

void allow_any_kicad_version_for_tests(bool allow) { g_any_version = allow; }

bool kicad_version_supported(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  if (g_any_version) return true;
  return major > 10 || (major == 10 && (minor != 0 || patch != 0));
}

std::string document_board_path(const OpenDocument& doc) {
  const std::string& name = doc.board_filename;
  if (is_absolute_board_path(name) || (name.size() >= 2 && name[1] == ':') || doc.project_path.empty()) return name;
  return (std::filesystem::path(doc.project_path) / name).string();
}

std::vector<std::string> open_board_paths(const std::vector<OpenDocument>& docs) {
  std::vector<std::string> out;
  out.reserve(docs.size());
  for (const OpenDocument& d : docs) out.push_back(document_board_path(d));
  return out;
}

std::string board_path_key(const std::string& path) {
  std::error_code ec;
  std::string text = path;
  const std::filesystem::path canon = std::filesystem::canonical(path, ec);
  if (!ec) text = canon.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
#ifdef _WIN32
  return unicode_lower(text);
#else
  return text;  // Linux paths differ by case: Board.kicad_pcb is not board.kicad_pcb
#endif
}

bool same_board_path(const std::string& a, const std::string& b) { return board_path_key(a) == board_path_key(b); }

namespace {

// The session with the editor at `socket` (none: KiCad's default one) when it
// has exactly the board open, or the precise refusal.
Result<IpcSession> open_live_board_at(const std::string& file_path, const std::optional<std::string>& socket,
                                      std::chrono::milliseconds call_timeout, const LiveKicadDirs& dirs) {
  const std::string key = board_path_key(file_path);
  ClientConfig config{"zelk-routing-" + pid_text() + "-" + now_ns_text(), socket, call_timeout};
  auto connected = IpcClient::connect(config);
  if (!ipc_ok(connected)) {
    const IpcFailure& failure = std::get<1>(connected);
    if (editor_cannot_say(failure))
      return undecided_editor(file_path, failure, socket.value_or(default_socket_address()));
    CoreError e = ipc_core_error_from_client(failure);
    if (e.code != "ipc_unavailable") return e;
    if (api_switch_off(dirs)) {
      e.code = "api_server_off";
      e.message += ". KiCad's IPC API server switch is off in kicad_common.json";
      return with_reason(std::move(e), BoardReason::ipc_api_switch_off);
    }
    return with_reason(std::move(e), BoardReason::ipc_editor_unreachable);
  }
  IpcSession session;
  session.client = std::get<0>(std::move(connected));
  session.board_path = file_path;
  session.call_timeout = config.timeout;
  session.socket = session.client->socket_address();

  auto version = get_version(*session.client);
  if (!ipc_ok(version)) {
    if (editor_cannot_say(std::get<1>(version)))
      return undecided_editor(file_path, std::get<1>(version), session.socket);
    return ipc_core_error_from_client(std::get<1>(version));
  }
  const KicadVersion& v = std::get<0>(version);
  session.kicad_version = v.full;
  session.major = v.major;
  session.minor = v.minor;
  session.patch = v.patch;
  if (!kicad_version_supported(v.major, v.minor, v.patch))
    return with_detail(core_error("unsupported_kicad", "Live routing requires KiCad 10.0.1 or newer"),
                       "kicadVersion", v.full);

  auto docs = get_open_pcb_documents(*session.client);
  if (!ipc_ok(docs)) {
    if (editor_cannot_say(std::get<1>(docs))) return undecided_editor(file_path, std::get<1>(docs), session.socket);
    return ipc_core_error_from_client(std::get<1>(docs));
  }
  const std::vector<OpenDocument>& list = std::get<0>(docs);
  const std::vector<std::string> paths = open_board_paths(list);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (board_path_key(paths[i]) != key) continue;
    ++matches;
    session.document = list[i].raw;
  }
  if (matches == 1) {
    take_drive_turn();  // the call drives KiCad from here on
    return session;
  }
  CoreError e = list.empty() ? core_error("no_board_open", "No board is open in the PCB editor")
                             : core_error("board_mismatch", "This IPC endpoint does not expose exactly the requested board");
  e = with_detail(std::move(e), "openBoards", paths);
  return with_detail(std::move(e), "kicadVersion", v.full);
}


}  // namespace

Result<IpcSession> open_live_board(const LiveTarget& target, const LiveKicadDirs& dirs) {
  if (!target.filePath || !is_absolute_board_path(*target.filePath))
    return core_error("invalid_board_path", "filePath must be an absolute .kicad_pcb path");
  const std::string file_path = *target.filePath;
  if (!ends_with(ascii_lower(file_path), ".kicad_pcb"))
    return core_error("invalid_board_path", "filePath must name a .kicad_pcb");
  const std::optional<std::string> socket = socket_of(target);
  if (socket && socket->rfind("ipc://", 0) != 0)
    return core_error("invalid_socket", "socketPath must be a local ipc:// socket");
  Result<IpcSession> at_default = open_live_board_at(file_path, socket, target.callTimeout, dirs);
  if (at_default || socket) return at_default;
  // An editor that found the default socket taken (the user's KiCad holds
  // it) serves its board on a socket of its own: found as save finds it.
  const BoardEditorFind found = find_board_editor(file_path, target.callTimeout, EditorSockets::PastDefault);
  if (found.probe != BoardProbe::Served) return at_default;
  return open_live_board_at(file_path, found.socket, target.callTimeout, dirs);
}

Result<ResolvedLiveBoard> resolve_live_board(const LiveTarget& target, const LiveKicadDirs& dirs) {
  LiveTarget effective = target;
  if (!target.filePathGiven) {
    std::vector<std::string> paths;
    {
      auto connected = IpcClient::connect({"zelk-model-" + pid_text(), target.socketPath, target.callTimeout});
      if (!ipc_ok(connected)) return ipc_core_error_from_client(std::get<1>(connected));
      auto docs = get_open_pcb_documents(*std::get<0>(connected));
      if (!ipc_ok(docs)) return ipc_core_error_from_client(std::get<1>(docs));
      paths = open_board_paths(std::get<0>(docs));
    }
    if (paths.empty())
      return with_detail(core_error("no_board_open", "No board is open in the PCB editor"), "openBoards",
                         json::array());
    if (paths.size() > 1)
      return with_detail(core_error("board_mismatch", "More than one board is open: name one with filePath"),
                         "openBoards", paths);
    effective.filePathGiven = true;
    effective.filePath = paths.front();
  }
  Result<IpcSession> session = open_live_board(effective, dirs);
  if (!session) return session.error();
  auto text = save_document_to_string(*session->client, session->document);
  if (!ipc_ok(text)) return ipc_core_error_from_client(std::get<1>(text));
  return ResolvedLiveBoard{std::get<0>(std::move(text)), session->board_path, session->kicad_version};
}

BoardProbe probe_board_at(const std::optional<std::string>& socket, const std::string& board_path,
                          std::chrono::milliseconds timeout) {
  auto connected = IpcClient::connect({"zelk-probe-" + pid_text(), socket, timeout});
  if (!ipc_ok(connected))
    return editor_cannot_say(std::get<1>(connected)) ? BoardProbe::NotReady : BoardProbe::NoAnswer;
  auto docs = get_open_pcb_documents(*std::get<0>(connected));
  if (!ipc_ok(docs)) return editor_cannot_say(std::get<1>(docs)) ? BoardProbe::NotReady : BoardProbe::NoAnswer;
  for (const std::string& path : open_board_paths(std::get<0>(docs)))
    if (same_board_path(path, board_path)) return BoardProbe::Served;
  return BoardProbe::NotServed;
}

BoardEditorFind find_board_editor(const std::string& board_path, std::chrono::milliseconds timeout,
                                  EditorSockets which) {
  BoardEditorFind out;
  bool answered = false;
  const std::vector<std::optional<std::string>> sockets = editor_sockets();
  for (std::size_t i = which == EditorSockets::PastDefault ? 1 : 0; i < sockets.size(); ++i) {
    const BoardProbe probe = probe_board_at(sockets[i], board_path, timeout);
    if (probe == BoardProbe::Served) return {BoardProbe::Served, sockets[i]};
    if (probe == BoardProbe::NotReady) out.probe = BoardProbe::NotReady;
    answered = answered || probe == BoardProbe::NotServed;
  }
  if (out.probe != BoardProbe::NotReady && answered) out.probe = BoardProbe::NotServed;
  return out;
}

std::vector<std::optional<std::string>> editor_sockets() {
  std::vector<std::optional<std::string>> out = {std::nullopt};
  if (const char* given = std::getenv("KICAD_API_SOCKET"); given && *given) return out;
  const std::filesystem::path folder = std::filesystem::path(socket_path_text(default_socket_address())).parent_path();
  std::vector<std::string> others;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.rfind("api-", 0) == 0 && name.ends_with(".sock") && others.size() < 64)
      others.push_back("ipc://" + path_to_utf8(it->path()));
  }
  std::sort(others.begin(), others.end());
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::string process_socket_address(std::uint32_t pid) {
  std::string address = default_socket_address();
  const std::size_t slash = address.rfind('/');
  return address.substr(0, slash + 1) + "api-" + std::to_string(pid) + ".sock";
}

Result<std::vector<std::string>> served_board_paths(std::chrono::milliseconds timeout) {
  const auto failed = [](const IpcFailure& f) {
    CoreError e = ipc_core_error_from_client(f);
    if (!editor_cannot_say(f)) return e;
    e = with_detail(std::move(e), "editorNotReady", true);
    return with_reason(std::move(e), BoardReason::ipc_editor_not_ready);
  };
  auto connected = IpcClient::connect({"zelk-openpaths-" + pid_text(), std::nullopt, timeout});
  if (!ipc_ok(connected)) return failed(std::get<1>(connected));
  auto docs = get_open_pcb_documents(*std::get<0>(connected));
  if (!ipc_ok(docs)) return failed(std::get<1>(docs));
  return open_board_paths(std::get<0>(docs));
}

std::variant<std::vector<std::string>, std::string> live_open_paths(std::chrono::milliseconds timeout) {
  auto connected = IpcClient::connect({"zelk-openpaths-" + pid_text(), std::nullopt, timeout});
  if (!ipc_ok(connected)) return std::get<1>(connected).description();
  auto docs = get_open_pcb_documents(*std::get<0>(connected));
  if (!ipc_ok(docs)) return std::get<1>(docs).description();
  return open_board_paths(std::get<0>(docs));
}

}  // namespace kcore::ipc
