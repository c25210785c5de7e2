// The board family's verbs served only on a board open in KiCad's PCB
// editor: the editor's selection, its save and its zone refill.
#include "kicad-trelvo/families/board/handlers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/footprint_update.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/live_zones.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_refill.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace board_live {

using nlohmann::json;
namespace ipc = kcore::ipc;

json select_items(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::SelectItemsRequest request;
  request.target = live_target_arg(args);
  const json* item_ids = kcore::arg_ptr(args, "itemIds");
  request.ids = string_entries(item_ids ? item_ids : kcore::arg_ptr(args, "ids"));
  request.refs = string_entries(kcore::arg_ptr(args, "refs"));
  if (const json* mode = kcore::arg_ptr(args, "mode"); mode && mode->is_string()) request.mode = mode->get<std::string>();
  kcore::Result<ipc::SelectItemsResult> selected = ipc::select_items_live(request, dirs);
  if (!selected) return ipc_error_reply(selected.error());
  json reply = {{"success", true}, {"mutated", false}, {"source", "live-editor"}, {"mode", selected->mode},
                {"requested", selected->requested.size()}, {"verified", selected->notApplied.empty()},
                {"_hint", "The selection is set (kicad_get_selection reads it back; Zoom to Selected frames it). "
                          "Selection is not an edit: nothing to undo, the revision is unchanged."}};
  if (!selected->notApplied.empty()) {
    reply["notApplied"] = selected->notApplied;
    reply["_hint"] =
        "Some ids did not take: KiCad selects only items that exist on the board (and not children of a locked or "
        "hidden layer). notApplied lists them.";
  }
  kcore::merge_json_object(reply, ipc::selection_summary(selected->selected));
  return reply;
}

json get_selection(const json& args, const ipc::LiveKicadDirs& dirs) {
  std::string board_path;
  kcore::Result<std::vector<ipc::LiveItem>> items = ipc::get_selection_live(live_target_arg(args), dirs, &board_path);
  if (!items) return ipc_error_reply(items.error());
  json reply = {{"success", true}, {"mutated", false}, {"source", "live-editor"}, {"boardPath", board_path},
                {"_hint", "The editor's selection right now (the user's or one set with kicad_select_items / "
                          "kicad_select_net). Footprints carry ref; copper carries net. Selection is not an edit: no "
                          "revision change."}};
  kcore::merge_json_object(reply, ipc::selection_summary(*items));
  return reply;
}

json refill_zones(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::RefillRequest request;
  request.target = live_target_arg(args);
  request.zoneIds = string_entries(kcore::arg_ptr(args, "zoneIds"));
  request.save = bool_arg(args, "save");
  kcore::Result<ipc::RefillOutcome> refill = ipc::refill_zones_live(request, dirs);
  if (!refill) return ipc_error_reply(refill.error());
  const ipc::RefillOutcome& r = *refill;
  json reply = {{"success", true}, {"mutated", true}, {"source", "live-editor"}, {"boardPath", r.boardPath},
                {"refilledAll", r.refilledAll}, {"requestedZoneIds", request.zoneIds}, {"revision", r.revision},
                {"revisionSettled", r.revisionSettled}, {"saved", r.saved},
                {"_hint", r.revisionSettled
                              ? "Zones refilled (one KiCad Undo step of its own). filledAreaByLayerMm2 is the poured "
                                "copper per layer. Use this revision for the next edit; the file is saved only with "
                                "save:true or kicad_save_board."
                              : "Refill requested but KiCad was still filling after 12 s; the revision may already be "
                                "stale. Call kicad_zone_state (refill:false) for a settled revision before the next "
                                "edit."}};
  if (r.note) reply["note"] = *r.note;
  kcore::merge_json_object(reply, kcore::read_zone_state(r.zones, r.box));
  if (r.saveError) reply["postCommitSaveError"] = *r.saveError;
  if (r.save) ipc::add_format_change(reply, *r.save);
  return reply;
}

