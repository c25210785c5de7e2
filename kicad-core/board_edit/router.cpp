#include "kicad-core/board_edit/router.h"

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

using json = nlohmann::json;

namespace {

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

Result<json> live_attempt(LiveBoardService& live, const json& args_in, const json& env,
                          const BoardEditRoutine& routine, EditMode mode) {
  const json& args = args_in;
  if (mode == EditMode::FootprintFields) return live.edit_footprint_live(args);

  Result<LiveConnection> conn = live.open_live_board(args);
  if (!conn) return conn.error();
  if (mode == EditMode::Flip) {
    if (Status s = require_expected_revision(args); !s) return s.error();
  }
  Result<LiveBoard> board = live.read_live_board(*conn);
  if (!board) return board.error();

  json effective = args;
  if (mode == EditMode::Generic) {
    const json* optional = arg_ptr(args, "_revisionOptional");
    const json* expected = arg_ptr(args, "expectedRevision");
    const bool missing = !expected || !expected->is_string() || expected->get<std::string>().empty();
    if (optional && optional->is_boolean() && optional->get<bool>() && missing)
      effective["expectedRevision"] = board->revision;
    if (Status s = require_expected_revision(effective); !s) return s.error();
  }
  if (Status s = check_expected_revision(effective, board->revision); !s) return s.error();

  if (mode == EditMode::Generic) {
    Result<BoardEditResult> result = routine(env, board->text);
    if (!result) return result.error();
    return live.live_edit_transaction(effective, *conn, *board, *result, nullptr);
  }

  Result<BoardEditResult> plan = flip_footprints(board->text, args);
  if (!plan) return plan.error();
  LiveFlipOperation flip;
  const json* native_arg = arg_ptr(args, "native");
  flip.native = native_flip_version(conn->kicadVersion) &&
                !(native_arg && native_arg->is_boolean() && !native_arg->get<bool>());
  flip.left_right = plan->reply_or_empty().value("direction", "") == "left_right";
  flip.footprintIds = plan->deletedIds;
  flip.nativeAttempt = std::make_shared<json>();
  if (flip.native)
    for (PlacementCheck& c : plan->placementChecks) c.checkPose = false;
  Result<json> reply = live.live_edit_transaction(effective, *conn, *board, *plan, &flip);
  if (reply && !flip.nativeAttempt->is_null()) (*reply)["nativeAttempt"] = *flip.nativeAttempt;
  return reply;
}

}  // namespace

std::variant<std::string, json> source_arg(const json& args) {
  const json* s = arg_ptr(args, "source");
  const std::string source = s && s->is_string() ? s->get<std::string>() : "auto";
  if (source == "auto" || source == "live" || source == "file") return source;
  return error_reply("bad_args", "source must be auto, live or file",
                     "auto edits the live editor when it serves the board and the closed file "
                     "otherwise.");
}

json run_board_edit(const json& args, const json& env, const BoardEditRoutine& routine, EditMode mode) {
  auto source = source_arg(args);
  if (auto* reply = std::get_if<json>(&source)) return *reply;
  const std::string& road = std::get<std::string>(source);
  if (road == "file") return write_board_edit(args, env, routine);

  const std::shared_ptr<LiveBoardService> live = live_board_service();
  CoreError failure;
  {
    Result<std::pair<json, bool>> translated = live->translate_standard_revision(args);
    if (!translated) {
      failure = translated.error();
    } else {
      const auto& [live_args, was_translated] = *translated;
      Result<json> answer = live_attempt(*live, live_args, env, routine, mode);
      if (answer) {
        json reply = std::move(*answer);
        if (was_translated && reply.value("success", false)) {
          if (Result<LiveBoard> again = live->resolve_live_board(live_args)) {
            if (Result<std::string> standard = standard_revision_of_text(again->text)) {
              reply["kicadRevision"] = sha256_hex(again->text);
              reply["revision"] = *standard;
            }
          }
        }
        return reply;
      }
      failure = answer.error();
    }
  }
  json live_reply = ipc_error_reply(failure);
  if (live_reply.value("success", false) || road == "live" ||
      !is_live_fallback_code(live_reply.value("errorCode", "")))
    return live_reply;
  json reply = write_board_edit(args, env, routine);
  reply["live"] = {{"errorCode", live_reply["errorCode"]}, {"error", live_reply["error"]}};
  return reply;
}

json run_generic_board_edit(const json& args, const json& env, const BoardEditRoutine& routine) {
  return run_board_edit(args, env, routine, EditMode::Generic);
}

std::variant<BoardText, json> resolve_board_text(const json& args) {
  auto source = source_arg(args);
  if (auto* reply = std::get_if<json>(&source)) return *reply;
  const std::string& road = std::get<std::string>(source);
  BoardText out;
  if (road != "file") {
    Result<LiveBoard> board = live_board_service()->resolve_live_board(args);
    if (board) {
      out.text = std::move(board->text);
      out.isLive = true;
      return out;
    }
    if (road != "auto" || !is_live_fallback_code(board.error().code))
      return ipc_error_reply(board.error());
    out.liveFallback = std::make_shared<const json>(
        json{{"errorCode", board.error().code}, {"error", board.error().message}});
  }
  Result<LoadedBoard> loaded = load_board_for_edit(args, /*read_only=*/true);
  if (!loaded) return core_error_reply(loaded.error(), "");
  out.text = std::move(loaded->text);
  return out;
}

}  // namespace kcore
