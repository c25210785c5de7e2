#include "kicad-core/ipc/live_zones.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/zone_encode.h"
#include "kicad-core/ipc/zone_settings.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {

namespace live_zones_detail {

using nlohmann::json;

CoreError unchanged(CoreError e) { return with_detail(std::move(e), "mutated", false); }

// KiCad's DRC of the live text and of the candidate (each run fills the
// zones first): the candidate's summary, or the refusal of what it adds.
Result<json> zone_drc(const LiveKicadDirs& dirs, const IpcSession& session, const std::string& live_text,
                      const std::string& candidate, const std::string& refusal) {
  Result<DrcBeforeAfter> both = drc_before_after(dirs.kicad_cli, session.board_path, live_text, candidate);
  if (!both) return both.error();
  Result<json> added = drc_delta(both->baseline, both->candidate);
  if (!added) return added.error();
  if (!added->empty()) return unchanged(with_detail(core_error("drc_rejected", refusal), "violations", *added));
  return std::move(both->candidate);
}

// The created items' zone ids, in KiCad's order.
std::vector<std::string> created_zone_ids(const ItemResults& results) {
  std::vector<std::string> ids;
  for (const ItemResult& r : results.items)
    if (r.item)
      if (std::optional<std::string> id = pb::zone_id_of_item(r.item->value)) ids.push_back(*id);
  return ids;
}

std::size_t created_count(const ItemResults& results) {
  std::size_t ok = 0;
  for (const ItemResult& r : results.items) ok += r.code == 1 ? 1 : 0;
  return ok;
}

// CreateItems of the encoded zones inside an open commit: a short count is a
// failure, so the commit is dropped.
std::optional<IpcErrorParts> create_zones(IpcSession& s, const std::vector<AnyMessage>& items,
                                          const std::string& short_message, ItemResults& out) {
  auto created = create_items(*s.client, s.document, items);
  if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
  out = std::get<0>(std::move(created));
  if (created_count(out) != items.size()) return IpcErrorParts{short_message, false};
  return std::nullopt;
}

// KiCad pushes its own "Fill Zones" Undo step when the fill changed the
// board; undoing the edit then takes one more step.
int fill_undo_steps(const std::optional<std::string>& before, const SettleResult& settled) {
  return before && settled.revision && *settled.revision != *before ? 1 : 0;
}

AnyMessage zone_any(pb::Bytes value) { return AnyMessage{any_type_url(kZoneTypeName), std::move(value)}; }

// ---- the zone plan ----

// Only the first `locked` child counts; a `teardrop` child anywhere among the
// zone's own children makes it one, whatever `locked` said before it.
bool owned_zone_locked(const SexprNode& zone) {
  bool locked_seen = false;
  for (const SexprNode& c : sexpr_children(zone)) {
    if (!c.is_list()) continue;
    if (sexpr_head_is(c, "teardrop")) return true;
    if (!locked_seen && sexpr_head_is(c, "locked")) {
      locked_seen = true;
      if (sexpr_arg(c, 0).value_or("yes") != "no") return true;
    }
  }
  return false;
}

struct LiveZoneNode {
  std::string id, name;
  const SexprNode* node = nullptr;
};

std::vector<LiveZoneNode> live_zone_nodes(const SexprDoc& doc) {
  std::vector<LiveZoneNode> out;
  for (const SexprNode& c : sexpr_children(doc.root))
    if (c.is_list() && sexpr_head_is(c, "zone"))
      out.push_back({sexpr_uuid_child(c).value_or(""), sexpr_child_value(c, "name").value_or(""), &c});
  return out;
}

}  // namespace live_zones_detail

