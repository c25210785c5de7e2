#include "kicad-core/ipc/silk_fields_batch.h"

#include <cmath>
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/silk_compare.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/silk_text_batch.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {
namespace silk_fields_batch_file {

using nlohmann::json;

std::vector<pb::PbField> fields_or_none(std::string_view bytes) {
  auto f = pb::pb_parse_fields(bytes);
  return pb::pb_ok(f) ? std::get<0>(std::move(f)) : std::vector<pb::PbField>{};
}

std::string plan_attributes(const FieldPlan& plan) {
  const SilkTextRow& g = plan.geometry;
  std::string angle;
  pb::pb_write_double_field(angle, 1, g.rotation);
  std::string attrs;
  pb::pb_write_varint_field(attrs, 2, g.align == "left" ? 1 : g.align == "right" ? 3 : 2);
  pb::pb_write_varint_field(attrs, 3, 2);
  pb::pb_write_bytes(attrs, 4, angle);
  pb::pb_write_double_field(attrs, 5, 1.0);
  pb::pb_write_bytes(attrs, 6, pb::pb_encode_distance(mm_to_nm(g.stroke)));
  pb::pb_write_varint_field(attrs, 10, 1);
  if (g.mirrored) pb::pb_write_varint_field(attrs, 11, 1);
  if (plan.text.find('\n') != std::string::npos) pb::pb_write_varint_field(attrs, 12, 1);
  pb::pb_write_bytes(attrs, 14, pb::pb_encode_vector2(mm_to_nm(g.width), mm_to_nm(g.height)));
  return attrs;
}

// A property's (at x y) and layer in a board text, by its uuid.
std::optional<std::tuple<double, double, std::string>> property_pose(const SexprDoc& doc, const std::string& id) {
  for (const SexprNode& fp : sexpr_children(doc.root)) {
    if (!sexpr_head_is(fp, "footprint")) continue;
    for (const SexprNode& p : sexpr_children(fp))
      if (sexpr_head_is(p, "property") && sexpr_uuid_child(p) == id) {
        const SexprNode* at = sexpr_find_child(p, "at");
        return std::make_tuple(at ? sexpr_arg_f64(*at, 0).value_or(NAN) : NAN,
                               at ? sexpr_arg_f64(*at, 1).value_or(NAN) : NAN,
                               sexpr_child_value(p, "layer").value_or(""));
      }
  }
  return std::nullopt;
}

// The field stands in both texts at the same place (within KiCad's
// nanometre) on the same layer.
bool same_field_pose(const SexprDoc& want, const SexprDoc& got, const std::string& id) {
  const auto a = property_pose(want, id);
  const auto b = property_pose(got, id);
  return a && b && std::get<2>(*a) == std::get<2>(*b) && std::fabs(std::get<0>(*a) - std::get<0>(*b)) < 0.000002 &&
         std::fabs(std::get<1>(*a) - std::get<1>(*b)) < 0.000002;
}

// The id of a kiapi Field: the KIID of its board text.
std::string field_item_id(std::string_view field) {
  for (const pb::PbField& f : fields_or_none(field))
    if (f.number == 3 && f.wire_type == 2)
      for (const pb::PbField& t : fields_or_none(f.value))
        if (t.number == 1 && t.wire_type == 2) return kiid_text(t.value);
  return {};
}

// KiCad refusing to update a field as an item of its own, with nothing changed.
bool refuses_fields_alone(const CoreError& e) {
  const json& d = e.detail_or_empty();
  return e.code == "mutation_rolled_back" && d.contains("mutated") && d["mutated"] == false &&
         e.message.find("ISC_INVALID_TYPE") != std::string::npos &&
         e.message.find("PCB_FIELD_T") != std::string::npos && e.message.find("unhandled") != std::string::npos;
}

constexpr const char* kFieldsUndoLabel = "Zelk reference/value fields";
constexpr std::string_view kFootprintTypeName = "kiapi.board.types.FootprintInstance";
// FootprintInstance's reference and value fields.
constexpr std::uint32_t kReferenceField = 7;
constexpr std::uint32_t kValueField = 8;

// The id of a kiapi FootprintInstance.
std::string footprint_item_id(std::string_view footprint) {
  for (const pb::PbField& f : fields_or_none(footprint))
    if (f.number == 1 && f.wire_type == 2) return kiid_text(f.value);
  return {};
}

}  // namespace silk_fields_batch_file

std::vector<std::string> footprints_with_units(std::string_view text, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  Result<SpanDoc> doc = parse_span_tree(text);
  if (!doc) return out;
  for (const SpanNode& fp : doc->children()) {
    if (!fp.is_list() || !span_head_is("footprint", fp.children())) continue;
    const std::optional<std::string> id = span_uuid_child(fp.children());
    if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) continue;
    if (span_find_child(fp.children(), "units")) out.emplace_back(*id);
  }
  return out;
}

