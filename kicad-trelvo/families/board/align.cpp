// kicad_align_footprints: the plan from the board's boxes, carried out by the
// checked footprint move (live), or checked against a closed file.
#include "kicad-trelvo/families/board/roads.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/placement/align.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/board/move_road.h"

namespace trelvo {
namespace verbs_board_align_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

// The move verb's own keys; mode, by, to and gap stay behind.
constexpr std::string_view kKeptKeys[] = {
    "filePath", "socketPath", "expectedRevision", "ref",       "x",       "y",
    "rotation", "side",       "refs",             "dryRun",    "allowOverlap", "allowOutside",
    "allowLocked", "save",    "frame",            "ipcTimeoutMs", "reason", "caller",
    "aiThread", "timeout",    "responseMode",     "streamTimeoutSeconds"};

// The request in the order the plan meets its arguments: the references and
// the mode, then (once the footprints are found) the line, the mode's
// spelling and the gap of a spread, whose first refusal the request carries.
kcore::Result<kcore::AlignRequest> align_request(const json& args) {
  kcore::AlignRequest r;
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  r.refs = std::move(*refs);
  if (const json* mode = kcore::arg_ptr(args, "mode"); mode && mode->is_string()) r.mode = mode->get<std::string>();
  const json* by = kcore::arg_ptr(args, "by");
  r.byAnchor = by && by->is_string() && by->get_ref<const std::string&>() == "anchor";
  if (kcore::Status s = kcore::check_align_choice(r); !s) return s.error();
  kcore::Result<std::optional<double>> to = opt_mm_arg(args, "to");
  if (!to) {
    r.refusal = to.error();
    return r;
  }
  r.to = *to;
  // A mode the plan refuses reads no gap; the plan answers the mode itself.
  if (kcore::check_align_mode(r) && kcore::align_distributes(*r.mode)) {
    kcore::Result<std::optional<double>> gap = opt_mm_arg(args, "gap");
    if (!gap) r.refusal = gap.error();
    else r.gap = *gap;
  }
  return r;
}

// The plan, or the refusal of the arguments where the plan would have met them.
kcore::Result<kcore::AlignPlan> align_plan(const kcore::Pcb& pcb, const json& args) {
  const kcore::Result<kcore::AlignRequest> request = align_request(args);
  if (!request) return request.error();
  return kcore::align_targets(pcb, *request);
}

// The arguments of the move: the kept keys, refs the plan's targets. The
// server-set revision switch never rides along: a move takes its revision
// from the caller only.
json move_args(const json& args, const kcore::AlignPlan& plan) {
  json out = json::object();
  for (const auto& [key, value] : args.items()) {
    const bool kept = std::find(std::begin(kKeptKeys), std::end(kKeptKeys), key) != std::end(kKeptKeys) ||
                      (key.starts_with("_") && key != "_revisionOptional");
    if (kept) out[key] = value;
  }
  json targets = json::array();
  for (const kcore::AlignTarget& t : plan.targets) targets.push_back({{"ref", t.ref}, {"x", t.x}, {"y", t.y}});
  out["refs"] = std::move(targets);
  out.erase("ref");
  return out;
}

json with_plan(json reply, const json& plan) {
  reply["align"] = plan;
  return reply;
}

json live_road(const json& args, const ipc::ResolvedLiveBoard& live, const ipc::LiveKicadDirs&) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(live.text, "live.kicad_pcb");
  if (!pcb) return error_reply("board_unparsable", pcb.error().message, "Read kicad_placement_state.");
  kcore::Result<kcore::AlignPlan> plan = align_plan(*pcb, args);
  if (!plan) return board_edit_error_reply(plan.error());
  const json plan_json = kcore::align_plan_json(*plan);
  const json moves = move_args(args, *plan);
  std::variant<kcore::Result<kcore::MoveRequest>, json> request = move_request_of(moves);
  if (json* refused = std::get_if<json>(&request)) return with_plan(*refused, plan_json);
  return with_plan(move_footprints_reply(moves, std::get<kcore::Result<kcore::MoveRequest>>(request), false), plan_json);
}

json file_road(const json& args) {
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_edit(board_file_arg(args), true);
  if (!board) return board_edit_error_reply(board.error());
  kcore::Result<kcore::AlignPlan> plan = align_plan(board->pcb, args);
  if (!plan) return board_edit_error_reply(plan.error());
  const json plan_json = kcore::align_plan_json(*plan);
  if (!kcore::safety_flag(args, "dryRun")) {
    json reply = error_reply("live_required",
                             "A real move is live only (like kicad_move_footprint): no PCB editor serves this board "
                             "on the IPC API",
                             "Open the board in the PCB editor with the IPC API on (kicad_ipc_api {\"enable\":true}, "
                             "relaunch), or pass dryRun:true to check the alignment against the file.");
    reply["mutated"] = false;
    return with_plan(std::move(reply), plan_json);
  }
  std::variant<kcore::Result<kcore::MoveRequest>, json> request = move_request_of(move_args(args, *plan));
  if (json* refused = std::get_if<json>(&request)) return with_plan(*refused, plan_json);
  kcore::Result<kcore::MovePlan> moves = kcore::move_footprints_checked(board->pcb, std::get<kcore::Result<kcore::MoveRequest>>(request));
  if (!moves) return with_plan(board_edit_error_reply(moves.error()), plan_json);
  json reply = {{"success", true}, {"dryRun", true}, {"mutated", false}, {"source", "file"},
                {"boardPath", kcore::to_forward_slashes(board->path)}, {"revision", kcore::sha256_hex(board->text)},
                {"align", plan_json},
                {"_hint", "Checked against the file; nothing moved. Live (board open with the IPC API on) the same "
                          "call moves them as one Undo step."}};
  kcore::merge_json_object(reply, kcore::move_report(*moves));
  return reply;
}

}  // namespace verbs_board_align_file

nlohmann::json align_footprints(const nlohmann::json& args) {
  using namespace verbs_board_align_file;
  const std::optional<kcore::EditSource> source = edit_source_arg(args);
  if (!source)
    return error_reply("bad_args", "source must be auto, live or file",
                       "auto moves on the live editor when it serves the board and checks the closed file otherwise.");
  if (*source == kcore::EditSource::File) return file_road(args);
  const ipc::LiveKicadDirs dirs = ipc::current_live_kicad_dirs();
  kcore::Result<ipc::ResolvedLiveBoard> live = ipc::resolve_live_board(live_target_arg(args), dirs);
  if (live) return live_road(args, *live, dirs);
  if (*source != kcore::EditSource::Live && kcore::is_live_fallback_code(live.error().code)) return file_road(args);
  return ipc_error_reply(live.error());
}

}  // namespace trelvo
