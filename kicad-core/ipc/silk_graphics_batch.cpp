#include "kicad-core/ipc/silk_graphics_batch.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-core/ipc/silk_text_batch.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {
namespace silk_graphics_batch_file {

using nlohmann::json;

constexpr std::int32_t kKotPcbShape = 3;

std::string point_sexpr(const std::string& name, const std::pair<double, double>& p) {
  return "(" + name + " " + shortest_decimal(p.first) + " " + shortest_decimal(p.second) + ")";
}

Status check_silk_graphic_id(const SexprNode& root, const std::string& id) {
  for (const SexprNode& child : sexpr_children(root)) {
    if (sexpr_uuid_child(child) != id) continue;
    const bool kind = sexpr_head_is(child, "gr_line") || sexpr_head_is(child, "gr_rect") ||
                      sexpr_head_is(child, "gr_arc") || sexpr_head_is(child, "gr_curve");
    const std::optional<std::string> layer = sexpr_child_value(child, "layer");
    const SexprNode* locked = sexpr_find_child(child, "locked");
    if (!kind || (layer != "F.SilkS" && layer != "B.SilkS") ||
        (locked && sexpr_arg(*locked, 0) != std::optional<std::string>("no")))
      return refuse_silk_graphic("ID is locked or is not a supported standalone silkscreen graphic");
    return ok_status();
  }
  return refuse_silk_graphic("unknown standalone graphic ID");
}

}  // namespace silk_graphics_batch_file

CoreError refuse_silk_graphic(const std::string& message) {
  return with_detail(core_error("silk_graphics_refused", message), "mutated", false);
}

std::string silk_graphic_sexpr(const SilkGraphicSpec& spec) {
  using silk_graphics_batch_file::point_sexpr;
  std::string geometry;
  if (spec.kind == "bezier") {
    geometry = "(pts";
    for (const auto& p : spec.points) geometry += " " + point_sexpr("xy", p);
    geometry += ")";
  } else if (spec.kind == "arc" && spec.points.size() == 3) {
    geometry = point_sexpr("start", spec.points[0]) + " " + point_sexpr("mid", spec.points[1]) + " " +
               point_sexpr("end", spec.points[2]);
  } else if (spec.points.size() >= 2) {
    geometry = point_sexpr("start", spec.points[0]) + " " + point_sexpr("end", spec.points[1]);
  }
  const std::string word = spec.kind == "bezier" ? "curve" : spec.kind;
  const std::string fill = spec.kind == "rect" ? "(fill none)" : "";
  return "(gr_" + word + " " + geometry + " (stroke (width " + shortest_decimal(spec.stroke) + ") (type solid)) " +
         fill + " (layer " + json_string_literal(spec.layer) + ") (uuid " + json_string_literal(spec.id) + "))";
}

std::vector<AnyMessage> silk_graphics_to_kiapi(const std::vector<SilkGraphicSpec>& specs) {
  std::vector<AnyMessage> out;
  for (const SilkGraphicSpec& spec : specs) {
    std::string stroke;
    pb::pb_write_bytes(stroke, 1, pb::pb_encode_distance(mm_to_nm(spec.stroke)));
    pb::pb_write_varint_field(stroke, 2, 2);  // solid
    std::string fill;
    pb::pb_write_varint_field(fill, 1, 1);  // unfilled
    std::string attributes;
    pb::pb_write_bytes(attributes, 1, stroke);
    pb::pb_write_bytes(attributes, 2, fill);
    std::string geometry;
    std::uint32_t n = 1;
    for (const auto& [x, y] : spec.points) pb::pb_write_bytes(geometry, n++, pb::pb_encode_vector2(mm_to_nm(x), mm_to_nm(y)));
    const std::uint32_t field = spec.kind == "line" ? 4 : spec.kind == "rect" ? 5 : spec.kind == "arc" ? 6 : 9;
    std::string shape;
    pb::pb_write_bytes(shape, 3, attributes);
    pb::pb_write_bytes(shape, field, geometry);
    std::string item;
    pb::pb_write_bytes(item, 1, shape);
    pb::pb_write_varint_field(item, 2, static_cast<std::uint64_t>(board_layer_of_name(spec.layer).value_or(0)));
    pb::pb_write_bytes(item, 4, kiid_bytes(spec.id));
    pb::pb_write_varint_field(item, 5, 1);  // unlocked
    out.push_back({any_type_url("kiapi.board.types.BoardGraphicShape"), std::move(item)});
  }
  return out;
}