Result<AddedZones> add_zone_live(const AddZoneRequest& request, const LiveKicadDirs& dirs) {
  using namespace live_zones_detail;
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(request.expectedRevision, board->revision); !gate) return gate.error();
  Result<std::vector<ZoneSpec>> specs = request.zones(board->pcb);
  if (!specs) return unchanged(specs.error());

  AddedZones out;
  out.startRevision = board->revision;
  out.zones = *specs;
  if (request.validate) {
    std::vector<std::string> texts;
    for (const ZoneSpec& z : *specs) texts.push_back(zone_sexpr(z, board->pcb.nets_by_name));
    Result<json> drc = zone_drc(dirs, *session, board->text, append_board_items(board->text, texts),
                                "The zone adds DRC errors once filled; no live copper was changed");
    if (!drc) return drc.error();
    out.drc = std::make_shared<const json>(std::move(*drc));
  }
  if (request.dryRun) {
    out.dryRun = true;
    return out;
  }
  Result<std::vector<LiveNet>> nets = ipc_result(get_nets(*session->client, session->document));
  if (!nets) return nets.error();
  std::vector<AnyMessage> items;
  std::string label;
  for (std::size_t i = 0; i < specs->size(); ++i) {
    const ZoneSpec& z = (*specs)[i];
    const std::string net_name = z.net ? z.net->name : std::string();
    std::int64_t code = 0;
    // A keepout takes net code 0 without a lookup: KiCad lists no net named "".
    if (z.kind == ZoneSpec::Kind::CopperPour) {
      const LiveNet* net = find_live_net(*nets, net_name);
      if (!net)
        return unchanged(core_error("unknown_net", "The live board has no net named '" + net_name + "'"));
      code = net->code;
    }
    Result<std::vector<std::int32_t>> layers = zone_board_layers(z, "KiCad has no layer named ");
    if (!layers) return layers.error();
    items.push_back(zone_any(encode_zone(z, *layers, code)));
    label += (i ? ", " : "") + net_name;
  }

  ItemResults created;
  LiveCommit committed = commit_live(*session, request.expectedRevision, "Zelk zone " + label, [&](IpcSession& s) {
    return create_zones(s, items, "KiCad did not create every requested zone", created);
  });
  if (!committed) return committed.error();

  out.itemIds = created_zone_ids(created);
  if (out.itemIds.size() != items.size())
    out.postCommitError = "KiCad answered with " + std::to_string(out.itemIds.size()) + " zone ids for " +
                          std::to_string(items.size()) + " zones";
  if (request.refill && !out.itemIds.empty()) {
    const std::optional<std::string> before = settle_read_revision(*session);
    auto refilled = refill_zones(*session->client, session->document, {});
    if (!ipc_ok(refilled)) {
      out.postCommitError = "zones created but not filled: " + std::get<1>(refilled).description();
    } else {
      const SettleResult settled =
          wait_for_revision_settle(before.value_or(""), [&] { return settle_read_revision(*session); });
      out.refilled = out.revisionSettled = settled.settled;
      out.refillUndoSteps = fill_undo_steps(before, settled);
    }
  }
  Result<std::string> now = live_board_revision(*session);
  if (!now) {
    out.postCommitError = now.error().message;
    return out;
  }
  out.revision = *now;
  if (std::optional<CommitSave> saved = save_after_commit(*session, request.save)) {
    out.saved = saved->saved;
    if (saved->error) out.postCommitError = *saved->error;
    out.save = *saved;
  }
  return out;
}

