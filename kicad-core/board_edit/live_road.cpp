#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/base/reasons.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"

namespace kcore {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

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

// KiCad's own FlipItems is trusted from 10.0.6 on.
bool native_flip_version(std::string_view version) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int k = 0; k < 3 && i <= version.size(); ++k) {
    int n = 0;
    bool any = false;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      n = n * 10 + (version[i] - '0');
      ++i;
      any = true;
    }
    if (!any) break;
    parts[k] = n;
    if (i < version.size() && version[i] == '.') ++i;
    else break;
  }
  if (parts[0] != 10) return parts[0] > 10;
  if (parts[1] != 0) return parts[1] > 0;
  return parts[2] > 5;
}

}  // namespace

Result<LiveConnection> LiveBoardService::open_live_board(const LiveTarget&) { return no_editor(); }
Result<LiveBoard> LiveBoardService::read_live_board(LiveConnection&) { return no_editor(); }
Result<LiveEdited> LiveBoardService::commit_live(const BoardEditRequest&, LiveConnection&, const LiveBoard&,
                                                 const BoardEditResult&, const LiveOps&) {
  return no_editor();
}
Result<std::vector<std::string>> LiveBoardService::live_open_paths(std::chrono::milliseconds) {
  return no_editor();
}

Result<LiveBoard> LiveBoardService::resolve_live_board(const LiveTarget& target) {
  Result<LiveConnection> conn = open_live_board(target);
  if (!conn) return conn.error();
  Result<LiveBoard> board = read_live_board(*conn);
  if (board && board->boardPath.empty()) board->boardPath = conn->boardPath;
  if (board && board->kicadVersion.empty()) board->kicadVersion = conn->kicadVersion;
  return board;
}

Result<LiveBoardService::TranslatedRevision> LiveBoardService::translate_standard_revision(
    const LiveTarget& target, const std::optional<std::string>& expected) {
  if (!expected || !looks_like_standard_revision(*expected)) return TranslatedRevision{expected, false};
  Result<LiveConnection> conn = open_live_board(target);
  if (!conn) return conn.error();
  Result<LiveBoard> board = read_live_board(*conn);
  if (!board) return board.error();
  Result<std::string> standard = standard_revision_of_text(board->text);
  if (!standard)
    return with_detail(core_error("board_unparsable", standard.error().message), "mutated", false);
  if (*standard != *expected) return stale_live_revision(*standard);
  return TranslatedRevision{sha256_hex(board->text), true};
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
                             "no_pcb_frame", "unsupported_kicad", "ipc_feature_off", "editor_not_ready"})
    if (c == code) return true;
  return false;
}

Status require_expected_revision(const std::optional<std::string>& expected) {
  if (expected && !expected->empty()) return ok_status();
  return with_reason(with_detail(core_error("revision_required",
                                            "Pass expectedRevision: the revision a read of this board or a "
                                            "previous edit's reply returned"),
                                 "mutated", false),
                     BoardReason::revision_missing);
}

Status check_expected_revision(const std::optional<std::string>& expected, std::string_view current) {
  if (expected && *expected == current) return ok_status();
  CoreError err = core_error("stale_board", "expectedRevision must match the current live board");
  err = with_detail(std::move(err), "currentRevision", std::string(current));
  return with_detail(std::move(err), "mutated", false);
}

CoreError live_edit_unsupported(const std::string& board_path) {
  CoreError e = core_error("not_supported",
                           "The board " + board_path +
                               " is open in the PCB editor, and this edit cannot be made live yet; nothing was changed");
  return with_reason(with_detail(std::move(e), "mutated", false), BoardReason::live_edit_unsupported);
}

Result<LiveEdited> generic_live_plan(LiveBoardService& live, const BoardEditRequest& request,
                                     const BoardEditRoutine& routine) {
  Result<LiveConnection> conn = live.open_live_board(request.live);
  if (!conn) return conn.error();
  Result<LiveBoard> board = live.read_live_board(*conn);
  if (!board) return board.error();
  BoardEditRequest effective = request;
  const bool missing = !request.expectedRevision || request.expectedRevision->empty();
  if (request.revisionOptionalLive && missing) effective.expectedRevision = board->revision;
  if (Status s = require_expected_revision(effective.expectedRevision); !s) return s.error();
  if (Status s = check_expected_revision(effective.expectedRevision, board->revision); !s) return s.error();
  Result<BoardEditResult> result = routine(board->text);
  if (!result) return result.error();
  // Nothing deleted or created: a commit of the plan would change nothing
  // and call it success. In-place changes go to KiCad's items themselves.
  const LiveOps ops = result->inPlaceTracks ? LiveOps{UpdateTracksOps{}} : LiveOps{ReplaceItemsOps{}};
  Result<LiveEdited> edited = live.commit_live(effective, *conn, *board, *result, ops);
  if (edited) edited->record = result->record;
  return edited;
}

namespace {

// What the live plans that need the caller's revision share: the editor's
// board, checked against that revision before the routine plans on its text.
struct LivePlanStart {
  LiveConnection conn;
  LiveBoard board;
  BoardEditResult plan;
};

Result<LivePlanStart> start_revised_live_plan(LiveBoardService& live, const BoardEditRequest& request,
                                              const BoardEditRoutine& routine) {
  Result<LiveConnection> conn = live.open_live_board(request.live);
  if (!conn) return conn.error();
  if (Status s = require_expected_revision(request.expectedRevision); !s) return s.error();
  Result<LiveBoard> board = live.read_live_board(*conn);
  if (!board) return board.error();
  if (Status s = check_expected_revision(request.expectedRevision, board->revision); !s) return s.error();
  Result<BoardEditResult> plan = routine(board->text);
  if (!plan) return plan.error();
  return LivePlanStart{std::move(*conn), std::move(*board), std::move(*plan)};
}

}  // namespace

