#include "kicad-core/ipc/silk_text_batch.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {
namespace silk_text_batch_file {

using nlohmann::json;

constexpr std::int32_t kKotPcbText = 7;

struct ExistingText {
  std::string id;
  bool editable = false;
};

bool editable(const SexprNode& text) {
  const std::optional<std::string> layer = sexpr_child_value(text, "layer");
  if (layer != "F.SilkS" && layer != "B.SilkS") return false;
  const SexprNode* locked = sexpr_find_child(text, "locked");
  return !locked || sexpr_arg(*locked, 0) == std::optional<std::string>("no");
}

Status check_editable(const std::vector<ExistingText>& texts, const std::string& id) {
  for (const ExistingText& t : texts)
    if (t.id == id) {
      if (!t.editable) return silk_text_refused(id + " is locked or is not silkscreen text");
      return ok_status();
    }
  return silk_text_refused(id + " is not standalone board text");
}

bool inside(const OutlineBox& box, double x, double y) {
  return box.min_x - 0.000001 <= x && x <= box.max_x + 0.000001 && box.min_y - 0.000001 <= y &&
         y <= box.max_y + 0.000001;
}


std::optional<IpcErrorParts> check_text_reply_ids(const ItemResults& results, const std::vector<std::string>& ids) {
  std::set<std::string> got;
  for (const ItemResult& r : results.items)
    if (r.item)
      if (std::optional<std::string> id = decode_live_item(*r.item).id) got.insert(*id);
  if (got != std::set<std::string>(ids.begin(), ids.end()))
    return IpcErrorParts{"KiCad reply did not preserve every requested text UUID", false};
  return std::nullopt;
}

}  // namespace silk_text_batch_file

IpcResult<nlohmann::json> live_bounding_boxes(IpcClient& client, const std::string& document,
                                              const std::vector<std::string>& ids) {
  using nlohmann::json;
  std::string header;
  pb::pb_write_bytes(header, 1, document);
  std::string msg;
  pb::pb_write_bytes(msg, 1, header);
  for (const std::string& id : ids) pb::pb_write_bytes(msg, 2, kiid_bytes(id));
  auto reply = client.call("kiapi.common.commands.GetBoundingBox", msg, "kiapi.common.commands.GetBoundingBoxResponse");
  // json converts from nearly anything: name the failure's place in the variant.
  if (!ipc_ok(reply)) return IpcResult<json>(std::in_place_index<1>, std::get<1>(reply));
  auto fields = pb::pb_parse_fields(std::get<0>(reply).value);
  if (!pb::pb_ok(fields))
    return IpcResult<json>(std::in_place_index<1>, ipc_failure(FailureKind::Decode, pb::pb_error_text(fields)));
  std::vector<std::string> got_ids;
  std::vector<std::array<double, 4>> boxes;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 2) continue;
    if (f.number == 1) got_ids.push_back(kiid_text(f.value));
    if (f.number == 2) {
      std::pair<double, double> pos{0, 0}, size{0, 0};
      auto box = pb::pb_parse_fields(f.value);
      if (pb::pb_ok(box))
        for (const pb::PbField& b : std::get<0>(box)) {
          if (b.number == 1) pos = pb::pb_decode_vector2(b.value);
          if (b.number == 2) size = pb::pb_decode_vector2(b.value);
        }
      boxes.push_back({pos.first, pos.second, pos.first + size.first, pos.second + size.second});
    }
  }
  json out = json::array();
  for (std::size_t i = 0; i < boxes.size(); ++i)
    out.push_back({{"id", i < got_ids.size() ? json(got_ids[i]) : json(nullptr)},
                   {"boxMm", {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]}}});
  return IpcResult<json>(std::in_place_index<0>, std::move(out));
}

CoreError silk_text_refused(const std::string& message) {
  return with_detail(core_error("silk_text_refused", message), "mutated", false);
}