Result<AppliedZonePlan> apply_zone_plan_live(const ZonePlanTarget& where, const Result<ZonePlanRequest>& request,
                                             const LiveKicadDirs& dirs) {
  using namespace live_zones_detail;
  if (!where.expectedRevision || where.expectedRevision->empty())
    return with_reason(core_error("revision_required", "Read the zone state first and pass its expectedRevision"),
                       BoardReason::zone_revision_missing);
  Result<IpcSession> session = open_live_board(where.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(where.expectedRevision, board->revision); !gate) return gate.error();
  if (!request) return request.error();
  const ZonePlanRequest& plan = *request;
  std::vector<ZoneSpec> planned;
  if (!plan.zonesEmpty) {
    Result<std::vector<ZoneSpec>> specs = plan.zones(board->pcb);
    if (!specs) return unchanged(specs.error());
    planned = std::move(*specs);
  }
  Result<SexprDoc> doc = parse_sexpr_file(board->text);
  if (!doc) return zone_plan_refused(doc.error().message);
  const std::vector<LiveZoneNode> live = live_zone_nodes(*doc);
  const std::vector<std::string>& owned_list = plan.ownedItemIds;
  const std::set<std::string> owned(owned_list.begin(), owned_list.end());
  for (const std::string& id : owned_list) {
    auto it = std::find_if(live.begin(), live.end(), [&](const LiveZoneNode& z) { return z.id == id; });
    if (it == live.end()) return zone_plan_refused("owned ID " + id + " is not a live zone");
    if (owned_zone_locked(*it->node)) return zone_plan_refused("owned zone " + id + " is locked or a teardrop");
  }

  AppliedZonePlan out;
  out.startRevision = board->revision;
  std::vector<std::string> create_texts;
  std::set<std::string> names;
  for (const ZoneSpec& z : planned) {
    if (z.name.empty() || !names.insert(z.name).second)
      return zone_plan_refused("every planned zone requires a unique nonempty name");
    std::vector<const LiveZoneNode*> same;
    for (const LiveZoneNode& l : live)
      if (l.name == z.name) same.push_back(&l);
    if (same.size() > 1 || (same.size() == 1 && !owned.contains(same[0]->id)))
      return zone_plan_refused("zone name " + json_string_literal(z.name) + " is ambiguous or belongs to an unowned zone");
    std::string text = zone_sexpr(z, board->pcb.nets_by_name);
    Result<SexprNode> node = parse_sexpr_snippet(text);
    if (!node) return zone_plan_refused(node.error().message);
    if (same.size() == 1 && zone_definition_json(*same[0]->node) == zone_definition_json(*node)) {
      out.unchangedIds.push_back(same[0]->id);
      continue;
    }
    out.creates.push_back(z);
    create_texts.push_back(std::move(text));
  }
  for (const std::string& id : owned_list)
    if (std::find(out.unchangedIds.begin(), out.unchangedIds.end(), id) == out.unchangedIds.end())
      out.removedIds.push_back(id);
  if (out.removedIds.empty() && out.creates.empty()) return out;

  std::vector<SexprNode>& top = root_children_mut(*doc);
  std::erase_if(top, [&](const SexprNode& c) {
    return c.is_list() && sexpr_head_is(c, "zone") &&
           std::find(out.removedIds.begin(), out.removedIds.end(), sexpr_uuid_child(c).value_or("")) !=
               out.removedIds.end();
  });
  const std::string candidate = append_board_items(sexpr_to_text(*doc), create_texts);
  Result<json> drc = zone_drc(dirs, *session, board->text, candidate, "Full zone plan adds native DRC errors; nothing changed");
  if (!drc) return drc.error();
  out.drc = std::make_shared<const json>(std::move(*drc));
  if (plan.dryRun) {
    out.outcome = AppliedZonePlan::Outcome::DryRun;
    return out;
  }

  std::vector<AnyMessage> items;
  {
    Result<std::vector<LiveNet>> nets = ipc_result(get_nets(*session->client, session->document));
    if (!nets) return nets.error();
    for (const ZoneSpec& z : out.creates) {
      std::int64_t code = 0;
      if (z.kind == ZoneSpec::Kind::CopperPour) {
        const std::string name = z.net ? z.net->name : std::string();
        const LiveNet* net = find_live_net(*nets, name);
        if (!net) return core_error("unknown_net", "No native net " + json_string_literal(name));
        code = net->code;
      }
      Result<std::vector<std::int32_t>> layers = zone_board_layers(z, "");
      if (!layers) return layers.error();
      items.push_back(zone_any(encode_zone(z, *layers, code)));
    }
  }
  ItemResults created;
  LiveCommit committed = commit_live(*session, where.expectedRevision, "Zelk apply zone plan",
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    if (!out.removedIds.empty()) {
      auto deleted = delete_items(*s.client, s.document, out.removedIds);
      if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    }
    if (items.empty()) return std::nullopt;
    return create_zones(s, items, "Not every planned zone was created; rollback requested", created);
  });
  if (!committed) return committed.error();

  out.outcome = AppliedZonePlan::Outcome::Committed;
  out.itemIds = created_zone_ids(created);
  if (out.itemIds.size() != out.creates.size())
    out.postCommitError = "Native creation returned incomplete zone IDs; inspect the board before any retry";
  if (!out.removedIds.empty()) {
    auto listed = get_items(*session->client, session->document, {kKotPcbZone});
    if (!ipc_ok(listed)) {
      out.deletionError = std::get<1>(listed).description();
      out.deletionFailed = true;
    } else {
      std::vector<std::string> remaining;
      for (const AnyMessage& any : std::get<0>(listed))
        if (std::optional<std::string> id = pb::zone_id_of_item(any.value);
            id && std::find(out.removedIds.begin(), out.removedIds.end(), *id) != out.removedIds.end())
          remaining.push_back(*id);
      out.deletionVerified = remaining.empty();
      if (!remaining.empty()) {
        out.remainingIds = std::move(remaining);
        out.deletionFailed = true;
      }
    }
  }
  Result<std::string> now = live_board_revision(*session);
  if (now) out.revision = *now;
  else out.postCommitError = now.error().message;
  if (std::optional<CommitSave> saved = save_after_commit(*session, plan.save)) {
    out.saved = saved->saved;
    if (saved->error) out.postCommitError = *saved->error;
    out.save = *saved;
  }
  return out;
}

