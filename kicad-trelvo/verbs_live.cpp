// Verbs served only on a board open in KiCad's PCB editor.
#include "kicad-trelvo/verbs_live.h"

#include <cmath>
#include <exception>
#include <span>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/footprint_update.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/routing_state.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_remove.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_live_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

std::vector<std::string> string_entries(const json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

json failure_reply(std::string_view verb, const std::exception& e) {
  return error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                     "Report this to the maker with the verb and its arguments; the live board was read "
                     "again on the next call, so nothing stale was kept.");
}

json routing_state(const json& args, const ipc::LiveKicadDirs& dirs) {
  kcore::Result<ipc::LiveRoutingState> state = ipc::routing_state_live(live_target_arg(args), dirs);
  if (!state) return ipc_error_reply(state.error());
  json nets = json::array();
  json remaining_nets = json::array();
  for (const ipc::NetConnectivity& net : state->nets) {
    const std::size_t n_groups = net.padGroups.size();
    const bool connected = n_groups < 2;
    if (!connected) remaining_nets.push_back(net.name);
    nets.push_back({{"name", net.name}, {"padCount", net.padCount}, {"padGroups", net.padGroups},
                    {"connected", connected}, {"missingConnections", n_groups > 0 ? n_groups - 1 : 0}});
  }
  const kcore::Pcb& pcb = state->board.pcb;
  json reply = {{"success", true},
                {"boardPath", state->boardPath},
                {"kicadRevision", state->board.revision},
                {"source", "live-editor"},
                {"kicadVersion", state->kicadVersion},
                {"socket", state->socket},
                {"pads", ipc::pads_json(state->pads)},
                {"nets", std::move(nets)},
                {"netsRemaining", std::move(remaining_nets)},
                {"segments", ipc::live_tracks_json(pcb.segments)},
                {"vias", ipc::live_vias_json(pcb.vias)},
                {"copperLayers", kcore::copper_layer_names(pcb.layers)},
                {"_hint", "Use this revision as expectedRevision in kicad_route_net. Coordinates are mm, +y down. "
                          "Connectivity is measured by KiCad; kicad_routing_validate checks clearance and "
                          "unconnected items."}};
  if (state->standardRevision) reply["revision"] = *state->standardRevision;
  if (!state->backFootprintsWithFrontPads.empty()) {
    reply["backFootprintsWithFrontPads"] = state->backFootprintsWithFrontPads;
    reply["_frontPadsHint"] =
        "These footprints sit on B.Cu but their SMD pads are on F.Cu. KiCad keeps such pads on the FRONT copper at "
        "their stored positions (checked with KiCad's own DRC on 10.0.2 and 10.0.5), so back-layer copper cannot "
        "reach them and a via is checked against them where they really are. A footprint flipped in KiCad has its "
        "pads on B.Cu; one written by another tool must flip it the same way: move every pad layer F.* to B.* and "
        "negate each pad's local x (and mirror its angle), or flip the part in KiCad (select, F).";
  }
  return reply;
}

json select_net(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::SelectNetRequest request;
  request.target = live_target_arg(args);
  const json* net = kcore::arg_ptr(args, "net");
  if (net && net->is_string()) request.net = kcore::trim_ws(net->get<std::string>());
  request.add = bool_arg(args, "add");
  kcore::Result<ipc::SelectNetResult> selected = ipc::select_net_live(request, dirs);
  if (!selected) return ipc_error_reply(selected.error());
  return json{{"success", true}, {"mutated", false}, {"source", "live-editor"}, {"net", request.net},
              {"selected", selected->ids.size()}, {"byKind", selected->byKind}, {"itemIds", selected->ids},
              {"_hint", "The net's pours, tracks, vias and pads are now the editor's selection (highlighted on every "
                        "layer). Frame it with kicad_zoom_to {net} (KiCad's own Zoom to Selected Objects over the "
                        "API, which works in the background); clear it with kicad_select_clear. Selection is not an "
                        "edit: nothing to undo, the revision is unchanged."}};
}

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
  kcore::Result<std::vector<ipc::LiveItem>> items = ipc::get_selection_live(live_target_arg(args), dirs);
  if (!items) return ipc_error_reply(items.error());
  json reply = {{"success", true}, {"source", "live-editor"}};
  kcore::merge_json_object(reply, ipc::selection_summary(*items));
  return reply;
}

