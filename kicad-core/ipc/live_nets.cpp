#include "kicad-core/ipc/live_nets.h"

#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {

IpcResult<std::vector<LiveNet>> get_nets(IpcClient& client, const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  auto reply = client.call("kiapi.board.commands.GetNets", msg, "kiapi.board.commands.NetsResponse");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto top = pb::pb_parse_fields(std::get<0>(reply).value);
  if (!pb::pb_ok(top)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(top));
  std::vector<LiveNet> nets;
  for (const pb::PbField& f : std::get<0>(top)) {
    if (f.number != 1 || f.wire_type != 2) continue;
    auto fields = pb::pb_parse_fields(f.value);
    if (!pb::pb_ok(fields)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(fields));
    LiveNet net;
    for (const pb::PbField& g : std::get<0>(fields)) {
      if (g.number == 2 && g.wire_type == 2) {
        net.name = pb::pb_text_lossy(g.value);
      } else if (g.number == 1 && g.wire_type == 2) {
        auto code = pb::pb_parse_fields(g.value);
        if (pb::pb_ok(code))
          for (const pb::PbField& c : std::get<0>(code))
            if (c.number == 1 && c.wire_type == 0)
              if (auto v = pb::pb_varint_value(c.value); pb::pb_ok(v))
                net.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<0>(v)));
      }
    }
    nets.push_back(std::move(net));
  }
  return nets;
}

const LiveNet* find_live_net(const std::vector<LiveNet>& nets, std::string_view name) {
  for (const LiveNet& n : nets)
    if (n.name == name) return &n;
  return nullptr;
}

}  // namespace kcore::ipc
