// Verbs of the placement family: the state, the validation and the checked
// move of a board's footprints, on the board open in the PCB editor first and
// on the closed file when no editor serves it (a real move is live only).
#include "kicad-trelvo/verbs_placement.h"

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
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/placement/handlers.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace verbs_placement_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

enum class Mode { State, Move, Validate };

// ---- the move arguments ----

constexpr std::string_view kMoveKeys[] = {"filePath", "socketPath", "expectedRevision", "ref", "x", "y", "rotation",
                                          "side", "refs", "dryRun", "allowOverlap", "allowOutside", "allowLocked",
                                          "save", "frame", "ipcTimeoutMs"};
constexpr std::string_view kMoveRunKeys[] = {"reason", "caller", "aiThread", "timeout", "responseMode",
                                             "streamTimeoutSeconds"};
constexpr std::string_view kMoveEntryKeys[] = {"ref", "x", "y", "rotation", "side"};

std::optional<json> unknown_move_key(const json& object, std::string_view context, std::span<const std::string_view> keys,
                                     bool top) {
  for (const auto& [key, value] : object.items()) {  // sorted keys
    bool ok = top && key.starts_with("_");
    for (std::string_view k : keys) ok = ok || key == k;
    if (top)
      for (std::string_view k : kMoveRunKeys) ok = ok || key == k;
    if (ok) continue;
    std::optional<std::string> suggestion;
    const std::string lower = kcore::ascii_lower(key);
    if (key == "rot" || key == "angle") suggestion = "rotation";
    for (std::string_view k : keys) {
      if (suggestion) break;
      const std::string kl = kcore::ascii_lower(std::string(k));
      if (kl.starts_with(lower) || lower.starts_with(kl)) suggestion = std::string(k);
    }
    json reply = error_reply("unknown_argument",
                             "Unknown " + std::string(context) + " argument '" + key + "'" +
                                 (suggestion ? "; did you mean '" + *suggestion + "'?" : ""),
                             "kicad_describe kicad_move_footprint lists the arguments.");
    reply["argument"] = key;
    reply["allowedKeys"] = std::vector<std::string>(keys.begin(), keys.end());
    reply["mutated"] = false;
    if (suggestion) reply["suggestedKey"] = *suggestion;
    return reply;
  }
  return std::nullopt;
}

kcore::Result<double> move_number(const json& entry, const char* key) {
  const json* v = find_arg(entry, key);
  auto refused = [&](const std::string& why) {
    return kcore::with_detail(kcore::core_error("invalid_geometry", std::string(key) + why), "mutated", false);
  };
  if (!v || !v->is_number() || !std::isfinite(v->get<double>())) return refused(" must be a finite number");
  if (std::fabs(v->get<double>()) > 2000) return refused(" is outside the supported board range");
  return v->get<double>();
}

kcore::MoveTarget move_target(const json& entry) {
  kcore::MoveTarget t;
  if (const json* r = find_arg(entry, "ref"); r && r->is_string()) t.ref = r->get<std::string>();
  t.x = move_number(entry, "x");
  t.y = move_number(entry, "y");
  if (const json* r = find_arg(entry, "rotation"); r && !r->is_null()) t.rotation = move_number(entry, "rotation");
  if (const json* side = find_arg(entry, "side"); side && !side->is_null()) {
    if (!side->is_string()) {
      t.side = kcore::with_detail(kcore::core_error("invalid_side", "side must be F.Cu or B.Cu"), "mutated", false);
    } else {
      const std::string v = kcore::ascii_lower(kcore::trim_ws(side->get<std::string>()));
      if (v == "f.cu" || v == "f" || v == "front" || v == "top") t.side = std::string("F.Cu");
      else if (v == "b.cu" || v == "b" || v == "back" || v == "bottom") t.side = std::string("B.Cu");
      else t.side = kcore::with_detail(kcore::core_error("invalid_side", "side must be F.Cu or B.Cu, not '" + v + "'"),
                                       "mutated", false);
    }
  }
  return t;
}