Result<std::string> apply_field_geometry(std::string_view field, const FieldPlan& plan) {
  using namespace silk_fields_batch_file;
  std::string name;
  std::optional<std::string> board_text;
  for (const pb::PbField& f : fields_or_none(field)) {
    if (f.number == 2 && f.wire_type == 2) name = pb::pb_text_lossy(f.value);
    if (f.number == 3 && f.wire_type == 2) board_text = std::string(f.value);
  }
  if (name != plan.propertyName)
    return core_error("field_identity_mismatch", "Native field name does not match saved reference/value property");
  if (!board_text) return core_error("field_unavailable", "Native field has no board text");
  std::optional<std::string> text_msg;
  for (const pb::PbField& f : fields_or_none(*board_text)) {
    if ((f.number == 5 && f.wire_type == 0 && f.value.size() == 1 && f.value[0] == 2) ||
        (f.number == 4 && f.wire_type == 0 && f.value.size() == 1 && f.value[0] == 1))
      return core_error("field_locked_or_knockout", "Locked/knockout fields are not supported");
    if (f.number == 2 && f.wire_type == 2) text_msg = std::string(f.value);
  }
  if (!text_msg) return core_error("field_unavailable", "Native field has no text");
  std::optional<std::string> content;
  for (const pb::PbField& f : fields_or_none(*text_msg)) {
    if (f.number == 5 && f.wire_type == 2) content = pb::pb_text_lossy(f.value);
    if (f.number == 3 && f.wire_type == 2)
      for (const pb::PbField& a : fields_or_none(f.value)) {
        const bool flag = a.wire_type == 0 && !(a.value.size() == 1 && a.value[0] == 0);
        if ((a.number == 7 || a.number == 8 || a.number == 9) && flag)
          return core_error("field_style_unsupported", "Only plain native stroke-font fields are supported");
        if (a.number == 1 && a.wire_type == 2 && !a.value.empty() && a.value != "KiCad Font")
          return core_error("field_style_unsupported", "Only plain native stroke-font fields are supported");
      }
  }
  if (content != plan.text)
    return core_error("field_identity_mismatch", "Native field text differs from the candidate");
  std::string new_text;
  pb::pb_write_bytes(new_text, 2, pb::pb_encode_vector2(mm_to_nm(plan.geometry.x), mm_to_nm(plan.geometry.y)));
  pb::pb_write_bytes(new_text, 3, plan_attributes(plan));
  pb::pb_write_bytes(new_text, 5, plan.text);
  auto bt = pb::pb_rewrite_message(*board_text, [&](std::uint32_t f, std::uint8_t w, pb::Slice) -> pb::Decision {
    if (f == 2 && w == 2) return pb::Replace{new_text};
    if (f == 3) return pb::Drop{};
    return pb::Keep{};
  });
  if (!pb::pb_ok(bt)) return core_error("field_unavailable", pb::pb_error_text(bt));
  std::string board_text_bytes = std::get<0>(std::move(bt));
  pb::pb_write_varint_field(board_text_bytes, 3,
                            static_cast<std::uint64_t>(board_layer_of_name(plan.geometry.layer).value_or(0)));
  auto out = pb::pb_rewrite_message(field, [&](std::uint32_t f, std::uint8_t w, pb::Slice) -> pb::Decision {
    if (f == 3 && w == 2) return pb::Replace{board_text_bytes};
    if (f == 4) return pb::Drop{};
    return pb::Keep{};
  });
  if (!pb::pb_ok(out)) return core_error("field_unavailable", pb::pb_error_text(out));
  std::string bytes = std::get<0>(std::move(out));
  pb::pb_write_varint_field(bytes, 4, plan.visible ? 1 : 0);
  return bytes;
}

