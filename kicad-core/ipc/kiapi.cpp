#include "kicad-core/ipc/kiapi.h"

#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {
namespace {

using pb::PbField;

IpcResult<std::vector<PbField>> fields_of(std::string_view bytes) {
  auto f = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(f)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(f));
  return std::get<0>(std::move(f));
}

std::uint64_t varint_or_zero(const PbField& f) {
  if (f.wire_type != 0) return 0;
  auto v = pb::pb_varint_value(f.value);
  return pb::pb_ok(v) ? std::get<0>(v) : 0;
}

std::string item_header(const std::string& document) {
  std::string h;
  pb::pb_write_bytes(h, 1, document);
  return h;
}

std::string item_request_status_name(std::uint64_t code) {
  static constexpr const char* kNames[] = {"IRS_UNKNOWN", "IRS_OK", "IRS_DOCUMENT_NOT_FOUND",
                                           "IRS_FIELD_MASK_INVALID"};
  return code < std::size(kNames) ? kNames[code] : "IRS_" + std::to_string(code);
}

// The repeated Any field `items_field` of a reply that may carry an item
// request status in field `status_field` (0: none).
IpcResult<std::vector<AnyMessage>> items_of(const AnyMessage& reply, std::uint32_t items_field,
                                            std::uint32_t status_field) {
  auto fields = fields_of(reply.value);
  if (!ipc_ok(fields)) return std::get<1>(fields);
  std::vector<AnyMessage> items;
  for (const PbField& f : std::get<0>(fields)) {
    if (status_field != 0 && f.number == status_field && f.wire_type == 0) {
      const std::uint64_t code = varint_or_zero(f);
      if (code != 1) return ipc_failure(FailureKind::ItemStatus, item_request_status_name(code));
    } else if (f.number == items_field && f.wire_type == 2) {
      std::optional<AnyMessage> any = decode_any(f.value);
      if (!any) return ipc_failure(FailureKind::Decode, "an item is not an Any");
      items.push_back(std::move(*any));
    }
  }
  return items;
}

std::string ids_request(const std::string& document, std::uint32_t ids_field, const std::vector<std::string>& ids) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, item_header(document));
  for (const std::string& id : ids) pb::pb_write_bytes(msg, ids_field, kiid_bytes(id));
  return msg;
}

IpcResult<std::vector<AnyMessage>> selection_call(IpcClient& client, std::string_view type, const std::string& value) {
  // ClearSelection may answer with an empty message; the others answer the selection.
  auto reply = client.call(type, value, "");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  const AnyMessage& any = std::get<0>(reply);
  if (any.type_url.empty() || any.type_name() != "kiapi.common.commands.SelectionResponse")
    return std::vector<AnyMessage>{};
  return items_of(any, 1, 0);
}

}  // namespace

std::string kiid_bytes(const std::string& id) {
  std::string out;
  pb::pb_write_bytes(out, 1, id);
  return out;
}

std::string kiid_text(std::string_view bytes) {
  auto fields = pb::pb_parse_fields(bytes);
  std::string id;
  if (!pb::pb_ok(fields)) return id;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 1 && f.wire_type == 2) id = pb::pb_text_lossy(f.value);
  return id;
}

std::string item_kiid(const AnyMessage& item) {
  auto fields = pb::pb_parse_fields(item.value);
  if (!pb::pb_ok(fields)) return {};
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 1 && f.wire_type == 2) return kiid_text(f.value);
  return {};
}

