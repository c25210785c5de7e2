#include "kicad-core/ipc/zone_settings.h"

#include <cmath>
#include <limits>

#include "kicad-core/base/rounding.h"

namespace kcore::ipc {

namespace zone_settings_detail {

using pb::Bytes;
using pb::PbError;
using pb::PbResult;
using pb::Slice;

// Field numbers of kiapi.board.types.Zone and the messages inside it.
constexpr std::uint32_t kZoneCopperSettings = 6, kZonePriority = 8;
constexpr std::uint32_t kCopperConnection = 1, kCopperClearance = 2, kCopperMinThickness = 3, kCopperIslandMode = 4,
                        kCopperNet = 8;
constexpr std::uint32_t kConnectionStyle = 1, kConnectionSpokes = 2;
constexpr std::uint32_t kSpokeWidth = 1, kSpokeGap = 3;

std::optional<std::uint64_t> style_of(std::string_view connection) {
  if (connection == "none") return 2;
  if (connection == "thermal") return 3;
  if (connection == "solid") return 4;
  if (connection == "reliefsOnThroughHole") return 5;
  return std::nullopt;
}

Bytes field_bytes(std::uint32_t field, Slice payload) {
  Bytes out;
  pb::pb_write_bytes(out, field, payload);
  return out;
}

Bytes varint_field(std::uint32_t field, std::uint64_t value) {
  Bytes out;
  pb::pb_write_varint_field(out, field, value);
  return out;
}

Bytes distance_field(std::uint32_t field, double mm) {
  return field_bytes(field, pb::pb_encode_distance(mm_to_nm_saturated(mm)));
}

// The first varint of field 1, when the message has one.
std::optional<std::uint64_t> first_varint(Slice message, std::uint32_t field) {
  auto fields = pb::pb_parse_fields(message);
  if (!pb::pb_ok(fields)) return std::nullopt;
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number == field && f.wire_type == 0) {
      auto v = pb::pb_varint_value(f.value);
      if (pb::pb_ok(v)) return std::get<0>(v);
    }
  return std::nullopt;
}

// Splices in a row: the first failure sticks and the later steps work on
// empty bytes, which the caller throws away.
class Splicer {
 public:
  Bytes take(PbResult<Bytes> r) {
    if (error_) return {};
    if (!pb::pb_ok(r)) {
      error_ = std::get<1>(std::move(r));
      return {};
    }
    return std::get<0>(std::move(r));
  }
  bool failed() const { return error_.has_value(); }
  PbError error() const { return *error_; }

 private:
  std::optional<PbError> error_;
};

}  // namespace zone_settings_detail

std::int64_t mm_to_nm_saturated(double mm) {
  if (std::isnan(mm)) return 0;
  return saturating_i64(std::round(mm * 1e6));
}

pb::PbResult<pb::Bytes> pb_sub_message(pb::Slice message, std::uint32_t field) {
  auto fields = pb::pb_parse_fields(message);
  if (!pb::pb_ok(fields)) return std::get<1>(fields);
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number == field && f.wire_type == 2) return pb::Bytes(f.value);
  return pb::Bytes();
}

pb::PbResult<pb::Bytes> pb_replace_field(pb::Slice message, std::uint32_t field, pb::Slice replacement) {
  auto fields = pb::pb_parse_fields(message);
  if (!pb::pb_ok(fields)) return std::get<1>(fields);
  pb::Bytes out;
  out.reserve(message.size() + replacement.size());
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number != field) pb::pb_write_tagged(out, f.number, f.wire_type, f.value);
  out.append(replacement);
  return out;
}

pb::PbResult<pb::Bytes> rewrite_zone_settings(pb::Slice zone, const ZoneSettingsChange& change) {
  using namespace zone_settings_detail;
  Splicer s;
  // Each nested setting goes in from the inside out: the sub-message, its
  // field replaced, then the sub-message replaced in its parent.
  Bytes copper = s.take(pb_sub_message(zone, kZoneCopperSettings));
  Bytes connection = s.take(pb_sub_message(copper, kCopperConnection));
  std::optional<std::uint64_t> style;
  if (change.connection) {
    style = style_of(*change.connection);
  } else if (change.thermalsOn) {
    const std::uint64_t current = first_varint(connection, kConnectionStyle).value_or(3);
    style = !*change.thermalsOn ? 4 : current == 5 ? 5 : 3;
  }
  if (style) connection = s.take(pb_replace_field(connection, kConnectionStyle, varint_field(kConnectionStyle, *style)));
  if (change.spokeMm || change.gapMm) {
    Bytes spokes = s.take(pb_sub_message(connection, kConnectionSpokes));
    if (change.spokeMm) spokes = s.take(pb_replace_field(spokes, kSpokeWidth, distance_field(kSpokeWidth, *change.spokeMm)));
    if (change.gapMm) spokes = s.take(pb_replace_field(spokes, kSpokeGap, distance_field(kSpokeGap, *change.gapMm)));
    connection = s.take(pb_replace_field(connection, kConnectionSpokes, field_bytes(kConnectionSpokes, spokes)));
  }
  copper = s.take(pb_replace_field(copper, kCopperConnection, field_bytes(kCopperConnection, connection)));
  if (change.clearanceMm)
    copper = s.take(pb_replace_field(copper, kCopperClearance, distance_field(kCopperClearance, *change.clearanceMm)));
  if (change.minWidthMm)
    copper = s.take(pb_replace_field(copper, kCopperMinThickness, distance_field(kCopperMinThickness, *change.minWidthMm)));
  if (change.keepIslands)
    copper = s.take(pb_replace_field(copper, kCopperIslandMode, varint_field(kCopperIslandMode, *change.keepIslands ? 2 : 1)));
  if (change.net) {
    // No code for a nameless net or code 0: the zone then reads as on no net.
    Bytes code;
    if (!change.net->name.empty() && change.net->code != 0)
      pb::pb_write_varint_field(code, 1, static_cast<std::uint64_t>(change.net->code));
    Bytes net;
    pb::pb_write_bytes(net, 1, code);
    pb::pb_write_bytes(net, 2, change.net->name);
    copper = s.take(pb_replace_field(copper, kCopperNet, field_bytes(kCopperNet, net)));
  }
  Bytes out = s.take(pb_replace_field(zone, kZoneCopperSettings, field_bytes(kZoneCopperSettings, copper)));
  if (change.priority)
    out = s.take(pb_replace_field(out, kZonePriority,
                                  *change.priority == 0 ? Bytes() : varint_field(kZonePriority, *change.priority)));
  if (s.failed()) return s.error();
  return out;
}

}  // namespace kcore::ipc
