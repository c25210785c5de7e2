// The routing family's verbs served only on a board open in KiCad's PCB
// editor: the routing state, net selection and zones.
#include "kicad-trelvo/families/routing/handlers.h"

#include <cmath>
#include <exception>
#include <variant>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/footprint_update.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/live_zones.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/routing_state.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_refill.h"
#include "kicad-core/ipc/zone_remove.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/board/verbs_live.h"
#include "kicad-trelvo/families/routing/zone_args.h"
#include "kicad-trelvo/families/routing/live_route.h"
#include "kicad-trelvo/families/routing/live_silk.h"

namespace trelvo {
namespace verbs_live_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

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
  note_back_footprints_with_front_pads(reply, state->backFootprintsWithFrontPads);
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

// ---- kicad_add_zone, kicad_apply_zone_plan ----

// A 16-digit standard revision checked and swapped for KiCad's; a reply to
// such a caller carries both revisions of the board now.
struct ZoneRevision {
  std::optional<std::string> expected;
  bool replaced = false;
};

std::variant<ZoneRevision, json> zone_revision(const json& args, const kcore::LiveTarget& target,
                                               const ipc::LiveKicadDirs& dirs) {
  const json* v = kcore::arg_ptr(args, "expectedRevision");
  std::optional<std::string> given;
  if (v && v->is_string()) given = v->get<std::string>();
  kcore::Result<ipc::TranslatedRevision> translated = ipc::translate_standard_revision(target, given, dirs);
  if (!translated) return ipc_error_reply(translated.error());
  return ZoneRevision{translated->expected, translated->replaced};
}

void add_both_revisions(json& reply, const ZoneRevision& revision, const kcore::LiveTarget& target,
                        const ipc::LiveKicadDirs& dirs) {
  if (!revision.replaced) return;
  if (std::optional<ipc::LiveRevisions> now = ipc::read_live_revisions(target, dirs)) {
    reply["kicadRevision"] = now->kicadRevision;
    reply["revision"] = now->standardRevision;
  }
}

json drc_or_null(const std::shared_ptr<const json>& drc) { return drc ? *drc : json(nullptr); }

json add_zone(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::AddZoneRequest request;
  request.target = live_target_arg(args);
  auto revision = zone_revision(args, request.target, dirs);
  if (auto* refused = std::get_if<json>(&revision)) return *refused;
  const ZoneRevision& rev = std::get<ZoneRevision>(revision);
  request.expectedRevision = rev.expected;
  request.zones = [args](const kcore::Pcb& pcb) { return parse_zone_specs(pcb, args); };
  request.validate = flag_arg_default_true(args, "validate");
  request.refill = flag_arg_default_true(args, "refill");
  request.dryRun = kcore::safety_flag(args, "dryRun");
  request.save = bool_arg(args, "save");
  kcore::Result<ipc::AddedZones> added = ipc::add_zone_live(request, dirs);
  if (!added) return ipc_error_reply(added.error());
  if (added->dryRun)
    return json{{"success", true}, {"dryRun", true}, {"revision", added->startRevision},
                {"drc", drc_or_null(added->drc)}, {"zones", kcore::zone_specs_json(added->zones)},
                {"_hint", "Zones validated (filled and DRC-checked on a snapshot) without editing. Submit with "
                          "dryRun:false and the same revision."}};
  json reply = {{"success", true}, {"mutated", true}, {"source", "live-editor"}, {"itemIds", added->itemIds},
                {"undoSteps", 1}, {"zones", kcore::zone_specs_json(added->zones)}, {"drc", drc_or_null(added->drc)},
                {"saved", added->saved}, {"refilled", added->refilled}, {"revisionSettled", added->revisionSettled},
                {"refillUndoSteps", added->refillUndoSteps}};
  reply["_hint"] = added->revisionSettled
                       ? "Zones committed live as one KiCad Undo step and filled. kicad_zone_state reads the filled "
                         "copper per layer; kicad_routing_validate is the DRC on the live board. The file is saved "
                         "only with save:true."
                       : "Zones committed as one Undo step, but KiCad was still filling when this reply was written, "
                         "so the revision below may already be stale. Call kicad_zone_state (refill:false) for a "
                         "settled revision before the next edit; a stale one is refused with stale_board and changes "
                         "nothing.";
  if (added->revision) reply["revision"] = *added->revision;
  if (added->postCommitError) reply["postCommitError"] = *added->postCommitError;
  if (added->save) ipc::add_format_change(reply, *added->save);
  add_both_revisions(reply, rev, request.target, dirs);
  return reply;
}

// The plan's arguments, or the first refusal: the owned list, then the zones.
kcore::Result<ipc::ZonePlanRequest> zone_plan_request(const json& args) {
  ipc::ZonePlanRequest request;
  request.dryRun = kcore::safety_flag(args, "dryRun");
  request.save = bool_arg(args, "save");
  const json* list = kcore::arg_ptr(args, "ownedItemIds");
  if (!list || !list->is_array())
    return kcore::zone_plan_refused("ownedItemIds must be an explicit array, empty for a first plan");
  for (const json& e : *list) {
    if (list->size() > 256 || !e.is_string() || e.get<std::string>().empty())
      return kcore::zone_plan_refused("ownedItemIds must contain at most 256 nonempty strings");
    request.ownedItemIds.push_back(e.get<std::string>());
  }
  std::vector<std::string> distinct = request.ownedItemIds;
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) != distinct.end())
    return kcore::zone_plan_refused("duplicate ownedItemIds");
  const json* zones = kcore::arg_ptr(args, "zones");
  if (!zones || !zones->is_array())
    return kcore::zone_plan_refused("zones must be an explicit array, empty to remove only owned zones");
  for (const json& z : *zones)
    if (z.is_object() && (z.contains("holes") || z.contains("arcs")))
      return kcore::zone_plan_refused(
          "desired holes/arcs are not supported by this polygon request schema; no edit performed");
  request.zonesEmpty = zones->empty();
  request.zones = [plan = json{{"zones", *zones}}](const kcore::Pcb& pcb) { return parse_zone_specs(pcb, plan); };
  return request;
}

