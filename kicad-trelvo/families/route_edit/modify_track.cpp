// kicad_modify_track: existing straight tracks (and arcs' widths) changed in
// place, live.
#include "kicad-trelvo/families/route_edit/handlers.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/track_modify.h"
#include "kicad-core/routing/track_plan.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/route_edit/road.h"
#include "kicad-trelvo/shared/board/route_args.h"

namespace trelvo::route_edit_family {
namespace modify_track_file {

using nlohmann::json;

kcore::CoreError count_refused() {
  return kcore::core_error("invalid_changes", "Pass changes:[{id, width?, layer?, start?, end?}] (1.." +
                                                  std::to_string(kcore::kMaxTrackChanges) +
                                                  ") or itemIds with width/layer");
}

// One change: its id (a nonempty text, not seen before) and the fields
// `fields` gives, each read as the plan takes it.
kcore::TrackEditAsk track_ask(const json* id, const json& fields, std::set<std::string>& seen) {
  kcore::TrackEditAsk ask;
  // A refusal waits on the ask: the plan answers it in the change's turn.
  auto refused = [&ask](kcore::TrackAskField field, kcore::CoreError e) {
    ask.fault = std::pair{field, std::move(e)};
    return ask;
  };
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return refused(kcore::TrackAskField::Id,
                   kcore::with_reason(kcore::core_error("invalid_changes",
                                                        "every change needs the track id (segments[].uuid of a routing "
                                                        "read)"),
                                      kcore::BoardReason::track_id_missing));
  ask.id = id->get<std::string>();
  if (!seen.insert(ask.id).second)
    return refused(kcore::TrackAskField::Id, kcore::core_error("invalid_changes", "track " + ask.id + " appears twice"));
  if (const json* w = present_arg(fields, "width")) {
    kcore::Result<double> width = kcore::mm_number(*w, "width", true);
    if (!width) return refused(kcore::TrackAskField::Width, width.error());
    ask.width = *width;
  }
  if (const json* l = present_arg(fields, "layer")) {
    if (!l->is_string())
      return refused(kcore::TrackAskField::Layer, kcore::core_error("unknown_layer", "layer is a copper layer name"));
    ask.layer = l->get<std::string>();
  }
  for (const auto& [key, into, field] : {std::tuple{"start", &ask.start, kcore::TrackAskField::Start},
                                         {"end", &ask.end, kcore::TrackAskField::End}}) {
    const json* p = present_arg(fields, key);
    if (!p) continue;
    kcore::RoutePoint point = route_point_arg(*p);
    // A point that reads as no point at all is the plan's to refuse ("could not read a point").
    if (!point.pad && point.x && point.y)
      if (std::optional<kcore::CoreError> fault = strict_point_fault(*p))
        return refused(field, kcore::core_error("invalid_geometry", std::string(key) + ": " + fault->message));
    *into = std::move(point);
  }
  return ask;
}

// The changes as asked, read once: changes:[{id, …}], or itemIds (or one id)
// sharing the top-level fields. Only their number (and start/end for several
// ids) is refused here; each change keeps its own refusal for the plan to
// answer in its turn, after the changes before it.
kcore::Result<kcore::TrackEditRequest> track_edit_request(const json& args) {
  kcore::TrackEditRequest request;
  request.allowLocked = bool_arg(args, "allowLocked");
  request.arcWidths = bool_arg(args, "includeArcs");
  std::set<std::string> seen;
  auto add = [&](const json* id, const json& fields) { request.asks.push_back(track_ask(id, fields, seen)); };
  if (const json* changes = kcore::arg_ptr(args, "changes"); changes && changes->is_array()) {
    if (changes->empty() || changes->size() > kcore::kMaxTrackChanges) return count_refused();
    for (const json& c : *changes) add(present_arg(c, "id"), c);
    return request;
  }
  std::vector<const json*> ids;
  if (const json* list = kcore::arg_ptr(args, "itemIds"); list && list->is_array()) {
    for (const json& id : *list)
      if (id.is_string()) ids.push_back(&id);
  } else if (const json* id = kcore::arg_ptr(args, "id"); id && id->is_string()) {
    ids.push_back(id);
  }
  if (ids.size() > 1 && (present_arg(args, "start") || present_arg(args, "end")))
    return kcore::core_error("invalid_changes",
                             "start and end apply to one track; use changes:[{id,start,end}] for several");
  if (ids.empty() || ids.size() > kcore::kMaxTrackChanges) return count_refused();
  for (const json* id : ids) add(id, args);
  return request;
}

kcore::Result<json> commit_and_verify(kcore::ipc::IpcSession& session, const std::optional<std::string>& expected,
                                      const std::vector<kcore::PlannedTrackChange>& changes, const json& report,
                                      bool save) {
  namespace ipc = kcore::ipc;
  if (kcore::Status done = ipc::commit_track_changes(session, expected, changes); !done) return done.error();
  json reply = committed_reply(report,
                               "Tracks changed live as one KiCad Undo step. Moving an endpoint does not drag the "
                               "tracks joined to it: read kicad_routing_validate for dangling ends.");
  const bool arcs = std::any_of(changes.begin(), changes.end(), [](const kcore::PlannedTrackChange& c) { return c.arc; });
  kcore::Result<ipc::LiveBoard> back =
      ipc::read_live_board(session, arcs ? kcore::PcbDetail::Geometry : kcore::PcbDetail::Parts);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    return reply;
  }
  reply["revision"] = back->revision;
  const std::vector<std::string> unverified = kcore::unverified_track_changes(back->pcb, changes);
  reply["verified"] = unverified.empty();
  if (!unverified.empty()) {
    std::string ids;
    for (const std::string& id : unverified) ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
    reply["postCommitError"] = "read-back differs for [" + ids + "]; inspect the live board, do not resubmit blindly";
  }
  if (std::optional<ipc::CommitSave> saved = ipc::save_after_commit(session, save)) {
    if (saved->saved) reply["saved"] = true;
    else reply["postCommitError"] = saved->error.value_or("SaveDocument failed");
    ipc::add_format_change(reply, *saved);
  }
  return reply;
}

}  // namespace modify_track_file

nlohmann::json modify_track(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace modify_track_file;
  const kcore::Result<kcore::TrackEditRequest> request = track_edit_request(args);
  RouteEditVerb verb;
  verb.noun = "The track change";
  if (request && request->arcWidths) verb.detail = kcore::PcbDetail::Geometry;  // the arcs' state is the board's
  verb.dryRunHint = "Checked without editing. Submit with dryRun:false and the same revision to change them as one "
                    "Undo step.";
  verb.plan = [&request](const kcore::Pcb& pcb, const std::string& text,
                         const std::string&) -> kcore::Result<RouteEditPlanned> {
    if (!request) return request.error();
    kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(pcb, text, *request);
    if (!plan) return plan.error();
    RouteEditPlanned out;
    out.report = {{"changes", kcore::track_changes_json(plan->changes)}};
    out.candidateText = std::move(plan->candidateText);
    out.commit = [changes = std::move(plan->changes), report = out.report](
                     kcore::ipc::IpcSession& session, const std::optional<std::string>& expected, bool save) {
      return commit_and_verify(session, expected, changes, report, save);
    };
    return out;
  };
  return run_route_edit(verb, args, dirs);
}

}  // namespace trelvo::route_edit_family
