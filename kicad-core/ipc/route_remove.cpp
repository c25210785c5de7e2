#include "kicad-core/ipc/route_remove.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {
namespace route_remove_file {

using nlohmann::json;

CoreError bad_list() {
  return core_error("invalid_item_ids", "Supply 1..1024 copper itemIds returned by route_net");
}

json xy(const std::optional<PcbPoint>& p) {
  if (!p) return nullptr;
  return {{"x", p->x}, {"y", p->y}};
}

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json net_name(const Pcb& pcb, const NetRef& net) {
  if (net.name) return *net.name;
  if (net.code)
    for (const PcbNet& n : pcb.nets)
      if (n.code == net.code) return n.name;
  return nullptr;
}

json describe(const Pcb& pcb, const std::string& id) {
  for (const PcbSegment& s : pcb.segments)
    if (s.uuid == id)
      return {{"id", id}, {"kind", "track"}, {"net", net_name(pcb, s.net)}, {"layer", opt(s.layer)},
              {"start", xy(s.start)}, {"end", xy(s.end)}, {"width", opt(s.width)}};
  for (const PcbVia& v : pcb.vias)
    if (v.uuid == id)
      return {{"id", id}, {"kind", "via"}, {"net", net_name(pcb, v.net)}, {"position", xy(v.at)},
              {"size", opt(v.size)}, {"drill", opt(v.drill)}};
  return {{"id", id}, {"kind", "arc"}};
}

// Every (uuid "…") and (tstamp "…") value inside an item's text.
bool names_any(std::string_view item, const std::unordered_set<std::string_view>& ids) {
  for (std::string_view head : {std::string_view("(uuid \""), std::string_view("(tstamp \"")}) {
    for (std::size_t at = item.find(head); at != std::string_view::npos; at = item.find(head, at + 1)) {
      const std::size_t from = at + head.size();
      const std::size_t close = item.find('"', from);
      if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ')') continue;
      if (ids.contains(item.substr(from, close - from))) return true;
    }
  }
  return false;
}

bool copper_head(std::string_view item) {
  for (std::string_view head : {"(segment", "(arc", "(via"})
    if (item.starts_with(head) && item.size() > head.size() &&
        (item[head.size()] == ' ' || item[head.size()] == '\n' || item[head.size()] == '\t' ||
         item[head.size()] == '\r' || item[head.size()] == '('))
      return true;
  return false;
}

}  // namespace route_remove_file

namespace route_remove_file {

CutBoard cut_items(std::string_view text, const std::vector<std::string>& ids, bool copper_only) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  CutBoard out;
  out.text.reserve(text.size());
  int depth = 0;
  bool quoted = false;
  std::size_t copied = 0, item_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      if (++depth == 2) item_start = i;
    } else if (c == ')') {
      if (depth == 2) {
        const std::string_view item = text.substr(item_start, i + 1 - item_start);
        if ((!copper_only || copper_head(item)) && names_any(item, wanted)) {
          out.text.append(text.substr(copied, item_start - copied));
          copied = i + 1;
          ++out.cut;
        }
      }
      --depth;
    }
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace route_remove_file

CutBoard cut_copper_items(std::string_view text, const std::vector<std::string>& ids) {
  return route_remove_file::cut_items(text, ids, true);
}

CutBoard cut_root_items(std::string_view text, const std::vector<std::string>& ids) {
  return route_remove_file::cut_items(text, ids, false);
}

namespace route_remove_file {

RouteRemoval ended(RemovalEnd end, nlohmann::json record) {
  return {end, std::make_shared<const nlohmann::json>(std::move(record))};
}

}  // namespace route_remove_file

