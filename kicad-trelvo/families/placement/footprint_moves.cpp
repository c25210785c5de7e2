// Verbs of the placement family: the state, the validation and the checked
// move of a board's footprints, on the board open in the PCB editor first and
// on the closed file when no editor serves it (a real move is live only; its
// road is move_road.h, which the align verb shares).
#include "kicad-trelvo/families/placement/handlers.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/revision_names.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/placement/records.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/shared/board/move_road.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace verbs_placement_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

enum class Mode { State, Move, Validate };

// ---- the live road ----

// Whether a caller's expectedRevision names this board text: its 64-digit
// hash, or its 16-digit standard revision (the form the standard verbs give).
// `known`: the text's standard revision when the caller already has it from
// its own parse of the text; otherwise it is worked out here.
std::optional<std::string> standard_of(std::string_view text, const std::optional<std::string>& known) {
  if (known) return known;
  kcore::Result<std::string> standard = kcore::standard_revision_of_text(text);
  return standard ? std::optional<std::string>(*standard) : std::nullopt;
}

bool revision_names(const std::string& expected, const std::string& kicad_revision, std::string_view text,
                    const std::optional<std::string>& known = std::nullopt) {
  return kcore::revision_names_board(expected, kicad_revision, [&] { return standard_of(text, known); });
}

// A reply's revisions: `revision` the 16-digit standard form (the 64-digit
// hash when the text gives none), `kicadRevision` the 64-digit hash.
void set_revisions(json& reply, const std::string& kicad_revision, std::string_view text,
                   const std::optional<std::string>& known = std::nullopt) {
  const std::optional<std::string> standard = standard_of(text, known);
  reply["revision"] = standard ? *standard : kicad_revision;
  reply["kicadRevision"] = kicad_revision;
}

void mark_stale(json& reply, const json& args, const std::string& revision, std::string_view text,
                const std::optional<std::string>& known = std::nullopt) {
  if (const json* expected = find_arg(args, "expectedRevision"); expected && expected->is_string())
    reply["stale"] = !revision_names(expected->get<std::string>(), revision, text, known);
}

json live_state(const json& args, const ipc::LiveKicadDirs& dirs) {
  kcore::Result<ipc::IpcSession> session = ipc::open_live_board(live_target_arg(args), dirs);
  if (!session) return ipc_error_reply(session.error());
  kcore::Result<ipc::LiveBoard> board = ipc::read_live_board(*session);
  if (!board) return ipc_error_reply(board.error());
  json reply = {{"success", true},
                {"boardPath", session->board_path},
                {"source", "live-editor"},
                {"kicadVersion", session->kicad_version},
                {"socket", session->socket},
                {"_hint", "Use this revision as expectedRevision in kicad_move_footprint. Coordinates are mm, +y down; "
                          "courtyard boxes are board-frame and per side. Cluster by nets[].refs, place decoupling caps "
                          "beside their IC, keep the power stage together, and watch ratsnest.totalMm fall. "
                          "kicad_placement_validate is the check."}};
  kcore::merge_json_object(reply, kcore::placement_state_record(board->pcb, bool_arg(args, "detail")));
  set_revisions(reply, board->revision, board->text);
  mark_stale(reply, args, board->revision, board->text);
  return reply;
}

json drc_json(const std::optional<std::filesystem::path>& cli, const std::string& path, const std::string& text,
              const char* source) {
  kcore::Result<json> drc = ipc::drc_on_snapshot(cli, path, text);
  if (!drc) return {{"available", false}, {"errorCode", drc.error().code}, {"reason", drc.error().message}};
  json out = kcore::placement_drc_summary(*drc);
  if (source) out["source"] = source;
  return out;
}

json live_validate(const json& args, const ipc::LiveKicadDirs& dirs) {
  kcore::Result<ipc::IpcSession> session = ipc::open_live_board(live_target_arg(args), dirs);
  if (!session) return ipc_error_reply(session.error());
  kcore::Result<ipc::LiveBoard> board = ipc::read_live_board(*session);
  if (!board) return ipc_error_reply(board.error());
  json reply = {{"success", true},
                {"source", "live-editor"},
                {"_hint", "placed requires zero courtyard overlaps and nothing outside the outline; "
                          "drc.placementViolations is KiCad's own verdict on courtyards, edge clearance, silk and pad "
                          "clearance. A stale result is superseded by newer edits."}};
  kcore::merge_json_object(reply, kcore::placement_validation_record(board->pcb));
  reply["drc"] = drc_json(dirs.kicad_cli, session->board_path, board->text, nullptr);
  set_revisions(reply, board->revision, board->text);
  kcore::Result<ipc::LiveBoard> now = ipc::read_live_board(*session);
  if (!now) return ipc_error_reply(now.error());
  kcore::Result<std::string> current = kcore::standard_revision_of_text(now->text);
  reply["currentRevision"] = current ? *current : now->revision;
  reply["currentKicadRevision"] = now->revision;
  reply["stale"] = now->revision != board->revision;
  return reply;
}

