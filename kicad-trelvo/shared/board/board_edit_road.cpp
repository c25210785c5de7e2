// The board verbs' road to the board text, which every family that edits or
// reads a board takes: the live editor's board or the closed file, and the
// reply worded from where the edit ended.
#include "kicad-trelvo/shared/board/board_edit_road.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using json = nlohmann::json;

namespace {

constexpr std::string_view kDryRunHint =
    "Checked against the closed file; nothing was written. Call again without dryRun to write "
    "it (a .zelk-bak backup is kept).";

constexpr std::string_view kStaleFileHint =
    "Read the file again (kicad_placement_state reads it when no editor serves the board) or omit "
    "expectedRevision for a closed-file edit.";

json file_success_reply(const kcore::BoardEditOutcome& out) {
  const kcore::BoardWritten& w = out.file;
  json reply = {{"success", true}, {"source", "file"}, {"boardPath", w.boardPath}};
  if (out.record) kcore::merge_json_object(reply, *out.record);
  reply["revision"] = w.revision;
  if (w.unchanged) {
    reply["mutated"] = false;
    reply["_hint"] = "Nothing to change: the board already matches.";
    reply.erase("dryRun");
    return reply;
  }
  if (w.dryRun) {
    reply["dryRun"] = true;
    reply["mutated"] = false;
    reply["_hint"] = kDryRunHint;
    return reply;
  }
  reply["mutated"] = true;
  reply["backup"] = w.backup;
  reply["readback"] = w.readback ? *w.readback : json::array();
  if (w.readbackProblem) reply["readbackProblem"] = *w.readbackProblem;
  reply["verified"] = w.verified;
  reply["_hint"] = w.verified ? "Written to the closed board (the previous file is <board>.zelk-bak). "
                                "kicad_run_drc checks it; open it in KiCad to see it."
                   : w.readbackProblem
                       ? "Written, but KiCad cannot read the board back (see readbackProblem): restore "
                         "<board>.zelk-bak or shorten that line."
                       : "Written, but the read-back does not show every planned footprint: "
                         "inspect the board, and restore <board>.zelk-bak if it is wrong.";
  return reply;
}

// What a live edit tells the agent next, by how it was made and where it
// ended; none where there is nothing to add.
std::optional<std::string_view> live_edit_hint(const kcore::LiveEdited& edited) {
  using End = kcore::LiveEnd;
  const End end = edited.end;
  switch (edited.kind) {
    case kcore::LiveCommitKind::ReplaceItems:
      if (end == End::Unchanged) return "Nothing to change: the board already matches.";
      if (end == End::DryRun)
        return "Checked without editing (drc is KiCad's verdict on the board with this edit). Submit with dryRun:false "
               "and the same expectedRevision to commit it as one Undo step.";
      if (end == End::Unverified)
        return "Committed, but the read-back differs from the plan: inspect the board (kicad_placement_state), use "
               "Edit > Undo in KiCad if it is wrong, and report the reply. Never replay the edit blindly.";
      return "Committed live as one KiCad Undo step (Edit > Undo reverts it). verified is the read-back of the live "
             "board. Use the returned revision for the next edit. The file is saved only with save:true or "
             "kicad_save_board.";
    case kcore::LiveCommitKind::UpdateFootprints:
      if (end == End::DryRun) return std::nullopt;
      return "Edited live as one KiCad Undo step; the footprint keeps its UUID. Use the returned revision for the "
             "next edit.";
    case kcore::LiveCommitKind::UpdateTracks:
      if (end == End::DryRun)
        return "Checked without editing. Submit with dryRun:false and the same expectedRevision to change the tracks "
               "as one Undo step.";
      return "Changed live as one KiCad Undo step; each track keeps its id. Use the returned revision for the next "
             "edit.";
    case kcore::LiveCommitKind::UpdatePours:
      if (end == End::DryRun)
        return "Checked without editing. Call again without dryRun (and the same expectedRevision) to apply it as one "
               "Undo step.";
      if (end == End::Unchanged) return "Nothing to change: the pours already have these settings.";
      if (end == End::Unverified)
        return "Applied, but the read-back differs from the request: readback lists what KiCad holds now.";
      if (end == End::Unread) return std::nullopt;
      return "One Undo step in the PCB editor, refilled; pourState is the copper now and KiCad's board shows the new "
             "settings. The file is saved only by kicad_save_board. Run kicad_run_drc after a net change.";
    case kcore::LiveCommitKind::MoveFootprints:
      return std::nullopt;  // no board verb moves; the placement verbs word their moves
  }
  return std::nullopt;
}

json live_success_reply(const kcore::BoardEditOutcome& out) {
  json reply = {{"success", true}, {"source", "live-editor"}, {"revision", out.live.revision}};
  if (out.record) kcore::merge_json_object(reply, *out.record);
  if (out.live.reply) {
    reply = *out.live.reply;
    reply["success"] = true;
    if (std::optional<std::string_view> hint = live_edit_hint(out.live)) reply["_hint"] = std::string(*hint);
  }
  if (out.live.nativeAttempt) reply["nativeAttempt"] = *out.live.nativeAttempt;
  // A read-back that failed after the commit leaves the revision unknown.
  if (out.standardRevision && out.kicadRevision && reply.contains("revision")) {
    reply["kicadRevision"] = *out.kicadRevision;
    reply["revision"] = *out.standardRevision;
  }
  return reply;
}

}  // namespace

