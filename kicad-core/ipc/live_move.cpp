#include "kicad-core/ipc/live_move.h"

#include "kicad-core/board_edit/silk_compare.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/silk_compare.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/fp_transform.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/placement/boxes.h"

namespace kcore::ipc {

using json = nlohmann::json;

namespace live_move_file {

// The footprint message with its layer set.
std::string with_layer(const std::string& bytes, std::int32_t layer) {
  auto r = pb::pb_rewrite_message(bytes, [](std::uint32_t f, std::uint8_t, pb::Slice) -> pb::Decision {
    return f == 4 ? pb::Decision(pb::Drop{}) : pb::Decision(pb::Keep{});
  });
  std::string out = pb::pb_ok(r) ? std::get<0>(std::move(r)) : bytes;
  pb::pb_write_varint_field(out, 4, static_cast<std::uint64_t>(layer));
  return out;
}

// Did the body move with the anchor: (children record, message when not).
std::pair<json, std::string> children_check(const LiveMovePlan& m, const Pcb& before, const PcbFootprint& now) {
  const PcbFootprint* old = nullptr;
  for (const PcbFootprint& f : before.footprints)
    if (f.reference == m.ref) {
      old = &f;
      break;
    }
  if (!old) return {nullptr, m.ref + " was not on the board before the move"};
  const double ax = now.at ? now.at->x : 0, ay = now.at ? now.at->y : 0;
  const double ar = now.at ? now.at->rotation.value_or(0) : 0;
  std::string method;
  double ex = 0, ey = 0;
  std::optional<std::pair<double, double>> actual;
  if (m.courtyardSource == "courtyard") {
    method = "courtyardCentre";
    ex = (m.courtyardAfter.minX + m.courtyardAfter.maxX) * 0.5;
    ey = (m.courtyardAfter.minY + m.courtyardAfter.maxY) * 0.5;
    const FootprintBox b = footprint_box(now, ax, ay, ar);
    if (b.source == "courtyard") actual = std::make_pair((b.box.minX + b.box.maxX) * 0.5, (b.box.minY + b.box.maxY) * 0.5);
  } else {
    const PcbPad* pad = nullptr;
    for (const PcbPad& p : old->pads)
      if (p.x && p.y) {
        pad = &p;
        break;
      }
    if (pad) {
      method = "firstPad";
      const PcbPoint e = local_to_board({*pad->x, *pad->y}, m.target.x, m.target.y, m.target.rotation);
      ex = e.x, ey = e.y;
      for (const PcbPad& p : now.pads)
        if (p.number == pad->number) {
          if (p.x && p.y) {
            const PcbPoint a = local_to_board({*p.x, *p.y}, ax, ay, ar);
            actual = std::make_pair(a.x, a.y);
          }
          break;
        }
    } else {
      method = "position";
      ex = m.target.x, ey = m.target.y;
      actual = std::make_pair(ax, ay);
    }
  }
  json rec = {{"method", method}, {"expected", {ex, ey}}, {"actual", nullptr}, {"deltaMm", nullptr}, {"ok", false}};
  if (!actual)
    return {rec, m.ref + " " + method + " expected (" + shortest_number(ex) + ", " + shortest_number(ey) +
                     ") but the read-back footprint has nothing to compare"};
  const double delta = std::hypot(actual->first - ex, actual->second - ey);
  const double delta_mm = std::round(delta * 1e6) / 1e6;
  rec["actual"] = {actual->first, actual->second};
  rec["deltaMm"] = delta_mm;
  rec["ok"] = delta <= 0.01;
  if (delta <= 0.01) return {rec, ""};
  return {rec, m.ref + " " + method + " expected (" + shortest_number(ex) + ", " + shortest_number(ey) + ") got (" +
                   shortest_number(actual->first) + ", " + shortest_number(actual->second) + "), off by " +
                   shortest_number(delta_mm) + " mm"};
}

}  // namespace live_move_file

Result<LiveEdited> commit_moves_live(IpcSession& session, const LiveEditSwitches& switches,
                                     const kcore::LiveBoard& board, const MoveFootprintsOps& ops) {
  const MovePlan& plan = *ops.plan;
  const Pcb& before = *ops.before;
  const json report = move_report(plan);
  LiveEdited edited;
  edited.kind = LiveCommitKind::MoveFootprints;
  auto ended = [&](json reply, LiveEnd end) {
    edited.end = end;
    if (reply.contains("revision") && reply["revision"].is_string()) edited.revision = reply["revision"].get<std::string>();
    edited.reply = std::make_shared<const json>(std::move(reply));
    return edited;
  };
  if (switches.dryRun) {
    json reply = {{"dryRun", true}, {"mutated", false}, {"revision", board.revision},
                  {"source", "live-editor"}, {"undoSteps", 0}};
    merge_json_object(reply, report);
    return ended(std::move(reply), LiveEnd::DryRun);
  }
  std::vector<std::string> ids;
  for (const LiveMovePlan& m : plan.moves) ids.push_back(m.uuid);
  Result<std::vector<AnyMessage>> items = ipc_result(get_items_by_id(*session.client, session.document, ids));
  if (!items) return with_detail(items.error(), "mutated", false);
  std::vector<AnyMessage> updates;
  for (const LiveMovePlan& m : plan.moves) {
    if (m.flipped || m.targetSide != m.side) return refuse_side_change(m.ref, m.side, m.targetSide);
    const AnyMessage* found = nullptr;
    for (const AnyMessage& item : *items)
      if (item_kiid(item) == m.uuid) {
        found = &item;
        break;
      }
    if (!found || found->type_name() != "kiapi.board.types.FootprintInstance")
      return with_reason(with_detail(core_error("footprint_not_found", "The live board has no footprint with id " +
                                                                           m.uuid + " (" + m.ref + ")"),
                                     "mutated", false),
                         BoardReason::live_footprint_missing);
    Result<std::string> moved =
        move_footprint_message(found->value, {mm_to_nm(m.target.x), mm_to_nm(m.target.y), m.target.rotation}, m.ref);
    if (!moved) return moved.error();
    std::optional<std::int32_t> layer = board_layer_of_name(m.targetSide);
    if (!layer) return core_error("unknown_layer", "KiCad has no layer named " + m.targetSide);
    updates.push_back({found->type_url, live_move_file::with_layer(*moved, *layer)});
  }
  LiveCommit committed = commit_live(session, switches.expectedRevision, plan.undoLabel,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto r = update_items(*s.client, s.document, updates);
    if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
    std::size_t ok = 0;
    for (const ItemResult& item : std::get<0>(r).items) ok += item.code == 1 ? 1 : 0;
    if (ok != updates.size()) return IpcErrorParts{"KiCad did not update every requested footprint", false};
    return std::nullopt;
  });
  if (!committed) return committed.error();

