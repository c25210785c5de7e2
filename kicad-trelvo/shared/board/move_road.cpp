// The checked footprint move as the verbs that move footprints run it: its
// request read once from the arguments, then the edit road, live first, and
// the move's words for each way the road ends.
#include "kicad-trelvo/shared/board/move_road.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using nlohmann::json;

namespace move_road_file {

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
  // A rotation is held to the board's range too, read in degrees.
  const double n = v->get<double>();
  if (!kcore::length_in_range(n))
    return kcore::with_detail(
        kcore::length_range_error("invalid_geometry", key, n, false, key == std::string_view("rotation") ? "degrees" : "mm"),
        "mutated", false);
  return n;
}

// One move as asked. A blank ref, or an x, y, rotation or side that cannot be
// used, is kept on the move: the plan answers it after the moves before it and
// after this move's own reference is resolved.
kcore::MoveTarget move_target(const json& entry) {
  kcore::MoveTarget t;
  if (const json* r = find_arg(entry, "ref"); r && r->is_string()) t.ref = r->get<std::string>();
  auto refuse = [&](kcore::CoreError e) {
    if (!t.invalid) t.invalid = std::move(e);
  };
  for (auto [key, into] : {std::pair{"x", &t.x}, {"y", &t.y}}) {
    kcore::Result<double> v = move_number(entry, key);
    if (v) *into = *v;
    else refuse(v.error());
  }
  if (const json* r = find_arg(entry, "rotation"); r && !r->is_null()) {
    kcore::Result<double> rotation = move_number(entry, "rotation");
    if (rotation) t.rotation = *rotation;
    else refuse(rotation.error());
  }
  if (const json* side = find_arg(entry, "side"); side && !side->is_null()) {
    if (!side->is_string()) {
      refuse(kcore::with_detail(kcore::core_error("invalid_side", "side must be F.Cu or B.Cu"), "mutated", false));
    } else {
      const std::string v = kcore::ascii_lower(kcore::trim_ws(side->get<std::string>()));
      if (v == "f.cu" || v == "f" || v == "front" || v == "top") t.side = std::string("F.Cu");
      else if (v == "b.cu" || v == "b" || v == "back" || v == "bottom") t.side = std::string("B.Cu");
      else
        refuse(kcore::with_detail(kcore::core_error("invalid_side", "side must be F.Cu or B.Cu, not '" + v + "'"),
                                  "mutated", false));
    }
  }
  return t;
}

// The moves of the request in their order, or the first refusal among them.
kcore::Result<std::vector<kcore::MoveTarget>> move_targets(const json& args) {
  std::vector<kcore::MoveTarget> moves;
  if (args.contains("refs")) {
    const json& refs = args["refs"];
    if (!refs.is_array() || refs.empty() || refs.size() > kcore::kMaxMoves)
      return kcore::with_detail(
          kcore::core_error("invalid_refs", "refs must list 1.." + std::to_string(kcore::kMaxMoves) +
                                                " moves, each {ref, x, y, rotation?, side?}"),
          "mutated", false);
    for (const json& e : refs) moves.push_back(move_target(e));
  } else if (auto ref = string_arg(args, "ref"); ref && !kcore::trim_ws(*ref).empty()) {
    moves.push_back(move_target(args));
  } else {
    return kcore::with_detail(
        kcore::core_error("missing_ref", "Pass ref with x and y (and rotation, side), or refs:[{ref,x,y,...}] for a batch"),
        "mutated", false);
  }
  return moves;
}

std::variant<kcore::Result<kcore::MoveRequest>, json> move_request_from(const json& args) {
  if (!args.is_object()) {
    json reply = error_reply("invalid_arguments", "move must be a JSON object", "Pass {ref, x, y} or {refs:[...]}.");
    reply["mutated"] = false;
    return reply;
  }
  if (auto bad = unknown_move_key(args, "move", kMoveKeys, true)) return *bad;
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
  kcore::Result<std::vector<kcore::MoveTarget>> moves = move_targets(args);
  if (!moves) return kcore::Result<kcore::MoveRequest>(moves.error());
  kcore::MoveRequest request;
  request.moves = std::move(*moves);
  request.allowOverlap = bool_arg(args, "allowOverlap");
  request.allowOutside = bool_arg(args, "allowOutside");
  request.allowLocked = bool_arg(args, "allowLocked");
  return kcore::Result<kcore::MoveRequest>(std::move(request));
}

}  // namespace move_road_file


void mark_board_lock(nlohmann::json& reply, const std::string& path) {
  if (!kcore::kicad_lock_file(path)) return;
  reply["boardOpenElsewhere"] = true;
  reply["_warning"] =
      "KiCad's lock file says this board is open in an editor the IPC API does not serve; unsaved edits there are "
      "not in this file.";
}


namespace move_road_file {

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
  if (reply.contains("closingVerticesDroppedByKiCad")) reply["_libraryParityHint"] = library_parity_hint();
  if (out.live.end == kcore::LiveEnd::Unverified && !reply.contains("postCommitError"))
    reply["postCommitError"] =
        "The live board does not show every footprint at its requested pose; inspect kicad_placement_state";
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
    // A refusal of the move past the revision check is read from this file too.
    if (!out.file.boardPath.empty()) mark_board_lock(reply, out.file.boardPath);
  } else {
    reply = {{"success", true}, {"dryRun", true}, {"mutated", false}, {"source", "file"},
             {"undoSteps", 0}, {"boardPath", out.file.boardPath},
             {"_hint", "Checks passed against the file; nothing was edited. A real move needs the board open in the "
                       "PCB editor with the IPC API on and expectedRevision from a live kicad_placement_state."}};
    kcore::merge_json_object(reply, out.record ? *out.record : json::object());
    reply["revision"] = out.standardRevision ? *out.standardRevision : out.file.revision;
    reply["kicadRevision"] = out.file.revision;
    mark_board_lock(reply, out.file.boardPath);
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
json move_reply_of(const json& args, const kcore::Result<kcore::MoveRequest>& request, bool file_dry_run) {
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  kcore::BoardEditRequest edit;
  edit.source = file_dry_run ? kcore::EditSource::Auto : kcore::EditSource::Live;
  // The move takes its board as filePath alone: any other key was refused above.
  edit.boardFile = string_arg(args, "filePath");
  edit.live = live_target_arg(args);
  edit.dryRun = kcore::safety_flag(args, "dryRun");
  edit.save = bool_arg(args, "save");
  edit.expectedRevision = *revision;
  const kcore::BoardEditOutcome out =
      kcore::run_board_edit(edit, kcore::move_edit(std::make_shared<const kcore::Result<kcore::MoveRequest>>(request)));
  return out.road == kcore::EditRoad::Live ? live_move_words(out, edit) : file_move_words(out, edit);
}

}  // namespace move_road_file

std::variant<kcore::Result<kcore::MoveRequest>, nlohmann::json> move_request_of(const nlohmann::json& args) {
  return move_road_file::move_request_from(args);
}

nlohmann::json move_footprints_reply(const nlohmann::json& args, const kcore::Result<kcore::MoveRequest>& request,
                                     bool file_dry_run) {
  return move_road_file::move_reply_of(args, request, file_dry_run);
}

}  // namespace trelvo
