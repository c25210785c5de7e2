#include "kicad-core/ipc/copper_commit.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {
namespace copper_commit_file {

using nlohmann::json;

constexpr std::int32_t kFrontCu = 3;
constexpr std::int32_t kBackCu = 34;

std::string net_message(const LiveNet& net) {
  std::string code;
  pb::pb_write_varint_field(code, 1, static_cast<std::uint64_t>(net.code));
  std::string out;
  pb::pb_write_bytes(out, 1, code);
  pb::pb_write_bytes(out, 2, net.name);
  return out;
}

std::string distance(std::int64_t nm) { return pb::pb_encode_distance(nm); }

std::string track_message(const PlannedSegment& s, std::int32_t layer, const LiveNet& net) {
  std::string out;
  pb::pb_write_bytes(out, 1, pb::fresh_kiid_message());
  pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(mm_to_nm(s.startX), mm_to_nm(s.startY)));
  pb::pb_write_bytes(out, 3, pb::pb_encode_vector2(mm_to_nm(s.endX), mm_to_nm(s.endY)));
  pb::pb_write_bytes(out, 4, distance(mm_to_nm(s.width)));
  pb::pb_write_varint_field(out, 5, 1);  // unlocked
  pb::pb_write_varint_field(out, 6, static_cast<std::uint64_t>(layer));
  pb::pb_write_bytes(out, 7, net_message(net));
  return out;
}

std::string via_message(const PlannedVia& v, const LiveNet& net) {
  std::string drill;
  pb::pb_write_varint_field(drill, 1, kFrontCu);
  pb::pb_write_varint_field(drill, 2, kBackCu);
  pb::pb_write_bytes(drill, 3, pb::pb_encode_vector2(mm_to_nm(v.drill), mm_to_nm(v.drill)));
  std::string copper;
  pb::pb_write_varint_field(copper, 1, kFrontCu);
  pb::pb_write_varint_field(copper, 2, 1);  // circle
  pb::pb_write_bytes(copper, 3, pb::pb_encode_vector2(mm_to_nm(v.size), mm_to_nm(v.size)));
  std::string stack;
  pb::pb_write_bytes(stack, 3, drill);
  pb::pb_write_bytes(stack, 5, copper);
  std::string out;
  pb::pb_write_bytes(out, 1, pb::fresh_kiid_message());
  pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(mm_to_nm(v.x), mm_to_nm(v.y)));
  pb::pb_write_bytes(out, 3, stack);
  pb::pb_write_varint_field(out, 4, 1);  // unlocked
  pb::pb_write_bytes(out, 5, net_message(net));
  pb::pb_write_varint_field(out, 6, 1);  // through
  return out;
}

CoreError unknown_live_net(const std::string& name) {
  return with_detail(core_error("unknown_net", "The live board has no net named '" + name + "'"), "mutated", false);
}

}  // namespace copper_commit_file

Result<std::int32_t> board_layer_by_name(std::string_view name) {
  if (std::optional<std::int32_t> v = board_layer_of_name(trim_ws(std::string(name)))) return *v;
  return core_error("unknown_layer", "KiCad has no layer named " + std::string(name));
}

Result<std::vector<AnyMessage>> copper_items_to_kiapi(const PlannedCopper& plan, const LiveNet& net) {
  for (const char* fixed : {"F.Cu", "B.Cu"})
    if (Result<std::int32_t> v = board_layer_by_name(fixed); !v) return v.error();
  std::vector<AnyMessage> out;
  for (const PlannedSegment& s : plan.segments) {
    Result<std::int32_t> layer = board_layer_by_name(s.layer);
    if (!layer) return layer.error();
    out.push_back({any_type_url("kiapi.board.types.Track"), copper_commit_file::track_message(s, *layer, net)});
  }
  for (const PlannedVia& v : plan.vias)
    out.push_back({any_type_url("kiapi.board.types.Via"), copper_commit_file::via_message(v, net)});
  return out;
}

Result<nlohmann::json> validate_live_route_edit(const LiveKicadDirs& dirs, const std::string& board_path,
                                                const std::string& live_text, const std::string& candidate_text,
                                                bool validate, const std::string& subject) {
  using nlohmann::json;
  if (!validate) return json{{"skipped", true}, {"why", "validate:false"}};
  Result<DrcGatePass> checked =
      drc_gate_record({dirs.kicad_cli, board_path, live_text, candidate_text, subject, DrcGateWrite::live_copper});
  if (!checked) return checked.error();
  return *checked->verdict;
}

