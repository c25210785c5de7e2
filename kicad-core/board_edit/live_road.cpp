#include "kicad-core/board_edit/live_road.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"

namespace kcore {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIpcHint =
    "Read kicad_routing_state with the exact filePath and socketPath. Enable Preferences > "
    "Plugins > Enable IPC API server in KiCad 10.0.1+ (kicad_ipc_api {\"enable\":true} writes "
    "the switch; KiCad must be closed and relaunched). After a mutation timeout inspect the live "
    "board; never blindly replay it.";

CoreError no_editor() {
  return core_error("ipc_unavailable", "No KiCad PCB editor answers on the IPC API");
}

std::mutex& service_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<LiveBoardService>& service_slot() {
  static std::shared_ptr<LiveBoardService> slot = std::make_shared<LiveBoardService>();
  return slot;
}

}  // namespace

Result<LiveConnection> LiveBoardService::open_live_board(const json&) { return no_editor(); }
Result<LiveBoard> LiveBoardService::read_live_board(LiveConnection&) { return no_editor(); }
Result<json> LiveBoardService::live_edit_transaction(const json&, LiveConnection&, const LiveBoard&,
                                                     const BoardEditResult&, const LiveFlipOperation*) {
  return no_editor();
}
Result<json> LiveBoardService::edit_footprint_live(const json&) { return no_editor(); }
Result<std::vector<std::string>> LiveBoardService::live_open_paths(std::chrono::milliseconds) {
  return no_editor();
}

Result<LiveBoard> LiveBoardService::resolve_live_board(const json& args) {
  Result<LiveConnection> conn = open_live_board(args);
  if (!conn) return conn.error();
  Result<LiveBoard> board = read_live_board(*conn);
  if (board && board->boardPath.empty()) board->boardPath = conn->boardPath;
  return board;
}

Result<std::pair<json, bool>> LiveBoardService::translate_standard_revision(const json& args) {
  const json* expected = arg_ptr(args, "expectedRevision");
  if (!expected || !expected->is_string() ||
      !looks_like_standard_revision(expected->get_ref<const std::string&>()))
    return std::pair<json, bool>{args, false};
  Result<LiveConnection> conn = open_live_board(args);
  if (!conn) return conn.error();
  Result<LiveBoard> board = read_live_board(*conn);
  if (!board) return board.error();
  Result<std::string> standard = standard_revision_of_text(board->text);
  if (!standard)
    return with_detail(core_error("board_unparsable", standard.error().message), "mutated", false);
  if (*standard != expected->get_ref<const std::string&>()) return stale_live_revision(*standard);
  json out = args;
  out["expectedRevision"] = sha256_hex(board->text);
  return std::pair<json, bool>{std::move(out), true};
}

std::shared_ptr<LiveBoardService> live_board_service() {
  std::lock_guard<std::mutex> hold(service_lock());
  return service_slot();
}

void set_live_board_service(std::shared_ptr<LiveBoardService> service) {
  std::lock_guard<std::mutex> hold(service_lock());
  service_slot() = service ? std::move(service) : std::make_shared<LiveBoardService>();
}

bool is_live_fallback_code(std::string_view code) {
  for (std::string_view c : {"ipc_unavailable", "api_server_off", "no_board_open", "board_mismatch",
                             "no_pcb_frame", "unsupported_kicad", "ipc_feature_off"})
    if (c == code) return true;
  return false;
}

Status require_expected_revision(const json& args) {
  const json* expected = arg_ptr(args, "expectedRevision");
  if (expected && expected->is_string() && !expected->get_ref<const std::string&>().empty())
    return ok_status();
  return with_detail(core_error("revision_required",
                                "Pass expectedRevision: the revision a read of this board returned "
                                "(kicad_routing_state, kicad_placement_state or a previous edit's "
                                "reply)"),
                     "mutated", false);
}

Status check_expected_revision(const json& args, std::string_view current) {
  const json* expected = arg_ptr(args, "expectedRevision");
  if (expected && expected->is_string() && expected->get_ref<const std::string&>() == current)
    return ok_status();
  CoreError err = core_error("stale_board", "expectedRevision must match the current live board");
  err = with_detail(std::move(err), "currentRevision", std::string(current));
  return with_detail(std::move(err), "mutated", false);
}

json ipc_error_reply(const CoreError& error) { return core_error_reply(error, kIpcHint); }

bool same_board_path(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(fs::path(std::string(p)), ec);
    std::string s = ec ? std::string(p) : canon.string();
    for (char& c : s)
      if (c == '\\') c = '/';
    if (s.starts_with("//?/")) s.erase(0, 4);
    return ascii_lower(s);
  };
  return norm(a) == norm(b);
}

}  // namespace kcore