std::vector<AnyMessage> silk_rows_to_kiapi(const std::vector<SilkTextRow>& rows) {
  std::vector<AnyMessage> out;
  for (const SilkTextRow& row : rows) {
    Result<SexprNode> node = parse_sexpr_snippet(gr_text_sexpr(row));
    const std::int32_t layer = board_layer_of_name(row.layer).value_or(0);
    out.push_back({any_type_url("kiapi.board.types.BoardText"),
                   node ? build_board_text(*node, row.text, row.x, row.y, row.rotation, layer) : std::string()});
  }
  return out;
}

Result<SilkBatchOutcome> silk_text_batch_live(const SilkTextBatch& batch, const LiveKicadDirs& dirs) {
  using nlohmann::json;
  using namespace silk_text_batch_file;
  Result<IpcSession> session = open_live_board(batch.target, dirs);
  if (!session) return session.error();
  Result<LiveBoard> board = read_live_board(*session);
  if (!board) return board.error();
  if (Status gate = check_expected_revision(batch.expectedRevision, board->revision); !gate) return gate.error();

  Result<SexprDoc> doc = parse_sexpr_file(board->text);
  if (!doc) return silk_text_refused(doc.error().message);
  std::vector<ExistingText> texts;
  std::set<std::string> existing_ids;
  for (const SexprNode& child : sexpr_children(doc->root)) {
    const std::optional<std::string> uuid = sexpr_uuid_child(child);
    if (uuid) existing_ids.insert(*uuid);
    if (sexpr_head_is(child, "gr_text") && uuid) texts.push_back({*uuid, editable(child)});
  }

  std::vector<SilkTextRow> creates = batch.creates;
  for (SilkTextRow& row : creates) {
    row.id = new_uuid();
    if (existing_ids.contains(row.id)) return silk_text_refused("generated ID collision");
  }
  if (batch.createsRefusal) return batch.createsRefusal->error;
  std::vector<std::string> touched;
  auto touch = [&](const std::string& id) -> Status {
    if (Status s = check_editable(texts, id); !s) return s;
    if (std::find(touched.begin(), touched.end(), id) != touched.end())
      return silk_text_refused("duplicate update/remove ID");
    touched.push_back(id);
    return ok_status();
  };
  for (const SilkTextRow& row : batch.updates)
    if (Status s = touch(row.id); !s) return s.error();
  if (batch.updatesRefusal) {
    if (batch.updatesRefusal->id)
      if (Status s = touch(*batch.updatesRefusal->id); !s) return s.error();
    return batch.updatesRefusal->error;
  }
  for (const std::string& id : batch.removes)
    if (Status s = touch(id); !s) return s.error();
  if (batch.removesRefusal) return batch.removesRefusal->error;
  if (creates.empty() && batch.updates.empty() && batch.removes.empty())
    return silk_text_refused("provide at least one create, update or remove");

  if (!batch.allowOffBoard && board->pcb.outline) {
    const OutlineBox& box = *board->pcb.outline;
    json off = json::array();
    bool all_mirror_inside = true;
    for (const std::vector<SilkTextRow>* rows : {static_cast<const std::vector<SilkTextRow>*>(&creates), &batch.updates})
      for (const SilkTextRow& row : *rows)
        if (!inside(box, row.x, row.y)) {
          off.push_back({{"id", row.id}, {"text", row.text}, {"x", row.x}, {"y", row.y}});
          all_mirror_inside = all_mirror_inside && row.y < 0 && inside(box, row.x, -row.y);
        }
    if (!off.empty()) {
      const bool looks_standard = !batch.fromStandardFrame && all_mirror_inside;
      CoreError e = core_error("text_off_board", std::to_string(off.size()) +
                                                     " text position(s) lie outside the board outline; nothing changed");
      // The verb words the advice from looksLikeStandardFrame.
      e = with_detail(std::move(e), "looksLikeStandardFrame", looks_standard);
      e = with_detail(std::move(e), "outline",
                      json{{"minX", box.min_x}, {"minY", box.min_y}, {"maxX", box.max_x}, {"maxY", box.max_y}});
      e = with_detail(std::move(e), "offBoard", std::move(off));
      return with_detail(std::move(e), "mutated", false);
    }
  }

  std::vector<std::string> items;
  for (const SilkTextRow& row : creates) items.push_back("\t" + gr_text_sexpr(row));
  for (const SilkTextRow& row : batch.updates) items.push_back("\t" + gr_text_sexpr(row));
  const std::string candidate = append_board_items(cut_root_items(board->text, touched).text, items);

  Result<json> checked = silk_drc_preflight(dirs, *session, board->text, candidate, "Silkscreen candidate adds native DRC findings; no live text changed");
  if (!checked) return checked.error();
  SilkBatchOutcome outcome = checked_silk_batch(board->revision, std::move(*checked), batch.dryRun);
  if (outcome.dryRun) return outcome;

  std::vector<std::string> created_ids, updated_ids;
  for (const SilkTextRow& row : creates) created_ids.push_back(row.id);
  for (const SilkTextRow& row : batch.updates) updated_ids.push_back(row.id);
  LiveCommit committed = commit_live(*session, batch.expectedRevision, "Zelk silkscreen text",
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    if (!batch.removes.empty()) {
      auto deleted = delete_items(*s.client, s.document, batch.removes);
      if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
    }
    if (!batch.updates.empty()) {
      auto updated = update_items(*s.client, s.document, silk_rows_to_kiapi(batch.updates));
      if (!ipc_ok(updated)) return ipc_error_parts(std::get<1>(updated));
      if (auto bad = check_text_reply_ids(std::get<0>(updated), updated_ids)) return bad;
    }
    if (!creates.empty()) {
      auto created = create_items(*s.client, s.document, silk_rows_to_kiapi(creates));
      if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
      if (auto bad = check_text_reply_ids(std::get<0>(created), created_ids)) return bad;
    }
    return std::nullopt;
  });
  if (!committed) return committed.error();

  outcome.createdIds = std::move(created_ids);
  outcome.updatedIds = std::move(updated_ids);
  outcome.removedIds = batch.removes;
  finish_silk_batch(outcome, *session, kKotPcbText, [](const AnyMessage& any) { return decode_live_item(any).id; },
                    batch.save);
  return outcome;
}

