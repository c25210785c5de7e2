#include "kicad-trelvo/shared/board/board_source.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {

using nlohmann::json;

std::variant<bool, json> parse_frame_arg(const CallContext& call) {
  if (call.frame != FrameArg::Other) return frame_is_y_up(call);
  return error_reply("bad_args",
                     "frame must be \"standard\" (y up) or \"kicad\" (y down), not \"" + call.frame_text + "\"",
                     "Leave frame out for the standard's y-up frame.");
}

kcore::LiveTarget read_live_target(const json& args) {
  kcore::LiveTarget target = live_target_arg(args);
  // A filePath of another kind is no filePath: the one open board is read.
  target.filePathGiven = target.filePath.has_value();
  return target;
}

std::variant<kcore::LiveTarget, json> board_view_target(const json& args, std::string_view what) {
  kcore::LiveTarget target = read_live_target(args);
  if (string_arg(args, "filePath")) return target;
  kcore::Result<std::vector<std::string>> open =
      kcore::live_board_service()->live_open_paths(std::chrono::milliseconds(3000));
  // An editor that cannot say yet may hold the board: say why, not "none open".
  if (!open && open.error().detail_or_empty().contains("editorNotReady")) return ipc_error_reply(open.error());
  if (!open || open->empty())
    return error_reply("no_open_board", "no board is open in KiCad's PCB editor",
                       "Open one with kicad_open_board, or pass filePath.");
  if (open->size() > 1) {
    std::string paths;
    for (const std::string& p : *open) paths += (paths.empty() ? "" : ", ") + p;
    return error_reply("ambiguous_board", std::to_string(open->size()) + " boards are open: " + paths,
                       "Pass filePath: the board to " + std::string(what) + ".");
  }
  target.filePathGiven = true;
  target.filePath = open->front();
  return target;
}

std::variant<BoardSource, json> resolve_board_source(const json& args, kcore::BoardBytes bytes) {
  const std::optional<kcore::EditSource> source = edit_source_arg(args);
  if (!source)
    return error_reply("bad_args", "source must be auto, live or file",
                       "auto reads the live editor when it serves the board and the file otherwise.");
  std::optional<std::string> file;
  if (const json* fp = kcore::arg_ptr(args, "filePath"); fp && fp->is_string()) file = fp->get<std::string>();
  kcore::Result<kcore::BoardText> board = kcore::resolve_board_text(*source, file, read_live_target(args), bytes);
  if (board) return std::move(*board);
  const kcore::CoreError& e = board.error();
  if (e.code == "bad_args")
    return core_error_reply(e, "Pass the .kicad_pcb path, or open the board in the PCB editor with the IPC API on "
                               "(kicad_ipc_api) and leave filePath out.");
  if (e.code == "board_not_found") return core_error_reply(e, "Pass the absolute path of an existing .kicad_pcb.");
  if (e.code == "board_unreadable")
    return core_error_reply(e, "The file is there but could not be read as a board's text (UTF-8): open and save it "
                               "in KiCad to rewrite it, or check that this user may read it.");
  return ipc_error_reply(e);
}

json changed_while_read_reply() {
  return error_reply("stale_board", "The board file changed while it was read; nothing in this reply holds",
                     "Read it again once nothing else is writing it.");
}

void reply_provenance(json& reply, const BoardSource& source) {
  if (!reply.is_object()) reply = json::object();
  reply["success"] = true;
  reply["source"] = source.isLive ? "live-editor" : "file";
  reply["file"] = source.path;
  if (source.kicadVersion) reply["kicadVersion"] = *source.kicadVersion;
  if (source.liveFallback)
    reply["live"] = {{"errorCode", source.liveFallback->code}, {"error", source.liveFallback->message}};
}

std::string source_note(const BoardSource& source) {
  if (source.isLive) return "";
  if (source.liveFallback)
    return "Read from the file (no PCB editor serves this board with the IPC API on; see live): unsaved edits are "
           "not in it. ";
  return "Read from the file: unsaved edits in an open editor are not in it. ";
}

}  // namespace trelvo