IpcResult<KicadVersion> get_version(IpcClient& client) {
  auto reply = client.call("kiapi.common.commands.GetVersion", "", "kiapi.common.commands.GetVersionResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto outer = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(outer)) return std::get<1>(outer);
  KicadVersion v;
  for (const PbField& f : std::get<0>(outer)) {
    if (f.number != 1 || f.wire_type != 2) continue;
    auto inner = fields_of(f.value);
    if (!ipc_ok(inner)) return std::get<1>(inner);
    for (const PbField& g : std::get<0>(inner)) {
      switch (g.number) {
        case 1: v.major = static_cast<std::uint32_t>(varint_or_zero(g)); break;
        case 2: v.minor = static_cast<std::uint32_t>(varint_or_zero(g)); break;
        case 3: v.patch = static_cast<std::uint32_t>(varint_or_zero(g)); break;
        case 4:
          if (g.wire_type == 2) v.full = pb::pb_text_lossy(g.value);
          break;
        default: break;
      }
    }
  }
  return v;
}

IpcResult<std::vector<OpenDocument>> get_open_pcb_documents(IpcClient& client) {
  std::string msg;
  pb::pb_write_varint_field(msg, 1, 3);  // DOCTYPE_PCB
  auto reply = client.call("kiapi.common.commands.GetOpenDocuments", msg,
                           "kiapi.common.commands.GetOpenDocumentsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto outer = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(outer)) return std::get<1>(outer);
  std::vector<OpenDocument> docs;
  for (const PbField& f : std::get<0>(outer)) {
    if (f.number != 1 || f.wire_type != 2) continue;
    OpenDocument doc;
    doc.raw = std::string(f.value);
    auto spec = fields_of(f.value);
    if (!ipc_ok(spec)) return std::get<1>(spec);
    for (const PbField& g : std::get<0>(spec)) {
      if (g.number == 1) doc.type = static_cast<std::int32_t>(varint_or_zero(g));
      else if (g.number == 4 && g.wire_type == 2) doc.board_filename = pb::pb_text_lossy(g.value);
      else if (g.number == 5 && g.wire_type == 2) {
        auto proj = fields_of(g.value);
        if (!ipc_ok(proj)) return std::get<1>(proj);
        for (const PbField& p : std::get<0>(proj)) {
          if (p.wire_type != 2) continue;
          if (p.number == 1) doc.project_name = pb::pb_text_lossy(p.value);
          else if (p.number == 2) doc.project_path = pb::pb_text_lossy(p.value);
        }
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

IpcResult<std::string> save_document_to_string(IpcClient& client, const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  auto reply = client.call("kiapi.common.commands.SaveDocumentToString", msg,
                           "kiapi.common.commands.SavedDocumentResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto fields = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(fields)) return std::get<1>(fields);
  std::string text;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 2 && f.wire_type == 2) text = std::string(f.value);
  return text;
}

IpcResult<std::monostate> save_document(IpcClient& client, const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  auto reply = client.call("kiapi.common.commands.SaveDocument", msg, "");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return std::monostate{};
}

IpcResult<std::string> begin_commit(IpcClient& client, const std::string& document,
                                    std::chrono::milliseconds grace, std::optional<std::string>* late_id) {
  // The header names the board; KiCad versions that predate it ignore it.
  std::string msg;
  pb::pb_write_bytes(msg, 1, item_header(document));
  std::optional<AnyMessage> late;
  auto reply = client.call_with_grace("kiapi.common.commands.BeginCommit", msg,
                                      "kiapi.common.commands.BeginCommitResponse", grace, late);
  if (!ipc_ok(reply)) {
    if (late && late_id) {
      auto fields = pb::pb_parse_fields(late->value);
      if (pb::pb_ok(fields))
        for (const PbField& f : std::get<0>(fields))
          if (f.number == 1 && f.wire_type == 2 && !kiid_text(f.value).empty()) *late_id = kiid_text(f.value);
    }
    return std::get<1>(reply);
  }
  auto fields = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(fields)) return std::get<1>(fields);
  std::string id;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 1 && f.wire_type == 2) id = kiid_text(f.value);
  if (id.empty()) return ipc_failure(FailureKind::Malformed, "BeginCommit answered no commit id");
  return id;
}

IpcResult<std::monostate> end_commit(IpcClient& client, const std::string& document, const std::string& id,
                                     CommitAction action, const std::string& message) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, kiid_bytes(id));
  pb::pb_write_varint_field(msg, 2, static_cast<std::uint64_t>(action));
  if (!message.empty()) pb::pb_write_bytes(msg, 3, message);
  pb::pb_write_bytes(msg, 4, item_header(document));
  auto reply = client.call("kiapi.common.commands.EndCommit", msg, "");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return std::monostate{};
}

IpcResult<std::vector<AnyMessage>> get_items(IpcClient& client, const std::string& document,
                                             const std::vector<std::int32_t>& types) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, item_header(document));
  for (std::int32_t t : types) pb::pb_write_varint_field(msg, 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(t)));
  auto reply = client.call("kiapi.common.commands.GetItems", msg, "kiapi.common.commands.GetItemsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return items_of(std::get<0>(reply), 3, 2);
}