std::optional<std::string> decode_item_ids(std::string_view bytes) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return std::nullopt;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number != 4) continue;
    auto inner = pb::pb_parse_fields(f.value);
    if (!pb::pb_ok(inner)) return std::nullopt;
    for (const pb::PbField& g : std::get<0>(inner))
      if (g.number == 1) return std::string(g.value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> check_reply_uuids(const std::vector<AnyMessage>& items,
                                             const std::vector<std::string>& ids) {
  std::set<std::string> got;
  for (const AnyMessage& item : items)
    if (std::optional<std::string> id = decode_item_ids(item.value)) got.insert(*id);
  if (got != std::set<std::string>(ids.begin(), ids.end()))
    return std::string("Native graphics reply did not preserve requested UUIDs");
  return std::nullopt;
}

Result<SilkBatchOutcome> silk_graphics_batch_live(const SilkGraphicsBatch& batch, const LiveKicadDirs& dirs) {
  using nlohmann::json;
  using namespace silk_graphics_batch_file;
  if (!batch.expectedRevision || batch.expectedRevision->empty())
    return core_error("revision_required", "Read the board revision before editing silk graphics");
  Result<IpcSession> session = open_live_board(batch.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(batch.expectedRevision, board->revision); !gate) return gate.error();
  Result<SexprDoc> doc = parse_sexpr_file(board->text);
  if (!doc) return refuse_silk_graphic(doc.error().message);

  std::vector<SilkGraphicSpec> creates = batch.creates;
  for (SilkGraphicSpec& spec : creates) spec.id = new_uuid();
  if (batch.createsRefusal) return batch.createsRefusal->error;
  std::vector<std::string> touched;
  auto touch = [&](const std::string& id) -> Status {
    if (Status s = check_silk_graphic_id(doc->root, id); !s) return s;
    if (std::find(touched.begin(), touched.end(), id) != touched.end()) return refuse_silk_graphic("duplicate ID");
    touched.push_back(id);
    return ok_status();
  };
  for (const SilkGraphicSpec& spec : batch.updates)
    if (Status s = touch(spec.id); !s) return s.error();
  if (batch.updatesRefusal) {
    if (batch.updatesRefusal->id)
      if (Status s = touch(*batch.updatesRefusal->id); !s) return s.error();
    return batch.updatesRefusal->error;
  }
  for (const std::string& id : batch.removes)
    if (Status s = touch(id); !s) return s.error();
  if (batch.removesRefusal) return batch.removesRefusal->error;
  if (creates.empty() && batch.updates.empty() && batch.removes.empty()) return refuse_silk_graphic("empty batch");

  std::vector<std::string> items;
  for (const SilkGraphicSpec& spec : creates) items.push_back("\t" + silk_graphic_sexpr(spec));
  for (const SilkGraphicSpec& spec : batch.updates) items.push_back("\t" + silk_graphic_sexpr(spec));
  const std::string candidate = append_board_items(cut_root_items(board->text, touched).text, items);
  Result<json> checked = silk_drc_preflight(dirs, *session, board->text, candidate, "Silk graphics add native DRC findings; no live edit");
  if (!checked) return checked.error();
  SilkBatchOutcome outcome = checked_silk_batch(board->revision, std::move(*checked), batch.dryRun);
  if (outcome.dryRun) return outcome;

  std::vector<std::string> created_ids, updated_ids;
  for (const SilkGraphicSpec& spec : creates) created_ids.push_back(spec.id);
  for (const SilkGraphicSpec& spec : batch.updates) updated_ids.push_back(spec.id);
  auto reply_items = [](const ItemResults& r) {
    std::vector<AnyMessage> out;
    for (const ItemResult& i : r.items)
      if (i.item) out.push_back(*i.item);
    return out;
  };
  LiveCommit committed =
      commit_live(*session, batch.expectedRevision, "Zelk silkscreen graphics",
                  [&](IpcSession& s) -> std::optional<IpcErrorParts> {
        if (!batch.removes.empty()) {
          auto deleted = delete_items(*s.client, s.document, batch.removes);
          if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
        }
        if (!batch.updates.empty()) {
          auto updated = update_items(*s.client, s.document, silk_graphics_to_kiapi(batch.updates));
          if (!ipc_ok(updated)) return ipc_error_parts(std::get<1>(updated));
          if (auto bad = check_reply_uuids(reply_items(std::get<0>(updated)), updated_ids))
            return IpcErrorParts{*bad, false};
        }
        if (!creates.empty()) {
          auto created = create_items(*s.client, s.document, silk_graphics_to_kiapi(creates));
          if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
          if (auto bad = check_reply_uuids(reply_items(std::get<0>(created)), created_ids))
            return IpcErrorParts{*bad, false};
        }
        return std::nullopt;
      });
  if (!committed) return committed.error();

  outcome.createdIds = std::move(created_ids);
  outcome.updatedIds = std::move(updated_ids);
  outcome.removedIds = batch.removes;
  finish_silk_batch(outcome, *session, kKotPcbShape, [](const AnyMessage& any) { return decode_item_ids(any.value); },
                    batch.save);
  return outcome;
}

}  // namespace kcore::ipc