LiveEditPlan flip_live_plan(bool left_right, bool native_allowed) {
  return [left_right, native_allowed](LiveBoardService& live, const BoardEditRequest& request,
                                      const BoardEditRoutine& routine) -> Result<LiveEdited> {
    Result<LivePlanStart> start = start_revised_live_plan(live, request, routine);
    if (!start) return start.error();
    BoardEditResult& plan = start->plan;
    ReplaceItemsOps ops;
    if (native_flip_version(start->conn.kicadVersion) && native_allowed) {
      ops.nativeFlip = NativeFlip{left_right, plan.deletedIds};
      // KiCad's flip turns the footprint its own way; the read-back checks the side alone.
      for (PlacementCheck& c : plan.placementChecks) c.checkPose = false;
    }
    Result<LiveEdited> edited = live.commit_live(request, start->conn, start->board, plan, ops);
    if (edited) edited->record = plan.record;
    return edited;
  };
}

LiveEditPlan unsupported_live_plan() {
  return [](LiveBoardService& live, const BoardEditRequest& request, const BoardEditRoutine&) -> Result<LiveEdited> {
    Result<LiveConnection> conn = live.open_live_board(request.live);
    if (!conn) return conn.error();
    return live_edit_unsupported(conn->boardPath);
  };
}

LiveEditPlan footprint_update_live_plan(std::vector<FootprintInPlaceChange> changes) {
  return [changes = std::move(changes)](LiveBoardService& live, const BoardEditRequest& request,
                                        const BoardEditRoutine& routine) -> Result<LiveEdited> {
    Result<LivePlanStart> start = start_revised_live_plan(live, request, routine);
    if (!start) return start.error();
    Result<LiveEdited> edited =
        live.commit_live(request, start->conn, start->board, start->plan, UpdateFootprintsOps{changes});
    if (edited) edited->record = start->plan.record;
    return edited;
  };
}

LiveEditPlan pour_edit_live_plan(std::shared_ptr<const EditPoursRequest> pours, bool refill) {
  return [pours = std::move(pours), refill](LiveBoardService& live, const BoardEditRequest& request,
                                            const BoardEditRoutine& routine) -> Result<LiveEdited> {
    Result<LiveConnection> conn = live.open_live_board(request.live);
    if (!conn) return conn.error();
    Result<LiveBoard> board = live.read_live_board(*conn);
    if (!board) return board.error();
    // A 16-digit revision was already checked and swapped for KiCad's by the router.
    if (request.expectedRevision && *request.expectedRevision != board->revision) {
      Result<std::string> standard = standard_revision_of_text(board->text);
      CoreError e = core_error("stale_board",
                               "expectedRevision must match the current live board (KiCad's revision or pour_state's)");
      e = with_detail(std::move(e), "currentRevision", board->revision);
      e = with_detail(std::move(e), "standardRevision", standard ? json(*standard) : json(nullptr));
      return with_detail(std::move(e), "mutated", false);
    }
    Result<BoardEditResult> plan = routine(board->text);
    if (!plan) return plan.error();
    Result<LiveEdited> edited = live.commit_live(request, *conn, *board, *plan, UpdatePoursOps{pours, refill});
    if (edited) edited->record = plan->record;
    return edited;
  };
}

LiveEditPlan move_live_plan(std::shared_ptr<const Result<MoveRequest>> request) {
  return [request = std::move(request)](LiveBoardService& live, const BoardEditRequest& edit,
                                        const BoardEditRoutine&) -> Result<LiveEdited> {
    Result<LiveConnection> conn = live.open_live_board(edit.live);
    if (!conn) return conn.error();
    Result<LiveBoard> board = live.read_live_board(*conn);
    if (!board) return board.error();
    Result<Pcb> pcb = parse_pcb(board->text, conn->boardPath, PcbDetail::Parts);
    if (!pcb) return core_error("board_unparsable", "could not parse the live board: " + pcb.error().message);
    if (Status s = require_expected_revision(edit.expectedRevision); !s) return s.error();
    if (Status s = check_expected_revision(edit.expectedRevision, board->revision); !s) return s.error();
    Result<MovePlan> plan = move_footprints_checked(*pcb, *request);
    if (!plan) return plan.error();
    MoveFootprintsOps ops{std::make_shared<const MovePlan>(std::move(*plan)),
                          std::make_shared<const Pcb>(std::move(*pcb))};
    return live.commit_live(edit, *conn, *board, BoardEditResult{}, ops);
  };
}

bool same_board_path(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(fs::path(std::string(p)), ec);
    std::string s = ec ? std::string(p) : canon.string();
    for (char& c : s)
      if (c == '\\') c = '/';
    if (s.starts_with("//?/")) s.erase(0, 4);
#ifdef _WIN32
    return ascii_lower(s);
#else
    return s;  // Linux paths differ by case
#endif
  };
  return norm(a) == norm(b);
}

}  // namespace kcore