Result<std::vector<std::string>> commit_created_copper(IpcSession& session, const std::optional<std::string>& expected,
                                                       const std::vector<const PlannedCopper*>& groups,
                                                       const std::string& undo_label, std::size_t batch_items,
                                                       const std::vector<std::string>& removed_first,
                                                       std::string_view created_noun) {
  Result<std::vector<LiveNet>> nets = ipc_result(get_nets(*session.client, session.document));
  if (!nets) return nets.error();
  std::vector<AnyMessage> items;
  for (const PlannedCopper* group : groups) {
    const LiveNet* net = nullptr;
    for (const LiveNet& n : *nets)
      if (n.name == group->netName) {
        net = &n;
        break;
      }
    if (!net) return copper_commit_file::unknown_live_net(group->netName);
    Result<std::vector<AnyMessage>> converted = copper_items_to_kiapi(*group, *net);
    if (!converted) return converted.error();
    for (AnyMessage& m : *converted) items.push_back(std::move(m));
  }
  std::vector<std::string> ids;
  const std::size_t batch = std::max<std::size_t>(batch_items, 1);
  LiveCommit committed = commit_live(session, expected, undo_label, [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    if (!removed_first.empty()) {
      auto deleted = delete_items(*s.client, s.document, removed_first);
      if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    }
    const IpcErrorParts incomplete{"KiCad did not create every " + std::string(created_noun), false};
    for (std::size_t from = 0; from < items.size(); from += batch) {
      const std::size_t to = std::min(items.size(), from + batch);
      // One batch (the usual case) is sent as it is, without a copy.
      std::vector<AnyMessage> copied;
      if (from > 0 || to < items.size())
        copied.assign(items.begin() + static_cast<std::ptrdiff_t>(from), items.begin() + static_cast<std::ptrdiff_t>(to));
      const std::vector<AnyMessage>& part = copied.empty() ? items : copied;
      auto created = create_items(*s.client, s.document, part);
      if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
      const ItemResults& results = std::get<0>(created);
      if (results.items.size() != part.size()) return incomplete;
      for (const ItemResult& r : results.items) {
        std::optional<std::string> id = r.item ? decode_live_item(*r.item).id : std::nullopt;
        if (!id || id->empty()) return incomplete;
        ids.push_back(*id);
      }
    }
    return std::nullopt;
  });
  if (!committed) return committed.error();
  return ids;
}

void after_route_edit_commit(IpcSession& session, bool save, nlohmann::json& reply) {
  Result<std::string> revision = live_board_revision(session);
  if (!revision) {
    reply["postCommitError"] = revision.error().message;
    return;
  }
  reply["revision"] = *revision;
  if (std::optional<CommitSave> saved = save_after_commit(session, save)) {
    if (saved->saved) reply["saved"] = true;
    else reply["postCommitError"] = saved->error.value_or("SaveDocument failed");
    add_format_change(reply, *saved);
  }
}

Result<nlohmann::json> commit_live_copper(const LiveKicadDirs& dirs, IpcSession& session,
                                          const LiveEditSwitches& switches, const LiveBoard& snapshot,
                                          const PlannedCopper& plan, const std::string& undo_label,
                                          const std::string& subject) {
  using nlohmann::json;
  json drc = nullptr;
  if (switches.validate) {
    Result<json> checked = validate_live_route_edit(dirs, session.board_path, snapshot.text,
                                                    append_board_items(snapshot.text, plan.itemTexts), true,
                                                    subject);
    if (!checked) return checked.error();
    drc = std::move(*checked);
  }
  const json plan_json = net_routing_json(plan);
  if (switches.dryRun) {
    json reply = {{"dryRun", true}, {"mutated", false}, {"revision", snapshot.revision}, {"drc", std::move(drc)}};
    merge_json_object(reply, plan_json);
    return reply;
  }
  Result<std::vector<std::string>> ids = commit_created_copper(session, switches.expectedRevision, {&plan}, undo_label);
  if (!ids) return ids.error();
  json reply = {{"mutated", true}, {"source", "live-editor"}, {"itemIds", *ids},
                {"undoSteps", 1}, {"drc", std::move(drc)}, {"saved", false}};
  merge_json_object(reply, plan_json);
  // The read-back: every created id is a track or via of the live board now.
  Result<LiveBoard> back = read_live_board(session);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    return reply;
  }
  reply["revision"] = back->revision;
  // KiCad hands copper that touches another net's pad that net on commit:
  // the read-back names every new item that did not keep the plan's net.
  std::map<std::string, std::string> net_of;
  for (const PcbSegment& s : back->pcb.segments)
    if (s.uuid) net_of[*s.uuid] = s.net.name.value_or("");
  for (const PcbVia& v : back->pcb.vias)
    if (v.uuid) net_of[*v.uuid] = v.net.name.value_or("");
  bool all_present = true;
  json renamed = json::array();
  for (const std::string& id : *ids) {
    auto it = net_of.find(id);
    if (it == net_of.end()) all_present = false;
    else if (back->pcb.nets_by_name && it->second != plan.netName)
      renamed.push_back({{"id", id}, {"net", it->second}});
  }
  reply["verified"] = all_present && renamed.empty();
  if (!all_present) reply["postCommitError"] = "Some created copper is missing from the live board after the commit";
  if (!renamed.empty()) {
    reply["netChanged"] = std::move(renamed);
    reply["postCommitError"] = "KiCad gave some new copper another net: it touches that net's pads or copper. Undo "
                               "the step (it is one Undo step) and route around it.";
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, switches.save)) {
    if (saved->saved) reply["saved"] = true;
    else reply["postCommitError"] = saved->error.value_or("SaveDocument failed");
    add_format_change(reply, *saved);
  }
  return reply;
}

Result<nlohmann::json> route_net_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                      const LiveEditSwitches& switches, const Result<RouteRequest>& request) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(switches.expectedRevision, board->revision); !gate) return gate.error();
  // A refused argument answers where the plan would have; the editor's board
  // has the project beside its file: its net classes give the via.
  Result<PlannedCopper> plan = plan_requested_route(board->pcb, target.filePath.value_or(""), request);
  if (!plan) return plan.error();
  return commit_live_copper(dirs, *session, switches, *board, *plan, "Zelk route " + plan->netName);
}

}  // namespace kcore::ipc
