// kicad_modify_track: existing straight tracks (and arcs' widths) changed in
// place, live.
#include "kicad-trelvo/families/route_edit/handlers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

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

const json* given(const json& object, std::string_view key) {
  const json* v = object.is_object() ? kcore::arg_ptr(object, key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

kcore::TrackEditAsk track_ask(const json& c) {
  kcore::TrackEditAsk ask;
  if (const json* id = given(c, "id"); id && id->is_string() && !id->get_ref<const std::string&>().empty())
    ask.id = id->get<std::string>();
  if (const json* w = given(c, "width")) ask.width = kcore::mm_number(*w, "width", true);
  if (const json* l = given(c, "layer"))
    ask.layer = l->is_string() ? std::optional<std::string>(l->get<std::string>()) : std::nullopt;
  if (const json* p = given(c, "start")) ask.start = route_point_arg(*p);
  if (const json* p = given(c, "end")) ask.end = route_point_arg(*p);
  return ask;
}

kcore::TrackEditRequest track_edit_request(const json& args) {
  kcore::TrackEditRequest request;
  request.allowLocked = bool_arg(args, "allowLocked");
  request.arcWidths = bool_arg(args, "includeArcs");
  const json* changes = kcore::arg_ptr(args, "changes");
  if (changes && changes->is_array()) {
    if (changes->size() <= kcore::kMaxTrackChanges + 1)
      for (const json& c : *changes) request.asks.push_back(track_ask(c));
    else
      request.asks.resize(changes->size());  // refused by its count alone
    return request;
  }
  std::vector<std::string> ids;
  if (const json* list = kcore::arg_ptr(args, "itemIds"); list && list->is_array()) {
    for (const json& id : *list)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  } else if (const json* id = kcore::arg_ptr(args, "id"); id && id->is_string()) {
    ids.push_back(id->get<std::string>());
  }
  if (ids.size() > 1 && (given(args, "start") || given(args, "end"))) {
    request.refusal = kcore::core_error("invalid_changes",
                                        "start and end apply to one track; use changes:[{id,start,end}] for several");
    return request;
  }
  if (ids.size() > kcore::kMaxTrackChanges) {
    request.asks.resize(ids.size());
    return request;
  }
  for (const std::string& id : ids) {
    kcore::TrackEditAsk ask = track_ask(args);
    ask.id = id.empty() ? std::nullopt : std::optional<std::string>(id);
    request.asks.push_back(std::move(ask));
  }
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
  }
  return reply;
}

}  // namespace modify_track_file

json modify_track(const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace modify_track_file;
  const kcore::TrackEditRequest request = track_edit_request(args);
  RouteEditVerb verb;
  verb.noun = "The track change";
  if (request.arcWidths) verb.detail = kcore::PcbDetail::Geometry;  // the arcs' state is the board's
  verb.dryRunHint = "Checked without editing. Submit with dryRun:false and the same revision to change them as one "
                    "Undo step.";
  verb.plan = [&request](const kcore::Pcb& pcb, const std::string& text,
                         const std::string&) -> kcore::Result<RouteEditPlanned> {
    kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(pcb, text, request);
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
