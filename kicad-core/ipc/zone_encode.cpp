#include "kicad-core/ipc/zone_encode.h"

#include "kicad-core/ipc/view.h"
#include "kicad-core/ipc/zone_settings.h"

namespace kcore::ipc {

namespace zone_encode_detail {

using pb::Bytes;

void put_message(Bytes& out, std::uint32_t field, const Bytes& message) { pb::pb_write_bytes(out, field, message); }

Bytes distance_of(double mm) { return pb::pb_encode_distance(mm_to_nm_saturated(mm)); }

// One outline without holes: PolySet { PolygonWithHoles { PolyLine } }.
Bytes outline_polyset(const std::vector<std::pair<double, double>>& points) {
  Bytes line;
  for (const auto& [x, y] : points) {
    Bytes node;
    put_message(node, 1, pb::pb_encode_vector2(mm_to_nm_saturated(x), mm_to_nm_saturated(y)));
    put_message(line, 1, node);
  }
  pb::pb_write_varint_field(line, 2, 1);  // closed
  Bytes polygon;
  put_message(polygon, 1, line);
  Bytes set;
  put_message(set, 1, polygon);
  return set;
}

Bytes copper_settings(const ZoneSpec& zone, std::int64_t net_code) {
  Bytes spokes;
  put_message(spokes, 1, distance_of(zone.thermalBridgeMm));
  put_message(spokes, 3, distance_of(zone.thermalGapMm));
  Bytes connection;
  pb::pb_write_varint_field(connection, 1, zone.connection == ZoneSpec::Connection::Solid ? 4 : 3);
  put_message(connection, 2, spokes);

  Bytes code;
  if (net_code != 0) pb::pb_write_varint_field(code, 1, static_cast<std::uint64_t>(net_code));
  Bytes net;
  put_message(net, 1, code);
  pb::pb_write_bytes(net, 2, zone.net ? zone.net->name : std::string());

  Bytes s;
  put_message(s, 1, connection);
  put_message(s, 2, distance_of(zone.clearanceMm));
  put_message(s, 3, distance_of(zone.minThicknessMm));
  pb::pb_write_varint_field(s, 4, 1);  // islands always removed
  pb::pb_write_varint_field(s, 6, 1);  // solid fill
  put_message(s, 8, net);
  return s;
}

Bytes keepout_rules(const KeepoutRules& rules) {
  Bytes r;
  if (rules.copperPour) pb::pb_write_varint_field(r, 1, 1);
  if (rules.vias) pb::pb_write_varint_field(r, 2, 1);
  if (rules.tracks) pb::pb_write_varint_field(r, 3, 1);
  if (rules.pads) pb::pb_write_varint_field(r, 4, 1);
  if (rules.footprints) pb::pb_write_varint_field(r, 5, 1);
  return r;
}

std::optional<std::int64_t> varint_code(pb::Slice message) {
  auto fields = pb::pb_parse_fields(message);
  if (!pb::pb_ok(fields)) return std::nullopt;
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number == 1 && f.wire_type == 0) {
      auto v = pb::pb_varint_value(f.value);
      if (pb::pb_ok(v)) return static_cast<std::int64_t>(static_cast<std::int32_t>(std::get<0>(v)));
    }
  return 0;
}

}  // namespace zone_encode_detail

pb::Bytes encode_zone(const ZoneSpec& zone, const std::vector<std::int32_t>& layers, std::int64_t net_code) {
  using namespace zone_encode_detail;
  const bool keepout = zone.kind == ZoneSpec::Kind::Keepout;
  Bytes out;
  pb::pb_write_varint_field(out, 2, keepout ? 3 : 1);
  for (std::int32_t layer : layers)
    pb::pb_write_varint_field(out, 3, static_cast<std::uint64_t>(static_cast<std::int64_t>(layer)));
  put_message(out, 4, outline_polyset(zone.points));
  pb::pb_write_bytes(out, 5, zone.name);
  if (keepout) {
    put_message(out, 7, keepout_rules(zone.keepoutRules));
  } else {
    put_message(out, 6, copper_settings(zone, net_code));
    if (zone.priority != 0) pb::pb_write_varint_field(out, 8, static_cast<std::uint64_t>(zone.priority));
  }
  Bytes border;
  pb::pb_write_varint_field(border, 1, 3);  // edge hatch
  put_message(border, 2, pb::pb_encode_distance(500000));
  put_message(out, 11, border);
  pb::pb_write_varint_field(out, 12, 1);  // unlocked
  return out;
}

Result<std::vector<std::int32_t>> zone_board_layers(const ZoneSpec& zone, std::string_view unknown_prefix) {
  std::vector<std::int32_t> out;
  for (const std::string& name : zone.layers) {
    std::optional<std::int32_t> layer = board_layer_from_name(name);
    if (!layer) return core_error("unknown_layer", std::string(unknown_prefix) + name);
    out.push_back(*layer);
  }
  return out;
}

}  // namespace kcore::ipc