// ---- the file road ----

json file_road(Mode mode, const json& args, const ipc::LiveKicadDirs& dirs) {
  // The reads take the board and its standard revision from one parse.
  std::optional<std::string> standard, hash;
  // The state's record is built while the revision is worked out beside it.
  std::optional<json> record;
  auto record_of = [&](const kcore::Pcb& pcb) {
    record = mode == Mode::State ? kcore::placement_state_record(pcb, bool_arg(args, "detail"))
                                 : kcore::placement_validation_record(pcb);
  };
  kcore::Result<kcore::LoadedBoard> board = kcore::core_error("", "");
  if (kcore::Result<kcore::LoadedBoardRevision> read =
          kcore::load_board_with_revision(board_file_arg(args), record_of, kcore::BoardBytes::View)) {
    board = std::move(read->board);
    standard = std::move(read->standardRevision);
    hash = std::move(read->textHash);
  } else {
    board = read.error();
  }
  if (!board) return board_edit_error_reply(board.error());
  if (!record) record_of(board->pcb);
  const std::string revision = hash ? *hash : kcore::sha256_hex(board->text);
  const std::string board_path = kcore::to_forward_slashes(board->path);
  json reply;
  if (mode == Mode::State) {
    reply = {{"success", true}, {"boardPath", board_path}, {"source", "file"},
             {"_hint", "Read from the file (no PCB editor has this board on the IPC API). The revision is the file's "
                       "own hash: it works for kicad_move_footprint dryRun only; a real move needs the board open in "
                       "the PCB editor with the IPC API on, then read placement_state again for the live revision."}};
    kcore::merge_json_object(reply, *record);
    mark_stale(reply, args, revision, board->text.view(), standard);
  } else {
    reply = {{"success", true}, {"source", "file"}, {"boardPath", board_path},
             {"_hint", "Checked from the file (no PCB editor has this board on the IPC API). placed requires zero "
                       "courtyard overlaps and nothing outside the outline; drc.placementViolations is KiCad's verdict "
                       "on the file."}};
    kcore::merge_json_object(reply, *record);
    reply["drc"] = drc_json(dirs.kicad_cli, board->path, board->text.str(), "file-snapshot");
  }
  set_revisions(reply, revision, board->text.view(), standard);
  mark_board_lock(reply, board->path);
  // The bytes are a view of the file: a write meanwhile may have mixed two versions.
  return board->text.changed() ? changed_while_read_reply() : reply;
}

// ---- the reads, live first ----

json placement_verb(Mode mode, const json& args) {
  if (mode == Mode::Move) {
    std::variant<kcore::Result<kcore::MoveRequest>, json> parsed = move_request_of(args);
    if (json* refused = std::get_if<json>(&parsed)) return *refused;
    return move_footprints_reply(args, std::get<kcore::Result<kcore::MoveRequest>>(parsed), true);
  }
  const ipc::LiveKicadDirs dirs = ipc::current_live_kicad_dirs();
  json live = mode == Mode::State ? live_state(args, dirs) : live_validate(args, dirs);
  if (live.value("success", false) == true) return live;
  const json* code = live.contains("errorCode") ? &live["errorCode"] : nullptr;
  if (!code || !code->is_string() || !kcore::is_live_fallback_code(code->get<std::string>())) return live;
  json reply = file_road(mode, args, dirs);
  if (reply.is_object())
    reply["live"] = {{"errorCode", live.contains("errorCode") ? live["errorCode"] : json(nullptr)},
                     {"error", live.contains("error") ? live["error"] : json(nullptr)}};
  return reply;
}

json guarded(Mode mode, std::string_view verb, const json& args) {
  try {
    return placement_verb(mode, args);
  } catch (const std::exception& e) {
    return error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                       "Report this to the maker with the verb and its arguments; nothing was changed.");
  }
}

// The rows' handlers.
json placement_state(const CallContext& call, const json& args) { return guarded(Mode::State, call.verb, args); }
json move_footprint(const CallContext& call, const json& args) { return guarded(Mode::Move, call.verb, args); }
json placement_validate(const CallContext& call, const json& args) {
  return guarded(Mode::Validate, call.verb, args);
}

}  // namespace verbs_placement_file

}  // namespace trelvo