  json reply = {{"mutated", true}, {"source", "live-editor"}, {"undoSteps", 1}, {"saved", false}};
  merge_json_object(reply, report);
  Result<LiveBoard> back = read_live_board(session);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    return ended(std::move(reply), LiveEnd::Unread);
  }
  reply["revision"] = back->revision;
  // The closed polygons KiCad stored without their repeated closing point.
  std::vector<std::string> moved_ids;
  for (const LiveMovePlan& m : plan.moves) moved_ids.push_back(m.uuid);
  const std::vector<DroppedClosingPoints> dropped = dropped_closing_points(board.text, back->text, moved_ids);
  if (!dropped.empty()) {
    json list = json::array();
    for (const DroppedClosingPoints& d : dropped) {
      json ref = nullptr;
      for (const LiveMovePlan& m : plan.moves)
        if (m.uuid == d.id) {
          ref = m.ref;
          break;
        }
      list.push_back({{"id", d.id}, {"dropped", d.dropped}, {"ref", std::move(ref)}});
    }
    reply["closingVerticesDroppedByKiCad"] = std::move(list);
  }
  bool verified = true;
  std::vector<std::string> messages;
  json after = json::array();
  for (const LiveMovePlan& m : plan.moves) {
    const PcbFootprint* now_fp = nullptr;
    for (const PcbFootprint& f : back->pcb.footprints)
      if (f.reference == m.ref) {
        now_fp = &f;
        break;
      }
    if (!now_fp) {
      after.push_back({{"ref", m.ref}, {"matches", false}, {"missing", true}});
      verified = false;
      continue;
    }
    const double x = now_fp->at ? now_fp->at->x : 0, y = now_fp->at ? now_fp->at->y : 0;
    const double rot = now_fp->at ? now_fp->at->rotation.value_or(0) : 0;
    const std::string side = now_fp->layer && *now_fp->layer == "B.Cu" ? "B.Cu" : "F.Cu";
    const bool pose = std::fabs(x - m.target.x) < 0.0005 && std::fabs(y - m.target.y) < 0.0005 &&
                      std::fabs(geo::wrap_360(rot) - geo::wrap_360(m.target.rotation)) < 0.0005 &&
                      side == m.targetSide;
    auto [children, message] = live_move_file::children_check(m, before, *now_fp);
    const bool children_ok = !children.is_null() && children["ok"] == true;
    if (!message.empty()) messages.push_back(message);
    const FootprintBox box = footprint_box(*now_fp, x, y, rot);
    json inside = nullptr;
    if (back->pcb.outline)
      inside = box.box.minX >= back->pcb.outline->min_x && box.box.maxX <= back->pcb.outline->max_x &&
               box.box.minY >= back->pcb.outline->min_y && box.box.maxY <= back->pcb.outline->max_y;
    after.push_back({{"ref", m.ref}, {"x", x}, {"y", y}, {"rotation", rot}, {"side", side},
                     {"courtyard", bbox_json(box.box)}, {"insideOutline", inside}, {"poseMatches", pose},
                     {"matches", pose && children_ok}, {"children", children}});
    verified = verified && children_ok;
  }
  reply["after"] = after;
  reply["verified"] = verified;
  // The placement checks' per-net spanning trees over the pad centres.
  reply["ratsnest"] = {{"totalMm", ratsnest_mst(back->pcb).totalMm}};
  if (!messages.empty()) {
    std::string joined;
    for (const std::string& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    reply["postCommitError"] = "children did not move: " + joined;
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, switches.save)) {
    reply["saved"] = saved->saved;
    if (saved->error) reply["postCommitError"] = *saved->error;
    add_format_change(reply, *saved);
  }
  return ended(std::move(reply), verified ? LiveEnd::Committed : LiveEnd::Unverified);
}

}  // namespace kcore::ipc