Result<RouteRemoval> remove_route_live(const RemoveRouteRequest& request, const LiveKicadDirs& dirs) {
  using nlohmann::json;
  using namespace route_remove_file;
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(request.expectedRevision, board->revision); !gate) return gate.error();

  if (!request.itemIds || request.itemIds->empty() || request.itemIds->size() > kMaxRemoveIds) return bad_list();
  const std::vector<std::string>& ids = *request.itemIds;
  const std::set<std::string> distinct(ids.begin(), ids.end());

  Result<std::vector<LiveItem>> items = get_live_items(*session, {kKotPcbTrace, kKotPcbArc, kKotPcbVia});
  if (!items) return items.error();
  std::size_t matched = 0;
  bool locked = false;
  for (const LiveItem& item : *items) {
    const std::optional<std::string> id = live_item_id(item);
    if (!id || !distinct.contains(*id)) continue;
    if (item.kind != LiveKind::Track && item.kind != LiveKind::Arc && item.kind != LiveKind::Via) continue;
    ++matched;
    locked = locked || is_locked_copper(item);
  }
  if (matched != distinct.size() || locked)
    return core_error("invalid_item_ids", "Some IDs are missing, locked, or are not copper; nothing removed");

  if (request.dryRun) {
    json would = json::array();
    for (const std::string& id : ids) would.push_back(describe(board->pcb, id));
    json reply = {{"dryRun", true}, {"mutated", false}, {"revision", board->revision},
                  {"wouldRemove", std::move(would)}};
    if (!request.validate) return ended(RemovalEnd::DryRun, std::move(reply));
    const CutBoard cut = cut_copper_items(board->text, ids);
    if (cut.cut != ids.size()) {
      reply["drc"] = {{"available", false},
                      {"why", std::to_string(cut.cut) + " of " + std::to_string(ids.size()) +
                                  " items were found in the board text"}};
      return ended(RemovalEnd::DryRun, std::move(reply));
    }
    Result<DrcBeforeAfter> both = drc_before_after(dirs.kicad_cli, session->board_path, board->text, cut.text);
    if (!both) {
      reply["drc"] = {{"available", false}, {"errorCode", both.error().code}, {"why", both.error().message}};
      return ended(RemovalEnd::DryRun, std::move(reply));
    }
    reply["unconnectedBefore"] = both->baseline.value("unconnected", json(nullptr));
    reply["unconnectedAfter"] = both->candidate.value("unconnected", json(nullptr));
    Result<json> added = drc_delta(both->baseline, both->candidate);
    reply["newErrors"] = added ? *added : json::array();
    reply["drc"] = std::move(both->candidate);
    return ended(RemovalEnd::DryRun, std::move(reply));
  }

  const std::vector<std::string> to_delete(distinct.begin(), distinct.end());
  LiveCommit committed = commit_live(*session, request.expectedRevision, "Zelk remove route",
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto deleted = delete_items(*s.client, s.document, to_delete);
    if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    // KiCad 9 and 10 name no deleted ids at all; the read-back below checks.
    const DeleteOutcome& outcome = std::get<0>(deleted);
    if (outcome.per_item && std::set<std::string>(outcome.deleted.begin(), outcome.deleted.end()) != distinct)
      return IpcErrorParts{"KiCad did not accept every requested copper deletion", false};
    return std::nullopt;
  });
  if (!committed) return committed.error();

  json reply = {{"mutated", true}, {"source", "live-editor"}, {"removedIds", ids}, {"undoSteps", 1}};
  Result<LiveBoard> back = read_live_board(*session);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    return ended(RemovalEnd::Removed, std::move(reply));
  }
  reply["revision"] = back->revision;
  std::set<std::string> present;
  for (const PcbSegment& s : back->pcb.segments)
    if (s.uuid) present.insert(*s.uuid);
  for (const PcbVia& v : back->pcb.vias)
    if (v.uuid) present.insert(*v.uuid);
  // Arcs are not in the typed board: ask KiCad for them.
  Result<std::vector<LiveItem>> arcs = get_live_items(*session, {kKotPcbArc});
  if (!arcs) {
    reply["postCommitError"] = arcs.error().message;
    return ended(RemovalEnd::Removed, std::move(reply));
  }
  for (const LiveItem& a : *arcs)
    if (a.id) present.insert(*a.id);
  std::vector<std::string> gone;
  for (const std::string& id : distinct)
    if (!present.contains(id)) gone.push_back(id);
  if (gone.size() == distinct.size()) {
    reply["verified"] = true;
  } else {
    reply["removedIds"] = gone;
    reply["postCommitError"] = "Some requested copper remains after commit; inspect the live board";
    reply["verified"] = false;
  }
  return ended(RemovalEnd::Removed, std::move(reply));
}

Result<RouteRemoval> ripup_nets_live(const RipupRequest& request, const LiveKicadDirs& dirs) {
  using nlohmann::json;
  using route_remove_file::ended;
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(request.expectedRevision, board->revision); !gate) return gate.error();
  Result<std::vector<LiveItem>> items = get_live_items(*session, {kKotPcbTrace, kKotPcbArc, kKotPcbVia});
  if (!items) return items.error();

  json per_net = json::object();
  for (const std::string& name : request.nets) per_net[name] = 0;
  std::vector<std::string> lowered;
  for (const std::string& name : request.nets) lowered.push_back(ascii_lower(name));
  std::vector<std::string> ids;
  std::size_t locked_kept = 0;
  for (const LiveItem& item : *items) {
    if (item.kind != LiveKind::Track && item.kind != LiveKind::Arc && item.kind != LiveKind::Via) continue;
    if (!item.net) continue;
    const std::string net = ascii_lower(*item.net);
    auto hit = std::find(lowered.begin(), lowered.end(), net);
    if (hit == lowered.end()) continue;
    const std::string& requested = request.nets[static_cast<std::size_t>(hit - lowered.begin())];
    if (is_locked_copper(item)) {
      ++locked_kept;
      continue;
    }
    const std::optional<std::string> id = live_item_id(item);
    if (!id || id->empty()) continue;
    ids.push_back(*id);
    per_net[requested] = per_net[requested].get<std::int64_t>() + 1;
  }
  if (ids.empty())
    return ended(RemovalEnd::NothingOnNets, json{{"mutated", false}, {"undoSteps", 0}, {"revision", board->revision},
                                                 {"perNet", per_net}, {"lockedKept", locked_kept}});
  RemoveRouteRequest removal;
  removal.target = request.target;
  removal.expectedRevision = request.expectedRevision;
  if (ids.size() <= kMaxRemoveIds) removal.itemIds = std::move(ids);
  removal.dryRun = request.dryRun;
  removal.validate = request.validate;
  Result<RouteRemoval> removed = remove_route_live(removal, dirs);
  if (!removed) return removed.error();
  json record = *removed->record;
  record["nets"] = request.nets;
  record["perNet"] = per_net;
  record["lockedKept"] = locked_kept;
  return ended(removed->end, std::move(record));
}

}  // namespace kcore::ipc