json apply_zone_plan(const json& args, const ipc::LiveKicadDirs& dirs) {
  ipc::ZonePlanTarget where;
  where.target = live_target_arg(args);
  const json* given = kcore::arg_ptr(args, "expectedRevision");
  ZoneRevision rev;
  if (given && given->is_string() && !given->get<std::string>().empty()) {
    auto revision = zone_revision(args, where.target, dirs);
    if (auto* refused = std::get_if<json>(&revision)) return *refused;
    rev = std::get<ZoneRevision>(revision);
  }
  where.expectedRevision = rev.expected;
  // The plan never refills; a refill asked for is refused before the editor is
  // opened, once the revision (the first thing the plan needs) is there.
  const json* refill = kcore::arg_ptr(args, "refill");
  if (refill && refill->is_boolean() && refill->get<bool>() && where.expectedRevision &&
      !where.expectedRevision->empty())
    return ipc_error_reply(kcore::with_detail(
        kcore::with_reason(kcore::core_error("separate_refill_required",
                                             "Apply with refill:false (the default), then read the zone state with "
                                             "refill:true and its final revision"),
                           kcore::BoardReason::zone_refill_separate),
        "mutated", false));
  const kcore::Result<ipc::ZonePlanRequest> request = zone_plan_request(args);
  kcore::Result<ipc::AppliedZonePlan> applied = ipc::apply_zone_plan_live(where, request, dirs);
  if (!applied) return ipc_error_reply(applied.error());
  const ipc::AppliedZonePlan& a = *applied;
  json reply;
  switch (a.outcome) {
    case ipc::AppliedZonePlan::Outcome::NothingToChange:
      reply = {{"success", true}, {"mutated", false}, {"undoSteps", 0}, {"revision", a.startRevision},
               {"dryRun", request->dryRun}, {"unchangedIds", a.unchangedIds}, {"ownedItemIds", a.unchangedIds},
               {"itemIds", json::array()}, {"removedIds", json::array()}, {"drcRerun", false},
               {"_hint", "Native zone definitions already match; no edit or DRC rerun. This is not a DRC-clean "
                         "certification."}};
      break;
    case ipc::AppliedZonePlan::Outcome::DryRun:
      reply = {{"success", true}, {"mutated", false}, {"dryRun", true}, {"revision", a.startRevision},
               {"unchangedIds", a.unchangedIds}, {"wouldRemoveIds", a.removedIds},
               {"wouldCreate", kcore::zone_specs_json(a.creates)}, {"drc", drc_or_null(a.drc)}, {"undoSteps", 0}};
      break;
    case ipc::AppliedZonePlan::Outcome::Committed: {
      std::vector<std::string> owned = a.unchangedIds;
      owned.insert(owned.end(), a.itemIds.begin(), a.itemIds.end());
      reply = {{"success", !a.deletionFailed}, {"committed", true}, {"mutated", true}, {"undoSteps", 1},
               {"itemIds", a.itemIds}, {"ownedItemIds", owned}, {"unchangedIds", a.unchangedIds},
               {"removedIds", a.removedIds}, {"drc", drc_or_null(a.drc)}, {"saved", a.saved}, {"refilled", false},
               {"refillRequired", true},
               {"_hint", "Full plan committed as one native Undo step. Inspect postCommitError and kicad_zone_state "
                         "before retrying. Ownership is only the returned ownedItemIds; never infer it from a zone "
                         "name or age."}};
      if (a.revision) reply["revision"] = *a.revision;
      if (a.deletionVerified) reply["deletionVerified"] = *a.deletionVerified;
      if (a.remainingIds) reply["postCommitDeletionError"] = {{"remainingIds", *a.remainingIds}};
      else if (a.deletionError) reply["postCommitDeletionError"] = *a.deletionError;
      if (a.postCommitError) reply["postCommitError"] = *a.postCommitError;
      if (a.save) ipc::add_format_change(reply, *a.save);
      break;
    }
  }
  if (reply["success"] == true) add_both_revisions(reply, rev, where.target, dirs);
  return reply;
}

}  // namespace verbs_live_file

}  // namespace trelvo