IpcResult<std::vector<AnyMessage>> get_items_by_id(IpcClient& client, const std::string& document,
                                                   const std::vector<std::string>& ids) {
  auto reply = client.call("kiapi.common.commands.GetItemsById", ids_request(document, 2, ids),
                           "kiapi.common.commands.GetItemsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return items_of(std::get<0>(reply), 3, 2);
}

IpcResult<std::vector<AnyMessage>> get_connected_items(IpcClient& client, const std::string& document,
                                                       const std::vector<std::string>& ids,
                                                       const std::vector<std::int32_t>& types) {
  std::string msg = ids_request(document, 2, ids);
  for (std::int32_t t : types) pb::pb_write_varint_field(msg, 3, static_cast<std::uint64_t>(static_cast<std::int64_t>(t)));
  auto reply = client.call("kiapi.board.commands.GetConnectedItems", msg, "kiapi.common.commands.GetItemsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return items_of(std::get<0>(reply), 3, 2);
}

IpcResult<DeleteOutcome> delete_items(IpcClient& client, const std::string& document,
                                      const std::vector<std::string>& ids) {
  auto reply = client.call("kiapi.common.commands.DeleteItems", ids_request(document, 2, ids),
                           "kiapi.common.commands.DeleteItemsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto fields = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(fields)) return std::get<1>(fields);
  DeleteOutcome outcome;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.number == 2 && f.wire_type == 0 && varint_or_zero(f) != 1)
      return ipc_failure(FailureKind::ItemStatus, item_request_status_name(varint_or_zero(f)));
    if (f.number != 3 || f.wire_type != 2) continue;
    auto result = fields_of(f.value);
    if (!ipc_ok(result)) return std::get<1>(result);
    std::string id;
    std::uint64_t status = 0;
    for (const PbField& g : std::get<0>(result)) {
      if (g.number == 1 && g.wire_type == 2) id = kiid_text(g.value);
      else if (g.number == 2) status = varint_or_zero(g);
    }
    outcome.per_item = true;
    if (status == 1) outcome.deleted.push_back(id);  // IDS_OK
  }
  return outcome;
}

IpcResult<std::vector<AnyMessage>> get_selection(IpcClient& client, const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, item_header(document));
  auto reply = client.call("kiapi.common.commands.GetSelection", msg, "kiapi.common.commands.SelectionResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return items_of(std::get<0>(reply), 1, 0);
}

IpcResult<std::vector<AnyMessage>> clear_selection(IpcClient& client, const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, item_header(document));
  return selection_call(client, "kiapi.common.commands.ClearSelection", msg);
}

IpcResult<std::vector<AnyMessage>> add_to_selection(IpcClient& client, const std::string& document,
                                                    const std::vector<std::string>& ids) {
  return selection_call(client, "kiapi.common.commands.AddToSelection", ids_request(document, 2, ids));
}

IpcResult<std::vector<AnyMessage>> remove_from_selection(IpcClient& client, const std::string& document,
                                                         const std::vector<std::string>& ids) {
  return selection_call(client, "kiapi.common.commands.RemoveFromSelection", ids_request(document, 2, ids));
}

IpcResult<std::monostate> refill_zones(IpcClient& client, const std::string& document,
                                       const std::vector<std::string>& zone_ids) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  for (const std::string& id : zone_ids) pb::pb_write_bytes(msg, 2, kiid_bytes(id));
  auto reply = client.call("kiapi.board.commands.RefillZones", msg, "");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return std::monostate{};
}

IpcResult<std::int32_t> run_action(IpcClient& client, const std::string& action) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, action);
  auto reply = client.call("kiapi.common.commands.RunAction", msg, "kiapi.common.commands.RunActionResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto fields = fields_of(std::get<0>(reply).value);
  if (!ipc_ok(fields)) return std::get<1>(fields);
  std::int32_t status = 0;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 1) status = static_cast<std::int32_t>(varint_or_zero(f));
  return status;
}

}  // namespace kcore::ipc