Result<SilkFieldsOutcome> silk_fields_batch_live(const SilkFieldsBatch& batch, const LiveKicadDirs& dirs) {
  using nlohmann::json;
  using namespace silk_fields_batch_file;
  // Asked before any connection: without a revision there is nothing to test.
  if (!batch.expectedRevision || batch.expectedRevision->empty())
    return core_error("revision_required", "Read the board revision before editing fields");
  Result<IpcSession> session = open_live_board(batch.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(batch.expectedRevision, board->revision); !gate) return gate.error();
  if (batch.refusal) return *batch.refusal;
  Result<FieldPlanning> planned = plan_field_updates(board->text, batch.rows);
  if (!planned) return planned.error();

  Result<json> checked =
      silk_drc_preflight(dirs, *session, board->text, planned->candidate, "Field geometry adds native DRC findings",
                         batch.allowNewWarnings ? DrcJudgement::new_errors : DrcJudgement::new_findings);
  if (!checked) return checked.error();
  json field_ids = json::array();
  for (const FieldPlan& p : planned->plans) field_ids.push_back(p.fieldId);
  SilkFieldsOutcome outcome;
  auto ended = [&](json record) {
    outcome.record = std::make_shared<const json>(std::move(record));
    return outcome;
  };
  if (batch.dryRun) {
    outcome.dryRun = true;
    return ended({{"mutated", false}, {"revision", board->revision}, {"drc", *checked},
                  {"fieldIds", field_ids}, {"updatedIds", field_ids}, {"source", "live-editor"}});
  }

  // The field route: the nested fields themselves, as KiCad returns them.
  std::vector<std::string> ids;
  for (const FieldPlan& p : planned->plans) ids.push_back(p.fieldId);
  Result<std::vector<AnyMessage>> natives = ipc_result(get_items_by_id(*session->client, session->document, ids));
  if (!natives) return natives.error();
  std::vector<AnyMessage> fields;
  for (const FieldPlan& p : planned->plans) {
    auto own = std::find_if(natives->begin(), natives->end(),
                            [&](const AnyMessage& m) { return field_item_id(m.value) == p.fieldId; });
    if (own == natives->end())
      return core_error("native_field_unavailable",
                        "KiCad did not return the exact nested field UUID; no whole-footprint fallback");
    Result<std::string> changed = apply_field_geometry(own->value, p);
    if (!changed) return changed.error();
    fields.push_back({own->type_url, std::move(*changed)});
  }
  std::string route = "field";
  LiveCommit committed = commit_live(*session, batch.expectedRevision, kFieldsUndoLabel,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto r = update_items(*s.client, s.document, fields);
    if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
    std::set<std::string> returned;
    for (const ItemResult& item : std::get<0>(r).items) {
      // Status 2 is KiCad's ISC_INVALID_TYPE: named, so the refusal can be told apart.
      if (item.code == 2) return IpcErrorParts{"ISC_INVALID_TYPE: " + item_status_text(item), false};
      if (item.code != 1) return IpcErrorParts{item_status_text(item), false};
      if (item.item) returned.insert(field_item_id(item.item->value));
    }
    if (returned != std::set<std::string>(ids.begin(), ids.end()))
      return IpcErrorParts{"Native field update did not preserve all field UUIDs", false};
    return std::nullopt;
  });
  if (!committed && !refuses_fields_alone(committed.error())) return committed.error();
  if (!committed) {
    route = "footprint";
    // The footprint route: each parent footprint sent back whole, with only
    // its planned fields changed.
    std::vector<std::string> footprint_ids;
    for (const FieldPlan& p : planned->plans) footprint_ids.push_back(p.footprintId);
    std::sort(footprint_ids.begin(), footprint_ids.end());
    footprint_ids.erase(std::unique(footprint_ids.begin(), footprint_ids.end()), footprint_ids.end());
    std::vector<std::string> in_file_order;
    for (const FieldPlan& p : planned->plans)
      if (std::find(in_file_order.begin(), in_file_order.end(), p.footprintId) == in_file_order.end())
        in_file_order.push_back(p.footprintId);
    if (const std::vector<std::string> with_units = footprints_with_units(board->text, in_file_order);
        !with_units.empty() && !batch.allowUnitsDrop) {
      CoreError e = core_error("field_move_drops_units",
                               std::to_string(with_units.size()) +
                                   " parent footprint(s) carry KiCad 10's units block, which KiCad drops when a field "
                                   "is moved through its footprint");
      // The verb words the advice (it names the verb that edits the closed board).
      e = with_detail(std::move(e), "footprintIds", with_units);
      return with_detail(std::move(e), "mutated", false);
    }
    Result<std::vector<AnyMessage>> footprints =
        ipc_result(get_items_by_id(*session->client, session->document, footprint_ids));
    if (!footprints) return footprints.error();
    std::vector<AnyMessage> updated;
    for (const std::string& id : footprint_ids) {
      auto sent = std::find_if(footprints->begin(), footprints->end(),
                               [&](const AnyMessage& m) { return footprint_item_id(m.value) == id; });
      if (sent == footprints->end() || sent->type_name() != kFootprintTypeName)
        return with_detail(core_error("footprint_not_found", "KiCad did not return footprint " + id + "; nothing was changed"),
                           "mutated", false);
      std::string bytes = sent->value;
      for (const FieldPlan& p : planned->plans) {
        if (p.footprintId != id) continue;
        // The Reference field, then the Value field: the one whose board text is the planned field.
        std::optional<std::uint32_t> number;
        for (const pb::PbField& f : fields_or_none(bytes))
          if ((f.number == kReferenceField || f.number == kValueField) && f.wire_type == 2 &&
              field_item_id(f.value) == p.fieldId && (!number || f.number < *number))
            number = f.number;
        if (!number)
          return with_detail(core_error("native_field_unavailable",
                                        "Footprint " + id + " has no reference/value field " + p.fieldId),
                             "mutated", false);
        std::optional<CoreError> failed;
        auto next = pb::pb_rewrite_message(bytes, [&](std::uint32_t f, std::uint8_t w, pb::Slice v) -> pb::Decision {
          if (f != *number || w != 2) return pb::Keep{};
          Result<std::string> changed = apply_field_geometry(v, p);
          if (!changed) {
            failed = changed.error();
            return pb::Fail{changed.error().message};
          }
          return pb::Replace{*changed};
        });
        if (failed) return with_detail(*failed, "mutated", false);
        if (!pb::pb_ok(next)) return with_detail(core_error("field_unavailable", pb::pb_error_text(next)), "mutated", false);
        bytes = std::get<0>(std::move(next));
      }
      updated.push_back({sent->type_url, std::move(bytes)});
    }

    committed = commit_live(*session, batch.expectedRevision, kFieldsUndoLabel,
                            [&](IpcSession& s) -> std::optional<IpcErrorParts> {
      auto r = update_items(*s.client, s.document, updated);
      if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
      std::set<std::string> returned;
      for (const ItemResult& item : std::get<0>(r).items)
        if (item.item) returned.insert(footprint_item_id(item.item->value));
      if (returned != std::set<std::string>(footprint_ids.begin(), footprint_ids.end()))
        return IpcErrorParts{"Footprint update did not return every parent footprint", false};
      return std::nullopt;
    });
    if (!committed) return committed.error();
  }

  json row_footprints = json::array();
  for (const FieldPlan& p : planned->plans) row_footprints.push_back(p.footprintId);
  outcome.footprintRoute = route == "footprint";
  json reply = {{"mutated", true}, {"committed", true}, {"undoSteps", 1}, {"route", route},
                {"updateMechanism", route}, {"fieldIds", field_ids}, {"updatedIds", field_ids},
                {"footprintIds", row_footprints}, {"drc", *checked}, {"saved", false}, {"source", "live-editor"}};
  // The read-back, in this order; none of it undoes the commit.
  // 1-2. The board KiCad now holds, and each field in it where it was
  // planned. KiCad sends a field back re-encoded (its own field order, a zero
  // angle left out), so the fields are compared by what KiCad saves of them,
  // not byte for byte.
  Result<LiveBoard> back = read_live_board(*session);
  if (!back) {
    outcome.readBackOk = false;
    reply["fieldsVerified"] = false;
    reply["verified"] = false;
    reply["postCommitReadbackError"] = back.error().message;
  } else {
    reply["revision"] = back->revision;
    Result<SexprDoc> want = parse_sexpr_file(planned->candidate);
    Result<SexprDoc> got = parse_sexpr_file(back->text);
    json mismatched = json::array();
    for (const FieldPlan& p : planned->plans)
      if (!want || !got || !same_field_pose(*want, *got, p.fieldId)) mismatched.push_back(p.fieldId);
    reply["fieldsVerified"] = mismatched.empty();
    reply["verified"] = mismatched.empty();
    if (!mismatched.empty()) {
      outcome.readBackOk = false;
      reply["postCommitFieldError"] =
          "Native field readback differs from requested geometry or preserved content; inspect before retrying";
      reply["unverifiedFieldIds"] = mismatched;
    }
    // 3. Nothing but the requested fields changed anywhere on the board.
    const std::set<std::string> excluded(ids.begin(), ids.end());
    Result<json> old_tree = silk_fields_of_text(board->text, excluded);
    Result<json> new_tree = silk_fields_of_text(back->text, excluded);
    const bool preserved = old_tree && new_tree && *old_tree == *new_tree;
    reply["otherBoardDataVerified"] = preserved;
    if (old_tree && new_tree && !preserved) {
      std::vector<std::string> lines;
      collect_json_differences(*old_tree, *new_tree, "", lines);
      if (!lines.empty()) reply["preservationDiff"] = lines;
    }
    if (!preserved) {
      outcome.readBackOk = false;
      reply["postCommitPreservationError"] =
          "Board data outside the requested fields changed; this may also indicate concurrent editing";
    }
    // 4. The polygons KiCad stored without their repeated closing point.
    std::vector<std::string> row_footprint_ids;
    for (const FieldPlan& p : planned->plans) row_footprint_ids.push_back(p.footprintId);
    const std::vector<DroppedClosingPoints> dropped = dropped_closing_points(board->text, back->text, row_footprint_ids);
    if (!dropped.empty()) {
      json list = json::array();
      for (const DroppedClosingPoints& d : dropped) list.push_back({{"id", d.id}, {"dropped", d.dropped}});
      reply["closingVerticesDroppedByKiCad"] = list;
      outcome.closingPointsDropped = true;
    }
  }
  // 5. KiCad's own extents of the fields where they now stand.
  auto boxes = live_bounding_boxes(*session->client, session->document, ids);
  if (ipc_ok(boxes)) {
    reply["bounds"] = std::get<0>(boxes);
  } else {
    outcome.readBackOk = false;
    reply["postCommitBoundsError"] = std::get<1>(boxes).description();
  }
  // 6. Saved only after a fully verified commit; a failed save is no success.
  if (std::optional<CommitSave> saved = save_after_commit(*session, batch.save && outcome.readBackOk)) {
    if (saved->saved) {
      reply["saved"] = true;
      add_format_change(reply, *saved);
    } else {
      outcome.readBackOk = false;
      reply["postCommitSaveError"] = saved->error.value_or("SaveDocument failed");
    }
  }
  return ended(std::move(reply));
}

}  // namespace kcore::ipc