// The checked request of kicad_move_footprint, or the refusal of its keys.
std::variant<kcore::MoveRequest, json> move_request_of(const json& args) {
  if (!args.is_object()) {
    json reply = error_reply("invalid_arguments", "move must be a JSON object", "Pass {ref, x, y} or {refs:[...]}.");
    reply["mutated"] = false;
    return reply;
  }
  if (auto bad = unknown_move_key(args, "move", kMoveKeys, true)) return *bad;
  kcore::MoveRequest request;
  if (const json* refs = find_arg(args, "refs"); refs && refs->is_array())
    for (std::size_t i = 0; i < refs->size(); ++i) {
      const json& e = (*refs)[i];
      const std::string ctx = "refs[" + std::to_string(i) + "]";
      if (!e.is_object()) {
        json reply = error_reply("invalid_arguments", ctx + " must be a JSON object", "Each move is {ref, x, y, rotation?, side?}.");
        reply["mutated"] = false;
        return reply;
      }
      if (auto bad = unknown_move_key(e, ctx, kMoveEntryKeys, false)) return *bad;
    }
  if (args.contains("refs")) {
    const json& refs = args["refs"];
    if (!refs.is_array() || refs.empty() || refs.size() > kcore::kMaxMoves) {
      request.moves = kcore::with_detail(
          kcore::core_error("invalid_refs", "refs must list 1.." + std::to_string(kcore::kMaxMoves) +
                                                " moves, each {ref, x, y, rotation?, side?}"),
          "mutated", false);
    } else {
      std::vector<kcore::MoveTarget> moves;
      for (const json& e : refs) moves.push_back(move_target(e));
      request.moves = std::move(moves);
    }
  } else if (auto ref = string_arg(args, "ref"); ref && !kcore::trim_ws(*ref).empty()) {
    request.moves = std::vector<kcore::MoveTarget>{move_target(args)};
  } else {
    request.moves = kcore::with_detail(
        kcore::core_error("missing_ref", "Pass ref with x and y (and rotation, side), or refs:[{ref,x,y,...}] for a batch"),
        "mutated", false);
  }
  request.allowOverlap = bool_arg(args, "allowOverlap");
  request.allowOutside = bool_arg(args, "allowOutside");
  request.allowLocked = bool_arg(args, "allowLocked");
  return request;
}

// ---- the live road ----

// Whether a caller's expectedRevision names this board text: its 64-digit
// hash, or its 16-digit standard revision (the form the standard verbs give).
// `known`: the text's standard revision when the caller already has it from
// its own parse of the text; otherwise it is worked out here.
std::optional<std::string> standard_of(const std::string& text, const std::optional<std::string>& known) {
  if (known) return known;
  kcore::Result<std::string> standard = kcore::standard_revision_of_text(text);
  return standard ? std::optional<std::string>(*standard) : std::nullopt;
}

bool revision_names(const std::string& expected, const std::string& kicad_revision, const std::string& text,
                    const std::optional<std::string>& known = std::nullopt) {
  return kcore::revision_names_board(expected, kicad_revision, [&] { return standard_of(text, known); });
}

// A reply's revisions: `revision` the 16-digit standard form (the 64-digit
// hash when the text gives none), `kicadRevision` the 64-digit hash.
void set_revisions(json& reply, const std::string& kicad_revision, const std::string& text,
                   const std::optional<std::string>& known = std::nullopt) {
  const std::optional<std::string> standard = standard_of(text, known);
  reply["revision"] = standard ? *standard : kicad_revision;
  reply["kicadRevision"] = kicad_revision;
}

