#include "kicad-trelvo/families/route_edit/road.h"

#include <optional>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/board/verbs_live.h"

namespace trelvo::route_edit_family {

using nlohmann::json;
namespace ipc = kcore::ipc;

namespace route_edit_road_file {

constexpr std::string_view kLiveOnly =
    " This edit is live only: open the board in the PCB editor with the IPC API on (kicad_ipc_api "
    "{\"enable\":true}, relaunch). dryRun:true plans and checks against the file without an editor.";
constexpr std::string_view kFilePlanHint =
    "Planned against the file (no PCB editor serves this board); nothing was edited. The real edit is live only: "
    "open the board in the PCB editor with the IPC API on and call again with expectedRevision from "
    "kicad_routing_state.";

// A dry run's reply, live or against the file: the plan, checked, nothing edited.
json dry_run_reply(const json& report, json extra) {
  json reply = report;
  kcore::merge_json_object(reply, json{{"success", true}, {"dryRun", true}, {"mutated", false}});
  kcore::merge_json_object(reply, extra);
  return reply;
}

kcore::Result<json> live_road(const RouteEditVerb& verb, const json& args, const ipc::LiveKicadDirs& dirs,
                              const std::optional<std::string>& expected) {
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  kcore::Result<ipc::IpcSession> session = ipc::open_live_board(live_target_arg(args), dirs);
  if (!session) return session.error();
  kcore::Result<ipc::LiveBoard> board = ipc::read_live_board(*session, verb.detail);
  if (!board) return board.error();
  if (kcore::Status gate = kcore::check_expected_revision(expected, board->revision); !gate) return gate.error();
  kcore::Result<RouteEditPlanned> planned = verb.plan(board->pcb, board->text, session->board_path);
  if (!planned) return planned.error();
  kcore::Result<json> drc =
      ipc::validate_live_route_edit(dirs, session->board_path, board->text, planned->candidateText,
                                    flag_arg_default_true(args, "validate"), verb.noun);
  if (!drc) return drc.error();
  if (dry_run)
    return dry_run_reply(planned->report, json{{"revision", board->revision},
                                               {"drc", *drc},
                                               {"source", "live-editor"},
                                               {"_hint", verb.dryRunHint}});
  // The user may have edited the board in KiCad while the plan and the DRC ran.
  kcore::Result<json> committed = planned->commit(*session, expected, bool_arg(args, "save"));
  if (!committed) return committed.error();
  (*committed)["drc"] = std::move(*drc);
  return committed;
}

json file_drc(const json& args, const std::string& board_path, const std::string& text,
              const std::string& candidate) {
  if (!flag_arg_default_true(args, "validate")) return {{"skipped", true}};
  const ipc::LiveKicadDirs dirs = ipc::current_live_kicad_dirs();
  kcore::Result<ipc::DrcBeforeAfter> both = ipc::drc_before_after(dirs.kicad_cli, board_path, text, candidate);
  if (!both) return {{"available", false}, {"errorCode", both.error().code}, {"why", both.error().message}};
  kcore::Result<json> added = ipc::drc_delta(both->baseline, both->candidate);
  return {{"newErrors", added ? *added : json::array()}, {"source", "file-snapshot"}};
}

// The closed file read as the plan needs it, with load_board_for_edit's failures.
kcore::Result<kcore::LoadedBoard> load_for_plan(const std::optional<std::string>& path, kcore::PcbDetail detail) {
  if (detail == kcore::PcbDetail::Parts) return kcore::load_board_for_edit(path, true);
  kcore::Result<kcore::BoardFile> file = kcore::read_board_for_edit(path, true);
  if (!file) return file.error();
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(file->text, file->path, detail);
  if (!pcb) return kcore::load_board_for_edit(path, true);  // fails as that read words it
  return kcore::LoadedBoard{std::move(*pcb), std::move(file->path), std::move(file->text)};
}

// The edit planned on the closed file, which is never written.
json file_plan(const RouteEditVerb& verb, const json& args) {
  const std::optional<std::string> path = board_file_arg(args);
  kcore::Result<kcore::LoadedBoard> loaded = load_for_plan(path, verb.detail);
  if (!loaded) return core_error_reply(loaded.error(), "");
  kcore::Result<RouteEditPlanned> planned = verb.plan(loaded->pcb, loaded->text.str(), loaded->path);
  if (!planned) {
    json reply = placement_error_reply(planned.error());
    reply["source"] = "file";
    return reply;
  }
  return dry_run_reply(planned->report,
                       json{{"source", "file"},
                            {"boardPath", kcore::to_forward_slashes(loaded->path)},
                            {"revision", kcore::sha256_hex(loaded->text)},
                            {"drc", file_drc(args, loaded->path, loaded->text.str(), planned->candidateText)},
                            {"_hint", kFilePlanHint}});
}

}  // namespace route_edit_road_file

nlohmann::json committed_reply(const nlohmann::json& report, std::string_view hint) {
  json reply = report;
  kcore::merge_json_object(reply, json{{"success", true},
                                       {"mutated", true},
                                       {"source", "live-editor"},
                                       {"undoSteps", 1},
                                       {"saved", false},
                                       {"_hint", std::string(hint)}});
  return reply;
}

RouteEditPlanned created_copper_planned(const std::string& text, std::vector<kcore::PlannedCopper> groups,
                                        std::string undo_label, nlohmann::json report, std::string hint) {
  RouteEditPlanned out;
  std::vector<std::string> items;
  for (const kcore::PlannedCopper& group : groups)
    items.insert(items.end(), group.itemTexts.begin(), group.itemTexts.end());
  out.candidateText = kcore::append_board_items(text, items);
  out.report = std::move(report);
  out.commit = [groups = std::move(groups), label = std::move(undo_label), report = out.report,
                hint = std::move(hint)](ipc::IpcSession& session, const std::optional<std::string>& expected,
                                bool save) -> kcore::Result<json> {
    std::vector<const kcore::PlannedCopper*> pointers;
    for (const kcore::PlannedCopper& group : groups) pointers.push_back(&group);
    kcore::Result<std::vector<std::string>> ids = ipc::commit_created_copper(session, expected, pointers, label);
    if (!ids) return ids.error();
    json reply = committed_reply(report, hint);
    reply["itemIds"] = std::move(*ids);
    ipc::after_route_edit_commit(session, save, reply);
    return reply;
  };
  return out;
}

nlohmann::json run_route_edit(const RouteEditVerb& verb, const nlohmann::json& args,
                              const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace route_edit_road_file;
  json reply = with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    return live_road(verb, args, dirs, expected);
  });
  if (reply.value("success", false) == true) return reply;
  const std::string code = reply.value("errorCode", "");
  if (!kcore::is_live_fallback_code(code)) return reply;
  const json live = {{"errorCode", code}, {"error", reply.value("error", json())}};
  if (!kcore::safety_flag(args, "dryRun")) {
    reply["mutated"] = false;
    reply["_hint"] = reply.value("_hint", std::string()) + std::string(kLiveOnly);
    return reply;
  }
  json planned = file_plan(verb, args);
  planned["live"] = live;
  return planned;
}

}  // namespace trelvo::route_edit_family
