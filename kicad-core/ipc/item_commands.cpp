#include "kicad-core/ipc/item_commands.h"

#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {

namespace item_commands_file {

using pb::PbField;

IpcResult<std::vector<PbField>> fields(std::string_view bytes) {
  auto f = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(f)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(f));
  return std::get<0>(std::move(f));
}

std::uint64_t varint(const PbField& f) {
  if (f.wire_type != 0) return 0;
  auto v = pb::pb_varint_value(f.value);
  return pb::pb_ok(v) ? std::get<0>(v) : 0;
}

std::string items_request(const std::string& document, const std::vector<AnyMessage>& items) {
  std::string header;
  pb::pb_write_bytes(header, 1, document);
  std::string msg;
  pb::pb_write_bytes(msg, 1, header);
  for (const AnyMessage& item : items) pb::pb_write_bytes(msg, 2, encode_any(item));
  return msg;
}

IpcResult<ItemResults> items_call(IpcClient& client, std::string_view command, const std::string& msg,
                                  std::string_view reply_type) {
  auto reply = client.call(command, msg, reply_type);
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return decode_item_results(std::get<0>(reply).value);
}

}  // namespace item_commands_file


IpcResult<ItemResults> decode_item_results(std::string_view bytes) {
  auto top = item_commands_file::fields(bytes);
  if (!ipc_ok(top)) return std::get<1>(top);
  ItemResults out;
  for (const pb::PbField& f : std::get<0>(top)) {
    if (f.number == 2 && f.wire_type == 0) {
      out.requestStatus = item_commands_file::varint(f);
    } else if (f.number == 3 && f.wire_type == 2) {
      auto entry = item_commands_file::fields(f.value);
      if (!ipc_ok(entry)) return std::get<1>(entry);
      ItemResult r;
      for (const pb::PbField& g : std::get<0>(entry)) {
        if (g.number == 1 && g.wire_type == 2) {
          auto status = item_commands_file::fields(g.value);
          if (!ipc_ok(status)) return std::get<1>(status);
          for (const pb::PbField& s : std::get<0>(status)) {
            if (s.number == 1 && s.wire_type == 0) r.code = item_commands_file::varint(s);
            else if (s.number == 2 && s.wire_type == 2) r.message = pb::pb_text_lossy(s.value);
          }
        } else if (g.number == 2 && g.wire_type == 2) {
          r.item = decode_any(g.value);
        }
      }
      out.items.push_back(std::move(r));
    }
  }
  return out;
}

IpcResult<ItemResults> create_items(IpcClient& client, const std::string& document,
                                    const std::vector<AnyMessage>& items) {
  return item_commands_file::items_call(client, "kiapi.common.commands.CreateItems", item_commands_file::items_request(document, items),
                    "kiapi.common.commands.CreateItemsResponse");
}

IpcResult<ItemResults> update_items(IpcClient& client, const std::string& document,
                                    const std::vector<AnyMessage>& items) {
  return item_commands_file::items_call(client, "kiapi.common.commands.UpdateItems", item_commands_file::items_request(document, items),
                    "kiapi.common.commands.UpdateItemsResponse");
}

IpcResult<ItemResults> parse_and_create_items(IpcClient& client, const std::string& document,
                                              const std::string& board_text) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  pb::pb_write_bytes(msg, 2, board_text);
  // Any reply type: an editor without the parser answers with nothing at all.
  return item_commands_file::items_call(client, "kiapi.common.commands.ParseAndCreateItemsFromString", msg, "");
}

std::string item_status_text(const ItemResult& r) {
  return "item status " + std::to_string(r.code) + (r.message.empty() ? "" : ": " + r.message);
}

std::string document_specifier(const OpenDocument& document) {
  std::string spec;
  pb::pb_write_varint_field(spec, 1, 3);
  pb::pb_write_bytes(spec, 4, document.board_filename);
  std::string project;
  if (!document.project_name.empty()) pb::pb_write_bytes(project, 1, document.project_name);
  if (!document.project_path.empty()) pb::pb_write_bytes(project, 2, document.project_path);
  if (!project.empty()) pb::pb_write_bytes(spec, 5, project);
  return spec;
}

std::string flip_items_message(const OpenDocument& document, const std::vector<std::string>& ids,
                               bool left_right) {
  std::string header;
  pb::pb_write_bytes(header, 1, document_specifier(document));
  std::string msg;
  pb::pb_write_bytes(msg, 1, header);
  for (const std::string& id : ids) pb::pb_write_bytes(msg, 2, kiid_bytes(id));
  pb::pb_write_varint_field(msg, 3, left_right ? 1 : 2);
  return msg;
}

}  // namespace kcore::ipc