void mark_stale(json& reply, const json& args, const std::string& revision, const std::string& text,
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

// The first of filePath and boardPath that is a text with more than blanks.
std::optional<std::string> board_file_of(const json& args) {
  for (const char* key : {"filePath", "boardPath"})
    if (auto s = string_arg(args, key); s && !kcore::trim_ws(*s).empty()) return s;
  return std::nullopt;
}

void mark_lock(json& reply, const std::string& path) {
  if (!kcore::kicad_lock_file(path)) return;
  reply["boardOpenElsewhere"] = true;
  reply["_warning"] =
      "KiCad's lock file says this board is open in an editor the IPC API does not serve; unsaved edits there are "
      "not in this file.";
}

json file_road(Mode mode, const json& args, const ipc::LiveKicadDirs& dirs) {
  // The reads take the board and its standard revision from one parse.
  std::optional<std::string> standard;
  kcore::Result<kcore::LoadedBoard> board = kcore::core_error("", "");
  if (kcore::Result<kcore::LoadedBoardRevision> read = kcore::load_board_with_revision(board_file_of(args))) {
    board = std::move(read->board);
    standard = std::move(read->standardRevision);
  } else {
    board = read.error();
  }
  if (!board) return board_edit_error_reply(board.error());
  const std::string revision = kcore::sha256_hex(board->text);
  const std::string board_path = kcore::to_forward_slashes(board->path);
  json reply;
  if (mode == Mode::State) {
    reply = {{"success", true}, {"boardPath", board_path}, {"source", "file"},
             {"_hint", "Read from the file (no PCB editor has this board on the IPC API). The revision is the file's "
                       "own hash: it works for kicad_move_footprint dryRun only; a real move needs the board open in "
                       "the PCB editor with the IPC API on, then read placement_state again for the live revision."}};
    kcore::merge_json_object(reply, kcore::placement_state_record(board->pcb, bool_arg(args, "detail")));
    mark_stale(reply, args, revision, board->text, standard);
  } else {
    reply = {{"success", true}, {"source", "file"}, {"boardPath", board_path},
             {"_hint", "Checked from the file (no PCB editor has this board on the IPC API). placed requires zero "
                       "courtyard overlaps and nothing outside the outline; drc.placementViolations is KiCad's verdict "
                       "on the file."}};
    kcore::merge_json_object(reply, kcore::placement_validation_record(board->pcb));
    reply["drc"] = drc_json(dirs.kicad_cli, board->path, board->text, "file-snapshot");
  }
  set_revisions(reply, revision, board->text, standard);
  mark_lock(reply, board->path);
  return reply;
}

// ---- the move, on the road the board edit takes ----

// The move's live failure as the agent reads it; with `real_needs_editor` a
// real move no editor serves is told that only the editor makes it.
json live_move_failure(const kcore::CoreError& failure, bool real_needs_editor) {
  json reply = ipc_error_reply(failure);
  if (!real_needs_editor || !kcore::is_live_fallback_code(failure.code)) return reply;
  const json* hint = reply.contains("_hint") && reply["_hint"].is_string() ? &reply["_hint"] : nullptr;
  reply["_hint"] = (hint ? hint->get<std::string>() : std::string()) +
                   " A real move is live only: open the board in the PCB editor with the IPC API on (kicad_ipc_api "
                   "{\"enable\":true}, relaunch). dryRun:true evaluates the checks against the file without an "
                   "editor.";
  return reply;
}

json live_move_words(const kcore::BoardEditOutcome& out, const kcore::BoardEditRequest& edit) {
  if (!out.ok()) return live_move_failure(*out.error, edit.source == kcore::EditSource::Auto && !edit.dryRun);
  json reply = *out.live.reply;
  reply["success"] = true;
  reply["_hint"] = out.live.end == kcore::LiveEnd::DryRun
                       ? "Checks passed without editing. Submit with dryRun:false and the same revision."
                       : "Footprint(s) moved live as one KiCad Undo step; verified means the read-back courtyard (or "
                         "first pad) moved with the anchor, not just the anchor. Read kicad_placement_state for the "
                         "new revision before the next move; kicad_placement_validate checks courtyards, the outline "
                         "and KiCad DRC. The file is saved only with save:true.";
  // Answered in the standard form whatever form was given.
  const std::shared_ptr<kcore::LiveBoardService> live = kcore::live_board_service();
  if (kcore::Result<kcore::LiveConnection> conn = live->open_live_board(edit.live))
    if (kcore::Result<kcore::LiveBoard> now = live->read_live_board(*conn))
      if (kcore::Result<std::string> standard = kcore::standard_revision_of_text(now->text)) {
        reply["kicadRevision"] = now->revision;
        reply["revision"] = *standard;
      }
  return reply;
}

json file_move_words(const kcore::BoardEditOutcome& out, const kcore::BoardEditRequest& edit) {
  if (out.stop == kcore::EditStop::Live) return live_move_failure(*out.liveFallback, !edit.dryRun);
  json reply;
  if (out.stop == kcore::EditStop::BoardLoad) {
    reply = board_edit_error_reply(*out.error);
  } else if (out.stop == kcore::EditStop::StaleFile) {
    reply = error_reply("stale_board", "expectedRevision must match the board file",
                        "Read kicad_placement_state on the file for its current revision, or omit "
                        "expectedRevision for a file dryRun.");
    const json& detail = out.error->detail_or_empty();
    reply["currentRevision"] = detail.value("currentRevision", json(nullptr));
    reply["currentKicadRevision"] = detail.value("currentKicadRevision", json(nullptr));
    reply["mutated"] = false;
    reply["source"] = "file";
  } else if (!out.ok()) {
    reply = core_error_reply(*out.error, "Inspect kicad_placement_state and correct the move before retrying.");
    reply["source"] = "file";
  } else {
    reply = {{"success", true}, {"dryRun", true}, {"mutated", false}, {"source", "file"},
             {"undoSteps", 0}, {"boardPath", out.file.boardPath},
             {"_hint", "Checks passed against the file; nothing was edited. A real move needs the board open in the "
                       "PCB editor with the IPC API on and expectedRevision from a live kicad_placement_state."}};
    kcore::merge_json_object(reply, out.record ? *out.record : json::object());
    reply["revision"] = out.standardRevision ? *out.standardRevision : out.file.revision;
    reply["kicadRevision"] = out.file.revision;
    mark_lock(reply, out.file.boardPath);
  }
  if (out.liveFallback) {
    const json live = ipc_error_reply(*out.liveFallback);
    reply["live"] = {{"errorCode", live.contains("errorCode") ? live["errorCode"] : json(nullptr)},
                     {"error", live.contains("error") ? live["error"] : json(nullptr)}};
  }
  return reply;
}

// The move on the editor's board, or with `file_dry_run` on the closed file
// when no editor serves it; worded.
json move_reply(const json& args, const kcore::MoveRequest& request, bool file_dry_run) {
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  kcore::BoardEditRequest edit;
  edit.source = file_dry_run ? kcore::EditSource::Auto : kcore::EditSource::Live;
  edit.boardFile = board_file_of(args);
  edit.live = live_target_arg(args);
  edit.dryRun = kcore::safety_flag(args, "dryRun");
  edit.save = bool_arg(args, "save");
  edit.expectedRevision = *revision;
  const kcore::BoardEditOutcome out =
      kcore::run_board_edit(edit, kcore::move_edit(std::make_shared<const kcore::MoveRequest>(request)));
  return out.road == kcore::EditRoad::Live ? live_move_words(out, edit) : file_move_words(out, edit);
}

// ---- the reads, live first ----

json placement_verb(Mode mode, const json& args) {
  if (mode == Mode::Move) {
    std::variant<kcore::MoveRequest, json> parsed = move_request_of(args);
    if (json* refused = std::get_if<json>(&parsed)) return *refused;
    return move_reply(args, std::get<kcore::MoveRequest>(parsed), true);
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

std::variant<kcore::MoveRequest, nlohmann::json> move_request_of(const nlohmann::json& args) {
  return verbs_placement_file::move_request_of(args);
}

nlohmann::json live_move_reply(const nlohmann::json& args, const kcore::MoveRequest& request) {
  return verbs_placement_file::move_reply(args, request, false);
}

}  // namespace trelvo
