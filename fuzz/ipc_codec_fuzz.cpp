// Replies from KiCad's IPC socket over any bytes: the wire codec, the Any
// envelope, zones and live items decode to a value or an error, never a
// crash, and a message that splits into fields splits again after a rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/base/util.h"

namespace pb = kcore::pb;
namespace ipc = kcore::ipc;

namespace {

// As the server writes replies: texts from the file may be any bytes.
void dump(const nlohmann::json& value) { (void)kcore::json_text(value); }

// Every length-delimited field may itself be a message: walk a few levels.
void walk(std::string_view bytes, int depth) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.wire_type == 0) (void)pb::pb_varint_value(f.value);
    if (f.wire_type != 2) continue;
    (void)pb::pb_text_lossy(f.value);
    (void)pb::pb_text_strict(f.value);
    if (depth > 0) walk(f.value, depth - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  walk(bytes, 4);
  std::size_t pos = 0;
  while (pos < bytes.size() && pb::pb_ok(pb::pb_read_varint(bytes, pos))) {
  }

  (void)pb::pb_decode_vector2(bytes);
  (void)pb::pb_polyset_area(bytes);
  (void)pb::decode_zone(bytes);
  (void)pb::zone_id_of_item(bytes);
  (void)ipc::kiid_text(bytes);

  // As a reply's message, and as the items of a GetItems answer.
  if (std::optional<ipc::AnyMessage> any = ipc::decode_any(bytes)) {
    (void)any->type_name();
    dump(ipc::live_item_json(ipc::decode_live_item(*any)));
    // Whatever the type URL says, each decoder meets the value.
    for (const char* type : {"kiapi.board.types.Track", "kiapi.board.types.Arc", "kiapi.board.types.Via",
                             "kiapi.board.types.FootprintInstance", "kiapi.board.types.Pad",
                             "kiapi.board.types.BoardGraphicShape", "kiapi.board.types.BoardText",
                             "kiapi.board.types.Field", "kiapi.board.types.Zone"}) {
      const ipc::AnyMessage typed{ipc::any_type_url(type), any->value};
      dump(ipc::live_item_json(ipc::decode_live_item(typed)));
    }
    const std::vector<pb::Bytes> items{any->value, bytes};
    std::size_t at = 0;
    while (pb::find_zone_id(items, at)) {
    }
  }

  // A rewrite that keeps, drops and replaces fields must give bytes that
  // split into fields again.
  pb::Decide decide = [](std::uint32_t field, std::uint8_t wire_type, pb::Slice value) -> pb::Decision {
    if (field % 3 == 0) return pb::Drop{};
    if (field % 3 == 1 && wire_type == 2) return pb::Replace{std::string(value.substr(0, value.size() / 2))};
    return pb::Keep{};
  };
  auto rewritten = pb::pb_rewrite_message(bytes, decide, {{7, "x"}});
  if (pb::pb_ok(rewritten) && !pb::pb_ok(pb::pb_parse_fields(std::get<0>(rewritten)))) std::abort();
  auto renumbered = pb::pb_renumber_board_text(bytes, std::string("R?"));
  if (pb::pb_ok(renumbered) && !pb::pb_ok(pb::pb_parse_fields(std::get<0>(renumbered)))) std::abort();
  (void)pb::pb_renumber_board_text(bytes, std::nullopt);
  (void)pb::pb_rewrite_field_text(3, 2, bytes, std::string("C1"));
  return 0;
}