Result<nlohmann::json> silk_drc_preflight(const LiveKicadDirs& dirs, IpcSession& session, const std::string& live_text,
                                          const std::string& candidate, std::string_view rejected,
                                          DrcJudgement judgement) {
  Result<DrcGatePass> checked = drc_gate_record({dirs.kicad_cli, session.board_path, live_text, candidate,
                                                 std::string(rejected), DrcGateWrite::live_silk, judgement});
  if (!checked) return checked.error();
  nlohmann::json summary = *checked->report;
  // Warnings let through are named beside KiCad's own summary.
  if (judgement == DrcJudgement::new_errors)
    for (const char* key : {"newWarnings", "newWarningCount"}) summary[key] = (*checked->verdict)[key];
  return summary;
}

SilkBatchOutcome checked_silk_batch(std::string revision, nlohmann::json drc, bool dry_run) {
  SilkBatchOutcome outcome;
  outcome.dryRun = dry_run;
  outcome.checkedRevision = std::move(revision);
  outcome.drc = std::make_shared<const nlohmann::json>(std::move(drc));
  return outcome;
}

void finish_silk_batch(SilkBatchOutcome& outcome, IpcSession& session, std::int32_t item_type,
                       const LiveItemId& id_of, bool save) {
  outcome.readBack = read_back_ids(session, {item_type}, id_of, outcome.removedIds,
                                   {&outcome.createdIds, &outcome.updatedIds});
  Result<std::string> revision = live_board_revision(session);
  if (revision) outcome.revision = *revision;
  else outcome.revisionError = revision.error().message;
  std::vector<std::string> boxed = outcome.createdIds;
  boxed.insert(boxed.end(), outcome.updatedIds.begin(), outcome.updatedIds.end());
  if (!boxed.empty()) {
    auto boxes = live_bounding_boxes(*session.client, session.document, boxed);
    if (ipc_ok(boxes)) outcome.bounds = std::make_shared<const nlohmann::json>(std::move(std::get<0>(boxes)));
    else outcome.boundsError = std::get<1>(boxes).description();
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, save)) {
    outcome.saved = saved->saved;
    outcome.saveError = saved->error;
    outcome.save = *saved;
  }
}

}  // namespace kcore::ipc