// The reply of a board edit, worded by the road that answered and where it stopped.
json board_edit_reply(const kcore::BoardEditOutcome& out) {
  json reply;
  switch (out.stop) {
    case kcore::EditStop::None:
      reply = out.road == kcore::EditRoad::Live ? live_success_reply(out) : file_success_reply(out);
      break;
    case kcore::EditStop::BoardLoad:
      reply = core_error_reply(*out.error, "");
      break;
    case kcore::EditStop::StaleFile:
      reply = core_error_reply(*out.error, kStaleFileHint);
      reply["mutated"] = false;
      break;
    case kcore::EditStop::FileEdit:
      reply = board_edit_error_reply(*out.error);
      reply["source"] = "file";
      break;
    case kcore::EditStop::Live:
      reply = ipc_error_reply(*out.error);
      break;
  }
  if (out.liveFallback) reply["live"] = {{"errorCode", out.liveFallback->code}, {"error", out.liveFallback->message}};
  return reply;
}

// An edit on the road its source names: the live editor's board or the closed
// file. `revision_from_live`: a live edit without expectedRevision checks its
// items against the editor's board as read (the row's kRevisionFromLive).
json routed_board_edit(const json& args, const kcore::BoardEdit& edit, bool revision_from_live) {
  const std::optional<kcore::EditSource> source = edit_source_arg(args);
  if (!source)
    return error_reply("bad_args", "source must be auto, live or file",
                       "auto edits the live editor when it serves the board and the closed file otherwise.");
  auto request = board_edit_request(args);
  if (auto* refused = std::get_if<json>(&request)) return *refused;
  kcore::BoardEditRequest& r = std::get<kcore::BoardEditRequest>(request);
  r.source = *source;
  r.revisionOptionalLive = revision_from_live;
  return board_edit_reply(kcore::run_board_edit(r, edit));
}

// The board text a read works on, or the reply that says why there is none.
std::variant<kcore::BoardText, json> board_text_or_reply(const json& args) {
  const std::optional<kcore::EditSource> source = edit_source_arg(args);
  if (!source)
    return error_reply("bad_args", "source must be auto, live or file",
                       "auto reads the live editor when it serves the board and the closed file otherwise.");
  kcore::Result<kcore::BoardText> text = kcore::resolve_board_text(*source, board_file_arg(args), live_target_arg(args));
  if (!text) return ipc_error_reply(text.error());
  return std::move(*text);
}

// A read's reply: the listing with where the text came from and its revision.
json board_read_reply(json listing, const kcore::BoardText& board, std::string_view hint) {
  listing["success"] = true;
  listing["mutated"] = false;
  listing["source"] = board.isLive ? "live-editor" : "file";
  if (kcore::Result<std::string> revision = kcore::standard_revision_of_text(board.text)) listing["revision"] = *revision;
  if (board.liveFallback)
    listing["live"] = {{"errorCode", board.liveFallback->code}, {"error", board.liveFallback->message}};
  listing["_hint"] = hint;
  return listing;
}

kcore::CoreError refusal_at(RefusalPoint where, const kcore::BoardToEdit& board, const kcore::CoreError& refusal) {
  if (where == RefusalPoint::AtStart) return refusal;
  if (kcore::Result<kcore::SpanDoc> spans = board.spans(); !spans) return spans.error();
  if (where == RefusalPoint::OncePcbParses)
    if (kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(board.text()); !pcb) return pcb.error();
  return refusal;
}

}  // namespace trelvo