json save_board(const json& args, const ipc::LiveKicadDirs& dirs) {
  kcore::Result<ipc::SavedBoard> saved = ipc::save_board_live(live_target_arg(args), dirs);
  if (!saved) return ipc_error_reply(saved.error());
  json reply = {{"success", true}, {"mutated", true}, {"saved", true}, {"source", "live-editor"},
                {"boardPath", saved->boardPath}, {"revision", saved->revision},
                {"fileWritten", saved->fileWritten ? json(*saved->fileWritten) : json(nullptr)},
                {"fileMatchesEditor", saved->fileMatchesEditor ? json(*saved->fileMatchesEditor) : json(nullptr)},
                {"_hint", "Saved by KiCad itself (File > Save). fileMatchesEditor compares the copper, parts and outline "
                          "of the file on disk with the editor's board; null means the file could not be read from "
                          "here (a different machine path)."}};
  if (!saved->fileWritten) reply["fileWrittenWhy"] = saved->fileWrittenWhy;
  ipc::add_format_change(reply, saved->save);
  return reply;
}

// The live-only verbs' runner: no file road, so a failure that says no
// editor serves the board says so in its hint.
json live_board_verb(json (*run)(const json&, const ipc::LiveKicadDirs&), const json& args,
                     const ipc::LiveKicadDirs& dirs) {
  json reply = run(args, dirs);
  const json* code = kcore::arg_ptr(reply, "errorCode");
  if (reply.value("success", false) || !code || !code->is_string() ||
      !kcore::is_live_fallback_code(code->get_ref<const std::string&>()))
    return reply;
  const json* hint = kcore::arg_ptr(reply, "_hint");
  reply["_hint"] = (hint && hint->is_string() ? hint->get<std::string>() : std::string()) +
                   " This verb is live only: open the board in the PCB editor with the IPC API on (kicad_ipc_api "
                   "{\"enable\":true}, relaunch).";
  return reply;
}

json live_save_board(const json& args, const ipc::LiveKicadDirs& dirs) { return live_board_verb(save_board, args, dirs); }
json live_get_selection(const json& args, const ipc::LiveKicadDirs& dirs) {
  return live_board_verb(get_selection, args, dirs);
}
json live_refill_zones(const json& args, const ipc::LiveKicadDirs& dirs) {
  return live_board_verb(refill_zones, args, dirs);
}

// kicad_select_items: no sheet selections, `clear`, and a second try without
// the references the board does not have.
json live_select_items(const json& args_in, const ipc::LiveKicadDirs& dirs) {
  const json* where = kcore::arg_ptr(args_in, "where");
  if (where && where->is_string() && where->get_ref<const std::string&>() == "sheet")
    return error_reply(
        "not_supported", "KiCad's Schematic Editor has no API for its selection, so parts can't be selected on a sheet",
        "kicad_sch_zoom shows parts on a sheet in a picture of the saved file; where:\"board\" selects in the PCB "
        "editor.");
  json args = args_in.is_object() ? args_in : json::object();
  if (bool_arg(args, "clear")) {
    args["refs"] = json::array();
    args["itemIds"] = json::array();
    args["mode"] = "replace";
  }
  json reply = live_board_verb(select_items, args, dirs);
  json failed = json::array();
  if (reply.value("errorCode", "") == "unknown_footprint") {
    const std::vector<std::string> missing = string_entries(kcore::arg_ptr(reply, "missing"));
    for (const std::string& m : missing) failed.push_back({{"ref", m}, {"error", "not on this board"}});
    json kept = json::array();
    for (const std::string& r : string_entries(kcore::arg_ptr(args, "refs")))
      if (std::find(missing.begin(), missing.end(), r) == missing.end()) kept.push_back(r);
    if (kept.empty()) {
      reply["failed"] = failed;
      reply["selected"] = json::array();
      reply["verified"] = false;
      return reply;
    }
    args["refs"] = std::move(kept);
    reply = live_board_verb(select_items, args, dirs);
  }
  if (reply.value("success", false)) {
    const json* refs = kcore::arg_ptr(reply, "references");
    reply["selected"] = refs ? *refs : json::array();
    reply["failed"] = failed;
    if (!failed.empty()) reply["verified"] = false;
  }
  return reply;
}

}  // namespace board_live
}  // namespace trelvo