json remove_zone(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::RemoveZoneRequest request;
  request.target = live_target_arg(args);
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  kcore::Result<ipc::TranslatedRevision> translated =
      ipc::translate_standard_revision(request.target, *revision, dirs);
  if (!translated) return ipc_error_reply(translated.error());
  request.expectedRevision = translated->expected;
  const json* list = kcore::arg_ptr(args, "itemIds");
  if (!list) list = kcore::arg_ptr(args, "zoneIds");
  if (list && list->is_array() && !list->empty() && list->size() <= 256) request.zoneIds = string_entries(list);

  kcore::Result<ipc::ZoneRemoval> removal = ipc::remove_zone_live(request, dirs);
  if (!removal) return ipc_error_reply(removal.error());
  json records = json::array();
  for (const kcore::pb::DecodedZone& z : removal->zones)
    records.push_back({{"id", z.id}, {"name", z.name}, {"net", z.net_name},
                       {"type", z.is_rule_area ? "keepout" : "copper"}});
  json reply = {{"success", true}, {"mutated", true}, {"source", "live-editor"}, {"removed", removal->removed},
                {"undoSteps", 1}, {"saved", false}, {"zones", std::move(records)},
                {"_hint", "Zones removed as one KiCad Undo step. Other zones' fills may be stale: kicad_zone_state "
                          "{refill:true} refills them."}};
  if (removal->postCommitError) reply["postCommitError"] = *removal->postCommitError;
  if (removal->kicadRevision) reply["kicadRevision"] = *removal->kicadRevision;
  if (removal->verified) reply["verified"] = *removal->verified;
  if (removal->standardRevision) reply["revision"] = *removal->standardRevision;
  // Asked with a 16-digit revision: the answer is in kind.
  if (translated->replaced)
    if (std::optional<ipc::LiveRevisions> now = ipc::read_live_revisions(request.target, dirs)) {
      reply["kicadRevision"] = now->kicadRevision;
      reply["revision"] = now->standardRevision;
    }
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
  return reply;
}

struct LiveVerb {
  std::string_view name;
  json (*run)(const json& args, const ipc::LiveKicadDirs& dirs);
};

constexpr LiveVerb kRoutingLive[] = {
    {"kicad_routing_state", routing_state},
    {"kicad_select_net", select_net},
    {"kicad_remove_zone", remove_zone},
};

constexpr LiveVerb kBoardLive[] = {
    {"kicad_select_items", select_items},
    {"kicad_get_selection", get_selection},
    {"kicad_save_board", save_board},
};

std::optional<json> dispatch_in(std::span<const LiveVerb> table, std::string_view verb, const json& args,
                                const ipc::LiveKicadDirs& dirs) {
  for (const LiveVerb& v : table) {
    if (v.name != verb) continue;
    try {
      return v.run(args, dirs);
    } catch (const std::exception& e) {
      return failure_reply(verb, e);
    }
  }
  return std::nullopt;
}

}  // namespace verbs_live_file

std::optional<nlohmann::json> dispatch_live_routing(std::string_view verb, const nlohmann::json& args) {
  return verbs_live_file::dispatch_in(verbs_live_file::kRoutingLive, verb, args, kcore::ipc::current_live_kicad_dirs());
}

std::optional<nlohmann::json> dispatch_live_board(std::string_view verb, const nlohmann::json& args) {
  return verbs_live_file::dispatch_in(verbs_live_file::kBoardLive, verb, args, kcore::ipc::current_live_kicad_dirs());
}

std::optional<nlohmann::json> live_verb_reply(std::string_view verb, const nlohmann::json& args,
                                              const kcore::ipc::LiveKicadDirs& dirs) {
  if (auto reply = verbs_live_file::dispatch_in(verbs_live_file::kRoutingLive, verb, args, dirs)) return reply;
  return verbs_live_file::dispatch_in(verbs_live_file::kBoardLive, verb, args, dirs);
}

}  // namespace trelvo