namespace live_zones_detail {

ZoneSettingsChange settings_change(const PourChange& pour, const LiveNet* net) {
  ZoneSettingsChange c;
  c.connection = pour.connection;
  c.thermalsOn = pour.thermalsOn;
  c.spokeMm = pour.spokeMm;
  c.gapMm = pour.gapMm;
  c.clearanceMm = pour.clearanceMm;
  c.minWidthMm = pour.minWidthMm;
  c.keepIslands = pour.keepIslands;
  if (pour.priority && *pour.priority >= 0) c.priority = static_cast<std::uint64_t>(*pour.priority);
  if (pour.net) c.net = ZoneSettingsChange::Net{net ? net->code : 0, *pour.net};
  return c;
}

// The pour settings of every zone of a board text, keepouts left out.
json read_back_pours(const std::string& text) {
  json zones = json::array();
  Result<SpanDoc> doc = parse_board_spans(text);
  if (!doc) return zones;
  for (const SpanNode* z : board_pour_zones(doc->children())) zones.push_back(pour_zone_json(*z));
  return zones;
}

}  // namespace live_zones_detail

Result<LiveEdited> edit_pours_live(IpcSession& session, const LiveEditSwitches& switches, bool refill,
                                   const std::string& revision, const BoardEditResult& plan,
                                   const EditPoursRequest& pours) {
  using namespace live_zones_detail;
  constexpr LiveCommitKind kKind = LiveCommitKind::UpdatePours;
  const json& record = plan.record_or_empty();
  const json edited = record.value("edited", json::array());
  json reply = {{"source", "live-editor"}, {"mutated", false}, {"undoSteps", 0}, {"revision", revision},
                {"edited", edited}};
  if (switches.dryRun) {
    reply["dryRun"] = true;
    return live_edited(std::move(reply), kKind, LiveEnd::DryRun);
  }
  Result<std::vector<AnyMessage>> zones = ipc_result(get_items(*session.client, session.document, {kKotPcbZone}));
  if (!zones) return zones.error();
  Result<std::vector<LiveNet>> nets = ipc_result(get_nets(*session.client, session.document));
  if (!nets) return nets.error();
  std::vector<AnyMessage> updates;
  for (const json& e : edited) {
    if (e.value("before", json()) == e.value("after", json())) continue;
    const std::size_t entry = e.value("entry", std::size_t{0});
    if (entry >= pours.pours.size()) continue;
    const PourChange& pour = pours.pours[entry];
    const std::string id = e.value("id", std::string());
    auto zone = std::find_if(zones->begin(), zones->end(),
                             [&](const AnyMessage& z) { return pb::zone_id_of_item(z.value) == id; });
    if (zone == zones->end()) return unchanged(core_error("pour_not_found", "the PCB editor holds no zone " + id));
    const LiveNet* net = nullptr;
    if (pour.net && !pour.net->empty()) {
      net = find_live_net(*nets, *pour.net);
      if (!net) return unchanged(core_error("unknown_net", "The live board has no net named '" + *pour.net + "'"));
    }
    pb::PbResult<pb::Bytes> rewritten = rewrite_zone_settings(zone->value, settings_change(pour, net));
    if (!pb::pb_ok(rewritten)) return unchanged(core_error("zone_undecodable", pb::pb_error_text(rewritten)));
    updates.push_back(AnyMessage{zone->type_url, std::get<0>(std::move(rewritten))});
  }
  if (updates.empty()) return live_edited(std::move(reply), kKind, LiveEnd::Unchanged);
  // The caller's revision (or the board's as read) was checked when the edit
  // was planned; here the board is checked against the text the plan read.
  LiveCommit committed = commit_live(session, revision, plan.undoLabel,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto updated = update_items(*s.client, s.document, updates);
    if (!ipc_ok(updated)) return ipc_error_parts(std::get<1>(updated));
    const std::size_t ok = created_count(std::get<0>(updated));
    if (ok != updates.size())
      return IpcErrorParts{"KiCad updated " + std::to_string(ok) + " of " + std::to_string(updates.size()) +
                               " zones; rollback requested",
                           false};
    return std::nullopt;
  });
  if (!committed && committed.error().code == "stale_board")
    return unchanged(core_error("stale_board", "the board changed while the edit was prepared; nothing was changed"));
  if (!committed) return committed.error();

  reply["boardPath"] = session.board_path;
  reply["mutated"] = true;
  reply["undoSteps"] = 1;
  reply["refilled"] = false;
  if (refill) {
    const std::optional<std::string> before = settle_read_revision(session);
    auto refilled = refill_zones(*session.client, session.document, {});
    if (!ipc_ok(refilled)) {
      reply["refillError"] = "edited but not refilled: " + std::get<1>(refilled).description();
    } else {
      const SettleResult settled =
          wait_for_revision_settle(before.value_or(""), [&] { return settle_read_revision(session); });
      reply["refilled"] = settled.settled;
      reply["refillUndoSteps"] = fill_undo_steps(before, settled);
    }
  }
  // The Undo step stands whatever the read-back says.
  Result<LiveBoard> board = read_live_board(session);
  if (!board) {
    reply["verified"] = false;
    reply["postCommitError"] = "edited, but the board could not be read back: " + board.error().message;
    reply.erase("revision");
    return live_edited(std::move(reply), kKind, LiveEnd::Unread);
  }
  reply["revision"] = board->revision;
  const json readback = read_back_pours(board->text);
  bool verified = true;
  for (const json& e : edited) {
    const bool found = std::any_of(readback.begin(), readback.end(), [&](const json& z) {
      return z.value("id", json()) == e.value("id", json()) && z == e.value("after", json());
    });
    verified = verified && found;
  }
  reply["verified"] = verified;
  if (!verified) reply["readback"] = readback;
  if (Result<json> state = pour_state(board->text, true, false)) reply["pourState"] = std::move(*state);
  return live_edited(std::move(reply), kKind, verified ? LiveEnd::Committed : LiveEnd::Unverified);
}

}  // namespace kcore::ipc
