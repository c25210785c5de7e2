#include "kicad-core/ipc/text_bounds.h"

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {

std::string encode_live_text(const LiveTextSpec& spec) {
  std::string angle;
  pb::pb_write_double_field(angle, 1, spec.angle);
  std::string attrs;
  if (spec.font) pb::pb_write_bytes(attrs, 1, *spec.font);
  pb::pb_write_varint_field(attrs, 2, static_cast<std::uint64_t>(spec.hAlign));
  pb::pb_write_varint_field(attrs, 3, static_cast<std::uint64_t>(spec.vAlign));
  pb::pb_write_bytes(attrs, 4, angle);
  pb::pb_write_double_field(attrs, 5, 1.0);
  pb::pb_write_bytes(attrs, 6, pb::pb_encode_distance(spec.stroke));
  if (spec.italic) pb::pb_write_varint_field(attrs, 7, 1);
  if (spec.bold) pb::pb_write_varint_field(attrs, 8, 1);
  pb::pb_write_varint_field(attrs, 10, 1);  // visible
  if (spec.mirrored) pb::pb_write_varint_field(attrs, 11, 1);
  if (spec.multiline) pb::pb_write_varint_field(attrs, 12, 1);
  pb::pb_write_bytes(attrs, 14, pb::pb_encode_vector2(spec.width, spec.height));
  std::string out;
  pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(spec.x, spec.y));
  pb::pb_write_bytes(out, 3, attrs);
  pb::pb_write_bytes(out, 5, spec.text);
  return out;
}

Result<TextBounds> text_bounds_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                    const std::optional<std::string>& expected, const std::vector<LiveTextSpec>& texts) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  TextBounds out;
  Result<std::string> revision = live_board_revision(*session);
  if (!revision) return revision.error();
  out.revision = *revision;
  if (expected)
    if (Status gate = check_expected_revision(expected, out.revision); !gate) return gate.error();
  for (const LiveTextSpec& text : texts) {
    std::string msg;
    pb::pb_write_bytes(msg, 1, encode_live_text(text));
    Result<AnyMessage> reply = ipc_result(
        session->client->call("kiapi.common.commands.GetTextExtents", msg, "kiapi.common.types.Box2"));
    if (!reply) return reply.error();
    std::pair<double, double> pos{0, 0}, size{0, 0};
    auto fields = pb::pb_parse_fields(reply->value);
    if (pb::pb_ok(fields))
      for (const pb::PbField& f : std::get<0>(fields)) {
        if (f.number == 1 && f.wire_type == 2) pos = pb::pb_decode_vector2(f.value);
        if (f.number == 2 && f.wire_type == 2) size = pb::pb_decode_vector2(f.value);
      }
    out.boxes.push_back({pos.first, pos.second, pos.first + size.first, pos.second + size.second});
  }
  return out;
}

}  // namespace kcore::ipc
